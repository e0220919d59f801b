// The job history of a file system: what each job replaced, kept so that
// the job can be taken back, byte for byte.
//
// A job (fs_job.h) that keeps its undo data gets a folder of its own,
// "kelvra.history/<N>" in the file-system directory, N counting up from 1.
// Keeping costs no copy, only the disk space the job would otherwise have
// freed: at the commit the old file under every name the job replaces is
// renamed into the folder instead of being freed, and the rollback journal
// of an archive changed in place is moved there instead of being deleted
// (it holds exactly the old bytes and the old size). A file the job creates
// is only recorded: undo deletes it.
//
// Undo of job N rolls each archive back with the job's journals, renames
// the kept files back and deletes the created ones, as a job of its own
// (same record, same recovery); jobs are undone latest first, so that each
// undo meets exactly the files its job left. Before anything is done every
// file is compared with what the job recorded of it: a file changed since
// by anything else refuses the undo.
//
// The folder's manifest, "manifest" (written as "manifest.new" before the
// job's commit point and renamed by the job itself, so that a folder without
// "manifest" belongs to no job that stands). All numbers little-endian:
//   header, 32 bytes
//     0   8  magic "KVRHIST" and 0x1A
//     8   4  version, 1
//    12   4  flags: bit 0 = the job kept no undo data (run without undo)
//    16   8  length in bytes of the body after the header
//    24   4  CRC-32 of the body
//    28   4  CRC-32 of header bytes 0 to 27
//   body
//     0   4  job number
//     4   7  local date and time: year (2), month, day, hour, minute, second
//    11   4  files added
//    15   4  files replaced
//    19   4  files deleted
//    23   4  archives changed
//    27   2  n, length of the label; then n bytes: what ran the job
//  29+n   4  number of file records, then the records back to back:
//     0   1  what undo does: 1 = rename the kept file back, 2 = delete the
//            file (the job created it), 3 = roll the archive back with the
//            kept journal "<name>-journal"
//     1   2  m, length of the file's name; then m bytes, a name in the
//            file-system directory, never a path
//   3+m  21  the file as the job left it (facts, below)
//  24+m  21  the file as it was before the job (facts)
//   facts: flags (1: bit 0 the file exists, bit 1 the CRC is known), size (8),
//   modification time (8, the platform's own measure), CRC-32 of the whole
//   file (4, known for the FAT and .bh files, which are small).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace kvr {

// The history folder's name in the file-system directory, and the names of
// a job folder's manifest, final and while the job is being committed.
extern const char kFsHistoryName[];
extern const char kManifestName[];
extern const char kManifestNewName[];

// What is cheap and certain to know of a file, to tell whether it changed.
struct TFileFacts {
  bool Exists = false;
  bool HasCrc = false;
  int64_t Size = 0;
  int64_t ModTime = 0;
  uint32_t Crc = 0;
  bool operator==(const TFileFacts&) const = default;
};

// The facts of the file at `path`, its CRC-32 read whole when `with_crc`.
// A missing file gives Exists false. Throws KvrError when it cannot be read.
TFileFacts FactsOf(const std::string& path, bool with_crc);
// The same with the CRC read only for a file of at most `crc_limit` bytes;
// the file is opened once.
TFileFacts FactsUpTo(const std::string& path, int64_t crc_limit);
// Whether the file now is the one `recorded` describes: the same size and
// time, and the same CRC where one was recorded.
bool FactsMatch(const TFileFacts& recorded, const TFileFacts& now);

enum class TUndoAction : uint8_t {
  kRestore = 1,   // rename the kept file back over the name
  kDelete = 2,    // delete the file: the job created it
  kRollBack = 3,  // roll the archive back with the kept journal
};

struct THistoryFile {
  TUndoAction Action = TUndoAction::kRestore;
  std::string Name;  // a file name in the file-system directory
  TFileFacts After;
  TFileFacts Before;
};

