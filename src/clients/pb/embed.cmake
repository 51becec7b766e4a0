# Writes the bytes of IN as a C++ array `NAME` (and its size) into OUT.
# cmake -DIN=<file> -DOUT=<file> -DNAME=<identifier> -P embed.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <cstddef>\n\nextern const unsigned char ${NAME}[] = {\n  ${bytes}\n};\nextern const std::size_t ${NAME}_size = ${size};\n")
