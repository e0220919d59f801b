// A change to a whole game file system (its archives, the FAT and the .bh
// files) made all or nothing, the way a database commits a transaction over
// several files.
//
// Every file of the job is first made ready beside its target: a whole new
// file as a complete, durable temporary ("<target>.~tmp..."), a change
// written into an archive itself under that archive's rollback journal
// (journal.h), left complete. Nothing a game reads has changed yet. The
// commit point is the job record, "kelvra.job" in the file-system directory:
// once it is durable the job stands. Then the temporaries are renamed over
// their targets, the journals deleted (their changes become final) and the
// record deleted last.
//
// Whoever mounts the file system next finds what a stopped job left:
//   - a complete record: the job is finished (roll forward); every step can
//     be done again, so a recovery that stops is simply run again;
//   - no record, or a record cut short: the job never reached its commit
//     point and is undone: the temporaries are deleted and the journals
//     roll their archives back when the archives are opened.
//
// Record, all numbers little-endian:
//   header, 32 bytes
//     0   8  magic "KVRFSJB" and 0x1A
//     8   4  version, 1
//    12   4  number of steps
//    16   8  length in bytes of the steps after the header
//    24   4  CRC-32 of those step bytes
//    28   4  CRC-32 of header bytes 0 to 27
//   steps, back to back
//     0   1  kind (TFsStepKind)
//     1   2  n, length of the first name (0 where the kind has none)
//     3   n  the first name: the temporary's, or a number for the kinds
//            that say so
//   3+n   2  m, length of the target's name
//   5+n   m  the target's name
// Names are file names inside the directory, never paths: a record cannot
// make recovery touch a file elsewhere. The steps that keep undo data work
// in the job folder of the history (fs_history.h) that the last "folder"
// step before them names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/stream.h"
#include "formats/fs_history.h"

namespace kvr {

// The lock file in the file-system directory that keeps runs apart.
extern const char kFsLockName[];
// The job record's name in the file-system directory.
extern const char kFsJobName[];
// The folder in the file-system directory that holds a run's temporary
// copies, so that the next run finds and removes what a stopped one left.
extern const char kFsScratchName[];

// What a step of a job record does. Every step can be carried out again
// after it was done (a recovery that stops is run again).
enum TFsStepKind : uint8_t {
  fsReplace = 1,      // rename the temporary over the target
  fsJournal = 2,      // delete the target archive's rollback journal
  fsKeepReplace = 3,  // rename the target into the job folder, then the
                      // temporary over it
  fsKeepJournal = 4,  // move the target's rollback journal into the job folder
  fsPublish = 5,      // rename the job folder's "manifest.new" to "manifest"
  fsFolder = 6,       // the job folder of the steps after it: target = number
  fsRestore = 7,      // undo: rename the kept file back over the target
  fsDeleteCreated = 8,  // undo: delete the target, which the job created
  fsRollBack = 9,     // undo: roll the target archive back with the kept journal
  fsDropFolder = 10,  // undo: delete the job folder (target = number)
  fsSetTime = 11,     // undo: set the target's time; first name = the time
};

// A name a record or a manifest may hold: one file in the directory.
bool IsFsFileName(const std::string& name);

class TFsJob {
 public:
  // `dir`: the file-system directory, with its trailing delimiter.
  explicit TFsJob(std::string dir);
  // A job that never reached its commit point deletes its temporaries.
  ~TFsJob();
  TFsJob(const TFsJob&) = delete;
  TFsJob& operator=(const TFsJob&) = delete;

