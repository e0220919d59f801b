// Per-game FAT record size, and the write-beside-then-rename step shared by
// every writer of archive, .bh and FAT files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_stream.h"

namespace kvr {

// 12 for "fifa08demo" (exact), 20 for every other codename. The same value
// picks the kind of name hash.
uint8_t FatRecordSize(const std::string& game_codename);

constexpr char kTempSuffix[] = ".~tmp";
// Creates the new file that will replace `path`, in the same directory so
// that the final rename never crosses volumes: "<path>.~tmp", or
// "<path>.~tmp0", "<path>.~tmp1", ... Whatever sits at such a name already (a
// leftover file, a link, dangling or not) is deleted as itself; a name that
// stays taken (a directory, a file in use) is stepped over. The file is
// created in one step that never follows a link, so nothing is ever written
// elsewhere through a name planted beside the target. `name` receives the
// file's name.
std::unique_ptr<TFileStream> CreateTempBeside(const std::string& path, std::string& name);
// Puts the finished file `temp` in place of `path` in one step (the old file
// stays until the rename succeeds). Clears a read-only attribute of `path`
// first. On failure `temp` is deleted and the error rethrown.
void ReplaceWithTemp(const std::string& temp, const std::string& path);

// A complete file beside its target, still open and not yet durable, for a
// job that flushes it with its others (TFsJob::Replace).
struct TUnflushedFile {
  std::string Name;
  std::unique_ptr<TFileStream> Stream;
};
// Flushes and closes `file`, then puts it in place of `path` as above; on
// failure it is deleted and the error rethrown.
void ReplaceWithTemp(TUnflushedFile file, const std::string& path);

// A whole file written beside the file it is to replace (TempNameBeside),
// so that the target is never seen half written: either renamed over the
// target at once (Replace), or handed over complete to a job that renames
// it later (Finish or Hand, fs_job.h). Dropped unfinished, the temporary is
// deleted.
class TBesideFile {
 public:
  explicit TBesideFile(const std::string& target);
  ~TBesideFile();
  TBesideFile(const TBesideFile&) = delete;
  TBesideFile& operator=(const TBesideFile&) = delete;

  TFileStream& Stream() { return *stream_; }
  // Makes the file durable, closes it and returns its name; from then on it
  // is the caller's.
  std::string Finish();
  // Hands the complete file over as it stands, open and not yet durable.
  TUnflushedFile Hand();
  // Finish, then rename over the target.
  void Replace();

 private:
  std::string target_;
  std::string temp_;
  std::unique_ptr<TFileStream> stream_;
};

// Writes `data` as a complete file beside `target` (TBesideFile::Finish).
std::string WriteFileBeside(const std::string& target, const void* data, size_t size);

}  // namespace kvr
