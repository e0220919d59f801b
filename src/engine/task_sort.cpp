// First half of ProcessTasks: wildcard expansion of extract and delete tasks,
// the position where additions start, and the check that sorts every task
// into the list of its archive.
#include "base/error.h"
#include "base/text.h"
#include "engine/kvr_engine.h"
#include "platform/fs.h"

namespace kvr {

namespace {

// Additions without an archive number move on to the next archive once the
// current one is taken to hold more than this many files.
constexpr int32_t kFilesPerBig = 500;

}  // namespace

void TKVR::ProcessTasks(TTaskArray tasks) {
  TTaskArray work(std::move(tasks));
  Report(elInfo, "Processing tasks");
  ExpandWildcards(work);
  SortTasks(work);
  LoadFiles();
  HashFiles();
  CompressFiles();
}

void TKVR::ExpandInto(TTaskArray& tasks, const TTask& task, TfifaBIG& big) {
  for (const TBigEntry& entry : big.Entries) {
    if (!MatchesMask(entry.Name, task.FileName)) continue;
    TTask copy(task);
    copy.FileName = entry.Name;
    copy.ExtName.clear();
    if (!copy.ExtDir.empty() && !platform::DirectoryExists(copy.ExtDir)) {
      try {
        platform::ForceDirectories(copy.ExtDir);
      } catch (const KvrError&) {
        Report(elWarning, "Failed creating " + copy.ExtDir + " directory");
      }
      if (!platform::DirectoryExists(copy.ExtDir))
        Report(elWarning, "Error creating " + copy.ExtDir + " directory");
    }
    tasks.push_back(std::move(copy));
  }
}

void TKVR::ExpandWildcards(TTaskArray& tasks) {
  Report(elDetail, "Evaluting filenames with placeholders for extract and delete");
  const size_t given = tasks.size();
  for (size_t j = 0; j < given; ++j) {
    if ((tasks[j].TaskType != ttExtract && tasks[j].TaskType != ttDelete) || !HasWildcards(tasks[j].FileName))
      continue;
    // Copied: appending may move the array.
    const TTask task = tasks[j];
    if (task.BigID.empty()) {
      if (!FSMounted) continue;
      for (auto& big : Bigs)
        if (big) ExpandInto(tasks, task, *big);
    } else {
      const int k = FindMounted(task.BigID);
      if (k >= 0)
        ExpandInto(tasks, task, *MountedBigs[k]);
      else
        Report(elWarning, "Error processing '" + task.FileName + "' - BIG " + task.BigID + " is not open");
    }
    tasks[j].TaskType = ttDropped;
  }
}

void TKVR::SortTasks(TTaskArray& tasks) {
  Report(elDetail, "Finding last file position");
  int32_t last = 1;
  int32_t files = 0;
  if (FSMounted && FAT->Count >= 1 && size_t(FAT->Count) <= FAT->Entries.size()) {
    last = FAT->Entries[FAT->Count - 1].BigNo;
    Report(elNote, "Last big is #" + std::to_string(last));
    if (size_t(last) < Bigs.size() && Bigs[last]) {
      Report(elNote, "It is " + Bigs[last]->FileName);
      files = Bigs[last]->Count;
      Report(elNote, "It has " + std::to_string(files) + " files");
    } else {
      Report(elNote, "It is not open; counting its files from 0");
    }
  }

  Report(elDetail, "Checking and sorting tasks");
  Section("sort_tasks");
  const int32_t n = int32_t(tasks.size());
  int32_t current = last;
  for (int32_t j = 0; j < n; ++j) {
    Step(j, n - 1);
    const TTask& task = tasks[j];
    if (task.BigID.empty()) {
      if (FSMounted) SortFSTask(task, current, files);
    } else {
      SortMountTask(task);
    }
  }
}

std::string TKVR::BigName(int32_t slot) const {
  if (FAT && slot >= 0 && size_t(slot) < FAT->BigNames.size()) return FAT->BigNames[slot];
  return "big #" + std::to_string(slot);
}

bool TKVR::AppendFS(const TTask& task, int32_t slot, uint8_t type) {
  if (slot < 0 || size_t(slot) >= Tasks.size()) {
    Report(elWarning, "Refusing '" + task.FileName + "': big #" + std::to_string(slot) +
                          " is not part of the file system (" + FatFileName + " lists " +
                          std::to_string(Tasks.size()) + " archives)");
    return false;
  }
  if (refused_slots_[slot]) {
    Report(elWarning, "Refusing '" + task.FileName + "': archive #" + std::to_string(slot) + " ('" +
                          BigName(slot) + "') is left out of the file system");
    return false;
  }
  Tasks[slot].push_back(task);
  Tasks[slot].back().TaskType = type;
  return true;
}

void TKVR::SortFSTask(const TTask& task, int32_t& current, int32_t& files) {
  const std::string& name = task.FileName;
  const int found = task.TaskType == ttDropped ? -1 : FAT->FindByName(name);
  const int32_t a = found >= 0 ? FAT->Entries[found].BigNo : -1;
  switch (task.TaskType) {
    case ttReplace:
      if (found >= 0)
        AppendFS(task, a, ttReplace);
      else
        Report(elWarning, "Error replacing " + name + ": no such file found in bigs");
      break;
    case ttAdd:
      if (found >= 0) {
        Report(elWarning, "Error adding " + name + ": file exists in " + BigName(a));
      } else if (task.BigNo == -1) {
        ++files;
        AppendFS(task, current, ttAdd);
      } else {
        AppendFS(task, task.BigNo, ttAdd);
      }
      break;
    case ttAddOrReplace:
      if (found >= 0) {
        if (AppendFS(task, a, ttReplace))
          Report(elNote, "File '" + name + "' found in " + BigName(a) + " and will be replaced");
      } else {
        const int32_t target = task.BigNo != -1 ? task.BigNo : current;
        if (AppendFS(task, target, ttAdd))
          Report(elNote, "File '" + name + "' will be added in " + BigName(target));
      }
      break;
    case ttExtract:
      if (found >= 0)
        AppendFS(task, a, ttExtract);
      else
        Report(elWarning, "Error extracting '" + name + "': no such file found in bigs");
      break;
    case ttDelete:
      if (found >= 0)
        AppendFS(task, a, ttDelete);
      else
        Report(elWarning, "Error deleting '" + name + "': no such file found in bigs");
      break;
    default:
      break;
  }
  if (files > kFilesPerBig) {
    ++current;
    files = 0;
  }
}

void TKVR::SortMountTask(const TTask& task) {
  if (task.TaskType == ttDropped) return;
  const std::string& name = task.FileName;
  const int k = FindMounted(task.BigID);
  if (k < 0) {
    Report(elWarning, "Error processing '" + name + "' - BIG " + task.BigID + " is not open");
    return;
  }
  TfifaBIG& big = *MountedBigs[k];
  const bool present = big.IndexOf(name) != -1;
  const std::string& path = big.FileName;
  TTaskArray& list = MountTasks[k];
  auto append = [&](uint8_t type) {
    list.push_back(task);
    list.back().TaskType = type;
  };
  switch (task.TaskType) {
    case ttReplace:
      if (present)
        append(ttReplace);
      else
        Report(elWarning, "Error replacing '" + name + "' - file not found in " + path);
      break;
    case ttAdd:
      if (present)
        Report(elWarning, "Error adding '" + name + "' - file already exists in " + path);
      else
        append(ttAdd);
      break;
    case ttAddOrReplace:
      if (present) {
        append(ttReplace);
        Report(elNote, "File '" + name + "' will be replaced in " + path);
      } else {
        append(ttAdd);
        Report(elNote, "File '" + name + "' will be added in " + path);
      }
      break;
    case ttExtract:
      if (present)
        append(ttExtract);
      else
        Report(elWarning, "Error extracting '" + name + "' file not found in " + path);
      break;
    case ttDelete:
      if (present)
        append(ttDelete);
      else
        Report(elWarning, "Error deleting '" + name + "' file not found in " + path);
      break;
    default:
      break;
  }
}

}  // namespace kvr
