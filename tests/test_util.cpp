#include "test_util.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kvr::test {

TempDir::TempDir(bool enter) {
  static std::mt19937_64 rng(std::random_device{}());
  fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path p = base / ("kvrtest_" + std::to_string(rng()));
    if (fs::create_directory(p)) {
      path_ = p.string();
      break;
    }
  }
  if (enter) {
    old_cwd_ = fs::current_path().string();
    fs::current_path(path_);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!old_cwd_.empty()) fs::current_path(old_cwd_, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(const std::string& name) const {
  return (fs::path(path_) / name).string();
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::string ReadFileText(const std::string& path) {
  auto b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

void WriteFileText(const std::string& path, const std::string& text) {
  WriteFileBytes(path, Bytes(text));
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> FshWithText(const std::string& hash) {
  std::vector<uint8_t> b;
  auto put = [&](const std::string& s) { b.insert(b.end(), s.begin(), s.end()); };
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  const std::string text = "TXT," + hash;
  put("SHPI");
  put32(0);
  put32(1);
  put("G264");
  put("abcd");
  put32(24);
  put32(0x6F);  // text record, last of its chain
  put32(uint32_t(text.size() + 1));
  put(text);
  b.push_back(0);
  b[4] = uint8_t(b.size());
  return b;
}

std::vector<uint8_t> RefPackVariant(const std::vector<uint8_t>& packed, uint8_t flags, bool uncompressed_first) {
  const uint32_t size = uint32_t(packed[2]) << 16 | uint32_t(packed[3]) << 8 | packed[4];
  const size_t width = (flags & 0x80) ? 4 : 3;
  const bool two = flags & 0x01;
  const size_t header = 2 + (two ? 2 : 1) * width;
  const uint32_t block = uint32_t(header + packed.size() - 5);
  std::vector<uint8_t> out = {flags, 0xFB};
  auto put = [&](uint32_t v) {
    for (size_t k = width; k-- > 0;) out.push_back(uint8_t(v >> (8 * k)));
  };
  if (two && !uncompressed_first) put(block);
  put(size);
  if (two && uncompressed_first) put(block);
  out.insert(out.end(), packed.begin() + 5, packed.end());
  return out;
}

bool LinksWork() {
  static const bool works = [] {
    TempDir dir;
    std::error_code ec;
    fs::create_symlink("nowhere", fs::path(dir.Path()) / "probe", ec);
    return !ec;
  }();
  return works;
}

}  // namespace kvr::test
