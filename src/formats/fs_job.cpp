#include "formats/fs_job.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "base/crc32.h"
#include "base/stop_request.h"
#include "base/error.h"
#include "base/text.h"
#include "formats/journal.h"
#include "formats/replace_check.h"
#include "platform/file_stream.h"
#include "platform/clock.h"
#include "platform/free_later.h"
#include "platform/fs.h"

namespace kvr {

bool IsFsFileName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 0xFFFF) return false;
  for (char c : name)
    if (platform::IsPathDelim(c) || c == ':' || c == '\0') return false;
  return true;
}

const char kFsLockName[] = "kelvra.lock";
const char kFsJobName[] = "kelvra.job";
const char kFsScratchName[] = "kelvra.tmp";

namespace {

constexpr uint8_t kMagic[8] = {'K', 'V', 'R', 'F', 'S', 'J', 'B', 0x1A};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 32;
constexpr size_t kHeaderCrcAt = 28;
constexpr uint8_t kStepReplace = fsReplace;
constexpr uint8_t kStepJournal = fsJournal;
// No sane job has more; a record claiming more is damaged.
constexpr uint64_t kMaxBody = 64 << 20;
// What temporaries beside a target are called: the target's name, this,
// and maybe a number (see TempNameBeside).
constexpr char kTempMark[] = ".~tmp";
// Added to the name of a journal that recovery refused, to set it aside.
constexpr char kJournalAsideSuffix[] = ".damaged";

bool IsPlainName(const std::string& name) { return IsFsFileName(name); }

bool IsDigits(const std::string& s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whether a decoded step has the names its kind needs.
bool StepWellFormed(const TFsJob::Step& s) {
  switch (s.Kind) {
    case fsReplace:
    case fsKeepReplace:
      return IsPlainName(s.Temp) && IsPlainName(s.Target);
    case fsJournal:
    case fsKeepJournal:
    case fsRestore:
    case fsDeleteCreated:
    case fsPublish:
      return s.Temp.empty() && (s.Kind == fsPublish ? s.Target.empty() : IsPlainName(s.Target));
    case fsRollBack:
      return (s.Temp.empty() || IsDigits(s.Temp)) && IsPlainName(s.Target);
    case fsSetTime:
      return IsDigits(s.Temp) && IsPlainName(s.Target);
    case fsFolder:
    case fsDropFolder: {
      uint32_t number = 0;
      return s.Temp.empty() && JobNumberOfFolder(s.Target, number);
    }
    default:
      return false;
  }
}

// Kinds that work in the job folder a "folder" step named.
bool NeedsFolder(uint8_t kind) {
  return kind == fsKeepReplace || kind == fsKeepJournal || kind == fsPublish || kind == fsRestore ||
         kind == fsRollBack || kind == fsDropFolder;
}

// The file name of `path`, which must lie directly in `dir`.
std::string NameIn(const std::string& dir, const std::string& path) {
  if (path.compare(0, dir.size(), dir) != 0 || !IsPlainName(path.substr(dir.size())))
    throw KvrError("A file-system job can only hold files of " + dir + ", not " + path);
  return path.substr(dir.size());
}

void PutName(std::vector<uint8_t>& out, const std::string& name) {
  uint8_t len[2];
  WriteLE16(len, uint16_t(name.size()));
  out.insert(out.end(), len, len + 2);
  out.insert(out.end(), name.begin(), name.end());
}

std::vector<uint8_t> EncodeRecord(const std::vector<TFsJob::Step>& steps) {
  std::vector<uint8_t> body;
  for (const TFsJob::Step& s : steps) {
    body.push_back(s.Kind);
    PutName(body, s.Temp);
    PutName(body, s.Target);
  }
  std::vector<uint8_t> out(kHeaderSize);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  WriteLE32(&out[8], kVersion);
  WriteLE32(&out[12], uint32_t(steps.size()));
  WriteLE64(&out[16], body.size());
  WriteLE32(&out[24], CrcOf(body.data(), body.size()));
  WriteLE32(&out[kHeaderCrcAt], CrcOf(out.data(), kHeaderCrcAt));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The steps of a complete, undamaged record; false for anything else (a
// record cut short, which means the job never reached its commit point).
bool DecodeRecord(const std::string& path, std::vector<TFsJob::Step>& steps) {
  std::unique_ptr<TFileStream> f;
  try {
    f = OpenForReading(path);
  } catch (const KvrError&) {
    return false;
  }
  uint8_t head[kHeaderSize];
  if (f->Read(head, kHeaderSize) != kHeaderSize || std::memcmp(head, kMagic, sizeof kMagic) != 0 ||
      ReadLE32(head + kHeaderCrcAt) != CrcOf(head, kHeaderCrcAt) || ReadLE32(head + 8) != kVersion)
    return false;
  const uint64_t body_len = ReadLE64(head + 16);
  if (body_len > kMaxBody || int64_t(body_len) != f->Size() - int64_t(kHeaderSize)) return false;
  std::vector<uint8_t> body(static_cast<size_t>(body_len));
  f->ReadBuffer(body.data(), body.size());
  if (CrcOf(body.data(), body.size()) != ReadLE32(head + 24)) return false;
  const uint32_t count = ReadLE32(head + 12);
  size_t pos = 0;
  auto name = [&](std::string& out) {
    if (body.size() - pos < 2) return false;
    const size_t n = ReadLE16(&body[pos]);
    pos += 2;
    if (body.size() - pos < n) return false;
    out.assign(reinterpret_cast<const char*>(&body[pos]), n);
    pos += n;
    return true;
  };
  steps.clear();
  for (uint32_t k = 0; k < count; ++k) {
    if (pos >= body.size()) return false;
    TFsJob::Step s;
    s.Kind = body[pos++];
    if (!name(s.Temp) || !name(s.Target)) return false;
    if (!StepWellFormed(s)) return false;
    steps.push_back(std::move(s));
  }
  return pos == body.size();
}

// The record is made new under its name, never written through a link
// left there; whatever sits there goes as itself.
std::unique_ptr<TFileStream> CreateRecordFile(const std::string& record) {
  platform::ClearReadOnlyNoFollow(record);
  platform::DeleteName(record);
  auto f = CreateNewFileStream(record);
  if (!f) throw KvrError("Cannot create the job record " + record + ": the name is taken");
  return f;
}

// Renames `from` over `to` when `from` is there; an error when it is not a
// regular file (a link planted in a job folder is never moved into place).
void MoveIfThere(const std::string& from, const std::string& to) {
  if (!platform::NameExists(from)) return;
  if (!platform::IsPlainFile(from)) throw KvrError(from + " is no regular file");
  platform::ClearReadOnlyNoFollow(to);
  platform::RenameFile(from, to);
}

// Puts an archive back as its journal beside it says, when one is there.
void RollBackWithJournal(const std::string& archive) {
  if (!platform::NameExists(JournalName(archive))) return;
  platform::ClearReadOnly(archive);
  auto s = OpenForUpdate(archive);
  RollBackAndDelete(archive, *s);
}

// Carries out the steps in order; done already (a recovery run again) is no
// error.
void ApplySteps(const std::string& dir, const std::vector<TFsJob::Step>& steps, int* replaced = nullptr) {
  std::string folder;
  for (const TFsJob::Step& s : steps) {
    const std::string target = dir + s.Target;
    switch (s.Kind) {
      case fsFolder:
        folder = dir + kFsHistoryName + platform::kPathDelim + s.Target + platform::kPathDelim;
        break;
      case fsReplace:
      case fsKeepReplace: {
        const std::string temp = dir + s.Temp;
        if (!platform::NameExists(temp)) break;
        if (replaced) ++*replaced;
        // The old file goes into the job folder, unless it is there already:
        // as a second name of it, so that the target's name never goes
        // missing (a run that opens it alone finds it); where the disk has
        // no such links, renamed there.
        if (s.Kind == fsKeepReplace && platform::NameExists(target) && !platform::NameExists(folder + s.Target) &&
            !platform::HardLink(target, folder + s.Target)) {
          platform::ClearReadOnlyNoFollow(target);
          platform::RenameFile(target, folder + s.Target);
        }
        platform::ClearReadOnlyNoFollow(target);
        platform::RenameFile(temp, target);
        break;
      }
      case fsJournal: {
        const std::string journal = JournalName(target);
        if (platform::NameExists(journal) && !platform::DeleteName(journal))
          throw KvrError("Cannot delete " + journal);
        break;
      }
      case fsKeepJournal: {
        const std::string journal = JournalName(target);
        const std::string kept = folder + platform::ExtractFileName(journal);
        if (!platform::NameExists(journal)) break;
        if (platform::NameExists(kept)) {
          // Moved already; a journal left beside would undo the job.
          if (!platform::DeleteName(journal)) throw KvrError("Cannot delete " + journal);
        } else {
          platform::RenameFile(journal, kept);
        }
        break;
      }
      case fsPublish:
        // The kept files' names are durable before the manifest that vouches
        // for them, and the manifest's before the record goes.
        platform::SyncDirectory(folder);
        if (platform::NameExists(folder + kManifestNewName)) {
          platform::RenameFile(folder + kManifestNewName, folder + kManifestName);
          platform::SyncDirectory(folder);
        }
        break;
      case fsRestore:
        MoveIfThere(folder + s.Target, target);
        break;
      case fsDeleteCreated:
        platform::ClearReadOnlyNoFollow(target);
        if (platform::NameExists(target) && !platform::DeleteName(target)) throw KvrError("Cannot delete " + target);
        break;
      case fsRollBack: {
        // A journal put beside the archive by an earlier try of this step
        // is applied first; the kept one is then moved beside and applied.
        RollBackWithJournal(target);
        const std::string kept = folder + platform::ExtractFileName(JournalName(target));
        if (platform::NameExists(kept)) {
          MoveIfThere(kept, JournalName(target));
          platform::SyncDirectory(dir);
          RollBackWithJournal(target);
        }
        break;
      }
      case fsDropFolder: {
        const std::string path = dir + kFsHistoryName + platform::kPathDelim + s.Target;
        platform::SyncDirectory(dir);
        uint32_t number = 0;
        if (platform::DirectoryExists(path) && !platform::IsLink(path) && JobNumberOfFolder(s.Target, number))
          DropJob(dir, number);
        break;
      }
      case fsSetTime:
        if (platform::NameExists(target)) platform::SetFileModTime(target, int64_t(std::stoull(s.Temp)));
        break;
    }
  }
}

// Every file name a job may replace.
std::vector<std::string> AllOf(const TFsTargets& t) {
  std::vector<std::string> names = {t.Fat};
  names.insert(names.end(), t.Archives.begin(), t.Archives.end());
  names.insert(names.end(), t.Headers.begin(), t.Headers.end());
  return names;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool EndsWithNoCase(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && SameTextNoCase(s.substr(s.size() - end.size()), end);
}

// The names the machinery keeps for itself, which no job ever replaces
// whatever a FAT calls its archives: the lock, the record, the scratch
// folder, journals and temporaries.
bool IsOwnName(const std::string& name) {
  if (SameTextNoCase(name, kFsLockName) || SameTextNoCase(name, kFsJobName) || SameTextNoCase(name, kFsScratchName))
    return true;
  if (EndsWithNoCase(name, "-journal")) return true;
  for (size_t at = 0; at + sizeof kTempMark - 1 <= name.size(); ++at)
    if (SameTextNoCase(std::string_view(name).substr(at, sizeof kTempMark - 1), kTempMark)) return true;
  return false;
}

// Whether `temp` is a name this program gives a temporary of `target`:
// the target's name, the mark, and maybe a number.
bool IsTempNameOf(const std::string& temp, const std::string& target) {
  const std::string base = target + kTempMark;
  if (temp.compare(0, base.size(), base) != 0) return false;
  for (size_t k = base.size(); k < temp.size(); ++k)
    if (temp[k] < '0' || temp[k] > '9') return false;
  return true;
}

// Why a decoded record is not one a job of this program wrote for
// `targets`, or "" when every step is.
std::string RecordRefusal(const std::string& dir, const std::vector<TFsJob::Step>& steps, const TFsTargets& t) {
  const std::vector<std::string> all = AllOf(t);
  bool folder = false;
  for (const TFsJob::Step& s : steps) {
    if (s.Kind == fsFolder) folder = true;
    if (NeedsFolder(s.Kind) && !folder) return "it names no job folder for a step that needs one";
    if (s.Kind == fsFolder || s.Kind == fsPublish || s.Kind == fsDropFolder) continue;
    const bool journal = s.Kind == fsJournal || s.Kind == fsKeepJournal || s.Kind == fsRollBack;
    if (IsOwnName(s.Target) || !Has(journal ? t.Archives : all, s.Target))
      return journal ? "it names a journal of " + s.Target + ", which is no archive of the file system"
                     : "it would replace " + s.Target + ", which is no file of the file system";
    if (s.Kind != fsReplace && s.Kind != fsKeepReplace) continue;
    if (!IsTempNameOf(s.Temp, s.Target))
      return "it would rename " + s.Temp + " over " + s.Target + ", of which it is no temporary file";
    if (platform::NameExists(dir + s.Temp) && !platform::IsPlainFile(dir + s.Temp))
      return s.Temp + " is no regular file";
  }
  return std::string();
}

std::string LinkRemoved(const std::string& path) {
  return "Removed the link " + path + ", found where Kelvra keeps its own files; what it points at was left as it is";
}

// The names of the temporaries beside the targets, matched as the file
// search matches (without regard to case), from one listing of the
// directory: a file system names a hundred archives and their .bh files.
// Links are found too, whether or not what they point at exists.
std::vector<std::string> TemporariesOf(const std::string& dir, const std::vector<std::string>& targets) {
  std::vector<std::string> found;
  for (const std::string& name : platform::FindNames(dir + "*" + kTempMark + "*")) {
    for (const std::string& target : targets) {
      const size_t n = target.size() + sizeof kTempMark - 1;
      if (name.size() >= n && StartsWithNoCase(name, target) &&
          SameTextNoCase(std::string_view(name).substr(target.size(), n - target.size()), kTempMark)) {
        found.push_back(name);
        break;
      }
    }
  }
  return found;
}

// Deletes the temporaries beside the targets, each as itself; returns how
// many. A link among them is reported.
int DeleteTemporaries(const std::string& dir, const std::vector<std::string>& targets,
                      std::vector<std::string>& warnings) {
  int n = 0;
  for (const std::string& name : TemporariesOf(dir, targets)) {
    const bool link = platform::IsLink(dir + name);
    if (!platform::DeleteName(dir + name)) continue;
    ++n;
    if (link) warnings.push_back(LinkRemoved(dir + name));
  }
  return n;
}

// Removes the scratch folder, or a link under its name, as itself; true
// when something was there and went. A file of that name is the user's: the
// copies are then made in the current directory.
bool DeleteScratch(const std::string& dir, std::vector<std::string>& warnings) {
  const std::string scratch = dir + kFsScratchName;
  if (platform::IsLink(scratch)) {
    if (!platform::DeleteName(scratch)) return false;
    warnings.push_back(LinkRemoved(scratch));
    return true;
  }
  return platform::DirectoryExists(scratch) && platform::DeleteTree(scratch);
}

// Judges the journals beside the targets: a complete one that could be
// honest is left to its archive's opening (counted); one that cannot is set
// aside, a link removed; an incomplete one is left to the opening, which
// deletes it.
int JudgeJournals(const std::string& dir, const TFsTargets& t, std::vector<std::string>& warnings) {
  int complete = 0;
  for (const std::string& name : AllOf(t)) {
    const std::string journal = JournalName(dir + name);
    if (!platform::NameExists(journal)) continue;
    if (platform::IsLink(journal)) {
      if (platform::DeleteName(journal)) warnings.push_back(LinkRemoved(journal));
      continue;
    }
    std::string why;
    TJournalCheck check = TJournalCheck::kRefused;
    if (!Has(t.Archives, name) || IsOwnName(name)) {
      why = "it belongs to no archive of the file system";
    } else {
      try {
        check = CheckJournal(dir + name, &why);
      } catch (const KvrError&) {
        // Unreadable now: the archive's opening says why.
        continue;
      }
    }
    if (check == TJournalCheck::kComplete) ++complete;
    if (check != TJournalCheck::kRefused) continue;
    // Set aside, not deleted: its bytes may still serve someone who knows
    // the archive; under its own name it would be judged on every run.
    const std::string aside = journal + kJournalAsideSuffix;
    std::string done;
    try {
      platform::ClearReadOnlyNoFollow(aside);
      platform::RenameFile(journal, aside);
      done = "); it was set aside as " + aside;
    } catch (const KvrError& e) {
      done = "); it could not be set aside (" + std::string(e.what()) + ")";
    }
    warnings.push_back("The rollback journal " + journal + " was not applied (" + why + done + ", and " + dir + name +
                       " was left as it is");
  }
  return complete;
}

}  // namespace

TFsJob::TFsJob(std::string dir) : dir_(std::move(dir)) {}

TFsJob::~TFsJob() {
  if (!committed_) Discard();
}

void TFsJob::Replace(const std::string& temp, const std::string& target) {
  steps_.push_back({kStepReplace, NameIn(dir_, temp), NameIn(dir_, target)});
  before_.resize(steps_.size());
}

void TFsJob::Replace(std::unique_ptr<TStream> unflushed, const std::string& temp, const std::string& target) {
  Replace(temp, target);
  held_.push_back(std::move(unflushed));
  // A job over many archives would otherwise hold a handle for each.
  if (held_.size() >= kMaxHeld) FlushHeld();
}

void TFsJob::StartFlush() {
  for (const auto& s : held_) s->StartFlush();
}

void TFsJob::FlushHeld() {
  // Every file is started before the first is waited for.
  StartFlush();
  for (const auto& s : held_) s->Flush();
  held_.clear();
}

void TFsJob::FinishJournal(const std::string& target, const TFileFacts& before) {
  steps_.push_back({kStepJournal, "", NameIn(dir_, target)});
  before_.resize(steps_.size());
  before_.back() = before;
}

void TFsJob::KeepByCopy(const std::string& target) { copied_.push_back(NameIn(dir_, target)); }

void TFsJob::KeepHistory(THistoryEntry entry) { history_ = std::make_unique<THistoryEntry>(std::move(entry)); }

namespace {

// Files up to this size are known by a CRC of their bytes as well: the FAT
// and the .bh files, read back at little cost.
constexpr int64_t kCrcLimit = 16 << 20;

TFileFacts FactsFor(const std::string& path) { return FactsUpTo(path, kCrcLimit); }

// What follows the message of a step that failed after the commit point.
std::string CommittedText(const std::string& dir) {
  return "; the changes are committed, and the next run on " + dir + " finishes them";
}

// Writes the record of `steps` and makes it durable: the commit point.
void WriteRecord(const std::string& dir, const std::vector<TFsJob::Step>& steps) {
  const std::string record = dir + kFsJobName;
  const std::vector<uint8_t> bytes = EncodeRecord(steps);
  // The names the steps use are made durable before the record that names
  // them, and the record before anything is renamed.
  platform::SyncDirectory(dir);
  try {
    auto f = CreateRecordFile(record);
    f->Write(bytes.data(), bytes.size());
    f->Flush();
  } catch (...) {
    platform::DeleteFile(record);
    throw;
  }
  if (!platform::SyncDirectory(dir)) {
    platform::DeleteFile(record);
    throw KvrError("Cannot make " + record + " durable");
  }
}

// After the steps of a committed record: a record left behind is harmless,
// every step being done already.
void FinishRecord(const std::string& dir) {
  platform::SyncDirectory(dir);
  platform::DeleteFile(dir + kFsJobName);
}

// A durable copy of `from` at `to` that is the file `facts` describes, its
// time included.
void CopyKept(const std::string& from, const std::string& to, const TFileFacts& facts) {
  {
    auto src = OpenForReading(from);
    auto dst = CreateNewFileStream(to);
    if (!dst) throw KvrError("Cannot create " + to + ": the name is taken");
    dst->CopyFrom(*src, src->Size());
    dst->Flush();
  }
  if (!platform::SetFileModTime(to, facts.ModTime) || !FactsMatch(facts, FactsOf(to, facts.HasCrc)))
    throw KvrError("Cannot keep a true copy of " + from + " in " + to);
}

}  // namespace

std::vector<THistoryFile> TFsJob::RecordedFiles() const {
  std::vector<THistoryFile> files;
  for (size_t k = 0; k < steps_.size(); ++k) {
    const Step& s = steps_[k];
    THistoryFile f;
    f.Name = s.Target;
    if (s.Kind == kStepReplace) {
      f.Before = FactsFor(dir_ + s.Target);
      f.After = FactsFor(dir_ + s.Temp);
      f.Action = f.Before.Exists ? TUndoAction::kRestore : TUndoAction::kDelete;
    } else {
      f.Before = k < before_.size() ? before_[k] : TFileFacts();
      f.After = FactsOf(dir_ + s.Target, false);
      f.Action = TUndoAction::kRollBack;
    }
    files.push_back(std::move(f));
  }
  return files;
}

bool TFsJob::ChangesNothing(const std::vector<THistoryFile>& files) {
  for (const THistoryFile& f : files) {
    if (f.Action != TUndoAction::kRestore || !f.Before.HasCrc || !f.After.HasCrc || f.Before.Size != f.After.Size ||
        f.Before.Crc != f.After.Crc)
      return false;
  }
  return true;
}

std::vector<TFsJob::Step> TFsJob::HistorySteps(std::vector<THistoryFile> files) {
  const std::string history = dir_ + kFsHistoryName;
  if (platform::IsLink(history) || (platform::NameExists(history) && !platform::DirectoryExists(history)))
    throw KvrError(history +
                   " is no folder, where Kelvra keeps the history of the file system's jobs; move it away, or run without undo (-noundo)");
  const uint32_t number = NextJobNumber(dir_);
  const std::string folder = JobFolder(dir_, number);
  THistoryJob job;
  job.Number = number;
  job.Time = platform::Now();
  job.Label = history_->Label;
  job.Counts = history_->Counts;
  job.NoUndo = history_->NoUndo;
  std::vector<Step> steps = {{fsFolder, "", std::to_string(number)}};
  try {
    platform::ForceDirectories(folder);
    if (job.NoUndo) {
      steps.insert(steps.end(), steps_.begin(), steps_.end());
    } else {
      for (size_t k = 0; k < steps_.size(); ++k) {
        const Step& s = steps_[k];
        const THistoryFile& f = files[k];
        if (f.Action == TUndoAction::kRollBack) {
          steps.push_back({fsKeepJournal, "", s.Target});
          continue;
        }
        const bool copy = f.Before.Exists && std::find(copied_.begin(), copied_.end(), s.Target) != copied_.end();
        if (copy) CopyKept(dir_ + s.Target, folder + s.Target, f.Before);
        steps.push_back({f.Before.Exists && !copy ? uint8_t(fsKeepReplace) : kStepReplace, s.Temp, s.Target});
      }
      job.Files = std::move(files);
    }
    const std::vector<uint8_t> bytes = EncodeManifest(job);
    const std::string manifest = folder + kManifestNewName;
    auto f = CreateNewFileStream(manifest);
    if (!f) throw KvrError("Cannot create " + manifest + ": the name is taken");
    f->Write(bytes.data(), bytes.size());
    f->Flush();
    f.reset();
    if (!platform::SyncDirectory(folder) || !platform::SyncDirectory(history + platform::kPathDelim))
      throw KvrError("Cannot make " + manifest + " durable");
  } catch (...) {
    DropJob(dir_, number);
    throw;
  }
  steps.push_back({fsPublish, "", ""});
  history_number_ = number;
  return steps;
}

void TFsJob::Commit() {
  if (committed_) return;
  if (steps_.empty()) {
    committed_ = true;
    return;
  }
  // What would stop a rename is found before the commit point, not after.
  for (const Step& s : steps_)
    if (s.Kind == kStepReplace) RefuseUnreplaceable(dir_ + s.Target);
  FlushHeld();
  // The last moment at which the user's stop undoes the job.
  StopPoint();
  // With a history the old files are kept in the job's folder instead of
  // being freed. A job without undo data is recorded only where it stands
  // in the way of undoing earlier jobs.
  if (history_ && history_->NoUndo && NextJobNumber(dir_) == 1) history_.reset();
  // Nor is a job that leaves every file as it was (its tasks all refused,
  // say): there is nothing to undo.
  std::vector<THistoryFile> files;
  if (history_ && !history_->NoUndo) {
    files = RecordedFiles();
    if (ChangesNothing(files)) history_.reset();
  }
  const std::vector<Step> steps = history_ ? HistorySteps(std::move(files)) : steps_;
  try {
    WriteRecord(dir_, steps);
  } catch (...) {
    if (history_number_) DropJob(dir_, history_number_);
    history_number_ = 0;
    throw;
  }
  committed_ = true;
  // The files replaced are freed off this run's time, once it is through.
  platform::FreeLater replaced;
  for (const Step& s : steps)
    if (s.Kind == kStepReplace) replaced.Hold(dir_ + s.Target);
  try {
    ApplySteps(dir_, steps);
  } catch (const KvrError& e) {
    throw KvrError(e.what() + CommittedText(dir_));
  }
  FinishRecord(dir_);
}

void RunFsSteps(const std::string& dir, const std::vector<TFsJob::Step>& steps, const TFsTargets& targets) {
  for (const TFsJob::Step& s : steps)
    if (!StepWellFormed(s)) throw KvrError("A job step of kind " + std::to_string(s.Kind) + " is not well formed");
  if (const std::string why = RecordRefusal(dir, steps, targets); !why.empty())
    throw KvrError("The job is refused: " + why);
  WriteRecord(dir, steps);
  try {
    ApplySteps(dir, steps);
  } catch (const KvrError& e) {
    // Said as for any job: the run's end tells that nothing is to be done
    // again, and that it is not undone.
    throw KvrError(e.what() + CommittedText(dir));
  }
  FinishRecord(dir);
}

void TFsJob::Discard() noexcept {
  if (committed_) return;
  held_.clear();
  for (const Step& s : steps_)
    if (s.Kind == kStepReplace) platform::DeleteFile(dir_ + s.Temp);
  steps_.clear();
}

bool FsJobLeftovers(const std::string& dir, const TFsTargets& targets) {
  const std::string scratch = dir + kFsScratchName;
  if (platform::NameExists(dir + kFsJobName) || platform::IsLink(scratch) || platform::DirectoryExists(scratch) ||
      HistoryNeedsTidying(dir))
    return true;
  const std::vector<std::string> all = AllOf(targets);
  for (const std::string& name : all)
    if (platform::NameExists(JournalName(dir + name))) return true;
  return !TemporariesOf(dir, all).empty();
}

TFsRecovery RecoverFsJob(const std::string& dir, const TFsTargets& targets, TFsRecoveryReport* report) {
  TFsRecoveryReport local;
  TFsRecoveryReport& r = report ? *report : local;
  r = TFsRecoveryReport();
  const std::string record = dir + kFsJobName;
  TFsRecovery result = TFsRecovery::kNone;
  if (platform::IsLink(record)) {
    if (!platform::DeleteName(record)) throw KvrError("Cannot delete the link " + record);
    r.Warnings.push_back(LinkRemoved(record));
  } else if (platform::NameExists(record)) {
    std::vector<TFsJob::Step> steps;
    if (!DecodeRecord(record, steps)) {
      result = TFsRecovery::kUndone;
    } else if (const std::string why = RecordRefusal(dir, steps, targets); !why.empty()) {
      // Nothing of it is done; what it names stays as it is, and the
      // temporaries beside the targets go as those of any job undone.
      r.Warnings.push_back("The job record " + record + " was not carried out (" + why +
                           "); it was deleted, and the files it names were left as they are");
    } else {
      try {
        ApplySteps(dir, steps, &r.Files);
      } catch (const KvrError& e) {
        throw KvrError("Cannot finish the interrupted job in " + dir + ": " + e.what());
      }
      platform::SyncDirectory(dir);
      result = TFsRecovery::kFinished;
    }
    if (!platform::DeleteName(record)) throw KvrError("Cannot delete the job record " + record);
  }
  // What is still beside the targets belongs to no job any more.
  int deleted = DeleteTemporaries(dir, AllOf(targets), r.Warnings);
  if (DeleteScratch(dir, r.Warnings)) ++deleted;
  r.Journals = JudgeJournals(dir, targets, r.Warnings);
  // Job folders of jobs that never reached their commit point, and of undos
  // and drops that stopped.
  for (std::string& line : TidyHistory(dir)) r.Warnings.push_back(std::move(line));
  if (result == TFsRecovery::kNone && (deleted > 0 || r.Journals > 0)) result = TFsRecovery::kUndone;
  if (result == TFsRecovery::kUndone) r.Files += deleted;
  return result;
}

}  // namespace kvr
