// Archive names to and from the escaped form used for file names on disk.
#pragma once

#include <string>

namespace kvr {

extern const char* const kEscapedForms[3];   // "[slash]", "[backslash]", "[colon]"
extern const char* const kEscapedChars[3];   // "/", "\\", ":"

std::string EscapeName(const std::string& name);
std::string UnescapeName(const std::string& name);

}  // namespace kvr
