# Writes a C++ source that carries the files below ROOT (the skills tree) as
# constant byte arrays, so the executable needs no files of its own at run time
# and reads nothing until a skills command asks.
#   cmake -DROOT=<dir holding skills/> -DOUT=<file.cpp> -P embed.cmake
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/skills/*)
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ ${ROOT}/${rel} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # One line per 24 bytes keeps the generated file readable.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n    " bytes "${bytes}")
  string(APPEND body "const unsigned char kFile${i}[] = {\n    ${bytes}0x00};\n")
  string(APPEND table "    {\"${rel}\", kFile${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from the skills tree at build time; do not edit.
#include \"internal/skills/carried.hpp\"

namespace tn::skills {
namespace {
${body}}  // namespace

const CarriedFile kCarriedFiles[] = {
${table}};
const size_t kCarriedFileCount = ${i};

}  // namespace tn::skills
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
