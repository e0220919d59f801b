/*
 * Implements the write-beside-then-rename step shared by the format writers. CreateTempBeside
 * picks and creates a temporary next to the target. TBesideFile owns that temporary and its stream
 * until Finish, Hand or Replace passes it on. The ReplaceWithTemp overloads flush the temporary,
 * close it and rename it over the target, deleting it on failure. An empty temp_ marks a
 * TBesideFile whose file has been passed on, so its destructor leaves that file alone.
 */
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

std::unique_ptr<TFileStream> CreateTempBeside(const std::string& path, std::string& name) {
  const std::string base = path + kTempSuffix;
  // n = -1 tries the bare "<path>.~tmp" first; if that name is, say, a directory that DeleteName
  // cannot remove, the loop moves on to "<path>.~tmp0", then "<path>.~tmp1".
  for (int n = -1; n < kMaxTempNumber; ++n) {
    name = n < 0 ? base : base + std::to_string(n);
    if (platform::NameExists(name)) {
      // A leftover may be read-only; a link keeps what it points at.
      platform::ClearReadOnlyNoFollow(name);
      if (!platform::DeleteName(name)) continue;
    }
    // An empty result leaves the name unused, and the search goes on to the next number.
    if (auto f = CreateNewFileStream(name)) return f;
  }
  // Cleared, so that a caller holding `name` sees no temporary to clean up.
  name.clear();
  throw KvrError("Cannot find a free name for a temporary file beside " + path);
}

void ReplaceWithTemp(const std::string& temp, const std::string& path) {
  // The file replaced is freed off the caller's time.
  platform::FreeLater replaced;
  replaced.Hold(path);
  try {
    platform::ClearReadOnlyNoFollow(path);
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
    // The stream is closed before the file is deleted.
    file.Stream.reset();
    platform::DeleteFile(file.Name);
    throw;
  }
  file.Stream.reset();
  ReplaceWithTemp(file.Name, path);
}

TBesideFile::TBesideFile(const std::string& target) : target_(target) { stream_ = CreateTempBeside(target, temp_); }

TBesideFile::~TBesideFile() {
  // Empty after Finish or Hand, which have passed the file on.
  if (temp_.empty()) return;
  stream_.reset();
  platform::DeleteFile(temp_);
}

std::string TBesideFile::Finish() {
  stream_->Flush();
  stream_.reset();
  std::string name = std::move(temp_);
  // A moved-from string is left in an unspecified state; clearing it is what keeps the destructor
  // from deleting the handed-over file.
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
