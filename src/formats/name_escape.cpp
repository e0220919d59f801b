#include "formats/name_escape.h"

#include "base/text.h"

namespace kvr {

const char* const kEscapedForms[3] = {"[slash]", "[backslash]", "[colon]"};
const char* const kEscapedChars[3] = {"/", "\\", ":"};

// One pass: no escaped form holds a character that is escaped.
std::string EscapeName(const std::string& name) {
  std::string out;
  out.reserve(name.size() + 16);
  for (char c : name) {
    int k = 0;
    while (k < 3 && c != kEscapedChars[k][0]) ++k;
    if (k < 3)
      out += kEscapedForms[k];
    else
      out += c;
  }
  return out;
}

std::string UnescapeName(const std::string& name) {
  std::string out = name;
  for (int k = 0; k < 3; ++k) out = ReplaceAll(out, kEscapedForms[k], kEscapedChars[k]);
  return out;
}

}  // namespace kvr
