// Console output.
#pragma once

#include <string>

namespace kvr::platform {

// Writes text unchanged to standard output and flushes it.
void ConsoleWrite(const std::string& text);
// ConsoleWrite of the text and a line break.
void ConsoleWriteLine(const std::string& text);
bool StderrIsTerminal();
void StderrWrite(const std::string& text);

}  // namespace kvr::platform
