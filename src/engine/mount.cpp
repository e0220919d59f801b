// Mounting: the file system named by FSPath (its FAT and numbered archives)
// and the single archives named by mountbig and createbig.
#include <algorithm>

#include "base/error.h"
#include "base/stop_request.h"
#include "base/text.h"
#include "engine/kvr_engine.h"
#include "formats/fat_hash.h"
#include "formats/fifa_int.h"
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
    Report(elNote, "No file system found");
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

std::vector<std::string> TKVR::FsFileNames() const {
  std::vector<std::string> names = {FatFileName};
  for (size_t i = 0; i < FAT->BigNames.size(); ++i) {
    if (!IsSafeBigName(FAT->BigNames[i])) continue;
    names.push_back(FAT->BigNames[i]);
    const std::string bh = BhName(i);
    if (!bh.empty()) names.push_back(bh);
  }
  return names;
}

std::unique_ptr<platform::DirLock> LockFileSystem(const std::string& dir, platform::LockMode mode, std::string* why) {
  std::unique_ptr<platform::DirLock> lock;
  switch (platform::TryLockFile(dir + kFsLockName, mode, &lock, why)) {
    case platform::LockResult::kHeld:
      break;
    case platform::LockResult::kBusy:
      throw KvrError("The file system at " + dir +
                     " is in use by another run of Kelvra; nothing was done. Try again when that run has ended");
    case platform::LockResult::kUnavailable:
      // Nobody can change a file system that cannot take a lock file.
      if (mode == platform::LockMode::kExclusive) throw KvrError("Cannot lock the file system at " + dir + ": " + *why);
      break;
  }
  return lock;
}

void TKVR::LockFS() {
  if (FsLock) return;
  std::string why;
  FsLock = LockFileSystem(FSPath, ReadOnly ? platform::LockMode::kShared : platform::LockMode::kExclusive, &why);
  if (!FsLock) Report(elNote, "Reading " + FSPath + " without a lock: " + why);
}

void TKVR::Recover() {
  const std::vector<std::string> names = FsFileNames();
  if (!FsJobLeftovers(FSPath, names)) return;
  // Putting the file system right is a change: other readers must be gone.
  if (FsLock && FsLock->Mode() == platform::LockMode::kShared && !FsLock->Upgrade())
    throw KvrError("The file system at " + FSPath +
                   " was left unfinished by an interrupted run and is in use by another run of Kelvra; "
                   "try again when that run has ended");
  int files = 0;
  const TFsRecovery done = RecoverFsJob(FSPath, names, &files);
  if (done == TFsRecovery::kFinished) {
    Report(elWarning, Format("Finished an interrupted job on %s: %d files replaced", FSPath.c_str(), files));
    FAT->Load();
  } else if (done == TFsRecovery::kUndone) {
    Report(elWarning, Format("Undid an interrupted job on %s: %d temporary files deleted, archives changed in "
                             "place rolled back",
                             FSPath.c_str(), files));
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

void TKVR::MountBigs(const TBigMountArray& mounts) {
  Report(elInfo, "Mounting BIGs");
  if (mounts.empty()) return;
  MountedBigs.clear();
  MountedBigs.resize(mounts.size());
  MountTasks.clear();
  MountTasks.resize(mounts.size());
  for (size_t i = 0; i < mounts.size(); ++i) {
    const TBigMount& m = mounts[i];
    auto big = std::make_unique<TfifaBIG>(m.Path, kSingleArchiveGame);
    big->Eventer = Eventer;
    big->BigID = m.BigID;
    const char* failed = m.CreateBig ? "Error creating " : "Error opening ";
    try {
      if (m.CreateBig) {
        Report(elDetail, "Creating " + m.Path);
        big->CreateEmpty();
        // A valid empty archive even if no task ever writes to it.
        big->WriteDirectory(true);
      } else {
        Report(elDetail, "Opening " + m.Path);
        big->Open(ReadOnly);
      }
      MountedBigs[i] = std::move(big);
    } catch (const KvrError& e) {
      Report(elFatal, failed + m.Path + ": " + e.what());
    }
  }
}

}  // namespace kvr
