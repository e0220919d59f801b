// Single archives that belong to a file system: an archive named by
// mountbig that the FAT beside it lists is that file system's archive, and
// changing it is a job of the file system (its lock, its FAT and .bh files,
// all or nothing), just as if the change had come through mountfs.
#include <algorithm>

#include "base/error.h"
#include "base/text.h"
#include "engine/kvr_engine.h"
#include "platform/fs.h"

namespace kvr {

namespace {

// The index of the name in `names` that is the file at `path` inside `dir`,
// or -1. The names are compared as the file system compares them: the same
// name in another case is the same file on Windows and another one on
// Linux, and a link is the file it points at.
int32_t NamedArchive(const std::vector<std::string>& names, const std::string& dir, const std::string& path) {
  const std::string file = platform::ExtractFileName(path);
  for (size_t i = 0; i < names.size(); ++i)
    if (SameTextNoCase(names[i], file) && platform::SameFile(dir + names[i], path)) return int32_t(i);
  return -1;
}

}  // namespace

std::string FileSystemOfArchive(const std::string& big_path) {
  const std::string dir = platform::ExtractFilePath(big_path);
  if (dir.empty() || !platform::FileExists(big_path) || !platform::FileExists(dir + FatFileName)) return "";
  // Only the names are wanted; the record size does not depend on the game.
  TfifaFAT fat(dir + FatFileName, "");
  try {
    fat.Load();
  } catch (const KvrError&) {
    // Nobody can mount a file system whose FAT cannot be read: the archive
    // is worked on by itself, as it always was.
    return "";
  }
  return NamedArchive(fat.BigNames, dir, big_path) >= 0 ? dir : "";
}

std::string FileSystemOfMounts(const TBigMountArray& mounts) {
  for (const TBigMount& m : mounts) {
    if (m.CreateBig) continue;
    std::string dir = FileSystemOfArchive(m.Path);
    if (!dir.empty()) return dir;
  }
  return "";
}

TfifaBIG* TKVR::MountedBig(size_t k) const {
  if (k < mount_slots_.size() && mount_slots_[k] >= 0) return Bigs[size_t(mount_slots_[k])].get();
  return k < MountedBigs.size() ? MountedBigs[k].get() : nullptr;
}

int32_t TKVR::SlotOfArchive(const std::string& path) const {
  if (!FSMounted || !FAT) return -1;
  return NamedArchive(FAT->BigNames, FSPath, path);
}

bool TKVR::MountOntoFS(size_t k, const TBigMount& mount) {
  const int32_t slot = SlotOfArchive(mount.Path);
  if (slot < 0) {
    // An archive of another file system: changing it would leave that
    // one's FAT behind, and this run holds only the lock of its own.
    if (!ReadOnly) {
      const std::string other = FileSystemOfArchive(mount.Path);
      if (!other.empty() && !(FSMounted && platform::SameFile(other + FatFileName, FSPath + FatFileName)))
        foreign_mounts_[k] = other;
    }
    return false;
  }
  Report(elDetail, "Opening " + mount.Path + " as part of the file system at " + FSPath);
  if (!Bigs[size_t(slot)]) {
    Report(elFatal, "Error opening " + mount.Path + ": " + BigName(slot) + " of the file system could not be opened");
    return true;
  }
  mount_slots_[k] = slot;
  mount_ids_[k] = mount.BigID;
  return true;
}

void TKVR::AfterUpdate(size_t slot, const TTaskArray& list) {
  // The disk starts on the archive's new bytes while the other archives
  // are written: the commit then waits for less.
  Bigs[slot]->StartCommitFlush();
  // Added or deleted entries change the names (and their order).
  const bool renames = std::any_of(list.begin(), list.end(), [](const TTask& t) {
    return t.TaskType == ttAdd || t.TaskType == ttDelete;
  });
  if (renames && slot < name_facts_.size()) name_facts_[slot].clear();
}

void TKVR::RebuildMounts() {
  Section("big_work");
  for (size_t k = 0; k < MountTasks.size(); ++k) {
    TfifaBIG* big = MountedBig(k);
    if (!big) continue;
    if (k < foreign_mounts_.size() && !foreign_mounts_[k].empty()) {
      Report(elWarning, "Not rebuilding " + big->FileName + ": it belongs to the file system at " +
                            foreign_mounts_[k] + ", which this run does not change");
      continue;
    }
    Report(elInfo, "Rebuilding " + big->FileName);
    big->Rebuild();
    if (k < mount_slots_.size() && mount_slots_[k] >= 0) big->StartCommitFlush();
  }
}

bool TKVR::ArchivesChanged() const {
  for (const auto& big : Bigs)
    if (big && (!big->PendingFile().empty() || big->JournalPending())) return true;
  return false;
}

void TKVR::LockForReading() {
  ReadOnly = true;
  LockFS();
  FAT = std::make_unique<TfifaFAT>(FSPath + FatFileName, Game.Codename);
  FAT->Eventer = Eventer;
  FAT->Load();
  Recover();
}

}  // namespace kvr
