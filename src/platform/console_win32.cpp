#include <cstdio>

#include "platform/console.h"
#include "platform/console_os.h"
#include "platform/win32_util.h"

namespace kvr::platform {

namespace {

// WriteFile keeps the bytes unchanged (no code-page or line-end translation);
// the C stream is flushed first so that text written through it stays in order.
void WriteAll(DWORD which, FILE* c_stream, const std::string& text) {
  std::fflush(c_stream);
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    DWORD chunk = left > 0x10000 ? 0x10000 : DWORD(left);
    DWORD put = 0;
    if (!WriteFile(h, p, chunk, &put, nullptr) || put == 0) return;
    p += put;
    left -= put;
  }
}

bool IsConsole(DWORD which) {
  HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR &&
         GetConsoleMode(h, &mode);
}

}  // namespace

const char os::kConsoleLineBreak[] = "\r\n";

void os::WriteStdout(const std::string& text) { WriteAll(STD_OUTPUT_HANDLE, stdout, text); }

void os::WriteStderr(const std::string& text) { WriteAll(STD_ERROR_HANDLE, stderr, text); }

bool StdoutIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }

bool StderrIsTerminal() { return IsConsole(STD_ERROR_HANDLE); }

}  // namespace kvr::platform
