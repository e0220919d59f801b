// Mounting: the file system named by FSPath (its FAT and numbered archives)
// and the single archives named by mountbig and createbig.
#include <algorithm>

#include "base/error.h"
#include "base/stop_request.h"
#include "base/text.h"
#include "engine/kvr_engine.h"
#include "formats/fat_hash.h"
#include "formats/fifa_int.h"
#include "formats/replace_check.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace kvr {

namespace {

// Archive numbers are stored in a byte (7 bits in the 12-byte record), so
// slots past that cannot be recorded in the FAT.
size_t UsableSlots(const TfifaFAT& fat) { return fat.RecordSize == 12 ? 128 : 256; }

}  // namespace

void TKVR::MountFS() {
  if (FSPath.empty()) {
    FSMounted = false;
    Report(elNote, "No_file_system mode");
    return;
  }
  Report(elInfo, "Mounting FS at '" + FSPath + "'");
  if (!platform::FileExists(FSPath + FatFileName)) {
    FSMounted = false;
    // Every task for it would be passed over: the job is not what was asked.
    Report(elFatal, "No file system found at '" + FSPath + "': " + FatFileName + " does not exist");
    return;
  }
  Section("mount");
  LockFS();
  Report(elDetail, "Loading " + FatFileName);
  FAT = std::make_unique<TfifaFAT>(FSPath + FatFileName, Game.Codename);
  FAT->Eventer = Eventer;
  FAT->Load();
  Recover();

  const int n = int(FAT->BigNames.size());
  Bigs.clear();
  Bigs.resize(n);
  Tasks.clear();
  Tasks.resize(n);
  refused_slots_.assign(n, false);
  Step(1, n + 1);
  Report(elDetail, "Loading zdata_xx.big");
  // Why each archive that the FAT lists could not be read ("" when it was).
  std::vector<std::string> why(n);
  for (int i = 0; i < n; ++i) {
    // A compressed archive is expanded on opening.
    StopPoint();
    const std::string& name = FAT->BigNames[i];
    if (!IsSafeBigName(name)) {
      refused_slots_[i] = true;
      Report(elWarning, "Archive name '" + name + "' of " + FatFileName +
                            " does not name a file in the file system; archive #" + std::to_string(i) +
                            " is left out");
      why[i] = "left out";
    } else if (size_t(i) >= UsableSlots(*FAT)) {
      refused_slots_[i] = true;
      Report(elWarning, "Archive #" + std::to_string(i) + " (" + name + ") cannot be recorded in " +
                            FatFileName + "; it is left out");
      why[i] = "left out";
    } else if (platform::FileExists(FSPath + name)) {
      Bigs[i] = std::make_unique<TfifaBIG>(FSPath + name, Game.Codename);
      Bigs[i]->Eventer = Eventer;
      Report(elNote, name);
      try {
        Bigs[i]->Open(ReadOnly);
      } catch (const KvrError& e) {
        if (i > 0)
          Report(elWarning, "Error opening " + name + ": " + e.what());
        else
          Report(elNote, "Error opening " + name + ": " + e.what() + " (as usual)");
        Bigs[i].reset();
        why[i] = e.what();
      }
    } else {
      why[i] = "missing";
    }
    Step(i + 2, n + 1);
  }
  ReportKeptRecords(why);
  if (SeedFatFacts) SeedFactsFromFat();
  if (!ReadOnly) {
    // Every job replaces the FAT: one that cannot be replaced stops the run
    // before it writes anything.
    RefuseUnreplaceable(FSPath + FatFileName);
    Job = std::make_unique<TFsJob>(FSPath);
    temps_.SetDir(FSPath + kFsScratchName + platform::kPathDelim);
    for (auto& big : Bigs)
      if (big) big->Deferred = true;
  }
  FSMounted = true;
}

void TKVR::ReportKeptRecords(const std::vector<std::string>& why) {
  std::vector<size_t> records(why.size(), 0);
  const size_t count = FAT->RecordCount();
  for (size_t k = 0; k < count; ++k)
    if (FAT->Entries[k].BigNo < records.size()) ++records[FAT->Entries[k].BigNo];
  for (size_t i = 0; i < why.size(); ++i) {
    if (why[i].empty() || records[i] == 0) continue;
    // A repair drops them (CreateFAT says so).
    if (why[i] == "missing" && DropMissingRecords) continue;
    const std::string& name = FAT->BigNames[i];
    const std::string kept = Format("%zu records of %s in %s are kept as they are", records[i], name.c_str(),
                                    FatFileName.c_str());
    if (why[i] == "missing")
      Report(elWarning, name + " is missing; the " + kept);
    else
      Report(elWarning, name + " could not be read (" + why[i] + "); the " + kept);
  }
}

std::string TKVR::BhName(size_t slot) const {
  const std::string& big_name = FAT->BigNames[slot];
  const std::string name = ReplaceAll(big_name, ".big", ".bh");
  // Without ".big" in the name the header would land on an archive (or the
  // FAT) itself.
  if (name == FatFileName) return "";
  for (const std::string& other : FAT->BigNames)
    if (name == other) return "";
  return name;
}

