// The work phase: extracts files, applies each archive's replacements,
// deletions and additions in one update, frees the loaded files and deletes
// the run's temporary files.
#include <algorithm>
#include <functional>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/stop_request.h"
#include "engine/kvr_engine.h"
#include "formats/name_escape.h"
#include "platform/fs.h"

namespace kvr {

namespace {

void FreeData(TTaskArray& list) {
  for (TTask& task : list) task.Data.reset();
}

}  // namespace

void TKVR::RefuseTasks(const TTaskArray& list, const std::string& why) {
  for (const TTask& task : list)
    if (task.TaskType != ttDropped) Refuse("Task for '" + task.FileName + "' not carried out: " + why);
}

std::string TKVR::SlotRefusal(int slot) const {
  if (Bigs[size_t(slot)]) return "";
  const std::string name = BigName(slot);
  if (refused_slots_[size_t(slot)]) return "archive '" + name + "' is left out of the file system";
  // Creating would wipe an archive that is only unreadable.
  if (platform::FileExists(FSPath + name)) return name + " exists but could not be opened";
  // A run that only reads makes no archive (a dry run would).
  if (ReadOnly && !DryRun) return name + " does not exist";
  return "";
}

bool TKVR::PrepareFSBig(int slot) {
  if (Bigs[slot]) return true;
  const std::string name = BigName(slot);
  const std::string why = SlotRefusal(slot);
  if (!why.empty()) {
    RefuseTasks(Tasks[slot], why);
    return false;
  }
  Report(elNote, "File will be created: " + name);
  auto big = std::make_unique<TfifaBIG>(FSPath + name, kSingleArchiveGame);
  big->Eventer = Eventer;
  big->Deferred = Job != nullptr;
  try {
    // The new file could never take the place of a directory.
    if (platform::DirectoryExists(FSPath + name)) throw KvrError("a directory of that name is in the way");
    big->CreateEmpty();
    // A valid empty archive even if every task for it is refused below.
    big->WriteDirectory(true);
  } catch (const KvrError& e) {
    Report(elWarning, "Failed creating " + name + ": " + e.what());
    RefuseTasks(Tasks[slot], name + " could not be created");
    return false;
  }
  Bigs[slot] = std::move(big);
  return true;
}

void TKVR::ExtractTask(TfifaBIG& big, const TTask& task, bool fs) {
  std::string text = (fs ? "Extracting " : "Extracting: ") + task.FileName;
  if (!task.ExtName.empty()) text += " as '" + task.ExtName + "'";
  Report(elDetail, text);
  const int index = big.IndexOf(task.FileName);
  try {
    if (index < 0) throw KvrError("no such entry");
    big.ExtractEntry(index, task.ExtDir, false, task.ExtName);
  } catch (const KvrError&) {
    Refuse("Error extracting " + task.FileName);
  }
}

std::vector<std::string> TKVR::ListRefusals(const TfifaBIG* big, const TTaskArray& list,
                                            const std::string& label) const {
  std::vector<std::string> why(list.size());
  std::vector<bool> changed(big ? big->Entries.size() : 0);
  std::unordered_set<std::string> added;
  added.reserve(list.size());
  for (size_t k = 0; k < list.size(); ++k) {
    const TTask& task = list[k];
    const std::string& name = task.FileName;
    switch (task.TaskType) {
      case ttReplace:
      case ttDelete: {
        const bool replace = task.TaskType == ttReplace;
        const char* verb = replace ? "Error replacing '" : "Error deleting '";
        if (replace && !task.Data) break;
        const int index = big ? big->IndexOf(name) : -1;
        if (index < 0)
          why[k] = verb + name + "': not found in the directory of " + label;
        else if (changed[size_t(index)])
          why[k] = verb + name + "': an earlier task already changes it in " + label;
        else
          changed[size_t(index)] = true;
        break;
      }
      case ttAdd:
        if (!task.Data) break;
        if (!added.insert(UnescapeName(name)).second)
          why[k] = "Error adding '" + name + "': an earlier task already adds it to " + label;
        break;
      default:
        break;
    }
  }
  return why;
}

bool TKVR::CheckWork() {
  bool clean = true;
  auto check_list = [&](const TfifaBIG* big, const TTaskArray& list, const std::string& label) {
    const std::vector<std::string> why = ListRefusals(big, list, label);
    for (size_t k = 0; k < list.size(); ++k) {
      const TTask& task = list[k];
      if (!why[k].empty()) {
        Refuse(why[k]);
        clean = false;
      } else if (task.TaskType == ttExtract && !task.ExtDir.empty() && !platform::DirectoryExists(task.ExtDir)) {
        Refuse("Error extracting " + task.FileName + ": the folder " + task.ExtDir + " does not exist");
        clean = false;
      }
    }
  };
  for (size_t i = 0; i < Tasks.size(); ++i) {
    TTaskArray& list = Tasks[i];
    if (list.empty()) continue;
    const std::string name = BigName(int32_t(i));
    std::string why = SlotRefusal(int(i));
    if (why.empty() && !Bigs[i] && platform::DirectoryExists(FSPath + name))
      why = name + " could not be created: a directory of that name is in the way";
    if (!why.empty()) {
      RefuseTasks(list, why);
      clean = false;
      continue;
    }
    check_list(Bigs[i].get(), list, name);
  }
  for (size_t i = 0; i < MountTasks.size(); ++i)
    if (!MountTasks[i].empty() && MountedBig(i)) check_list(MountedBig(i), MountTasks[i], MountedBig(i)->FileName);
  return clean;
}

TKVR::TBatch TKVR::BatchOf(const TfifaBIG* big, const TTaskArray& list, const std::vector<std::string>& why) {
  TBatch batch;
  for (size_t k = 0; k < list.size(); ++k) {
    const TTask& task = list[k];
    if (!why[k].empty() || (!task.Data && task.TaskType != ttDelete)) continue;
    if (task.TaskType == ttReplace || task.TaskType == ttDelete) {
      batch.Changes.emplace_back(big->IndexOf(task.FileName), task.Data.get());
      batch.ChangeTasks.push_back(&task);
    } else if (task.TaskType == ttAdd) {
      batch.Additions.emplace_back(task.FileName, task.Data.get());
      batch.AdditionTasks.push_back(&task);
    }
  }
  return batch;
}

TKVR::TBatch TKVR::GatherBatch(TfifaBIG& big, TTaskArray& list, const std::string& label,
                               const std::function<void(const TTask&)>& extract) {
  // The update takes one change per entry and one addition per name: a later
  // task touching the same entry is refused, the first one stands.
  const std::vector<std::string> why = ListRefusals(&big, list, label);
  for (size_t k = 0; k < list.size(); ++k) {
    if (!why[k].empty())
      Refuse(why[k]);
    else if (list[k].TaskType == ttExtract)
      extract(list[k]);
  }
  return BatchOf(&big, list, why);
}

bool TKVR::WorkBig(TfifaBIG& big, TTaskArray& list, bool fs, const std::string& label) {
  TBatch batch = GatherBatch(big, list, label, [&](const TTask& task) { ExtractTask(big, task, fs); });
  // Extractions alone leave the archive as it is, even where its directory
  // would be written differently (a corrected offset, another size field).
  if (batch.Empty()) return false;
  big.Update(batch.Changes, batch.Additions);
  // What the history records of the job: the files of the file system.
  bool of_fs = false;
  for (const auto& b : Bigs) of_fs = of_fs || b.get() == &big;
  if (of_fs) {
    for (const TTask* task : batch.ChangeTasks)
      ++(task->TaskType == ttDelete ? HistoryEntry.Counts.Deleted : HistoryEntry.Counts.Replaced);
    HistoryEntry.Counts.Added += uint32_t(batch.AdditionTasks.size());
  }
  return true;
}

void TKVR::DeleteTempFiles() {
  Report(elDetail, "Deleting temporary files ");
  for (const std::string& name : temps_.DeleteFiles()) Report(elWarning, "Error deleting temporary file: " + name);
}

void TKVR::JoinSharedLists() {
  // An update is made once per archive: when an archive of the file system
  // has tasks from more than one list (its own and a mount's, or two mounts
  // of it), the mounts' tasks join its own list, after its own tasks.
  std::vector<int> lists(Tasks.size(), 0);
  for (size_t i = 0; i < Tasks.size(); ++i) lists[i] = Tasks[i].empty() ? 0 : 1;
  for (size_t k = 0; k < mount_slots_.size(); ++k)
    if (mount_slots_[k] >= 0 && !MountTasks[k].empty()) ++lists[size_t(mount_slots_[k])];
  for (size_t k = 0; k < mount_slots_.size(); ++k) {
    if (mount_slots_[k] < 0 || MountTasks[k].empty() || lists[size_t(mount_slots_[k])] < 2) continue;
    TTaskArray& own = Tasks[size_t(mount_slots_[k])];
    for (TTask& task : MountTasks[k]) own.push_back(std::move(task));
    MountTasks[k].clear();
  }
}

void TKVR::BigWork() {
  Section("big_work");
  JoinSharedLists();
  CheckBeforeWriting();
  const int32_t n = int32_t(Tasks.size());
  for (int32_t i = 0; i < n; ++i) {
    StopPoint();
    Step(i, n - 1);
    TTaskArray& list = Tasks[i];
    if (list.empty()) continue;
    const std::string name = BigName(i);
    if (PrepareFSBig(i)) {
      Report(elInfo, "Processing " + name);
      WorkBig(*Bigs[i], list, true, name);
      AfterUpdate(size_t(i), list);
    }
    Report(elDetail, "Freeing files loaded for " + name);
    FreeData(list);
  }
  for (size_t i = 0; i < MountTasks.size(); ++i) {
    TTaskArray& list = MountTasks[i];
    if (list.empty()) continue;
    // Sorting never queues for a mount that failed; nothing to apply then.
    TfifaBIG* big = MountedBig(i);
    if (!big) {
      FreeData(list);
      continue;
    }
    StopPoint();
    const std::string& path = big->FileName;
    Report(elInfo, "Processing " + path);
    const bool changed = WorkBig(*big, list, false, path);
    if (i < mount_slots_.size() && mount_slots_[i] >= 0) {
      AfterUpdate(size_t(mount_slots_[i]), list);
    } else if (changed && !no_way_back_) {
      // A single archive's update is final at once, outside the job: from the
      // first one on, the run goes on to its end whatever the user asks.
      no_way_back_ = std::make_unique<TStopHold>();
    }
    Report(elDetail, "Freeing files loaded for " + path);
    FreeData(list);
  }
  DeleteTempFiles();
}

}  // namespace kvr
