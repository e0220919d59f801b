// The dry run's plan: what the work phase and the rebuild of the FAT and the
// .bh files would do with the tasks, reported instead of done. The tasks
// have been checked, loaded, hashed and compressed as in a real run, so the
// sizes, the places and the refusals are the real run's.
#include "base/error.h"
#include "base/text.h"
#include "engine/kvr_engine.h"
#include "formats/name_escape.h"
#include "formats/refpack.h"
#include "platform/file_stream.h"
#include "platform/fs.h"

namespace kvr {

namespace {

constexpr int64_t kMB = 1 << 20;

// The size of a file, or 0 when it cannot be read.
int64_t SizeOfFile(const std::string& path) {
  if (!platform::FileExists(path)) return 0;
  try {
    return OpenForReading(path)->Size();
  } catch (const KvrError&) {
    return 0;
  }
}

std::string Bytes(int64_t n) { return std::to_string(n) + " bytes"; }

const char* WayText(TBigPreview::Way way) {
  switch (way) {
    case TBigPreview::kInPlace: return "changed in place";
    case TBigPreview::kAppended: return "appended to";
    case TBigPreview::kRebuilt: return "rebuilt";
    default: return "unchanged";
  }
}

// How a task's file would be stored: its size, whether compressed, and its
// FSH hash text.
std::string StoredText(const TTask& task) {
  std::string text = Bytes(task.Data->Size()) + " stored";
  text += IsCompressedStream(*task.Data) ? ", compressed" : ", not compressed";
  if (!task.FshHash.empty()) text += task.FshHashKept ? ", FSH hash kept" : ", FSH hash fresh";
  return text;
}

}  // namespace

int64_t TKVR::PlanBig(TfifaBIG& big, TTaskArray& list, const std::string& label, bool created) {
  TBatch batch = GatherBatch(big, list, label, [&](const TTask& task) {
    if (big.IndexOf(task.FileName) < 0)
      Refuse("Error extracting " + task.FileName);
    else
      Report(elInfo, "Would extract " + task.FileName + " from " + label + " as " + task.ExtDir +
                         (task.ExtName.empty() ? EscapeName(task.FileName) : task.ExtName));
  });
  if (batch.Empty()) return 0;
  // What the update would refuse ends the real run before anything is
  // final; the dry run ends the same way.
  const TBigPreview plan = big.Preview(batch.Changes, batch.Additions);
  for (size_t k = 0; k < batch.Changes.size(); ++k) {
    const TTask& task = *batch.ChangeTasks[k];
    const char* where = created ? "new archive" : plan.InPlace[k] ? "in place" : "archive rebuilt";
    if (!batch.Changes[k].second)
      Report(elInfo, "Would delete " + task.FileName + " from " + label + " (" + where + ")");
    else
      Report(elInfo, "Would replace " + task.FileName + " in " + label + ": " + where + ", " + StoredText(task));
  }
  for (const TTask* task : batch.AdditionTasks) {
    const char* where = created                                ? "new archive"
                        : plan.How == TBigPreview::kAppended ? "appended"
                                                               : "archive rebuilt";
    Report(elInfo, "Would add " + task->FileName + " to " + label + ": " + where + ", " + StoredText(*task));
  }
  if (created)
    Report(elInfo, label + ": a new archive of " + Bytes(plan.SizeAfter));
  else
    Report(elInfo, label + ": " + Bytes(plan.SizeBefore) + " now, " + Bytes(plan.SizeAfter) + " after, " +
                       WayText(plan.How));
  return created ? plan.SizeAfter : plan.DiskNeeded;
}

void TKVR::PlanWork() {
  Section("big_work");
  JoinSharedLists();
  int64_t needed = 0;
  bool changes_fs = false;
  const int32_t n = int32_t(Tasks.size());
  for (int32_t i = 0; i < n; ++i) {
    TTaskArray& list = Tasks[size_t(i)];
    if (list.empty()) continue;
    const std::string name = BigName(i);
    std::unique_ptr<TfifaBIG> fresh;
    TfifaBIG* big = Bigs[size_t(i)].get();
    if (!big) {
      // As the work phase would find the slot, without making the archive.
      const std::string why = SlotRefusal(i);
      if (!why.empty()) {
        RefuseTasks(list, why);
      } else if (platform::DirectoryExists(FSPath + name)) {
        Report(elWarning, "Failed creating " + name + ": a directory of that name is in the way");
        RefuseTasks(list, name + " could not be created");
      } else {
        Report(elNote, "File would be created: " + name);
        fresh = std::make_unique<TfifaBIG>(FSPath + name, kSingleArchiveGame);
        fresh->OpenEmpty();
        big = fresh.get();
      }
    }
    if (big) {
      const int64_t bytes = PlanBig(*big, list, name, fresh != nullptr);
      if (bytes > 0 || fresh) {
        changes_fs = true;
        needed += bytes + SizeOfFile(FSPath + BhName(size_t(i)));
        for (const TTask& task : list)
          if (task.TaskType == ttAdd) needed += 64 + int64_t(task.FileName.size());
      }
    }
    for (TTask& task : list) task.Data.reset();
  }
  for (size_t i = 0; i < MountTasks.size(); ++i) {
    TTaskArray& list = MountTasks[i];
    TfifaBIG* big = MountedBig(i);
    if (list.empty() || !big) continue;
    // A mount of an archive of the file system is planned as that archive.
    const bool of_fs = i < mount_slots_.size() && mount_slots_[i] >= 0;
    const int64_t bytes = PlanBig(*big, list, big->FileName, i < dry_created_.size() && dry_created_[i]);
    needed += bytes;
    if (of_fs && bytes > 0) changes_fs = true;
    for (TTask& task : list) task.Data.reset();
  }
  if (changes_fs) {
    Report(elInfo, "Would write " + FatFileName + " and the .bh files of the archives changed");
    int64_t records = 0;
    for (size_t i = 0; i < Tasks.size(); ++i)
      for (const TTask& task : Tasks[i])
        if (task.TaskType == ttAdd) ++records;
    needed += SizeOfFile(FSPath + FatFileName) + records * FAT->RecordSize;
  }
  const std::string where = FSPath.empty() ? "the archives' folders" : FSPath;
  Report(elInfo, Format("Disk space the job needs on %s: about %lld MB", where.c_str(),
                        static_cast<long long>((needed + kMB - 1) / kMB)));
  DeleteTempFiles();
}

}  // namespace kvr
