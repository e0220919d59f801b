#include <unistd.h>

#include <cstdio>

#include "platform/console.h"
#include "platform/console_os.h"

namespace kvr::platform {

namespace {

// Through the C stream, so that the bytes stay in order with anything else
// written there, and flushed at once.
void WriteAll(FILE* stream, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

const char os::kConsoleLineBreak[] = "\n";

void os::WriteStdout(const std::string& text) { WriteAll(stdout, text); }

void os::WriteStderr(const std::string& text) { WriteAll(stderr, text); }

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace kvr::platform
