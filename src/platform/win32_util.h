// Shared bits of the Win32 implementation files (Windows only).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// <windows.h> maps DeleteFile to DeleteFileA, which would rename our own
// kvr::platform::DeleteFile in these files only.
#undef DeleteFile

#include <string>

namespace kvr::platform::win32 {

// The system's text for an error code, without the trailing ".\r\n", so that
// it reads like the POSIX strerror text after "...\". ".
inline std::string ErrorText(DWORD code) {
  char* buf = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<char*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                           text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "System error " + std::to_string(code);
  return text;
}

inline std::string LastErrorText() { return ErrorText(GetLastError()); }

}  // namespace kvr::platform::win32
