// Helpers shared by the tests: temporary directories and whole-file I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvr::test {

// A fresh directory under the system's temporary directory, removed (with
// everything in it) when the object goes; it also becomes the current
// directory while the object lives, when `enter` is set.
class TempDir {
 public:
  explicit TempDir(bool enter = false);
  ~TempDir();
  const std::string& Path() const { return path_; }          // no trailing delimiter
  std::string operator/(const std::string& name) const;      // path joined with a name

 private:
  std::string path_;
  std::string old_cwd_;
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);
std::string ReadFileText(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data);
void WriteFileText(const std::string& path, const std::string& text);
std::vector<uint8_t> Bytes(const std::string& s);
// A minimal FSH image holding one text record "TXT,<hash>", the last of its
// chain.
std::vector<uint8_t> FshWithText(const std::string& hash);
// `packed` (a 0x10 0xFB block) under the header of the RefPack flag byte
// `flags` (0x10, 0x11, 0x90 or 0x91). Two size fields hold the compressed
// size (the whole block's length) first, as EA writes them, or second with
// `uncompressed_first`, as some tools do.
std::vector<uint8_t> RefPackVariant(const std::vector<uint8_t>& packed, uint8_t flags,
                                    bool uncompressed_first = false);
// Whether this system lets a test make symbolic links: Windows without the
// right to, and Wine, do not.
bool LinksWork();

}  // namespace kvr::test
