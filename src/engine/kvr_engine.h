// The file-system engine: the mounted file system (the FAT and the numbered
// archives it names), the single mounted archives, the tasks sorted per
// archive, and the phases that carry them out. One object serves one run:
// create, set Eventer and Game, then MountFS, MountBigs, ProcessTasks,
// BigWork, CreateFAT, CreateBh (the shortcuts leave steps out).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/kelvra_types.h"
#include "base/stop_request.h"
#include "base/stream.h"
#include "engine/temp_store.h"
#include "events/eventer.h"
#include "formats/big_archive.h"
#include "formats/fat_index.h"
#include "formats/fs_history.h"
#include "formats/fs_job.h"
#include "platform/fs_lock.h"

namespace kvr {

// How long a run that changes a file system waits for runs that only read it.
constexpr double kReaderWaitSeconds = 10;

// Takes the lock of the file system in `dir` (kelvra.lock) in `mode`; throws
// KvrError when another run holds it, or when an exclusive lock cannot be
// taken at all. A shared lock that the directory cannot hold gives null,
// with the reason in `why`. An exclusive lock held back by runs that only
// read waits up to `wait_seconds` for them to end, after telling `waiting`
// once (with the text to show).
std::unique_ptr<platform::DirLock> LockFileSystem(const std::string& dir, platform::LockMode mode, std::string* why,
                                                  const std::function<void(const std::string&)>& waiting = {},
                                                  double wait_seconds = kReaderWaitSeconds);

// The folder (with its trailing delimiter) of the file system whose FAT,
// beside the archive at big_path, names that archive; "" for an archive of
// no file system: no FAT beside it, or one that cannot be read or does not
// name it. Such an archive is changed as part of its file system.
std::string FileSystemOfArchive(const std::string& big_path);
// The file system of the first of the archives to open (not to create) that
// belongs to one, or "".
std::string FileSystemOfMounts(const TBigMountArray& mounts);

// One task list per archive slot.
using TBigTask = std::vector<TTaskArray>;

// A message or a progress step of a task's turn that was taken early, kept
// until the turns before it have been reported.
struct TTaskNote {
  bool Progress = false;
  uint8_t Level = 0;
  std::string Text;
  int32_t Position = 0;
  int32_t Total = 0;
  // A warning that refuses a task (see TEventer::Refuse).
  bool Refusal = false;
};
using TTaskNotes = std::vector<TTaskNote>;
// The part of a task's turn that a worker may do: it touches only the
// task's own data and reports only into its notes.
using TTaskJob = std::function<void(TTaskNotes&)>;

class TKVR {
 public:
  explicit TKVR(const std::string& fs_path);
  ~TKVR();
  TKVR(const TKVR&) = delete;
  TKVR& operator=(const TKVR&) = delete;

  // Reads the FAT at FSPath and opens the archives it names.
  void MountFS();
  // Opens or creates the single archives; slot i is mount i.
  void MountBigs(const TBigMountArray& mounts);
  // Expands wildcards, checks and sorts the tasks, loads the files, applies
  // FSH hashes and compresses.
  // The tasks are taken over: pass a copy to keep them.
  void ProcessTasks(TTaskArray tasks);
  // Applies the sorted tasks to the archives and deletes temporary files.
  void BigWork();
  // Rewrites the FAT from the archives' directories.
  void CreateFAT();
  // Writes a .bh file beside every archive of the file system.
  void CreateBh();
  // In place of BigWork, CreateFAT and CreateBh in a dry run: reports what
  // they would do with each task and archive and the disk space it takes.
  void PlanWork();
  // Makes the run's changes to the file system final, all at once (see
  // Job). Without it, destroying the engine undoes them.
  void Commit();
  // What the work phase would refuse, found before anything is written: for
  // a job that is done whole or not at all. Each refusal is reported, and
  // the work phase then has nothing more to refuse for these reasons.
  // True when there was none.
  bool CheckWork();
  // Closes and deletes the single archives this run created (createbig):
  // for a job that stops before anything is written.
  void DiscardCreatedBigs();
  // Takes the file system's lock shared without mounting it, after putting
  // right what an interrupted run left: for a run that reads one of its
  // archives on its own.
  void LockForReading();
  // Writes the mounted archives anew without gaps (TfifaBIG::Rebuild).
  void RebuildMounts();
  // Whether the run has changed an archive of the file system so far.
  bool ArchivesChanged() const;
  // The job history of the file system (fs_history.h). Each opens the file
  // system at FSPath for it alone: takes its lock (shared for History),
  // loads the FAT and puts right what an interrupted run left, without
  // opening the archives. Throws KvrError when there is no file system
  // there or it is in use.
  // The jobs, oldest first.
  std::vector<THistoryJob> History();
  // Undoes the jobs from the latest back to `number` (the latest alone when
  // 0), all or nothing; throws KvrError, changing nothing, when it refuses.
  TUndoReport Undo(uint32_t number);
  // Drops the undo data of the jobs up to `number` (all when 0); returns how
  // many jobs went. A job whose data cannot be deleted stops it, with the
  // reason in `failed` (see ForgetJobs).
  int Forget(uint32_t number, std::string* failed = nullptr);
  // Extracts every archive of the file system into dir.
  void UnpackFS(const std::string& dir, bool decompress);
  // Lists the archives' files against the FAT: every file (all) or only those
  // whose FAT record disagrees. The first line is the header.
  std::vector<std::string> FileList(bool all);

