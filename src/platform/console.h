// Console output. Text for standard output goes out at once when it goes to
// a terminal, where someone watches it line by line; going to a file or a
// pipe it is held back and written in blocks: when a block is full, at
// ConsoleFlush, before anything is written to stderr, and when the process
// ends normally.
#pragma once

#include <string>

namespace kvr::platform {

// Writes text unchanged to standard output.
void ConsoleWrite(const std::string& text);
// ConsoleWrite of the text and the platform's line break.
void ConsoleWriteLine(const std::string& text);
// Writes out what standard output holds back.
void ConsoleFlush();
bool StdoutIsTerminal();
bool StderrIsTerminal();
// Writes text to stderr at once, after what standard output holds back.
void StderrWrite(const std::string& text);

}  // namespace kvr::platform
