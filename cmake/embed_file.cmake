# Writes a C++ header that holds a file's bytes as an array, so that any byte
# of the file (and nothing of its path) ends up in the program:
#   cmake -DINPUT=<file or empty> -DOUTPUT=<header> -DNAME=<identifier> -P embed_file.cmake
set(bytes "")
set(size 0)
if(NOT INPUT STREQUAL "")
    file(READ "${INPUT}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Keeps the lines of the header short.
    string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
endif()
if(size EQUAL 0)
    set(bytes "0")
endif()
set(content "#pragma once\n\n#include <cstddef>\n\n// Generated at build time; do not edit.\n"
            "inline constexpr std::size_t ${NAME}_SIZE = ${size};\n"
            "inline constexpr unsigned char ${NAME}[] = {\n    ${bytes}\n};\n")
file(WRITE "${OUTPUT}" "${content}")
