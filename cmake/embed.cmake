# Writes OUTPUT, a C++ source defining NAME (a qualified name, by default
# tovrik::gpu::KERNEL_SOURCE) as the whole text of INPUT and NAME_LEN as its
# length in bytes, for a compiler that accepts one text without include
# directives (NVRTC).  Each #include "path" is replaced by the text of that
# file under INCLUDE_DIR, itself expanded the same way, the first time it is
# met and by nothing after (so the headers' #pragma once lines are dropped);
# an #include <...> is refused, since such a header would not be there.
# Every byte is kept, those above 0x7F too.  With DEPFILE, the files read are
# listed there for the build's dependencies.
#
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> [-DINCLUDE_DIR=<dir>] [-DNAME=<ns::SYMBOL>]
#         [-DDEPFILE=<file.d>] -P embed.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT NAME)
  set(NAME "tovrik::gpu::KERNEL_SOURCE")
endif()
string(REGEX MATCH "^(.*)::([A-Za-z_][A-Za-z0-9_]*)$" qualified "${NAME}")
if(NOT qualified)
  message(FATAL_ERROR "embed.cmake: NAME must be namespace::SYMBOL, not ${NAME}")
endif()
set(name_space "${CMAKE_MATCH_1}")
set(symbol "${CMAKE_MATCH_2}")

set(read_files "")

# The text of `file` with its includes expanded, in the variable `out`.  The
# text is never split into a list, so semicolons and brackets stay as they are.
function(expand file out)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "embed.cmake: ${file} does not exist")
  endif()
  list(APPEND read_files "${file}")
  set(read_files "${read_files}" PARENT_SCOPE)
  file(READ "${file}" text)
  string(REGEX MATCH "#[ \t]*include[ \t]*<[^>\n]*>" system "${text}")
  if(system)
    message(FATAL_ERROR "embed.cmake: ${file} includes a system header (${system}); "
                        "the embedded text must stand alone")
  endif()
  string(REGEX REPLACE "#[ \t]*pragma[ \t]+once[ \t]*\n" "" text "${text}")
  while(TRUE)
    string(REGEX MATCH "#[ \t]*include[ \t]*\"([^\"\n]*)\"[^\n]*\n?" directive "${text}")
    if(NOT directive)
      break()
    endif()
    set(path "${INCLUDE_DIR}/${CMAKE_MATCH_1}")
    get_filename_component(path "${path}" ABSOLUTE)
    set(inlined "")
    if(NOT path IN_LIST read_files)
      expand("${path}" inlined)
      set(read_files "${read_files}" PARENT_SCOPE)
    endif()
    string(FIND "${text}" "${directive}" at)
    string(LENGTH "${directive}" len)
    string(SUBSTRING "${text}" 0 ${at} before)
    math(EXPR after_at "${at} + ${len}")
    string(SUBSTRING "${text}" ${after_at} -1 after)
    set(text "${before}${inlined}${after}")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

get_filename_component(input "${INPUT}" ABSOLUTE)
expand("${input}" text)

# The bytes of the text: ASCII as hexadecimal constants, the others as
# character escapes, which a const char array takes without narrowing.
file(WRITE "${OUTPUT}.text" "${text}")
file(READ "${OUTPUT}.text" hex HEX)
file(REMOVE "${OUTPUT}.text")
string(LENGTH "${hex}" hex_len)
math(EXPR n "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "0x([89a-f][0-9a-f])," "'\\\\x\\1'," bytes "${bytes}")
file(WRITE "${OUTPUT}"
"// Generated from ${INPUT}; do not edit.\n"
"#include <cstddef>\n"
"namespace ${name_space} {\n"
"extern const char ${symbol}[];\n"
"extern const std::size_t ${symbol}_LEN;\n"
"const char ${symbol}[] = {${bytes} 0x00};\n"
"const std::size_t ${symbol}_LEN = ${n};\n"
"}\n")
if(DEPFILE)
  list(JOIN read_files " " deps)
  file(WRITE "${DEPFILE}" "${OUTPUT}: ${deps}\n")
endif()
