# Writes OUTPUT, a C++ source defining NAMESPACE::FUNCTION(), which returns
# the bytes of INPUT unchanged as a std::string_view. Run at build time
# (cmake -P), so a change to INPUT rebuilds only this one small source.
#
# Every byte is written as a hex escape: the file may then hold anything
# (quotes, backslashes, a raw string's closing delimiter) and no compiler
# reads it differently. Sixteen bytes to a line keeps the source readable in
# a diff of the build directory.
foreach(name INPUT OUTPUT NAMESPACE FUNCTION)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "embed_text.cmake: -D${name}= is required")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(REPEAT "[0-9a-f][0-9a-f]" 16 line_of_bytes)
string(REGEX REPLACE "(${line_of_bytes})" "\\1\n" lines "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" lines "${lines}")
string(REGEX REPLACE "\n$" "" lines "${lines}")
string(REPLACE "\n" "\"\n    \"" lines "${lines}")

file(RELATIVE_PATH input_name "${CMAKE_CURRENT_LIST_DIR}/.." "${INPUT}")
set(source "// Generated from ${input_name} at build time: edit that file, not this one.

#include <string_view>

namespace ${NAMESPACE} {

std::string_view ${FUNCTION}() {
  static constexpr char kBytes[] =
    \"${lines}\";
  return {kBytes, sizeof(kBytes) - 1};
}

}  // namespace ${NAMESPACE}
")
# Written only when it changed, so that a touched but unchanged input
# recompiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