  // Copies source into a new temporary copy (see TTempStore::Copy): in
  // memory when it is small enough, else a temporary file. On success the
  // source is freed and the new stream returned; on failure a warning is
  // reported, null returned and source left untouched.
  std::unique_ptr<TStream> MakeTempCopy(const std::string& prefix, int slot, const std::string& name,
                                        std::unique_ptr<TStream>& source, int index);
  // The note of a temporary copy made, also given for bytes read whole and
  // changed on a worker, which stand for the copy.
  void ReportTempCopy(const std::string& name);
  // Applies the first of the game's FAT rules whose mask matches name.
  void ApplyFatExceptions(const std::string& name, TFatEntry& entry, int32_t stored_size);

  std::string FSPath;
  // The file system's lock (see MountFS), held until the engine goes: a run
  // that only reads shares it, a run that changes the file system has it
  // alone. Destroyed last, after every file is closed.
  std::unique_ptr<platform::DirLock> FsLock;
  std::unique_ptr<TfifaFAT> FAT;
  std::vector<std::unique_ptr<TfifaBIG>> Bigs;
  TBigTask Tasks;
  std::vector<std::unique_ptr<TfifaBIG>> MountedBigs;
  TBigTask MountTasks;
  bool FSMounted = false;
  // Set before MountFS for a run that only reads (listing, extracting):
  // MountFS and MountBigs open the archives read-only, and nothing but the
  // recovery of an interrupted run writes.
  bool ReadOnly = false;
  // A dry run: mounted as a run that only reads, it creates nothing (no
  // archive, no directory for an extraction) and finds that an interrupted
  // run must be put right first instead of doing it.
  bool DryRun = false;
  // A run that may change the file system changes it as one job: the
  // archives' updates, the FAT and the .bh files are made ready beside
  // their targets and made final together by Commit.
  std::unique_ptr<TFsJob> Job;
  // MountFS takes the facts of the archives' data (compressed or not, and
  // the size) from the FAT's records where they can be trusted, so that
  // CreateFAT reads only the data of what changed. Off, every entry's data
  // is read: the repair of a FAT that is out of step must not believe it.
  bool SeedFatFacts = true;
  // Set for the repair of a FAT: CreateFAT drops the records of an archive
  // that does not exist (with a warning), where a job keeps them.
  bool DropMissingRecords = false;
  // Set before MountFS when the file system is mounted only because archives
  // named by mountbig belong to it: they are changed as its archives, the
  // FAT and .bh files are rewritten only when one of them changed, and tasks
  // for the file system itself are left out as in a run without one.
  bool ForMounts = false;
  // What this run's job keeps in the history (see Commit): the run frame
  // sets the label and whether undo data is kept; the work phase counts the
  // files. Without a file system there is no history.
  THistoryEntry HistoryEntry;
  // The history's limits, applied after the commit: the newest jobs kept,
  // and the share of the file system's size (percent) their undo data may
  // take.
  uint32_t HistoryMaxJobs = 20;
  uint32_t HistorySharePercent = 25;
  // The share never keeps less than this: on a small file system (a test,
  // a demo, a mod's own) a single rebuilt archive would be over it.
  static constexpr int64_t kHistoryFloorBytes = int64_t(64) << 20;
  TEventer* Eventer = nullptr;
  // Names of the temporary files made in this run (the file system's
  // scratch folder, or the current directory); the streams open on them
  // belong to the tasks' Data.
  const std::vector<std::string>& TempFiles() const { return temps_.Files(); }
  TGame Game;
  // Where temporary copies are kept (see TTempStore::SetLimits).
  void SetTempLimits(int64_t file_limit, int64_t budget) { temps_.SetLimits(file_limit, budget); }
  // Threads that hash and compress the files to import: 0 for one per core;
  // 1 does everything on the calling thread. The result is the same either way.
  int32_t Threads = 0;

