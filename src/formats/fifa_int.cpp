#include "formats/fifa_int.h"

#include "base/error.h"
#include "platform/free_later.h"
#include "platform/fs.h"

namespace kvr {

namespace {
// Far more than any directory holds; stops the search on a broken volume.
constexpr int kMaxTempNumber = 10000;
}  // namespace

uint8_t FatRecordSize(const std::string& game_codename) {
  return game_codename == "fifa08demo" ? 12 : 20;
}

std::string TempNameBeside(const std::string& path) {
  std::string base = path + kTempSuffix;
  auto usable = [](const std::string& name) {
    if (platform::DirectoryExists(name)) return false;
    return !platform::FileExists(name) || platform::DeleteFile(name);
  };
  if (usable(base)) return base;
  for (int n = 0; n < kMaxTempNumber; ++n) {
    std::string name = base + std::to_string(n);
    if (usable(name)) return name;
  }
  throw KvrError("Cannot find a free name for a temporary file beside " + path);
}

void ReplaceWithTemp(const std::string& temp, const std::string& path) {
  // The file replaced is freed off the caller's time.
  platform::FreeLater replaced;
  replaced.Hold(path);
  try {
    platform::ClearReadOnly(path);
    platform::RenameFile(temp, path);
  } catch (...) {
    platform::DeleteFile(temp);
    throw;
  }
}

void ReplaceWithTemp(TUnflushedFile file, const std::string& path) {
  try {
    file.Stream->Flush();
  } catch (...) {
    file.Stream.reset();
    platform::DeleteFile(file.Name);
    throw;
  }
  file.Stream.reset();
  ReplaceWithTemp(file.Name, path);
}

TBesideFile::TBesideFile(const std::string& target) : target_(target), temp_(TempNameBeside(target)) {
  stream_ = CreateFileStream(temp_);
}

TBesideFile::~TBesideFile() {
  if (temp_.empty()) return;
  stream_.reset();
  platform::DeleteFile(temp_);
}

std::string TBesideFile::Finish() {
  stream_->Flush();
  stream_.reset();
  std::string name = std::move(temp_);
  temp_.clear();
  return name;
}

TUnflushedFile TBesideFile::Hand() {
  TUnflushedFile out{std::move(temp_), std::move(stream_)};
  temp_.clear();
  return out;
}

void TBesideFile::Replace() {
  std::string temp = Finish();
  ReplaceWithTemp(temp, target_);
}

std::string WriteFileBeside(const std::string& target, const void* data, size_t size) {
  TBesideFile f(target);
  f.Stream().Write(data, size);
  return f.Finish();
}

}  // namespace kvr
