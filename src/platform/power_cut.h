// A test-only seam that simulates a power cut, in the spirit of SQLite's
// crash-test file system. While a log is kept for a directory, the POSIX
// file layer reports every change it makes below it: files opened for
// writing, created, written, resized, flushed, renamed and deleted,
// directories made and removed, and directory syncs. The run itself goes on
// on the real disk. Afterwards, DurableImage rebuilds from the directory's
// state before the run and the first k logged changes what a disk could
// hold if the power had failed right after change k.
//
// The model (POSIX durability, nothing more assumed; in particular not the
// ordered data of ext4's data=ordered, nor a new file's name made durable by
// flushing the file):
//   - A file's bytes and size are durable as of its last flush (fsync).
//     What was written or resized since may reach the disk partly: the size
//     is either the durable one or the latest one, and every 512-byte block
//     where the durable and the latest bytes differ holds the durable bytes,
//     the latest bytes, or a tear (the latest bytes up to a point inside
//     the block, the durable ones after it). Bytes past the durable size
//     that never reached the disk read as zeros.
//   - A directory's entries are durable as of its last sync: creating a
//     file or a directory, renaming (one change over both names, atomic:
//     never both names or neither) and deleting are each either on the disk
//     or not, independently of changes to other names, but in order for one
//     name: a change survives only if every earlier unsynced change to any
//     of its names survives.
//     A hard link is such a change to the new name.
//   - A file whose name did not survive is lost with its bytes; so is all
//     below a directory whose name did not survive.
// Which of the unsynced changes survive is chosen by a generator seeded by
// the caller, so that a cut is reproducible. Windows (renames written
// through, metadata journaled) is not modelled; its file layer logs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kvr::platform {

enum class CutOp : uint8_t {
  kOpen,       // Node is, from now on, the file named Name (changes nothing)
  kCreate,     // a new empty file Name, as Node
  kWrite,      // Bytes at Offset of Node
  kSetSize,    // Node's size becomes Offset
  kFlush,      // Node's bytes and size are durable
  kRename,     // Name becomes Name2, replacing it
  kDelete,     // the file Name goes
  kMakeDir,    // a new directory Name
  kRemoveDir,  // the directory Name goes with all below it
  kSyncDir,    // the entries of directory Name are durable ("" the top)
  kLink,       // Name2 becomes a second name of Name's file
};

// One logged change. Names are relative to the logged directory, with '/'
// between their parts.
struct CutRecord {
  CutOp Op = CutOp::kOpen;
  uint64_t Node = 0;
  std::string Name;
  std::string Name2;
  int64_t Offset = 0;
  std::vector<uint8_t> Bytes;
};

// The files (by relative name) and directories of a directory tree.
struct DiskImage {
  std::map<std::string, std::vector<uint8_t>> Files;
  std::set<std::string> Dirs;
  bool operator==(const DiskImage&) const = default;
};

// Starts a fresh log of the changes below `dir`.
void StartPowerCutLog(const std::string& dir);
// Ends the log and returns it.
std::vector<CutRecord> StopPowerCutLog();

// What the disk holds after a cut right after the first `cut` records of
// `log`, starting from `before`; `seed` chooses among the states the model
// allows.
DiskImage DurableImage(const DiskImage& before, const std::vector<CutRecord>& log, size_t cut, uint64_t seed);

// A log is being kept: the file layer may take the trouble of asking what
// the hooks below need.
bool PowerCutLogging();

// Called by the POSIX file layer after the change succeeded. CutOpened
// returns the node for the open file's later calls (0 when nothing is
// logged); `created`: the open made the file.
uint64_t CutOpened(const std::string& path, bool created);
void CutWrite(uint64_t node, int64_t offset, const void* data, size_t n);
void CutSetSize(uint64_t node, int64_t size);
void CutFlush(uint64_t node);
void CutRename(const std::string& src, const std::string& dst);
void CutLink(const std::string& existing, const std::string& link);
void CutDelete(const std::string& path);
void CutMakeDir(const std::string& path);
void CutRemoveDir(const std::string& path);
void CutSyncDir(const std::string& dir);

}  // namespace kvr::platform
