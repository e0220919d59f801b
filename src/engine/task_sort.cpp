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

// What a task becomes when its file is in the target archive, or when it is
// not: the type it is queued as, or ttDropped with a warning. The texts, for
// the file system and for a single archive, are that warning, or the note
// after queueing (none when null); %n stands for the file's name and %a for
// the archive's.
struct TSortOutcome {
  uint8_t Type;
  const char* FsText;
  const char* MountText;
};

struct TSortRule {
  uint8_t TaskType;
  TSortOutcome Present;
  TSortOutcome Absent;
  // An addition to the file system without an archive number counts
  // towards the current archive's files.
  bool Counted;
};

const TSortRule kSortRules[] = {
    {ttReplace,
     {ttReplace, nullptr, nullptr},
     {ttDropped, "Error replacing %n: no such file found in bigs", "Error replacing '%n' - file not found in %a"},
     false},
    {ttAdd,
     {ttDropped, "Error adding %n: file exists in %a", "Error adding '%n' - file already exists in %a"},
     {ttAdd, nullptr, nullptr},
     true},
    {ttAddOrReplace,
     {ttReplace, "File '%n' found in %a and will be replaced", "File '%n' will be replaced in %a"},
     {ttAdd, "File '%n' will be added in %a", "File '%n' will be added in %a"},
     false},
    {ttExtract,
     {ttExtract, nullptr, nullptr},
     {ttDropped, "Error extracting '%n': no such file found in bigs", "Error extracting '%n' file not found in %a"},
     false},
    {ttDelete,
     {ttDelete, nullptr, nullptr},
     {ttDropped, "Error deleting '%n': no such file found in bigs", "Error deleting '%n' file not found in %a"},
     false},
};

const TSortRule* FindSortRule(uint8_t type) {
  for (const TSortRule& rule : kSortRules)
    if (rule.TaskType == type) return &rule;
  return nullptr;
}

// A text of the table with the names put in, in one pass: a name that holds
// "%a" stays as it is.
std::string SortText(const char* text, const std::string& name, const std::string& archive) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (p[0] == '%' && (p[1] == 'n' || p[1] == 'a')) {
      out += *++p == 'n' ? name : archive;
    } else {
      out += *p;
    }
  }
  return out;
}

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
    if (!DryRun && !copy.ExtDir.empty() && !platform::DirectoryExists(copy.ExtDir)) {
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
      if (!FSMounted || ForMounts) continue;
      for (auto& big : Bigs)
        if (big) ExpandInto(tasks, task, *big);
    } else {
      const int k = FindMounted(task.BigID);
      if (k >= 0)
        ExpandInto(tasks, task, *MountedBig(size_t(k)));
      else
        Refuse("Error processing '" + task.FileName + "' - BIG " + task.BigID + " is not open");
    }
    tasks[j].TaskType = ttDropped;
  }
}

void TKVR::SortTasks(TTaskArray& tasks) {
  Report(elDetail, "Finding last file position");
  int32_t last = 1;
  int32_t files = 0;
  // A file system mounted for its archives' sake takes no tasks of its own.
  const bool fs_tasks = FSMounted && !ForMounts;
  if (fs_tasks && FAT->Count >= 1 && size_t(FAT->Count) <= FAT->Entries.size()) {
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
    // Each task record is moved into its archive's list.
    TTask& task = tasks[j];
    if (task.BigID.empty()) {
      if (fs_tasks) SortFSTask(task, current, files);
    } else {
      SortMountTask(task);
    }
  }
}

std::string TKVR::BigName(int32_t slot) const {
  if (FAT && slot >= 0 && size_t(slot) < FAT->BigNames.size()) return FAT->BigNames[slot];
  return "big #" + std::to_string(slot);
}

bool TKVR::AppendFS(TTask& task, int32_t slot, uint8_t type) {
  if (slot < 0 || size_t(slot) >= Tasks.size()) {
    Refuse("Refusing '" + task.FileName + "': big #" + std::to_string(slot) +
                          " is not part of the file system (" + FatFileName + " lists " +
                          std::to_string(Tasks.size()) + " archives)");
    return false;
  }
  if (refused_slots_[slot]) {
    Refuse("Refusing '" + task.FileName + "': archive #" + std::to_string(slot) + " ('" +
                          BigName(slot) + "') is left out of the file system");
    return false;
  }
  Tasks[slot].push_back(std::move(task));
  Tasks[slot].back().TaskType = type;
  return true;
}

void TKVR::SortFSTask(TTask& task, int32_t& current, int32_t& files) {
  const TSortRule* rule = task.TaskType == ttDropped ? nullptr : FindSortRule(task.TaskType);
  if (rule) {
    // The task may be moved away below; its name is reported after that.
    const std::string name = task.FileName;
    const int found = FAT->FindByName(name);
    const bool present = found >= 0;
    const int32_t a = present ? FAT->Entries[found].BigNo : -1;
    const TSortOutcome& out = present ? rule->Present : rule->Absent;
    if (out.Type == ttDropped) {
      Refuse(SortText(out.FsText, name, BigName(a)));
    } else {
      int32_t slot = a;
      if (!present) {
        slot = task.BigNo != -1 ? task.BigNo : current;
        if (task.BigNo == -1 && rule->Counted) ++files;
      }
      if (AppendFS(task, slot, out.Type) && out.FsText) Report(elNote, SortText(out.FsText, name, BigName(slot)));
    }
  }
  if (files > kFilesPerBig) {
    ++current;
    files = 0;
  }
}

void TKVR::SortMountTask(TTask& task) {
  if (task.TaskType == ttDropped) return;
  // The task is moved away below; its name is reported after that.
  const std::string name = task.FileName;
  const int k = FindMounted(task.BigID);
  if (k < 0) {
    Refuse("Error processing '" + name + "' - BIG " + task.BigID + " is not open");
    return;
  }
  const TSortRule* rule = FindSortRule(task.TaskType);
  if (!rule) return;
  TfifaBIG& big = *MountedBig(size_t(k));
  const TSortOutcome& out = big.IndexOf(name) != -1 ? rule->Present : rule->Absent;
  if (out.Type == ttDropped) {
    Refuse(SortText(out.MountText, name, big.FileName));
    return;
  }
  if (out.Type != ttExtract && size_t(k) < foreign_mounts_.size() && !foreign_mounts_[k].empty()) {
    Report(elWarning, "Task for '" + name + "' not carried out: " + big.FileName +
                          " belongs to the file system at " + foreign_mounts_[k] +
                          ", which this run does not change (a run changes one file system)");
    return;
  }
  MountTasks[k].push_back(std::move(task));
  MountTasks[k].back().TaskType = out.Type;
  if (out.MountText) Report(elNote, SortText(out.MountText, name, big.FileName));
}

}  // namespace kvr
