# Turns a file into a C++ source that carries its bytes, so the built-in
# configuration travels inside the program without external tools.
# Usage: cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DFUNCTION=<name> [-DVERSION_MAJOR=.. -DVERSION_MINOR=.. -DVERSION_BUILD=..] -P embed_file.cmake
# With the version numbers, @KELVRA_VERSION_MAJOR@, @KELVRA_VERSION_MINOR@ and
# @KELVRA_VERSION_BUILD@ in the input become the project's version numbers.
set(source "${INPUT}")
if(DEFINED VERSION_MAJOR)
  file(READ "${INPUT}" text)
  string(REPLACE "@KELVRA_VERSION_MAJOR@" "${VERSION_MAJOR}" text "${text}")
  string(REPLACE "@KELVRA_VERSION_MINOR@" "${VERSION_MINOR}" text "${text}")
  string(REPLACE "@KELVRA_VERSION_BUILD@" "${VERSION_BUILD}" text "${text}")
  set(source "${OUTPUT}.in")
  file(WRITE "${source}" "${text}")
endif()
file(READ "${source}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
# Sixteen bytes per line keeps the generated file readable in a diff.
# (CMake's regular expressions have no counted repetition, hence the dots.)
string(REGEX REPLACE "(................................)" "\\1\n" lines "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${lines}")
string(REPLACE "\n" "\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time; do not edit.
#include <string_view>

namespace kvr {

namespace {
// A trailing zero keeps the array non-empty for an empty input.
const unsigned char kEmbedded[] = {
    ${bytes}0x00};
}  // namespace

std::string_view ${FUNCTION}() {
  return std::string_view(reinterpret_cast<const char*>(kEmbedded), ${byte_count});
}

}  // namespace kvr
")
# Only touch the output when it changed, so dependants are not rebuilt.
configure_file("${OUTPUT}.tmp" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.tmp")
if(DEFINED VERSION_MAJOR)
  file(REMOVE "${source}")
endif()
