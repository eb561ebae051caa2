# The hardening that Debian's dpkg-buildflags gives with hardening=+all, for
# every target of this project, whichever way it is built.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -fcf-protection -Wformat -Werror=format-security)
add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
# glibc's checked functions need the optimiser; AddressSanitizer replaces them
# (in the sanitizer and fuzzer builds).
# A level the builder chose already stands (CXXFLAGS="-O2 -D_FORTIFY_SOURCE=3",
# as newer distributions pass): a second definition is an error under -Werror.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
if(NOT VELTRANE_SANITIZE AND NOT VELTRANE_BUILD_FUZZERS AND NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}" MATCHES "_FORTIFY_SOURCE")
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
