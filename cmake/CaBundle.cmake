# The rule for a file of built-in certificate authorities, shared by the
# configure step and by the step that builds the file's bytes in
# (embed_file.cmake), so that a file emptied or spoilt after configuring is
# refused as well.
#
# Accepted: a file that holds at least one PEM certificate and whose every
# "BEGIN CERTIFICATE" line opens a well-formed block (base64 text closed by
# "END CERTIFICATE"). Anything else would leave the client trusting nothing,
# which the build says now rather than the program at every request.

# Sets out_var to an error text when the file at `path` is not such a file.
function(veltrane_ca_bundle_error path out_var)
    set(error "")
    file(READ "${path}" text)
    set(begin "-----BEGIN CERTIFICATE-----")
    string(REGEX MATCHALL "${begin}" opened "${text}")
    string(REGEX MATCHALL "${begin}[\r\n]+[A-Za-z0-9+/=\r\n]+-----END CERTIFICATE-----"
           blocks "${text}")
    list(LENGTH opened opened_count)
    list(LENGTH blocks block_count)
    if(opened_count EQUAL 0)
        set(error "holds no PEM certificate")
    elseif(NOT opened_count EQUAL block_count)
        math(EXPR broken "${opened_count} - ${block_count}")
        set(error "holds ${broken} malformed PEM certificate block(s)")
    endif()
    set(${out_var} "${error}" PARENT_SCOPE)
endfunction()
