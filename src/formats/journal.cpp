#include "formats/journal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

#include "base/byte_order.h"
#include "base/crc32.h"
#include "base/error.h"
#include "base/text.h"
#include "platform/fs.h"

namespace kvr {

namespace {

constexpr char kJournalSuffix[] = "-journal";
constexpr uint8_t kMagic[8] = {'K', 'V', 'R', 'J', 'R', 'N', 'L', 0x1A};
constexpr size_t kHeaderSize = 48;
constexpr size_t kHeaderCrcAt = 44;
constexpr size_t kRecordHeadSize = 16;
constexpr size_t kRecordCrcSize = 4;
constexpr uint32_t kStateWriting = 0;
constexpr uint32_t kStateComplete = 1;
// A BIG archive's header: no archive that was ever changed is smaller.
constexpr uint64_t kSmallestArchive = 16;

struct Header {
  uint32_t state = kStateWriting;
  uint32_t flags = 0;
  uint64_t archive_size = 0;
  uint64_t records = 0;
  uint64_t body_size = 0;
  uint32_t body_crc = 0;
};

void EncodeHeader(const Header& h, uint8_t* out) {
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, kMagic, sizeof kMagic);
  WriteLE32(out + 8, h.state);
  WriteLE32(out + 12, h.flags);
  WriteLE64(out + 16, h.archive_size);
  WriteLE64(out + 24, h.records);
  WriteLE64(out + 32, h.body_size);
  WriteLE32(out + 40, h.body_crc);
  WriteLE32(out + kHeaderCrcAt, CrcOf(out, kHeaderCrcAt));
}

// False for a journal that was never completed: too short, another magic, a
// header cut in the middle of its writing, or still in the writing state.
bool ReadHeader(TStream& j, Header& h) {
  uint8_t b[kHeaderSize];
  j.Seek(0);
  if (j.Read(b, kHeaderSize) != kHeaderSize) return false;
  if (std::memcmp(b, kMagic, sizeof kMagic) != 0) return false;
  if (ReadLE32(b + kHeaderCrcAt) != CrcOf(b, kHeaderCrcAt)) return false;
  h.state = ReadLE32(b + 8);
  h.flags = ReadLE32(b + 12);
  h.archive_size = ReadLE64(b + 16);
  h.records = ReadLE64(b + 24);
  h.body_size = ReadLE64(b + 32);
  h.body_crc = ReadLE32(b + 40);
  return h.state == kStateComplete;
}

std::vector<TJournalRegion> Normalize(std::vector<TJournalRegion> regions, int64_t file_size) {
  std::vector<TJournalRegion> out;
  for (TJournalRegion r : regions) {
    int64_t from = std::max<int64_t>(r.Offset, 0);
    int64_t to = std::min<int64_t>(r.Offset + std::max<int64_t>(r.Length, 0), file_size);
    if (to > from) out.push_back({from, to - from});
  }
  std::sort(out.begin(), out.end(), [](const TJournalRegion& a, const TJournalRegion& b) {
    return a.Offset < b.Offset;
  });
  std::vector<TJournalRegion> merged;
  for (const TJournalRegion& r : out) {
    if (!merged.empty() && r.Offset <= merged.back().Offset + merged.back().Length) {
      TJournalRegion& m = merged.back();
      m.Length = std::max(m.Length, r.Offset + r.Length - m.Offset);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

std::string Damaged(const std::string& journal, const std::string& why) {
  return Format("The rollback journal %s is damaged (%s); the archive beside it may hold an unfinished update. "
                "Both files were left as they are",
                journal.c_str(), why.c_str());
}

// Why the journal cannot be applied to an archive that is now `archive_size`
// bytes long, or "" when it can. Every record is checked against its checksum
// and the archive's old size before anything is restored: a damaged journal
// must not be half applied. Beyond the checksums, only what an honest journal
// can hold passes: a change never starts on a file smaller than an archive's
// header, and a journal saves every byte that its change cuts away, so the
// stretch between the archive's size now and its old size lies within the
// records (the old size takes away what a change appended). A journal that
// claims more would cut the archive short or grow it to any size.
std::string Problem(TStream& j, const Header& h, int64_t archive_size) {
  const int64_t size = j.Size();
  if (size < int64_t(kHeaderSize) || h.body_size > uint64_t(size) - kHeaderSize)
    return "it is shorter than its header says";
  if (h.archive_size > uint64_t(INT64_MAX)) return "an impossible archive size";
  if (h.archive_size < kSmallestArchive)
    return Format("an old archive size of %llu bytes, smaller than an archive's header",
                  static_cast<unsigned long long>(h.archive_size));
  // The old bytes it restores beyond the archive's present end must follow
  // on from that end without a gap.
  uint64_t covered = uint64_t(std::max<int64_t>(archive_size, 0));
  TByteBlock buf(size_t(std::min<uint64_t>(h.body_size, kCopyBlockSize)));
  Crc32 body;
  uint64_t pos = kHeaderSize;
  const uint64_t end = kHeaderSize + h.body_size;
  j.Seek(int64_t(pos));
  for (uint64_t k = 0; k < h.records; ++k) {
    uint8_t head[kRecordHeadSize];
    if (end - pos < kRecordHeadSize + kRecordCrcSize) return "a record is cut short";
    j.ReadBuffer(head, kRecordHeadSize);
    const uint64_t offset = ReadLE64(head);
    const uint64_t length = ReadLE64(head + 8);
    if (length > end - pos - kRecordHeadSize - kRecordCrcSize || offset > h.archive_size ||
        length > h.archive_size - offset)
      return "a record lies outside the archive or the journal";
    if (offset <= covered) covered = std::max(covered, offset + length);
    Crc32 record;
    record.Add(head, kRecordHeadSize);
    body.Add(head, kRecordHeadSize);
    for (uint64_t left = length; left > 0;) {
      size_t n = size_t(std::min<uint64_t>(left, buf.size()));
      j.ReadBuffer(buf.data(), n);
      record.Add(buf.data(), n);
      body.Add(buf.data(), n);
      left -= n;
    }
    uint8_t crc[kRecordCrcSize];
    j.ReadBuffer(crc, kRecordCrcSize);
    body.Add(crc, kRecordCrcSize);
    if (ReadLE32(crc) != record.Value()) return "a record does not match its checksum";
    pos += kRecordHeadSize + length + kRecordCrcSize;
  }
  if (pos != end || body.Value() != h.body_crc) return "the records do not match the header";
  if (covered < h.archive_size)
    return Format("an old archive size of %llu bytes, while the archive is %lld bytes long and the journal "
                  "holds no bytes from %llu on",
                  static_cast<unsigned long long>(h.archive_size), static_cast<long long>(archive_size),
                  static_cast<unsigned long long>(covered));
  return std::string();
}

void Validate(TStream& j, const Header& h, const std::string& journal, int64_t archive_size) {
  const std::string why = Problem(j, h, archive_size);
  if (!why.empty()) throw KvrError(Damaged(journal, why));
}

// Writes the old bytes back, restores the old size and flushes the archive.
void Restore(TStream& j, TStream& archive, const Header& h) {
  TByteBlock buf(size_t(std::min<uint64_t>(h.body_size, kCopyBlockSize)));
  j.Seek(int64_t(kHeaderSize));
  for (uint64_t k = 0; k < h.records; ++k) {
    uint8_t head[kRecordHeadSize];
    j.ReadBuffer(head, kRecordHeadSize);
    archive.Seek(int64_t(ReadLE64(head)));
    for (uint64_t left = ReadLE64(head + 8); left > 0;) {
      size_t n = size_t(std::min<uint64_t>(left, buf.size()));
      j.ReadBuffer(buf.data(), n);
      archive.Write(buf.data(), n);
      left -= n;
    }
    uint8_t crc[kRecordCrcSize];
    j.ReadBuffer(crc, kRecordCrcSize);
  }
  archive.SetSize(int64_t(h.archive_size));
  archive.Flush();
}

// Emptying the journal is what makes it inert; deleting it only tidies up,
// so a delete that fails leaves nothing harmful behind. Once emptied, the
// journal goes even if the flush fails; that failure is still reported.
void Retire(std::unique_ptr<TFileStream>& j, const std::string& journal, bool* emptied = nullptr) {
  j->SetSize(0);
  if (emptied) *emptied = true;
  std::exception_ptr failed;
  try {
    j->Flush();
  } catch (...) {
    failed = std::current_exception();
  }
  j.reset();
  platform::DeleteFile(journal);
  if (failed) std::rethrow_exception(failed);
}

}  // namespace

std::string JournalName(const std::string& archive_path) { return archive_path + kJournalSuffix; }

TRollbackJournal::TRollbackJournal(const std::string& archive_path, TStream& archive,
                                   std::vector<TJournalRegion> regions, uint32_t flags)
    : path_(JournalName(archive_path)), archive_(archive) {
  const int64_t size = archive.Size();
  const std::vector<TJournalRegion> saved = Normalize(std::move(regions), size);
  Header h;
  h.flags = flags;
  h.archive_size = uint64_t(size);
  h.records = saved.size();
  uint8_t head[kHeaderSize];
  try {
    // Whatever is left under the name goes as itself, a link included: the
    // journal is created new, never written through a link.
    platform::ClearReadOnlyNoFollow(path_);
    platform::DeleteName(path_);
    file_ = CreateNewFileStream(path_);
    if (!file_) throw KvrError("Cannot create the rollback journal " + path_ + ": the name is taken");
    EncodeHeader(h, head);
    file_->Write(head, kHeaderSize);
    // The old bytes go through in bounded blocks: a region can be as large
    // as the archive's largest file.
    int64_t longest = 0;
    for (const TJournalRegion& r : saved) longest = std::max(longest, r.Length);
    TByteBlock buf(size_t(std::min<int64_t>(longest, int64_t(kCopyBlockSize))));
    Crc32 body;
    for (const TJournalRegion& r : saved) {
      uint8_t rec[kRecordHeadSize];
      WriteLE64(rec, uint64_t(r.Offset));
      WriteLE64(rec + 8, uint64_t(r.Length));
      Crc32 record;
      record.Add(rec, kRecordHeadSize);
      body.Add(rec, kRecordHeadSize);
      file_->Write(rec, kRecordHeadSize);
      archive.Seek(r.Offset);
      for (int64_t left = r.Length; left > 0;) {
        size_t n = size_t(std::min<int64_t>(left, int64_t(buf.size())));
        archive.ReadBuffer(buf.data(), n);
        record.Add(buf.data(), n);
        body.Add(buf.data(), n);
        file_->Write(buf.data(), n);
        left -= int64_t(n);
      }
      uint8_t crc[kRecordCrcSize];
      WriteLE32(crc, record.Value());
      body.Add(crc, kRecordCrcSize);
      file_->Write(crc, kRecordCrcSize);
      h.body_size += kRecordHeadSize + uint64_t(r.Length) + kRecordCrcSize;
    }
    // The records must be on disk before the header that vouches for them.
    file_->Flush();
    h.state = kStateComplete;
    h.body_crc = body.Value();
    EncodeHeader(h, head);
    file_->Seek(0);
    file_->Write(head, kHeaderSize);
    file_->Flush();
    // The journal's name too, before the first byte of the archive changes:
    // a flushed file whose name is lost is no journal.
    if (!platform::SyncDirectory(platform::ExtractFilePath(path_)))
      throw KvrError("Cannot make " + path_ + " durable");
  } catch (...) {
    // The archive is untouched. An incomplete journal that stays is ignored;
    // one whose header reached the disk after all restores unchanged bytes.
    file_.reset();
    platform::DeleteFile(path_);
    throw;
  }
}

TRollbackJournal::~TRollbackJournal() = default;

void TRollbackJournal::Commit() {
  // The moment the journal is emptied the change stands.
  Retire(file_, path_, &committed_);
}

void TRollbackJournal::RollBack() {
  Header h;
  if (!file_ || !ReadHeader(*file_, h)) throw KvrError("No rollback journal to restore " + path_ + " from");
  Validate(*file_, h, path_, archive_.Size());
  Restore(*file_, archive_, h);
  Retire(file_, path_);
}

TJournalRecovery RecoverArchive(const std::string& archive_path, TStream& archive, uint32_t* flags) {
  if (flags) *flags = 0;
  const std::string journal = JournalName(archive_path);
  if (!platform::NameExists(journal)) return TJournalRecovery::kNone;
  if (platform::IsLink(journal)) {
    // Never read or emptied through a link: it goes as itself.
    if (!platform::DeleteName(journal)) throw KvrError("Cannot delete the link " + journal);
    return TJournalRecovery::kLinkRemoved;
  }
  platform::ClearReadOnly(journal);
  auto j = OpenForUpdate(journal);
  if (j->Size() == 0) {
    // Emptied by a finished change that could not delete it: inert.
    j.reset();
    platform::DeleteFile(journal);
    return TJournalRecovery::kNone;
  }
  Header h;
  if (!ReadHeader(*j, h)) {
    // Cut short while it was written, before the archive was touched:
    // nothing to restore.
    j.reset();
    platform::DeleteFile(journal);
    return TJournalRecovery::kDiscarded;
  }
  Validate(*j, h, journal, archive.Size());
  Restore(*j, archive, h);
  Retire(j, journal);
  if (flags) *flags = h.flags;
  return TJournalRecovery::kRolledBack;
}

}  // namespace kvr

namespace kvr {

TJournalCheck CheckJournal(const std::string& archive_path, std::string* why) {
  why->clear();
  const std::string journal = JournalName(archive_path);
  if (!platform::NameExists(journal)) return TJournalCheck::kNone;
  if (!platform::IsPlainFile(journal)) {
    *why = "it is not a regular file";
    return TJournalCheck::kRefused;
  }
  if (!platform::IsPlainFile(archive_path)) {
    *why = "its archive is missing";
    return TJournalCheck::kRefused;
  }
  int64_t archive_size = 0;
  {
    auto archive = OpenForReading(archive_path);
    archive_size = archive->Size();
  }
  auto j = OpenForReading(journal);
  Header h;
  if (j->Size() == 0 || !ReadHeader(*j, h)) return TJournalCheck::kIncomplete;
  *why = Problem(*j, h, archive_size);
  return why->empty() ? TJournalCheck::kComplete : TJournalCheck::kRefused;
}

bool RollBackAndDelete(const std::string& archive_path, TStream& archive) {
  const std::string journal = JournalName(archive_path);
  if (!platform::NameExists(journal)) return false;
  if (!platform::IsPlainFile(journal)) throw KvrError(journal + " is not a regular file");
  {
    auto j = OpenForReading(journal);
    Header h;
    if (!ReadHeader(*j, h)) throw KvrError(Damaged(journal, "its header is incomplete"));
    Validate(*j, h, journal, archive.Size());
    Restore(*j, archive, h);
  }
  platform::ClearReadOnlyNoFollow(journal);
  if (!platform::DeleteName(journal)) throw KvrError("Cannot delete " + journal);
  platform::SyncDirectory(platform::ExtractFilePath(journal));
  return true;
}

TJournalCheck CheckJournalFile(const std::string& journal, int64_t archive_size, std::string* why,
                               int64_t* old_size) {
  why->clear();
  if (!platform::NameExists(journal)) return TJournalCheck::kNone;
  if (!platform::IsPlainFile(journal)) {
    *why = "it is not a regular file";
    return TJournalCheck::kRefused;
  }
  auto j = OpenForReading(journal);
  Header h;
  if (j->Size() == 0 || !ReadHeader(*j, h)) return TJournalCheck::kIncomplete;
  *why = Problem(*j, h, archive_size);
  if (old_size) *old_size = int64_t(h.archive_size);
  return why->empty() ? TJournalCheck::kComplete : TJournalCheck::kRefused;
}

}  // namespace kvr