 private:
  // Per single mount, in a dry run: the archive is one createbig would make.
  std::vector<bool> dry_created_;
  // Mount slots whose archive this run created (see DiscardCreatedBigs).
  std::vector<bool> created_bigs_;
  // Held from the first change that no undo can take back (see BigWork).
  std::unique_ptr<TStopHold> no_way_back_;
  // Archive slots whose FAT name may not be used as a file (see MountFS).
  std::vector<bool> refused_slots_;
  // Takes the file system's lock for this run, unless it was handed over;
  // throws KvrError when another run holds it.
  void LockFS();
  // Finishes or undoes what an interrupted run left in the file system.
  void Recover();
  // The files of the file system a job may replace: the FAT, the archives
  // it names and their .bh files, by name.
  TFsTargets FsTargets() const;
  // The .bh file's name for the archive in slot i ("" when there is none).
  std::string BhName(size_t slot) const;
  // Reports the slots whose archive could not be read and whose records are
  // kept.
  void ReportKeptRecords(const std::vector<std::string>& why);
  // The temporary copies and the files read whole. Their folder is the
  // file system's scratch folder in a run that changes one, else the
  // current directory.
  TTempStore temps_;

  // Runs count turns: `before` and `after` on this thread in task order, the
  // job `before` returns (if any) in between, on a worker while the turns
  // around it go on. Messages, progress steps, errors and the temporary
  // store's budget come out as they would with one thread.
  void RunInTaskOrder(size_t count, const std::function<TTaskJob(size_t)>& before,
                      const std::function<void(size_t)>& after);
  void Emit(const TTaskNotes& notes);
  // While set, Report and Step are kept there instead of reported.
  TTaskNotes* notes_ = nullptr;

