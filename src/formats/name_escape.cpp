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

// One pass, as no escaped form can be made by replacing another: each
// replacement is one character that no form holds.
std::string UnescapeName(const std::string& name) {
  size_t at = name.find('[');
  if (at == std::string::npos) return name;
  std::string out(name, 0, at);
  out.reserve(name.size());
  while (at < name.size()) {
    int k = 0;
    size_t len = 0;
    if (name[at] == '[') {
      for (; k < 3; ++k) {
        len = std::char_traits<char>::length(kEscapedForms[k]);
        if (name.compare(at, len, kEscapedForms[k]) == 0) break;
      }
    } else {
      k = 3;
    }
    if (k < 3) {
      out += kEscapedChars[k][0];
      at += len;
    } else {
      out += name[at++];
    }
  }
  return out;
}

}  // namespace kvr
