#include "formats/fs_job.h"

#include <cstring>

#include "base/byte_order.h"
#include "base/crc32.h"
#include "base/stop_request.h"
#include "base/error.h"
#include "base/text.h"
#include "formats/journal.h"
#include "platform/file_stream.h"
#include "platform/free_later.h"
#include "platform/fs.h"

namespace kvr {

const char kFsLockName[] = "kelvra.lock";
const char kFsJobName[] = "kelvra.job";
const char kFsScratchName[] = "kelvra.tmp";

namespace {

constexpr uint8_t kMagic[8] = {'K', 'V', 'R', 'F', 'S', 'J', 'B', 0x1A};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 32;
constexpr size_t kHeaderCrcAt = 28;
constexpr uint8_t kStepReplace = 1;
constexpr uint8_t kStepJournal = 2;
// No sane job has more; a record claiming more is damaged.
constexpr uint64_t kMaxBody = 64 << 20;
// What temporaries beside a target are called: the target's name, this,
// and maybe a number (see TempNameBeside).
constexpr char kTempMark[] = ".~tmp";

// A name the record may hold: one file in the directory.
bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 0xFFFF) return false;
  for (char c : name)
    if (platform::IsPathDelim(c) || c == ':' || c == '\0') return false;
  return true;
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
    const bool ok = s.Kind == kStepReplace ? IsPlainName(s.Temp) && IsPlainName(s.Target)
                                           : s.Kind == kStepJournal && s.Temp.empty() && IsPlainName(s.Target);
    if (!ok) return false;
    steps.push_back(std::move(s));
  }
  return pos == body.size();
}

// Carries out one step; done already (a recovery run again) is no error.
void ApplyStep(const std::string& dir, const TFsJob::Step& s) {
  const std::string target = dir + s.Target;
  if (s.Kind == kStepReplace) {
    const std::string temp = dir + s.Temp;
    if (!platform::FileExists(temp)) return;
    platform::ClearReadOnly(target);
    platform::RenameFile(temp, target);
    return;
  }
  const std::string journal = JournalName(target);
  if (platform::FileExists(journal) && !platform::DeleteFile(journal))
    throw KvrError("Cannot delete " + journal);
}

// The names of the temporaries beside the targets, matched as the file
// search matches (without regard to case), from one listing of the
// directory: a file system names a hundred archives and their .bh files.
std::vector<std::string> TemporariesOf(const std::string& dir, const std::vector<std::string>& targets) {
  std::vector<std::string> found;
  for (const std::string& name : platform::FindFiles(dir + "*" + kTempMark + "*")) {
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

// Deletes the temporaries beside the targets; returns how many.
int DeleteTemporaries(const std::string& dir, const std::vector<std::string>& targets) {
  int n = 0;
  for (const std::string& name : TemporariesOf(dir, targets))
    if (platform::DeleteFile(dir + name)) ++n;
  return n;
}

}  // namespace

TFsJob::TFsJob(std::string dir) : dir_(std::move(dir)) {}

TFsJob::~TFsJob() {
  if (!committed_) Discard();
}

void TFsJob::Replace(const std::string& temp, const std::string& target) {
  steps_.push_back({kStepReplace, NameIn(dir_, temp), NameIn(dir_, target)});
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

void TFsJob::FinishJournal(const std::string& target) { steps_.push_back({kStepJournal, "", NameIn(dir_, target)}); }

void TFsJob::Commit() {
  if (committed_) return;
  if (steps_.empty()) {
    committed_ = true;
    return;
  }
  // What would stop a rename is found before the commit point, not after.
  for (const Step& s : steps_)
    if (s.Kind == kStepReplace && platform::DirectoryExists(dir_ + s.Target))
      throw KvrError("Cannot replace " + dir_ + s.Target + ": it is a directory");
  FlushHeld();
  // The last moment at which the user's stop undoes the job.
  StopPoint();
  const std::string record = dir_ + kFsJobName;
  const std::vector<uint8_t> bytes = EncodeRecord(steps_);
  // The temporaries' names are made durable before the record that names
  // them, and the record before anything is renamed.
  platform::SyncDirectory(dir_);
  try {
    auto f = CreateFileStream(record);
    f->Write(bytes.data(), bytes.size());
    f->Flush();
  } catch (...) {
    platform::DeleteFile(record);
    throw;
  }
  if (!platform::SyncDirectory(dir_)) {
    platform::DeleteFile(record);
    throw KvrError("Cannot make " + record + " durable");
  }
  committed_ = true;
  // The files replaced are freed off this run's time, once it is through.
  platform::FreeLater replaced;
  for (const Step& s : steps_)
    if (s.Kind == kStepReplace) replaced.Hold(dir_ + s.Target);
  try {
    for (const Step& s : steps_) ApplyStep(dir_, s);
  } catch (const KvrError& e) {
    throw KvrError(std::string(e.what()) + "; the changes are committed, and the next run on " + dir_ +
                   " finishes them");
  }
  platform::SyncDirectory(dir_);
  // A record left behind is harmless: every step is done already.
  platform::DeleteFile(record);
}

void TFsJob::Discard() noexcept {
  if (committed_) return;
  held_.clear();
  for (const Step& s : steps_)
    if (s.Kind == kStepReplace) platform::DeleteFile(dir_ + s.Temp);
  steps_.clear();
}

bool FsJobLeftovers(const std::string& dir, const std::vector<std::string>& targets) {
  if (platform::FileExists(dir + kFsJobName) || platform::DirectoryExists(dir + kFsScratchName)) return true;
  for (const std::string& target : targets)
    if (platform::FileExists(JournalName(dir + target))) return true;
  return !TemporariesOf(dir, targets).empty();
}

TFsRecovery RecoverFsJob(const std::string& dir, const std::vector<std::string>& targets, int* files) {
  int done = 0;
  if (files) *files = 0;
  const std::string record = dir + kFsJobName;
  TFsRecovery result = TFsRecovery::kNone;
  if (platform::FileExists(record)) {
    std::vector<TFsJob::Step> steps;
    if (DecodeRecord(record, steps)) {
      try {
        for (const TFsJob::Step& s : steps) {
          if (s.Kind == kStepReplace && platform::FileExists(dir + s.Temp)) ++done;
          ApplyStep(dir, s);
        }
      } catch (const KvrError& e) {
        throw KvrError("Cannot finish the interrupted job in " + dir + ": " + e.what());
      }
      platform::SyncDirectory(dir);
      result = TFsRecovery::kFinished;
    } else {
      result = TFsRecovery::kUndone;
    }
    if (!platform::DeleteFile(record)) throw KvrError("Cannot delete the job record " + record);
  }
  // What is still beside the targets belongs to no job any more.
  int deleted = DeleteTemporaries(dir, targets);
  if (platform::DirectoryExists(dir + kFsScratchName)) {
    platform::DeleteTree(dir + kFsScratchName);
    ++deleted;
  }
  if (result == TFsRecovery::kNone) {
    bool journals = false;
    for (const std::string& target : targets) journals = journals || platform::FileExists(JournalName(dir + target));
    if (deleted > 0 || journals) result = TFsRecovery::kUndone;
  }
  if (result == TFsRecovery::kUndone) done += deleted;
  if (files) *files = done;
  return result;
}

}  // namespace kvr
