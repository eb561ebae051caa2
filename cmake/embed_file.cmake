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
    string(REPEAT "0x..," 12 line) # CMake's regular expressions have no {n}
    string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
endif()
string(CONCAT content
    "#pragma once\n\n#include <array>\n\n// Generated at build time; do not edit.\n"
    "inline constexpr std::array<unsigned char, ${size}> ${NAME}{\n    ${bytes}\n};\n")
file(WRITE "${OUTPUT}" "${content}")
