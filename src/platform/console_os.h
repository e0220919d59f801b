// The platform's own console writes under console.h, one pair of files per
// platform (console_posix.cpp, console_win32.cpp); for console.cpp only.
#pragma once

#include <string>

namespace kvr::platform::os {

extern const char kConsoleLineBreak[];
// Write the text and flush it, in order with the C streams.
void WriteStdout(const std::string& text);
void WriteStderr(const std::string& text);

}  // namespace kvr::platform::os
