// The work phase: extracts files, applies each archive's replacements,
// deletions and additions in one update, frees the loaded files and deletes
// the run's temporary files.
#include <algorithm>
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
    if (task.TaskType != ttDropped) Report(elWarning, "Task for '" + task.FileName + "' not carried out: " + why);
}

bool TKVR::PrepareFSBig(int slot) {
  if (Bigs[slot]) return true;
  const std::string name = BigName(slot);
  if (refused_slots_[slot]) {
    RefuseTasks(Tasks[slot], "archive '" + name + "' is left out of the file system");
    return false;
  }
  // Creating would wipe an archive that is only unreadable.
  if (platform::FileExists(FSPath + name)) {
    RefuseTasks(Tasks[slot], name + " exists but could not be opened");
    return false;
  }
  // A run that only reads makes no archive.
  if (ReadOnly) {
    RefuseTasks(Tasks[slot], name + " does not exist");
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
    Report(elWarning, "Error extracting " + task.FileName);
  }
}

bool TKVR::WorkBig(TfifaBIG& big, TTaskArray& list, bool fs, const std::string& label) {
  std::vector<TBigChange> changes;
  std::vector<TBigAddition> additions;
  // The update takes one change per entry and one addition per name: a later
  // task touching the same entry is refused, the first one stands.
  std::vector<bool> changed(big.Entries.size());
  std::unordered_set<std::string> added;
  added.reserve(list.size());
  for (TTask& task : list) {
    const std::string& name = task.FileName;
    switch (task.TaskType) {
      case ttReplace:
      case ttDelete: {
        const bool replace = task.TaskType == ttReplace;
        const char* verb = replace ? "Error replacing '" : "Error deleting '";
        if (replace && !task.Data) break;
        const int index = big.IndexOf(name);
        if (index < 0)
          Report(elWarning, verb + name + "': not found in the directory of " + label);
        else if (changed[size_t(index)])
          Report(elWarning, verb + name + "': an earlier task already changes it in " + label);
        else {
          changed[size_t(index)] = true;
          changes.emplace_back(index, replace ? task.Data.get() : nullptr);
        }
        break;
      }
      case ttAdd:
        if (!task.Data) break;
        if (!added.insert(UnescapeName(name)).second)
          Report(elWarning, "Error adding '" + name + "': an earlier task already adds it to " + label);
        else
          additions.emplace_back(name, task.Data.get());
        break;
      case ttExtract:
        ExtractTask(big, task, fs);
        break;
      default:
        break;
    }
  }
  // Extractions alone leave the archive as it is, even where its directory
  // would be written differently (a corrected offset, another size field).
  if (changes.empty() && additions.empty()) return false;
  big.Update(changes, additions);
  return true;
}

void TKVR::DeleteTempFiles() {
  Report(elDetail, "Deleting temporary files ");
  for (const std::string& name : temps_.DeleteFiles()) Report(elWarning, "Error deleting temporary file: " + name);
}

void TKVR::BigWork() {
  Section("big_work");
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
      // The disk starts on the archive's new bytes while the other archives
      // are written: the commit then waits for less.
      Bigs[i]->StartCommitFlush();
      // Added or deleted entries change the names (and their order).
      const bool renames = std::any_of(list.begin(), list.end(), [](const TTask& t) {
        return t.TaskType == ttAdd || t.TaskType == ttDelete;
      });
      if (renames && size_t(i) < name_facts_.size()) name_facts_[size_t(i)].clear();
    }
    Report(elDetail, "Freeing files loaded for " + name);
    FreeData(list);
  }
  for (size_t i = 0; i < MountTasks.size(); ++i) {
    TTaskArray& list = MountTasks[i];
    if (list.empty()) continue;
    // Sorting never queues for a mount that failed; nothing to apply then.
    if (!MountedBigs[i]) {
      FreeData(list);
      continue;
    }
    StopPoint();
    const std::string& path = MountedBigs[i]->FileName;
    Report(elInfo, "Processing " + path);
    // A single archive's update is final at once, outside the job: from the
    // first one on, the run goes on to its end whatever the user asks.
    if (WorkBig(*MountedBigs[i], list, false, path) && !no_way_back_)
      no_way_back_ = std::make_unique<TStopHold>();
    Report(elDetail, "Freeing files loaded for " + path);
    FreeData(list);
  }
  DeleteTempFiles();
}

}  // namespace kvr
