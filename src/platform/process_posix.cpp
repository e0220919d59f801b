/*
 * Reads the program's path from the /proc/self/exe link and derives its directory from that path.
 */
#include "platform/process.h"

#include <unistd.h>

#include <vector>

#include "platform/fs.h"

namespace kvr::platform {

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    // A result that fills the whole buffer may have been cut, so the buffer doubles and the link
    // is read again.
    if (size_t(n) < buf.size()) return std::string(buf.data(), size_t(n));
    buf.resize(buf.size() * 2);
  }
}

std::string ExecutableDir() { return ExtractFileDir(ExecutablePath()); }

}  // namespace kvr::platform
