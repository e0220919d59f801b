#include "platform/console.h"

#include <unistd.h>

#include <cstdio>

namespace kvr::platform {

namespace {

// Through the C stream, so that the bytes stay in order with anything else
// written there; flushed at once, as the log wants its echo seen.
void WriteAll(FILE* stream, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void ConsoleWrite(const std::string& text) { WriteAll(stdout, text); }

void ConsoleWriteLine(const std::string& text) { ConsoleWrite(text + "\n"); }

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void StderrWrite(const std::string& text) { WriteAll(stderr, text); }

}  // namespace kvr::platform
