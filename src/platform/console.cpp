#include "platform/console.h"

#include <string_view>

#include "platform/console_os.h"

namespace kvr::platform {

namespace {

// Held-back standard output is written once it reaches this size.
constexpr size_t kConsoleBlockSize = size_t(64) << 10;

// Text for standard output not written yet; what is left when the process
// ends normally goes out then.
struct HeldOutput {
  std::string text;
  ~HeldOutput() {
    if (!text.empty()) os::WriteStdout(text);
  }
};

HeldOutput& Held() {
  static HeldOutput held;
  return held;
}

// Holds text and its end as one write; a terminal gets it at once.
void Hold(std::string_view text, std::string_view end) {
  static const bool terminal = StdoutIsTerminal();
  std::string& held = Held().text;
  held += text;
  held += end;
  if (terminal || held.size() >= kConsoleBlockSize) ConsoleFlush();
}

}  // namespace

void ConsoleWrite(const std::string& text) { Hold(text, {}); }

void ConsoleWriteLine(const std::string& text) { Hold(text, os::kConsoleLineBreak); }

void ConsoleFlush() {
  std::string& held = Held().text;
  if (held.empty()) return;
  os::WriteStdout(held);
  held.clear();
}

void StderrWrite(const std::string& text) {
  ConsoleFlush();
  os::WriteStderr(text);
}

}  // namespace kvr::platform