  // `temp`, complete and durable, is to replace `target`; both are paths in
  // the directory.
  void Replace(const std::string& temp, const std::string& target);
  // The same for a temporary that is complete but not yet durable: the job
  // keeps it open (`unflushed`) and flushes it before its commit point,
  // together with the others, so that the disk takes them in one go.
  void Replace(std::unique_ptr<TStream> unflushed, const std::string& temp, const std::string& target);
  // Such temporaries a job keeps open at most; the one that makes this many
  // flushes all it holds at once. Enough for the FAT and a .bh file for
  // every archive of a game, so that none waits on the disk before the
  // commit, and few enough for the handle limits of both platforms.
  static constexpr size_t kMaxHeld = 128;
  // Starts the disk on those temporaries now (see TStream::StartFlush), so
  // that the caller's own flushes before Commit overlap with them.
  void StartFlush();
  // The complete rollback journal beside the archive `target` covers a change
  // written into the archive; committing makes that change final.
  // `before`: the archive as it was before the change (for the history).
  void FinishJournal(const std::string& target, const TFileFacts& before = {});
  // The job keeps its undo data in the file system's history (fs_history.h)
  // as `entry`; without this call it keeps nothing, as a job always did.
  void KeepHistory(THistoryEntry entry);
  // The old file under `target` is kept by a copy made before the commit
  // point rather than renamed away at it: for the FAT, without which the
  // file system could not be mounted to finish the job.
  void KeepByCopy(const std::string& target);
  // The job's number in the history once it has committed (0 for none).
  uint32_t HistoryNumber() const { return history_number_; }
  bool Empty() const { return steps_.empty(); }
  // Writes the record (the commit point), carries out every step and deletes
  // the record. Throws KvrError; after the commit point the error says that
  // the next run finishes the job, and the record stays for it.
  void Commit();
  // Before the commit point: deletes the temporaries handed to the job.
  void Discard() noexcept;
  bool Committed() const { return committed_; }

  struct Step {
    uint8_t Kind = 0;
    std::string Temp;    // file name in the directory
    std::string Target;  // file name in the directory
  };

 private:
  void FlushHeld();
  // Before the commit point: the job folder with its manifest, and the
  // steps that keep the old files there.
  std::vector<Step> HistorySteps(std::vector<THistoryFile> files);
  // What the history records of each step's file, before and after.
  std::vector<THistoryFile> RecordedFiles() const;
  // Every step replaces a file by one of the same bytes.
  static bool ChangesNothing(const std::vector<THistoryFile>& files);
  std::vector<TFileFacts> before_;  // per step: an archive before its journal
  std::unique_ptr<THistoryEntry> history_;
  std::vector<std::string> copied_;
  uint32_t history_number_ = 0;

  std::string dir_;
  std::vector<Step> steps_;
  std::vector<std::unique_ptr<TStream>> held_;  // the temporaries not yet flushed
  bool committed_ = false;
};

// The files of a file system that a job may replace or change: what a
// stopped job's leftovers are judged against.
struct TFsTargets {
  std::string Fat;                    // the FAT's file name
  std::vector<std::string> Archives;  // the archives the FAT names
  std::vector<std::string> Headers;   // their .bh files
};

// Whether a stopped job left anything in `dir` for `targets`: a record, a
// rollback journal, a temporary or the scratch folder, or a link under one
// of those names.
bool FsJobLeftovers(const std::string& dir, const TFsTargets& targets);

enum class TFsRecovery : uint8_t {
  kNone,      // nothing was left
  kFinished,  // a complete record: the job was finished
  kUndone,    // no complete record: temporaries deleted, journals left for
              // the archives' opening to roll back
};

struct TFsRecoveryReport {
  int Files = 0;     // files replaced, or temporaries deleted
  int Journals = 0;  // complete journals left for their archives to roll back
  // What was refused or removed besides, one line each.
  std::vector<std::string> Warnings;
};

// Finishes or undoes what a stopped job left in `dir` (see above). A record
// is carried out only when every step is one this program writes for
// `targets`: a temporary "<target>.~tmp[digits]" that is a regular file,
// renamed over the FAT, an archive or a .bh file; a journal finished for an
// archive. A journal is left to its archive only when it could be honest
// (CheckJournal). Anything else is not applied: a record is deleted, a
// journal set aside beside itself (".damaged"), a link under any of these
// names removed as itself, each with a warning. The caller holds the file
// system for itself. Throws KvrError when a step of a finished job cannot
// be carried out.
// Carries out `steps` as one job in `dir`: writes the record (the commit
// point), carries out every step and deletes the record, as Commit does.
// Refuses (KvrError, nothing done) steps that are not for `targets`.
void RunFsSteps(const std::string& dir, const std::vector<TFsJob::Step>& steps, const TFsTargets& targets);

TFsRecovery RecoverFsJob(const std::string& dir, const TFsTargets& targets, TFsRecoveryReport* report = nullptr);

}  // namespace kvr
