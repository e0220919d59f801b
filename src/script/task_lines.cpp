// Task lines: -r, -a, -ar, -e and -del queue file operations for the
// engine; nothing is touched here.
#include <algorithm>

#include "base/text.h"
#include "formats/name_escape.h"
#include "platform/fs.h"
#include "script/scnparser.h"

namespace kvr {

namespace {

// A directory with its trailing delimiter; an empty one becomes the
// delimiter alone.
std::string WithDelimiter(std::string dir) {
  if (dir.empty() || !platform::IsPathDelim(dir.back())) dir += platform::kPathDelim;
  return dir;
}

// The index key of a task: its type code, then its name.
std::string TaskKey(uint8_t taskType, const std::string& fileName) {
  std::string key(1, char(taskType));
  return key += fileName;
}

}  // namespace

void scnparser::SyncTaskKeys() const {
  if (task_keys_count_ == Tasks.size()) return;
  task_keys_.clear();
  for (const TTask& t : Tasks)
    if (t.TaskType <= ttAddOrReplace) task_keys_.insert(TaskKey(t.TaskType, t.FileName));
  task_keys_count_ = Tasks.size();
}

void scnparser::AddTask(TTask task) {
  SyncTaskKeys();
  if (task.TaskType <= ttAddOrReplace) task_keys_.insert(TaskKey(task.TaskType, task.FileName));
  Tasks.push_back(std::move(task));
  task_keys_count_ = Tasks.size();
}

TTaskArray scnparser::TakeTasks() {
  TTaskArray out;
  out.swap(Tasks);
  std::unordered_set<std::string>().swap(task_keys_);
  task_keys_count_ = 0;
  return out;
}

bool scnparser::TaskExists(const std::string& fileName, uint8_t taskType) const {
  if (taskType > ttAddOrReplace) return false;
  SyncTaskKeys();
  return task_keys_.count(TaskKey(taskType, fileName)) > 0;
}

bool scnparser::BigIDMounted(const std::string& bigID) const {
  for (const TBigMount& m : Mounts)
    if (m.BigID == bigID) return true;
  return false;
}

bool scnparser::CheckMounted(const std::string& bigID) {
  if (FSPath.empty() && bigID.empty()) {
    Refuse("No file or FS mounted for this operation");
    return false;
  }
  return true;
}

bool scnparser::CheckBigID(const std::string& bigID) {
  if (bigID.empty() || BigIDMounted(bigID)) return true;
  Refuse("Invalid ID: " + bigID);
  return false;
}

void scnparser::QueueAddKind(uint8_t taskType, const std::string& arg, int32_t bigNo) {
  TFields f = SplitFields(arg, ',');
  std::string internal = f[0];
  const std::string& bigID = f[2];
  if (!CheckMounted(bigID)) return;

  bool compress = false;
  const size_t bar = internal.find('|');
  if (bar != std::string::npos) {
    const std::string name = Trim(internal.substr(0, bar));
    const std::string option = Trim(internal.substr(bar + 1));
    Notify(elNote, internal + " SPLIT: " + name + "-" + option);
    if (option == "c") {
      internal = name;
      compress = true;
    }
  }
  if (!CheckBigID(bigID)) return;

  const std::string extPath = NormalizePath(UnquotePath(f[1]), false);
  const std::string extDir = WithDelimiter(platform::ExtractFilePath(extPath));
  const std::vector<std::string> found = extPath.empty() ? std::vector<std::string>()
                                                         : platform::FindFiles(extPath);
  if (found.empty()) {
    Refuse("File not found: " + extPath);
    return;
  }
  const bool wildName = HasWildcards(internal);
  // A mask over thousands of files queues them in one go: room for all of
  // them at once, rather than moving every record queued so far each time
  // the queue outgrows itself (at least doubled, for scripts of many lines).
  if (Tasks.capacity() < Tasks.size() + found.size())
    Tasks.reserve(std::max(Tasks.size() + found.size(), 2 * Tasks.capacity()));
  size_t queued = 0;
  for (const std::string& file : found) {
    const std::string fileName = UnescapeName(wildName ? file : internal);
    if (TaskExists(fileName, taskType)) {
      Refuse("Operation for " + internal + " was already defined");
      continue;
    }
    TTask task;
    task.TaskType = taskType;
    task.FileName = fileName;
    task.ExtName = file;
    task.ExtDir = extDir;
    task.Compress = compress;
    task.BestCompression = BestCompression;
    task.FshMode = FshMode;
    task.FshHash = FshHash.substr(0, kMaxFshHash);
    task.BigNo = bigNo;
    task.BigID = bigID;
    AddTask(std::move(task));
    ++queued;
  }
  if (queued == 0) Refuse("File not found: " + extPath);
}

std::optional<Directive> scnparser::CmdReplace(const std::string& arg, int32_t bigNo) {
  QueueAddKind(ttReplace, arg, bigNo);
  return std::nullopt;
}

std::optional<Directive> scnparser::CmdAdd(const std::string& arg, int32_t bigNo) {
  QueueAddKind(ttAdd, arg, bigNo);
  return std::nullopt;
}

std::optional<Directive> scnparser::CmdAddOrReplace(const std::string& arg, int32_t bigNo) {
  QueueAddKind(ttAddOrReplace, arg, bigNo);
  return std::nullopt;
}

std::optional<Directive> scnparser::CmdExtract(const std::string& arg, int32_t bigNo) {
  TFields f = SplitFields(arg, ',');
  const std::string& bigID = f[2];
  if (!CheckMounted(bigID) || !CheckBigID(bigID)) return std::nullopt;
  // Without a target the file goes into the current directory, not to the
  // root of the drive that a bare delimiter would name.
  const std::string target = f[1].empty() ? WithDelimiter(platform::GetCurrentDir())
                                          : NormalizePath(UnquotePath(f[1]), false);
  TTask task;
  task.TaskType = ttExtract;
  task.FileName = f[0];
  task.ExtName = platform::ExtractFileName(target);
  task.ExtDir = WithDelimiter(platform::ExtractFilePath(target));
  task.BigNo = bigNo;
  task.BigID = bigID;
  AddTask(std::move(task));
  return std::nullopt;
}

std::optional<Directive> scnparser::CmdDelete(const std::string& arg, int32_t bigNo) {
  TFields f = SplitFields(arg, ',');
  const std::string& bigID = f[1];
  if (!CheckMounted(bigID) || !CheckBigID(bigID)) return std::nullopt;
  TTask task;
  task.TaskType = ttDelete;
  task.FileName = f[0];
  task.BigNo = bigNo;
  task.BigID = bigID;
  AddTask(std::move(task));
  return std::nullopt;
}

}  // namespace kvr
