#include "platform/console.h"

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

}  // namespace

void ConsoleWrite(const std::string& text) {
  static const bool terminal = StdoutIsTerminal();
  std::string& held = Held().text;
  held += text;
  if (terminal || held.size() >= kConsoleBlockSize) ConsoleFlush();
}

void ConsoleWriteLine(const std::string& text) { ConsoleWrite(text + os::kConsoleLineBreak); }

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
