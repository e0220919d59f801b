#include "formats/name_escape.h"

#include "base/text.h"

namespace kvr {

const char* const kEscapedForms[3] = {"[slash]", "[backslash]", "[colon]"};
const char* const kEscapedChars[3] = {"/", "\\", ":"};

std::string EscapeName(const std::string& name) {
  std::string out = name;
  for (int k = 0; k < 3; ++k) out = ReplaceAll(out, kEscapedChars[k], kEscapedForms[k]);
  return out;
}

std::string UnescapeName(const std::string& name) {
  std::string out = name;
  for (int k = 0; k < 3; ++k) out = ReplaceAll(out, kEscapedForms[k], kEscapedChars[k]);
  return out;
}

}  // namespace kvr
