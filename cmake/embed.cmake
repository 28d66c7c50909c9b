# Writes OUTPUT, a C++ source defining tovrik::gpu::KERNEL_SOURCE as the whole
# text of INPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR n "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}"
"// Generated from ${INPUT}; do not edit.\n"
"#include <cstddef>\n"
"namespace tovrik::gpu {\n"
"extern const char KERNEL_SOURCE[];\n"
"extern const std::size_t KERNEL_SOURCE_LEN;\n"
"const char KERNEL_SOURCE[] = {${bytes} 0x00};\n"
"const std::size_t KERNEL_SOURCE_LEN = ${n};\n"
"}\n")
