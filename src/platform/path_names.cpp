// Pure path-name helpers, the same on both platforms but for the drive
// colon, which only Windows has: there "C:name" ends its directory part at
// the colon, and "C:\\" is a root.
#include "platform/fs.h"

namespace kvr::platform {

namespace {

#ifdef _WIN32
constexpr bool kDrives = true;
constexpr const char* kDirEnds = "\\/:";
#else
constexpr bool kDrives = false;
constexpr const char* kDirEnds = "/\\";
#endif

// Index of the last path delimiter (or drive colon), or npos.
size_t LastDirEnd(const std::string& path) { return path.find_last_of(kDirEnds); }

bool IsDriveColon(char c) { return kDrives && c == ':'; }

}  // namespace

std::string ExtractFilePath(const std::string& path) {
  size_t i = LastDirEnd(path);
  return i == std::string::npos ? std::string() : path.substr(0, i + 1);
}

// A root ("/", "\\", "C:\\") keeps its delimiter: without it, it would name
// another directory (the current one, of that drive).
std::string ExtractFileDir(const std::string& path) {
  size_t i = LastDirEnd(path);
  if (i == std::string::npos) return std::string();
  if (i > 0 && IsPathDelim(path[i]) && !IsPathDelim(path[i - 1]) && !IsDriveColon(path[i - 1]))
    return path.substr(0, i);
  return path.substr(0, i + 1);
}

std::string ExtractFileName(const std::string& path) {
  size_t i = LastDirEnd(path);
  return i == std::string::npos ? path : path.substr(i + 1);
}

std::string IncludeTrailingDelimiter(const std::string& path) {
  if (!path.empty() && IsPathDelim(path.back())) return path;
  return path + kPathDelim;
}

// A root stays: without its delimiter it would name the current directory.
std::string ExcludeTrailingDelimiter(const std::string& path) {
  if (path.size() > 1 && IsPathDelim(path.back()) && !IsDriveColon(path[path.size() - 2]))
    return path.substr(0, path.size() - 1);
  return path;
}

}  // namespace kvr::platform