TFsTargets TKVR::FsTargets() const {
  TFsTargets targets;
  targets.Fat = FatFileName;
  for (size_t i = 0; i < FAT->BigNames.size(); ++i) {
    if (!IsSafeBigName(FAT->BigNames[i])) continue;
    targets.Archives.push_back(FAT->BigNames[i]);
    const std::string bh = BhName(i);
    if (!bh.empty()) targets.Headers.push_back(bh);
  }
  return targets;
}

namespace {

// How often a waiting run tries the lock again.
constexpr int kLockPollMs = 100;

// No run that changes the file system holds its lock: a reader could join.
bool OnlyReadersHold(const std::string& dir) {
  std::unique_ptr<platform::DirLock> probe;
  std::string why;
  return platform::TryLockFile(dir + kFsLockName, platform::LockMode::kShared, &probe, &why) ==
         platform::LockResult::kHeld;
}

}  // namespace

std::unique_ptr<platform::DirLock> LockFileSystem(const std::string& dir, platform::LockMode mode, std::string* why,
                                                  const std::function<void(const std::string&)>& waiting,
                                                  double wait_seconds) {
  std::unique_ptr<platform::DirLock> lock;
  double deadline = -1;
  for (;;) {
    switch (platform::TryLockFile(dir + kFsLockName, mode, &lock, why)) {
      case platform::LockResult::kHeld:
        return lock;
      case platform::LockResult::kUnavailable:
        // Nobody can change a file system that cannot take a lock file.
        if (mode == platform::LockMode::kExclusive)
          throw KvrError("Cannot lock the file system at " + dir + ": " + *why);
        return lock;
      case platform::LockResult::kBusy:
        break;
    }
    // A listing left running should not make an install fail: runs that
    // only read are given a while to end.
    if (mode == platform::LockMode::kExclusive && OnlyReadersHold(dir)) {
      const double now = platform::MonotonicSeconds();
      if (deadline < 0) {
        deadline = now + wait_seconds;
        if (waiting)
          waiting(Format("The file system at %s is being read by another run of Kelvra; waiting up to %g seconds "
                         "for it to end",
                         dir.c_str(), wait_seconds));
      }
      if (now < deadline) {
        platform::SleepMilliseconds(kLockPollMs);
        continue;
      }
    }
    throw KvrError("The file system at " + dir +
                   " is in use by another run of Kelvra; nothing was done. Try again when that run has ended");
  }
}

void TKVR::LockFS() {
  if (FsLock) return;
  std::string why;
  // The lock is taken on a real file under its name: a link found there is
  // removed as itself.
  const bool link = platform::IsLink(FSPath + kFsLockName);
  FsLock = LockFileSystem(FSPath, ReadOnly ? platform::LockMode::kShared : platform::LockMode::kExclusive, &why,
                          [this](const std::string& text) { Report(elInfo, text); });
  if (link && !platform::IsLink(FSPath + kFsLockName))
    Report(elWarning, "Removed the link " + FSPath + kFsLockName +
                          ", found where Kelvra keeps its own files; what it points at was left as it is");
  if (!FsLock) Report(elNote, "Reading " + FSPath + " without a lock: " + why);
}

void TKVR::Recover() {
  const TFsTargets names = FsTargets();
  if (!FsJobLeftovers(FSPath, names)) return;
  if (DryRun)
    throw KvrError("The file system at " + FSPath +
                   " was left unfinished by an interrupted run, which a dry run does not put right; list it "
                   "once (-l) to put it right, then try again");
  // Putting the file system right is a change: other readers must be gone.
  if (FsLock && FsLock->Mode() == platform::LockMode::kShared && !FsLock->Upgrade())
    throw KvrError("The file system at " + FSPath +
                   " was left unfinished by an interrupted run and is in use by another run of Kelvra; "
                   "try again when that run has ended");
  TFsRecoveryReport report;
  const TFsRecovery done = RecoverFsJob(FSPath, names, &report);
  for (const std::string& line : report.Warnings) Report(elWarning, line);
  const int files = report.Files;
  if (done == TFsRecovery::kFinished) {
    Report(elWarning, Format("Finished an interrupted job on %s: %d files replaced", FSPath.c_str(), files));
    FAT->Load();
  } else if (done == TFsRecovery::kUndone) {
    // Only a journal that its archive's opening will apply is a rollback.
    if (report.Journals > 0)
      Report(elWarning, Format("Undid an interrupted job on %s: %d temporary files deleted, archives changed in "
                               "place rolled back",
                               FSPath.c_str(), files));
    else
      Report(elWarning, Format("Undid an interrupted job on %s: %d temporary files deleted", FSPath.c_str(), files));
  }
}

