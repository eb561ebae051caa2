# Writes a C++ header that holds a file's bytes as an array, so that any byte
# of the file (and nothing of its path) ends up in the program:
#   cmake -DINPUT=<file or empty> -DOUTPUT=<header> -DNAME=<identifier>
#         [-DCA_BUNDLE=ON] -P embed_file.cmake
# The header also says whether a file was given at all (NAME_GIVEN), so that
# "no file" and "an empty file" stay apart. With CA_BUNDLE, a file that holds
# no well-formed PEM certificate is refused (see CaBundle.cmake).
set(bytes "")
set(size 0)
set(given false)
if(NOT INPUT STREQUAL "")
    set(given true)
    if(CA_BUNDLE)
        include(${CMAKE_CURRENT_LIST_DIR}/CaBundle.cmake)
        veltrane_ca_bundle_error("${INPUT}" error)
        if(error)
            message(FATAL_ERROR "The certificate authorities' file \"${INPUT}\" ${error}.")
        endif()
    endif()
    file(READ "${INPUT}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Keeps the lines of the header short.
    string(REPEAT "0x..," 12 line) # CMake's regular expressions have no {n}
    string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
endif()
string(CONCAT content
    "#pragma once\n\n#include <array>\n\n// Generated at build time; do not edit.\n"
    "inline constexpr bool ${NAME}_GIVEN = ${given};\n"
    "inline constexpr std::array<unsigned char, ${size}> ${NAME}{\n    ${bytes}\n};\n")
file(WRITE "${OUTPUT}" "${content}")
