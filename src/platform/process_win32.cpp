/*
 * Asks Windows for the program file's path, growing the buffer as needed, and derives its
 * directory from that path.
 */
#include "platform/process.h"

#include "platform/fs.h"
#include "platform/win32_util.h"

namespace kvr::platform {

std::string ExecutablePath() {
  // GetModuleFileNameA truncates silently; grow until the name fits.
  std::string buf(MAX_PATH, '\0');
  for (;;) {
    DWORD n = GetModuleFileNameA(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// ExtractFilePath keeps the trailing delimiter, which is then dropped unless the directory is a
// root such as "C:\".
std::string ExecutableDir() { return ExcludeTrailingDelimiter(ExtractFilePath(ExecutablePath())); }

}  // namespace kvr::platform