// The FAT's records say, for every entry, what CreateFAT would compute from
// its data, unless the archive changed after the FAT was written. Only an
// archive not modified since then, whose records map one to one onto its
// directory under the right name hashes and agree with the stored sizes, is
// believed; entries under a FAT rule, whose records do not show the facts,
// are read as before.
void TKVR::SeedFactsFromFat() {
  int64_t fat_time = 0;
  if (!platform::FileModTime(FSPath + FatFileName, fat_time)) return;
  const size_t n = Bigs.size();
  // For each archive that may be believed, the record of every entry (-1:
  // none yet); an archive with a record that fits no entry is not believed.
  std::vector<std::vector<int32_t>> record_of(n);
  std::vector<bool> usable(n, false);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    TfifaBIG* big = Bigs[i].get();
    int64_t big_time = 0;
    if (!big || FAT->RecordSize != FatRecordSize(big->GameName) || big->Entries.empty() ||
        !platform::FileModTime(big->FileName, big_time) || big_time > fat_time)
      continue;
    usable[i] = any = true;
    record_of[i].assign(big->Entries.size(), -1);
  }
  if (!any) return;
  const size_t count = FAT->RecordCount();
  for (size_t r = 0; r < count; ++r) {
    const TFatEntry& rec = FAT->Entries[r];
    if (rec.BigNo >= n || !usable[rec.BigNo]) continue;
    std::vector<int32_t>& slots = record_of[rec.BigNo];
    if (rec.Index >= slots.size() || slots[rec.Index] >= 0) {
      usable[rec.BigNo] = false;  // a record for no entry, or a second one
      continue;
    }
    slots[rec.Index] = int32_t(r);
  }
  try {
    for (size_t i = 0; i < n; ++i) {
      if (!usable[i]) continue;
      TfifaBIG& big = *Bigs[i];
      std::vector<TDataFacts> facts(big.Entries.size());
      bool ok = true;
      for (size_t e = 0; ok && e < big.Entries.size(); ++e) {
        const int32_t r = record_of[i][e];
        const TBigEntry& entry = big.Entries[e];
        if (r < 0 || FAT->Entries[size_t(r)].Hash != EntryHash(i, e)) {
          ok = false;
          break;
        }
        if (EntryRule(i, e)) continue;
        const TFatEntry& rec = FAT->Entries[size_t(r)];
        if (rec.Compressed == 0 && rec.Size == uint32_t(entry.Size))
          facts[e] = {TDataFacts::kStored, 0};
        else if (rec.Compressed == 1 && entry.Size > 3)
          facts[e] = {TDataFacts::kCompressed, rec.Size};
        else
          ok = false;
      }
      if (ok) big.SeedFacts(facts);
    }
  } catch (const KvrError&) {
    // A FAT rule that is no valid mask: CreateFAT reads and reports it.
  }
}

void TKVR::DiscardCreatedBigs() {
  for (size_t i = 0; i < created_bigs_.size() && i < MountedBigs.size(); ++i) {
    if (!created_bigs_[i] || !MountedBigs[i]) continue;
    const std::string path = MountedBigs[i]->FileName;
    MountTasks[i].clear();
    MountedBigs[i].reset();
    platform::DeleteFile(path);
  }
  created_bigs_.clear();
}

void TKVR::MountBigs(const TBigMountArray& mounts) {
  Report(elInfo, "Mounting BIGs");
  if (mounts.empty()) return;
  MountedBigs.clear();
  MountedBigs.resize(mounts.size());
  MountTasks.clear();
  MountTasks.resize(mounts.size());
  dry_created_.assign(mounts.size(), false);
  created_bigs_.assign(mounts.size(), false);
  mount_slots_.assign(mounts.size(), -1);
  mount_ids_.assign(mounts.size(), std::string());
  foreign_mounts_.assign(mounts.size(), std::string());
  for (size_t i = 0; i < mounts.size(); ++i) {
    const TBigMount& m = mounts[i];
    // Never a second object for an archive of the file system.
    if (!m.CreateBig && MountOntoFS(i, m)) continue;
    auto big = std::make_unique<TfifaBIG>(m.Path, kSingleArchiveGame);
    big->Eventer = Eventer;
    big->BigID = m.BigID;
    const char* failed = m.CreateBig ? "Error creating " : "Error opening ";
    try {
      if (m.CreateBig && DryRun) {
        // Held in memory: a dry run makes no file.
        big->OpenEmpty();
        dry_created_[i] = true;
      } else if (DryRun && platform::FileExists(JournalName(m.Path))) {
        throw KvrError("an interrupted update left " + JournalName(m.Path) +
                       ", which a dry run does not roll back");
      } else if (m.CreateBig) {
        Report(elDetail, "Creating " + m.Path);
        big->CreateEmpty();
        // A valid empty archive even if no task ever writes to it.
        big->WriteDirectory(true);
        created_bigs_[i] = true;
      } else {
        Report(elDetail, "Opening " + m.Path);
        big->Open(ReadOnly || !foreign_mounts_[i].empty());
      }
      MountedBigs[i] = std::move(big);
    } catch (const KvrError& e) {
      Report(elFatal, failed + m.Path + ": " + e.what());
    }
  }
}

}  // namespace kvr
