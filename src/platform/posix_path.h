// Path text as the POSIX calls want it (POSIX only). Scripts written on
// Windows name paths with '\\', so every user-given path passes through here.
#pragma once

#include <string>

namespace kvr::platform {

inline std::string PosixPath(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

}  // namespace kvr::platform