  void Report(uint8_t level, const std::string& text);
  // Reports a task that is not carried out (a warning, kept by the sink).
  void Refuse(const std::string& text);
  void Section(const char* codename);
  void Step(int32_t position, int32_t total);
  // True when an archive name from the FAT stays inside FSPath.
  static bool IsSafeBigName(const std::string& name);
  // Seeds the facts of the archives' data from the FAT's records (see
  // SeedFatFacts), archive by archive where every record checks out.
  void SeedFactsFromFat();
  // The first of the game's FAT rules whose mask matches name, or null.
  const TFatException* FirstFatRule(const std::string& name) const;
  // What the FAT's records say of an entry's name, worked out once for both
  // the check of the records at mounting and the FAT rebuild: its name hash
  // and its first FAT rule. Kept per archive slot while the archive holds the
  // names it was mounted with; a slot whose tasks add or delete entries
  // starts afresh.
  struct TNameFacts {
    uint64_t Hash = 0;
    int32_t Rule = -2;  // index into Game.FatExceptions; -1 none, -2 not known yet
    bool HashKnown = false;
  };
  std::vector<std::vector<TNameFacts>> name_facts_;
  // Per FAT rule, the letter (upper case) or other plain character that
  // every name it matches starts with, or 0 when that is not certain or the
  // mask must be checked anyway (it holds a set).
  mutable std::vector<char> rule_heads_;
  TNameFacts& NameFactsOf(size_t slot, size_t entry);
  uint64_t EntryHash(size_t slot, size_t entry);
  const TFatException* EntryRule(size_t slot, size_t entry);
  static void ApplyFatRule(const TFatException* rule, TFatEntry& entry, int32_t stored_size);
  int FindMounted(const std::string& big_id) const;
  // A mount of an archive the FAT names is that archive's slot of Bigs, one
  // object for both (slot, or -1 for an archive of its own in MountedBigs),
  // under the mount's BigID.
  std::vector<int32_t> mount_slots_;
  std::vector<std::string> mount_ids_;
  // Per mount: the folder of the other file system the archive belongs to
  // ("" for none). Such an archive is only read in this run.
  std::vector<std::string> foreign_mounts_;
  // The archive of mount k, whichever array holds it; null when it failed.
  TfifaBIG* MountedBig(size_t k) const;
  // The slot of Bigs whose FAT name is the file at path, or -1.
  int32_t SlotOfArchive(const std::string& path) const;
  // Opens mount k as the file system's archive when the FAT names it; false
  // when it is an archive of its own.
  bool MountOntoFS(size_t k, const TBigMount& mount);
  // After a slot's update: the disk starts on it, and added or deleted
  // entries drop the names kept for the slot.
  void AfterUpdate(size_t slot, const TTaskArray& list);
  // The FAT's name of an archive slot, for reports.
  std::string BigName(int32_t slot) const;
  // After a job that kept history: drops the oldest undo data beyond the
  // history's limits, with a note each.
  void TrimAfterJob();
  // Locks the file system at FSPath for the history's commands, loads its
  // FAT and puts right what an interrupted run left.
  void OpenForHistory(bool change);
  // Before the work phase writes: refuses a run whose files do not fit on
  // their disks (KvrError).
  void CheckBeforeWriting();
  // Task checking and sorting (first half of ProcessTasks).
  void ExpandWildcards(TTaskArray& tasks);
  void ExpandInto(TTaskArray& tasks, const TTask& task, TfifaBIG& big);
  void SortTasks(TTaskArray& tasks);
  void SortFSTask(TTask& task, int32_t& current, int32_t& files);
  void SortMountTask(TTask& task);
  bool AppendFS(TTask& task, int32_t slot, uint8_t type);
  // Preparing the data (second half of ProcessTasks).
  void LoadFiles();
  void HashFiles();
  // Chooses the task's hash text (unless LoadFiles chose it) and makes its
  // copy; the job then writes the hash into the copy (none when there is
  // nothing to hash).
  TTaskJob HashTask(TTask& task, int slot, int index, bool chosen);
  // Sets the task's hash text; what it reports goes to `notes`.
  void ChooseHash(TTask& task, int slot, TTaskNotes& notes);
  std::string RetrieveHash(TfifaBIG& big, int index);
  void CompressFiles();
  // Per turn of LoadFiles and CompressFiles (the same list, whose
  // file-system tasks come first as in HashFiles): the task's data was
  // packed on loading or right after its hash.
  std::vector<uint8_t> packed_early_;
  // Per turn of LoadFiles, for HashFiles: a file-system file read whole has
  // its hash text chosen in task order before it is read, and written by the
  // worker that read it; what both steps report waits for HashFiles' turn.
  struct TEarlyHash {
    std::string Given;  // the task's text before the choice
    bool Chosen = false;
    bool Written = false;
    TTaskNotes Choosing;
    TTaskNotes Writing;
  };
  std::vector<TEarlyHash> early_hash_;
  // Swaps the task's stream for a temporary copy; false when none was made.
  bool ReplaceData(TTask& task, const char* prefix, int slot, int index);
  // Once a step is done with a task's data in memory: it is kept there while
  // the budget allows, else moved into the spill file; when that fails it
  // stays in memory with a warning.
  void HoldOrSpill(TTask& task, int slot, int index);
  // Work phase helpers.
  // The update an archive's list makes: its changes and additions, and the
  // task of each.
  struct TBatch {
    std::vector<TBigChange> Changes;
    std::vector<TBigAddition> Additions;
    std::vector<const TTask*> ChangeTasks;
    std::vector<const TTask*> AdditionTasks;
    bool Empty() const { return Changes.empty() && Additions.empty(); }
  };
  // The batch of the tasks of `list` that ListRefusals gave no reason
  // (`why`) to refuse; `big` null for an archive still to be made. Reports
  // nothing.
  static TBatch BatchOf(const TfifaBIG* big, const TTaskArray& list, const std::vector<std::string>& why);
  // BatchOf with a warning for each task the update cannot take; extractions
  // are handed to `extract` in the list's order.
  TBatch GatherBatch(TfifaBIG& big, TTaskArray& list, const std::string& label,
                     const std::function<void(const TTask&)>& extract);
  // Extracts, then applies the list's changes and additions in one update;
  // true when the archive changed.
  bool WorkBig(TfifaBIG& big, TTaskArray& list, bool fs, const std::string& label);
  // PlanWork's report of one archive's list.
  int64_t PlanBig(TfifaBIG& big, TTaskArray& list, const std::string& label, bool created);
  void ExtractTask(TfifaBIG& big, const TTask& task, bool fs);
  // Makes sure the archive of a file-system slot is open, creating a missing
  // one; false when its tasks cannot be applied.
  bool PrepareFSBig(int slot);
  // Why the tasks of a file-system slot whose archive is not open cannot be
  // applied, before anything is created; "" when its archive is open or can
  // be made.
  std::string SlotRefusal(int slot) const;
  // Why each task of one archive's list would be refused by its update ("" for
  // those that go ahead): the update takes one change per entry and one
  // addition per name, and replaces and deletes what the archive holds.
  std::vector<std::string> ListRefusals(const TfifaBIG* big, const TTaskArray& list,
                                        const std::string& label) const;
  void RefuseTasks(const TTaskArray& list, const std::string& why);
  void DeleteTempFiles();
  // Moves the tasks of mounts that share an archive with other lists into
  // the file system's list of that archive.
  void JoinSharedLists();
};

}  // namespace kvr
