# Writes the manual page at build time, so that what it says about trust
# follows the PEM file as it is when the program is built:
#   cmake -DINPUT=<.in> -DOUTPUT=<page> -DVERSION=<x.y.z> -DSERVER_URL=<url>
#         -DCA_BUNDLE=<PEM file or empty> -P man_page.cmake
set(PROJECT_VERSION "${VERSION}")
set(VELTRANE_SERVER_URL "${SERVER_URL}")
if(CA_BUNDLE STREQUAL "")
    set(VELTRANE_AUTHORITIES_TEXT
        "the system's certificate authorities (on Debian, those of the ca-certificates package)")
else()
    # The PEM labels OpenSSL reads as certificates.
    file(STRINGS "${CA_BUNDLE}" certificates
         REGEX "^-----BEGIN (TRUSTED |X509 )?CERTIFICATE-----")
    list(LENGTH certificates count)
    if(count EQUAL 1)
        set(authorities "1 certificate authority")
    else()
        set(authorities "${count} certificate authorities")
    endif()
    get_filename_component(name "${CA_BUNDLE}" NAME)
    set(VELTRANE_AUTHORITIES_TEXT "only ${authorities}, built in from the file ${name}")
endif()
configure_file("${INPUT}" "${OUTPUT}" @ONLY)
