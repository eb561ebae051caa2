# The hardening that Debian's dpkg-buildflags gives with hardening=+all, for
# every target of this project, whichever way it is built.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -fcf-protection -Wformat -Werror=format-security)
add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
# glibc's checked functions need the optimiser; AddressSanitizer replaces them.
if(NOT VELTRANE_SANITIZE)
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