// What a job did, for the history's listing.
struct TJobCounts {
  uint32_t Added = 0;
  uint32_t Replaced = 0;
  uint32_t Deleted = 0;
  uint32_t Archives = 0;
};

struct THistoryJob {
  uint32_t Number = 0;
  platform::LocalTime Time{};
  std::string Label;
  TJobCounts Counts;
  bool NoUndo = false;  // run without undo: a job no undo can pass
  std::vector<THistoryFile> Files;
  // Not in the manifest: the bytes the folder holds now.
  int64_t UndoBytes = 0;
};

// What a job keeps in the history, given to the job before its commit.
struct THistoryEntry {
  std::string Label;
  TJobCounts Counts;
  // Keep no undo data: the old files are freed and the journals deleted as
  // without a history, and only the manifest is written, so that no undo of
  // an earlier job passes over this one.
  bool NoUndo = false;
};

// The manifest in bytes, and back. DecodeManifest returns false (with the
// reason in `why`) for anything but a complete, undamaged manifest whose
// names are all plain file names.
std::vector<uint8_t> EncodeManifest(const THistoryJob& job);
bool DecodeManifest(const std::vector<uint8_t>& bytes, THistoryJob& job, std::string* why);

// The jobs in the history of the file system in `dir` (with its trailing
// delimiter), oldest first, each with the bytes its folder holds. A folder
// whose manifest cannot be read is left out, with a line in `warnings`.
std::vector<THistoryJob> ReadHistory(const std::string& dir, std::vector<std::string>* warnings = nullptr);
// The number the next job gets: one above the highest in the history.
uint32_t NextJobNumber(const std::string& dir);
// The number of the job whose folder is called `name`: the number in
// decimal, without leading zeros; false for any other name.
bool JobNumberOfFolder(const std::string& name, uint32_t& number);
// The folder of job `number` (with its trailing delimiter).
std::string JobFolder(const std::string& dir, uint32_t number);
// Deletes job `number`'s folder; false when something of it stays.
bool DropJob(const std::string& dir, uint32_t number);
// Removes what belongs to no job that stands: folders without a manifest
// (left by a job that never reached its commit point, or by an undo or a
// drop that stopped), anything in the history folder that is no job
// folder, and links, each as itself. Returns what it removed, one line
// each, for a warning; a link is always reported.
std::vector<std::string> TidyHistory(const std::string& dir);
// Whether TidyHistory would find anything to remove.
bool HistoryNeedsTidying(const std::string& dir);

// Keeps the history within its limits after a job: at most `max_jobs` jobs
// and at most `max_bytes` of undo data, dropping the oldest jobs first; the
// newest job is dropped only by the count (0), never by the size. Returns a
// note per job dropped.
std::vector<std::string> TrimHistory(const std::string& dir, uint32_t max_jobs, int64_t max_bytes);
// Drops the jobs up to and including `number` (every job when 0), oldest
// first; returns how many went. A folder that cannot be deleted stops it:
// `failed` receives why (without it, KvrError is thrown).
int ForgetJobs(const std::string& dir, uint32_t number, std::string* failed = nullptr);

struct TFsTargets;

struct TUndoReport {
  std::vector<uint32_t> Jobs;  // the jobs undone, latest first
  int Restored = 0;            // files renamed back
  int Deleted = 0;             // files the jobs had created
  int RolledBack = 0;          // archives rolled back with a journal
};

// Undoes the jobs of the history from the latest back to `number` (the
// latest alone when 0), as one job: all or nothing, and finished or undone
// by the next mount's recovery when it stops. The caller holds the file
// system for itself and has put right what an interrupted run left.
// Refuses (KvrError, changing nothing) when a job in the way kept no undo
// data, when job `number` is not in the history, when a file is not as the
// job left it, or when the undo data is damaged or names files that are no
// files of the file system (`targets`).
TUndoReport UndoJobs(const std::string& dir, const TFsTargets& targets, uint32_t number);

}  // namespace kvr
