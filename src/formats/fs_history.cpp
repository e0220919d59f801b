/*
 * Keeps a file system's undo history under "<dir>kelvra.history", with one folder per job named by
 * its decimal number. Each folder holds a manifest and the files kept for undoing the job. The
 * manifest is a 32-byte header (magic, version, flags, body length, body CRC, header CRC) followed
 * by a little-endian body that EncodeManifest writes and DecodeManifest reads back through
 * TReader. ReadHistory, TrimHistory, ForgetJobs and TidyHistory list, prune and repair the job
 * folders. UndoJobs checks a chain of jobs, from the newest back to a chosen one, against the
 * files on disk before handing the undo steps to RunFsSteps.
 */
#include "formats/fs_history.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "base/byte_order.h"
#include "base/crc32.h"
#include "base/error.h"
#include "base/text.h"
#include "formats/fs_job.h"
#include "formats/journal.h"
#include "platform/file_stream.h"
#include "platform/fs.h"

namespace kvr {

const char kFsHistoryName[] = "kelvra.history";
const char kManifestName[] = "manifest";
const char kManifestNewName[] = "manifest.new";

namespace {

// Header layout: magic at bytes 0 to 7, version at 8, flags at 12, body length (64-bit) at 16,
// body CRC at 24, and at 28 the CRC of bytes 0 to 27.
constexpr uint8_t kMagic[8] = {'K', 'V', 'R', 'H', 'I', 'S', 'T', 0x1A};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 32;
constexpr size_t kHeaderCrcAt = 28;
constexpr uint32_t kFlagNoUndo = 1;
// 1 flag byte + 8 size bytes + 8 time bytes + 4 CRC bytes = 21, the record that PutFacts writes
// and TReader::Facts reads.
constexpr size_t kFactsSize = 21;
// No honest manifest is larger: a job names a file system's files, a few
// hundred at most.
constexpr uint64_t kMaxBody = 16 << 20;
// Job numbers have at most this many digits.
constexpr size_t kMaxNumberDigits = 9;

// A 16-bit little-endian length followed by the raw bytes, the form TReader::Text reads.
void PutName(std::vector<uint8_t>& out, const std::string& name) {
  uint8_t len[2];
  WriteLE16(len, uint16_t(name.size()));
  out.insert(out.end(), len, len + 2);
  out.insert(out.end(), name.begin(), name.end());
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  WriteLE32(b, v);
  out.insert(out.end(), b, b + 4);
}

void Put64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  WriteLE64(b, v);
  out.insert(out.end(), b, b + 8);
}

void PutFacts(std::vector<uint8_t>& out, const TFileFacts& f) {
  // Bit 0 records that the file exists and bit 1 that Crc is set; TReader::Facts refuses any other
  // bit.
  out.push_back(uint8_t((f.Exists ? 1 : 0) | (f.HasCrc ? 2 : 0)));
  Put64(out, uint64_t(f.Size));
  Put64(out, uint64_t(f.ModTime));
  Put32(out, f.Crc);
}

// Reads the body front to back; every read checks that the bytes are there.
class TReader {
 public:
  explicit TReader(const std::vector<uint8_t>& b, size_t pos) : b_(b), pos_(pos) {}
  // Written as a subtraction so that a large n cannot overflow; pos_ stays within b_ because it
  // starts at kHeaderSize (checked by DecodeManifest) and only advances after Has succeeds.
  bool Has(size_t n) const { return b_.size() - pos_ >= n; }
  bool U8(uint8_t& v) {
    if (!Has(1)) return false;
    v = b_[pos_++];
    return true;
  }
  bool U16(uint16_t& v) {
    if (!Has(2)) return false;
    v = ReadLE16(&b_[pos_]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (!Has(4)) return false;
    v = ReadLE32(&b_[pos_]);
    pos_ += 4;
    return true;
  }
  bool U64(uint64_t& v) {
    if (!Has(8)) return false;
    v = ReadLE64(&b_[pos_]);
    pos_ += 8;
    return true;
  }
  bool Text(std::string& s) {
    uint16_t n = 0;
    if (!U16(n) || !Has(n)) return false;
    s.assign(reinterpret_cast<const char*>(&b_[pos_]), n);
    pos_ += n;
    return true;
  }
  bool Facts(TFileFacts& f) {
    uint8_t flags = 0;
    uint64_t size = 0, time = 0;
    if (!U8(flags) || !U64(size) || !U64(time) || !U32(f.Crc)) return false;
    f.Exists = (flags & 1) != 0;
    f.HasCrc = (flags & 2) != 0;
    f.Size = int64_t(size);
    f.ModTime = int64_t(time);
    // The flags and the sign of the size are checked after all four fields are read; a failure
    // still makes the whole decode fail.
    return (flags & ~3) == 0 && f.Size >= 0;
  }
  bool AtEnd() const { return pos_ == b_.size(); }

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_;
};

// Joins dir as it stands and ends with a delimiter, ready for a file name or a job number.
std::string HistoryDir(const std::string& dir) { return dir + kFsHistoryName + platform::kPathDelim; }

std::vector<uint32_t> JobNumbers(const std::string& dir) {
  std::vector<uint32_t> numbers;
  const std::string history = dir + kFsHistoryName;
  // A link at the history name counts as no history, so nothing is listed through it.
  if (platform::IsLink(history) || !platform::DirectoryExists(history)) return numbers;
  for (const std::string& name : platform::FindDirectories(history)) {
    uint32_t n = 0;
    // Only canonical decimal names count; folders such as "007" or "tmp" are skipped here and
    // removed by TidyHistory.
    if (JobNumberOfFolder(name, n)) numbers.push_back(n);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

int64_t FolderBytes(const std::string& folder) {
  int64_t bytes = 0;
  for (const std::string& name : platform::FindNames(folder + "*")) {
    if (name == kManifestName || !platform::IsPlainFile(folder + name)) continue;
    try {
      // The manifest is not counted, and a file that cannot be opened adds nothing rather than
      // failing the sum.
      bytes += OpenForReading(folder + name)->Size();
    } catch (const KvrError&) {
    }
  }
  return bytes;
}

bool ReadManifest(const std::string& path, THistoryJob& job, std::string* why) {
  if (!platform::IsPlainFile(path)) {
    *why = platform::NameExists(path) ? "its manifest is no regular file" : "it has no manifest";
    return false;
  }
  std::vector<uint8_t> bytes;
  try {
    auto f = OpenForReading(path);
    // The size is checked before ReadAll, so that an oversized manifest is never loaded into
    // memory.
    if (f->Size() > int64_t(kHeaderSize + kMaxBody)) {
      *why = "its manifest is too large";
      return false;
    }
    bytes = f->ReadAll();
  } catch (const KvrError& e) {
    *why = e.what();
    return false;
  }
  return DecodeManifest(bytes, job, why);
}

// The history folder holding nothing goes, so that a file system whose jobs
// are all undone or dropped is the folder it was.
void RemoveIfEmpty(const std::string& dir) {
  const std::string history = dir + kFsHistoryName;
  if (platform::IsLink(history) || !platform::DirectoryExists(history)) return;
  // The folder goes only when it holds neither files nor subfolders.
  if (platform::FindNames(HistoryDir(dir) + "*").empty() && platform::FindDirectories(history).empty())
    platform::DeleteTree(history);
}

}  // namespace

// Rejecting leading zeros gives each number one folder name ("12" is accepted, "012" is not). The
// limit of nine digits keeps the largest value, 999999999, below the uint32_t maximum of
// 4294967295.
bool JobNumberOfFolder(const std::string& name, uint32_t& number) {
  if (name.empty() || name.size() > kMaxNumberDigits || name[0] == '0') return false;
  uint32_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + uint32_t(c - '0');
  }
  number = n;
  return true;
}

TFileFacts FactsOf(const std::string& path, bool with_crc) {
  // INT64_MAX puts every size under the limit, and -1 puts none under it, because a size is never
  // negative.
  return FactsUpTo(path, with_crc ? INT64_MAX : -1);
}

TFileFacts FactsUpTo(const std::string& path, int64_t crc_limit) {
  TFileFacts f;
  // A missing path gives default facts, with Exists false.
  if (!platform::NameExists(path)) return f;
  f.Exists = true;
  auto s = OpenForReading(path);
  f.Size = s->Size();
  if (!platform::FileModTime(path, f.ModTime)) throw KvrError("Cannot read the time of " + path);
  if (f.Size <= crc_limit) {
    Crc32 crc;
    // The file is hashed in 1 MiB pieces; a 2.5 MiB file takes reads of 1, 1 and 0.5 MiB.
    std::vector<uint8_t> buf(size_t(1) << 20);
    for (int64_t left = f.Size; left > 0;) {
      const size_t n = size_t(std::min<int64_t>(left, int64_t(buf.size())));
      s->ReadBuffer(buf.data(), n);
      crc.Add(buf.data(), n);
      left -= int64_t(n);
    }
    f.Crc = crc.Value();
    f.HasCrc = true;
  }
  return f;
}

// Two missing files match. CRCs are compared only when both sides have one, so facts taken without
// a CRC match on existence, size and time alone.
bool FactsMatch(const TFileFacts& recorded, const TFileFacts& now) {
  if (recorded.Exists != now.Exists) return false;
  if (!recorded.Exists) return true;
  if (recorded.Size != now.Size || recorded.ModTime != now.ModTime) return false;
  return !recorded.HasCrc || !now.HasCrc || recorded.Crc == now.Crc;
}

std::vector<uint8_t> EncodeManifest(const THistoryJob& job) {
  std::vector<uint8_t> body;
  Put32(body, job.Number);
  uint8_t year[2];
  // The year takes 16 bits; month, day, hour, minute and second take one byte each.
  WriteLE16(year, uint16_t(job.Time.year));
  body.insert(body.end(), year, year + 2);
  for (int v : {job.Time.month, job.Time.day, job.Time.hour, job.Time.minute, job.Time.second})
    body.push_back(uint8_t(v));
  Put32(body, job.Counts.Added);
  Put32(body, job.Counts.Replaced);
  Put32(body, job.Counts.Deleted);
  Put32(body, job.Counts.Archives);
  PutName(body, job.Label.substr(0, 0xFFFF));
  Put32(body, uint32_t(job.Files.size()));
  for (const THistoryFile& f : job.Files) {
    body.push_back(uint8_t(f.Action));
    PutName(body, f.Name);
    PutFacts(body, f.After);
    PutFacts(body, f.Before);
  }
  uint8_t head[kHeaderSize] = {};
  std::memcpy(head, kMagic, sizeof kMagic);
  WriteLE32(head + 8, kVersion);
  WriteLE32(head + 12, job.NoUndo ? kFlagNoUndo : 0);
  WriteLE64(head + 16, body.size());
  WriteLE32(head + 24, CrcOf(body.data(), body.size()));
  // The header CRC covers the body length and body CRC, so it is computed last.
  WriteLE32(head + kHeaderCrcAt, CrcOf(head, kHeaderCrcAt));
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + body.size());
  out.insert(out.end(), head, head + kHeaderSize);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool DecodeManifest(const std::vector<uint8_t>& bytes, THistoryJob& job, std::string* why) {
  // Unlike ReadManifest, this accepts a null why.
  auto fail = [why](const char* text) {
    if (why) *why = text;
    return false;
  };
  // Size, magic and header CRC are checked before any other header field is trusted.
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
      ReadLE32(&bytes[kHeaderCrcAt]) != CrcOf(bytes.data(), kHeaderCrcAt))
    return fail("its manifest is damaged");
  if (ReadLE32(&bytes[8]) != kVersion) return fail("its manifest is of another version");
  const uint32_t flags = ReadLE32(&bytes[12]);
  const uint64_t body_len = ReadLE64(&bytes[16]);
  // The body must fill the rest of the bytes exactly, so appended or cut-off data fails here
  // before any field is parsed.
  if ((flags & ~kFlagNoUndo) != 0 || body_len > kMaxBody || body_len != bytes.size() - kHeaderSize ||
      CrcOf(&bytes[kHeaderSize], size_t(body_len)) != ReadLE32(&bytes[24]))
    return fail("its manifest is damaged");
  // Reset first, so that no field of an earlier job survives the decode.
  job = THistoryJob();
  job.NoUndo = (flags & kFlagNoUndo) != 0;
  TReader r(bytes, kHeaderSize);
  uint16_t year = 0;
  uint8_t t[5] = {};
  uint32_t count = 0;
  if (!r.U32(job.Number) || !r.U16(year) || !r.U8(t[0]) || !r.U8(t[1]) || !r.U8(t[2]) || !r.U8(t[3]) ||
      !r.U8(t[4]) || !r.U32(job.Counts.Added) || !r.U32(job.Counts.Replaced) || !r.U32(job.Counts.Deleted) ||
      !r.U32(job.Counts.Archives) || !r.Text(job.Label) || !r.U32(count))
    return fail("its manifest is damaged");
  job.Time = {year, t[0], t[1], t[2], t[3], t[4]};
  for (uint32_t k = 0; k < count; ++k) {
    THistoryFile f;
    uint8_t action = 0;
    if (!r.U8(action) || !r.Text(f.Name) || !r.Facts(f.After) || !r.Facts(f.Before))
      return fail("its manifest is damaged");
    // Any action outside the range from kRestore to kRollBack is refused.
    if (action < uint8_t(TUndoAction::kRestore) || action > uint8_t(TUndoAction::kRollBack))
      return fail("its manifest asks for an unknown step");
    f.Action = TUndoAction(action);
    // Names are later joined to the directory and to the job folder, so each must pass
    // IsFsFileName.
    if (!IsFsFileName(f.Name)) return fail("its manifest names something that is no file name");
    job.Files.push_back(std::move(f));
  }
  // Bytes left over after the last file record mark the body as damaged.
  if (!r.AtEnd()) return fail("its manifest is damaged");
  return true;
}

std::string JobFolder(const std::string& dir, uint32_t number) {
  return HistoryDir(dir) + std::to_string(number) + platform::kPathDelim;
}

std::vector<THistoryJob> ReadHistory(const std::string& dir, std::vector<std::string>* warnings) {
  std::vector<THistoryJob> jobs;
  for (uint32_t n : JobNumbers(dir)) {
    const std::string folder = JobFolder(dir, n);
    THistoryJob job;
    std::string why;
    // why stays empty when the manifest decodes but names a different number, which the next line
    // reports.
    if (!ReadManifest(folder + kManifestName, job, &why) || job.Number != n) {
      if (why.empty()) why = "its manifest belongs to another job";
      if (warnings) warnings->push_back("Job " + std::to_string(n) + " of the history is left out: " + why);
      continue;
    }
    // The undo size comes from the folder's files; TrimHistory compares it against its byte limit.
    job.UndoBytes = FolderBytes(folder);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

uint32_t NextJobNumber(const std::string& dir) {
  const std::vector<uint32_t> numbers = JobNumbers(dir);
  // One past the highest number, so numbers are not reused after older jobs are dropped: folders 3
  // and 5 give 6.
  return numbers.empty() ? 1 : numbers.back() + 1;
}

bool DropJob(const std::string& dir, uint32_t number) {
  const std::string folder = JobFolder(dir, number);
  // Without its manifest the folder is no job any more, whatever stays.
  platform::ClearReadOnlyNoFollow(folder + kManifestName);
  platform::DeleteName(folder + kManifestName);
  platform::SyncDirectory(folder);
  // The job counts as gone if the tree was deleted or the folder was already absent.
  const bool gone = platform::DeleteTree(platform::ExcludeTrailingDelimiter(folder)) ||
                    !platform::DirectoryExists(platform::ExcludeTrailingDelimiter(folder));
  RemoveIfEmpty(dir);
  return gone;
}

std::vector<std::string> TidyHistory(const std::string& dir) {
  std::vector<std::string> lines;
  const std::string history = dir + kFsHistoryName;
  // A link at the history name is removed as itself and is not followed.
  if (platform::IsLink(history)) {
    if (platform::DeleteName(history))
      lines.push_back("Removed the link " + history +
                      ", found where Kelvra keeps its own files; what it points at was left as it is");
    return lines;
  }
  if (!platform::DirectoryExists(history)) return lines;
  const std::string h = HistoryDir(dir);
  // A plain name directly in the history folder belongs to no job.
  for (const std::string& name : platform::FindNames(h + "*")) {
    const bool link = platform::IsLink(h + name);
    platform::ClearReadOnlyNoFollow(h + name);
    if (platform::DeleteName(h + name))
      lines.push_back(link ? "Removed the link " + h + name +
                                 ", found where Kelvra keeps its own files; what it points at was left as it is"
                           : "Removed " + h + name + ", which belongs to no job of the history");
  }
  for (const std::string& name : platform::FindDirectories(history)) {
    uint32_t n = 0;
    const std::string folder = h + name + platform::kPathDelim;
    // A numbered folder holding a regular manifest is a job that stands.
    if (JobNumberOfFolder(name, n) && platform::IsPlainFile(folder + kManifestName)) {
      // A manifest of a job that never reached its commit point goes with
      // the job's folder; one left in a job that stands is harmless.
      platform::DeleteName(folder + kManifestNewName);
      continue;
    }
    // A job that never reached its commit point, or an undo or a drop that
    // stopped half way: nothing in it belongs to a job that stands.
    if (platform::DeleteTree(h + name) && !JobNumberOfFolder(name, n))
      lines.push_back("Removed " + h + name + ", which belongs to no job of the history");
  }
  RemoveIfEmpty(dir);
  return lines;
}

// Oldest jobs go first. Example: jobs of 40, 30 and 50 MB with max_bytes of 60 MB; the total of
// 120 drops the first job, 80 drops the second, and 50 stops the loop.
std::vector<std::string> TrimHistory(const std::string& dir, uint32_t max_jobs, int64_t max_bytes) {
  std::vector<std::string> notes;
  std::vector<THistoryJob> jobs = ReadHistory(dir);
  int64_t total = 0;
  for (const THistoryJob& job : jobs) total += job.UndoBytes;
  size_t first = 0;
  // The newest job always stays within the size: the job just run can be
  // undone, whatever it kept.
  while (first < jobs.size() && (jobs.size() - first > max_jobs || (total > max_bytes && jobs.size() - first > 1))) {
    const THistoryJob& job = jobs[first];
    const bool over_count = jobs.size() - first > max_jobs;
    // A drop that fails ends the trim and keeps that job and all newer ones.
    if (!DropJob(dir, job.Number)) break;
    notes.push_back(over_count ? Format("Dropped the undo data of job %u (%s): the history keeps the newest %u jobs",
                                        job.Number, job.Label.c_str(), max_jobs)
                               : Format("Dropped the undo data of job %u (%s): the history keeps at most %lld MB of undo data",
                                        job.Number, job.Label.c_str(), static_cast<long long>(max_bytes >> 20)));
    total -= job.UndoBytes;
    ++first;
  }
  return notes;
}

int ForgetJobs(const std::string& dir, uint32_t number, std::string* failed) {
  int dropped = 0;
  // Folders whose manifest cannot be read go too: they hold nothing an undo
  // could use.
  for (uint32_t n : JobNumbers(dir)) {
    // number 0 forgets every job; otherwise that job and all older ones go, since the numbers come
    // in ascending order.
    if (number != 0 && n > number) break;
    if (!DropJob(dir, n)) {
      const std::string why = "Cannot delete the undo data of job " + std::to_string(n) + " in " + JobFolder(dir, n);
      // With no failed pointer the failure throws; otherwise its reason is stored and dropping
      // stops.
      if (!failed) throw KvrError(why);
      *failed = why;
      break;
    }
    ++dropped;
  }
  return dropped;
}

// Answers whether TidyHistory would find anything to remove, without changing anything.
bool HistoryNeedsTidying(const std::string& dir) {
  const std::string history = dir + kFsHistoryName;
  if (platform::IsLink(history)) return true;
  if (!platform::DirectoryExists(history)) return false;
  const std::string h = HistoryDir(dir);
  if (!platform::FindNames(h + "*").empty()) return true;
  const std::vector<std::string> folders = platform::FindDirectories(history);
  // An empty history folder counts, since TidyHistory's RemoveIfEmpty deletes it.
  if (folders.empty()) return true;
  for (const std::string& name : folders) {
    uint32_t n = 0;
    const std::string folder = h + name + platform::kPathDelim;
    if (!JobNumberOfFolder(name, n) || !platform::IsPlainFile(folder + kManifestName) ||
        platform::NameExists(folder + kManifestNewName))
      return true;
  }
  return false;
}

namespace {

std::string ChangedSince(const std::string& name, uint32_t job) {
  return Format("%s was changed after job %u (by another program, or a copy put back); undoing the job would lose "
                "that change",
                name.c_str(), job);
}

std::string Damaged(uint32_t job, const std::string& why) {
  return Format("The undo data of job %u is damaged: %s", job, why.c_str());
}

// The job's kept files are there and are what the manifest says.
void CheckKept(const std::string& dir, const THistoryJob& job) {
  // Each file the job restores must be kept in the job folder under its own name, with the facts
  // the manifest recorded from before the job.
  const std::string folder = JobFolder(dir, job.Number);
  for (const THistoryFile& f : job.Files) {
    if (f.Action == TUndoAction::kRestore) {
      const std::string kept = folder + f.Name;
      if (!platform::IsPlainFile(kept))
        throw KvrError(Damaged(job.Number, kept + (platform::NameExists(kept) ? " is no regular file" : " is missing")));
      if (!FactsMatch(f.Before, FactsOf(kept, f.Before.HasCrc)))
        throw KvrError(Damaged(job.Number, kept + " is not the file the job kept"));
    } else if (f.Action == TUndoAction::kRollBack) {
      // A rolled-back file keeps its journal in the job folder. The journal must be complete for
      // the size the job left (After.Size), and its recorded old size must equal Before.Size.
      const std::string kept = folder + platform::ExtractFileName(JournalName(f.Name));
      std::string why;
      int64_t old_size = -1;
      const TJournalCheck check = CheckJournalFile(kept, f.After.Size, &why, &old_size);
      if (check == TJournalCheck::kNone) throw KvrError(Damaged(job.Number, kept + " is missing"));
      if (check != TJournalCheck::kComplete || old_size != f.Before.Size)
        throw KvrError(Damaged(job.Number, kept + " cannot roll " + f.Name + " back" +
                                               (why.empty() ? std::string() : " (" + why + ")")));
    }
  }
}

}  // namespace

// number 0 undoes only the newest job; any other number undoes that job and every newer one.
TUndoReport UndoJobs(const std::string& dir, const TFsTargets& targets, uint32_t number) {
  const std::vector<uint32_t> numbers = JobNumbers(dir);
  if (numbers.empty()) throw KvrError("The history of " + dir + " holds no job to undo");
  const uint32_t first = number == 0 ? numbers.back() : number;
  if (!std::binary_search(numbers.begin(), numbers.end(), first))
    throw KvrError(numbers.size() == 1
                       ? Format("Job %u is not in the history of %s, which holds only job %u", first, dir.c_str(),
                                numbers.front())
                       : Format("Job %u is not in the history of %s, which holds jobs %u to %u", first, dir.c_str(),
                                numbers.front(), numbers.back()));
  // A manifest may name only the FAT, the archives and the headers of targets.
  std::vector<std::string> names = {targets.Fat};
  names.insert(names.end(), targets.Archives.begin(), targets.Archives.end());
  names.insert(names.end(), targets.Headers.begin(), targets.Headers.end());
  // Latest first.
  std::vector<THistoryJob> chain;
  // From the newest job down to first. Every job is read and checked before anything on disk
  // changes, and a job run with -noundo anywhere in the chain stops the undo.
  for (auto it = numbers.rbegin(); it != numbers.rend() && *it >= first; ++it) {
    THistoryJob job;
    std::string why;
    if (!ReadManifest(JobFolder(dir, *it) + kManifestName, job, &why))
      throw KvrError(Damaged(*it, "it cannot be read (" + why + ")"));
    if (job.Number != *it) throw KvrError(Damaged(*it, "its manifest belongs to another job"));
    if (job.NoUndo)
      throw KvrError(job.Number == first
                         ? Format("Job %u was run without undo (-noundo) and kept nothing to undo it with", first)
                         : Format("Job %u was run without undo (-noundo); no job before it can be undone", job.Number));
    for (const THistoryFile& f : job.Files)
      if (std::find(names.begin(), names.end(), f.Name) == names.end())
        throw KvrError(Damaged(job.Number, "it names " + f.Name + ", which is no file of the file system"));
    CheckKept(dir, job);
    chain.push_back(std::move(job));
  }
  // Each file must be as the latest job touching it left it, and every
  // older job's record of it must be what the next newer one found.
  std::map<std::string, TFileFacts> expected;
  // Example: jobs 5 and 4 both touched the FAT. The FAT on disk must match job 5's After, and job
  // 4's After must match job 5's Before.
  for (const THistoryJob& job : chain) {
    for (const THistoryFile& f : job.Files) {
      auto it = expected.find(f.Name);
      const bool same = it == expected.end() ? FactsMatch(f.After, FactsOf(dir + f.Name, f.After.HasCrc))
                                             : FactsMatch(f.After, it->second);
      if (!same) throw KvrError(ChangedSince(f.Name, job.Number));
      expected[f.Name] = f.Before;
    }
  }
  TUndoReport report;
  std::vector<TFsJob::Step> steps;
  // The time of an archive rolled back is set back as well, after its
  // oldest undo, so that it is the file it was in every respect.
  std::map<std::string, int64_t> times;
  for (const THistoryJob& job : chain) {
    const std::string n = std::to_string(job.Number);
    // Each job's steps are framed by fsFolder and fsDropFolder, which bracket the restore, delete
    // and roll-back steps that use the files kept in that job's folder.
    steps.push_back({fsFolder, "", n});
    for (const THistoryFile& f : job.Files) {
      switch (f.Action) {
        case TUndoAction::kRestore:
          steps.push_back({fsRestore, "", f.Name});
          ++report.Restored;
          // The chain runs newest to oldest, so the oldest job touching a name decides its entry
          // in times; a restore or a delete there removes the time a newer roll-back set.
          times.erase(f.Name);
          break;
        case TUndoAction::kDelete:
          steps.push_back({fsDeleteCreated, "", f.Name});
          ++report.Deleted;
          times.erase(f.Name);
          break;
        case TUndoAction::kRollBack:
          steps.push_back({fsRollBack, "", f.Name});
          ++report.RolledBack;
          times[f.Name] = f.Before.ModTime;
          break;
      }
    }
    steps.push_back({fsDropFolder, "", n});
    report.Jobs.push_back(job.Number);
  }
  for (const auto& [name, time] : times)
    if (time > 0) steps.push_back({fsSetTime, std::to_string(time), name});
  // Every check above has passed before this call, so a mismatch found earlier stops the undo with
  // the files as they were.
  RunFsSteps(dir, steps, targets);
  return report;
}

}  // namespace kvr
