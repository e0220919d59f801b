#include "formats/big_archive.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/stop_request.h"
#include "base/text.h"
#include "formats/fat_hash.h"
#include "formats/fifa_int.h"
#include "formats/name_escape.h"
#include "formats/refpack.h"
#include "formats/refpack_files.h"
#include "platform/fs.h"

namespace kvr {

const uint8_t ZeroBlock[kZeroBlockSize] = {};

namespace {

// Header: magic, archive size (little-endian), entry count and header size
// (big-endian). Each directory entry: offset, size (big-endian), name, zero.
constexpr char kBigMagic[4] = {'B', 'I', 'G', 'F'};
constexpr char kBig4Magic[4] = {'B', 'I', 'G', '4'};
constexpr uint32_t kBigHeaderSize = 16;
constexpr uint32_t kEntryFixedSize = 9;  // offset, size, terminating zero
// .bh file: "BINF", size (little-endian), count and size (big-endian), then
// offset and size of every entry (big-endian).
constexpr char kBhMagic[4] = {'B', 'I', 'N', 'F'};
constexpr uint32_t kBhHeaderSize = 16;
constexpr uint32_t kBhRecordSize = 8;
// The first bytes of the entries that a FAT rebuild reads are read in spans,
// in file order: the heads of entries closer than the gap share one read of
// at most the span size, so that an archive of small entries is read in a
// few large blocks instead of with a call per entry. The spans of the next
// batch are asked for ahead.
constexpr int64_t kFactsSpanGap = 32 << 10;
constexpr int64_t kFactsSpanMax = 1 << 20;
constexpr size_t kFetchAheadSpans = 16;

}  // namespace

TfifaBIG::TfifaBIG(const std::string& file_name, const std::string& game_name)
    : FileName(file_name), GameName(game_name) {}

TfifaBIG::~TfifaBIG() {
  if (!pending_file_.empty() || journal_pending_) DiscardPending();
  DiscardTempFile();
  DiscardNewFile();
  Stream.reset();
  // Compressing an archive that a journal still has to roll back would put
  // the journal's bytes into the compressed file on the next open. One opened
  // read-only was expanded in memory only.
  if (WasCompressed && !read_only_ && !platform::FileExists(JournalName(FileName))) {
    // A destructor must not throw; a failed re-compression leaves the archive
    // expanded, which the games read as well.
    try {
      CompressFile(FileName);
    } catch (...) {
    }
  }
}

void TfifaBIG::RequireStream() const {
  if (!Stream) throw KvrError(FileName + " is not open");
}

void TfifaBIG::RequireWritable() const {
  if (read_only_) throw KvrError("Cannot change " + FileName + ": it was opened read-only");
}

void TfifaBIG::InvalidateIndex() {
  indexed_ = false;
  name_index_.clear();
}

namespace {

// What Open reads before it trusts anything: the header as stored and the
// entries with their offsets as stored.
struct TDirectory {
  uint8_t Head[kBigHeaderSize] = {};
  std::vector<TBigEntry> Entries;
  // Bytes other than zero padding between the entries and the header size,
  // and where they start (see TfifaBIG::AfterDirectory).
  std::vector<uint8_t> Tail;
  uint32_t TailAt = 0;
};

// Whether `tail`, the directory bytes after the counted entries, starts with
// what reads as one more entry: offset, size and a name of its own, with its
// data at or after the header. Then the count leaves entries out. A marker
// another tool puts there ("L253" and 4 bytes) is shorter than an entry, and
// zero padding reads as nameless entries.
bool TailHoldsAnEntry(const uint8_t* tail, size_t len, uint32_t header_size) {
  if (len < kEntryFixedSize) return false;
  const uint8_t* name = tail + 8;
  const void* zero = std::memchr(name, 0, len - 8);
  return zero && zero != name && ReadBE32(tail) >= header_size;
}

// Whether every entry's data lies inside a file of `file_size` bytes, at or
// after a header of `header_size` bytes; a zero offset stands for the next
// entry's data and is put right later.
bool EntriesAfterHeader(const std::vector<TBigEntry>& entries, uint32_t header_size, int64_t file_size) {
  return std::all_of(entries.begin(), entries.end(), [&](const TBigEntry& e) {
    const int64_t o = EntryOffset(e);
    return o == 0 || (o >= int64_t(header_size) && o + int64_t(e.Size) <= file_size);
  });
}

// Reads header and directory from the start of `s`; every message starts
// with `not_big`. `expanded`: `s` holds a compressed file's expanded data.
TDirectory ReadDirectory(TStream& s, const std::string& not_big, bool expanded) {
  TDirectory d;
  const int64_t file_size = s.Size();
  uint8_t* head = d.Head;
  size_t got = s.Read(head, kBigHeaderSize);
  if (got < 4 || (std::memcmp(head, kBigMagic, 4) != 0 && std::memcmp(head, kBig4Magic, 4) != 0))
    throw KvrError(expanded ? not_big + ": its expanded data does not start with BIGF or BIG4" : not_big);
  if (got < kBigHeaderSize) throw KvrError(not_big + ": the header is cut short");
  const uint32_t count = ReadBE32(head + 8);
  const uint32_t header_size = ReadBE32(head + 12);

  // The directory is read in one block, so its size must be what the file
  // holds; each entry needs at least 9 bytes of it.
  if (int64_t(header_size) > file_size)
    throw KvrError(Format("%s: the directory runs past the end of the file (header size %u, file size %lld)",
                          not_big.c_str(), header_size, static_cast<long long>(file_size)));
  const size_t dir_len = header_size > kBigHeaderSize ? header_size - kBigHeaderSize : 0;
  if (uint64_t(count) * kEntryFixedSize > dir_len)
    throw KvrError(Format("%s: a directory of %u bytes cannot hold %u entries", not_big.c_str(),
                          unsigned(dir_len), count));
  TByteBlock dir(dir_len);
  s.ReadBuffer(dir.data(), dir.size());

  d.Entries.resize(count);
  size_t pos = 0;
  for (uint32_t k = 0; k < count; ++k) {
    if (dir_len - pos < kEntryFixedSize)
      throw KvrError(Format("%s: directory entry %u runs past the end of the directory", not_big.c_str(), k));
    TBigEntry& e = d.Entries[k];
    e.Offset = int32_t(ReadBE32(&dir[pos]));
    const uint32_t size = ReadBE32(&dir[pos + 4]);
    pos += 8;
    const void* zero = std::memchr(&dir[pos], 0, dir_len - pos);
    if (!zero)
      throw KvrError(Format("%s: the name of directory entry %u has no terminating zero byte",
                            not_big.c_str(), k));
    const size_t name_len = size_t(static_cast<const uint8_t*>(zero) - &dir[pos]);
    e.Name.assign(reinterpret_cast<const char*>(&dir[pos]), name_len);
    pos += name_len + 1;
    // -1 is the deletion mark; no entry of a 32-bit archive is that large.
    if (size > uint32_t(INT32_MAX))
      throw KvrError(Format("%s: directory entry %s has an impossible size %u", not_big.c_str(),
                            e.Name.c_str(), size));
    e.Size = int32_t(size);
  }
  // Other tools leave zero padding after the entries, or a marker of their
  // own, and count it in the header size. Bytes there that read as an entry,
  // or entries whose data lies in the header or past the file, mean that
  // the count or the header size is wrong, and believing the count would
  // drop the entries it leaves out when the archive is next written.
  const uint8_t* tail = dir.data() + pos;
  const size_t tail_len = dir_len - pos;
  if (std::any_of(tail, tail + tail_len, [](uint8_t b) { return b != 0; })) {
    if (TailHoldsAnEntry(tail, tail_len, header_size) || !EntriesAfterHeader(d.Entries, header_size, file_size))
      throw KvrError(Format("%s: the entry count (%u) and the header size (%u) disagree: the %zu directory bytes "
                            "after the counted entries are not zero padding",
                            not_big.c_str(), count, header_size, tail_len));
    d.Tail.assign(tail, tail + tail_len);
    d.TailAt = uint32_t(kBigHeaderSize + pos);
  }
  return d;
}

// The compressed archive `file` (`path`), expanded in memory; its 3-byte
// size field keeps that below 16 MB.
std::unique_ptr<TMemoryStream> ExpandArchive(TStream& file, const std::string& path) {
  auto out = std::make_unique<TMemoryStream>();
  try {
    DecompressStreamTo(file, *out);
  } catch (const KvrError& e) {
    throw KvrError(path + " could not be expanded: " + e.what());
  }
  return out;
}

}  // namespace

void TfifaBIG::Reset(bool read_only) {
  DiscardNewFile();
  Stream.reset();
  Entries.clear();
  Count = 0;
  after_directory_.clear();
  InvalidateIndex();
  read_only_ = read_only;
}

void TfifaBIG::Open(bool read_only) {
  if (FileName.empty()) return;
  Reset(read_only);
  if (!read_only) platform::ClearReadOnly(FileName);
  // Before anything reads the file: a journal belongs to the expanded file
  // an update left unfinished.
  if (RecoverFile() & kJournalArchiveCompressed) {
    if (!read_only) {
      WasCompressed = true;
    } else {
      // Still recovery: the file was stored compressed before that update.
      // As in the destructor, a failure leaves it expanded.
      try {
        CompressFile(FileName);
      } catch (const KvrError&) {
      }
    }
  }
  Load(read_only ? OpenForReading(FileName) : OpenForUpdate(FileName));
}

void TfifaBIG::ParseStream(std::unique_ptr<TStream> s) {
  Reset(true);
  s->Seek(0);
  Load(std::move(s));
}

void TfifaBIG::Load(std::unique_ptr<TStream> file) {
  const std::string not_big = FileName + " is not a regular .big file";
  if (!IsCompressedStream(*file)) {
    TDirectory d = ReadDirectory(*file, not_big, false);
    CorrectOffsets(d.Entries, file->Size());
    Stream = std::move(file);
    SetLoaded(d.Head, std::move(d.Entries), std::move(d.Tail), d.TailAt);
    return;
  }
  std::unique_ptr<TMemoryStream> expanded = ExpandArchive(*file, FileName);
  TDirectory d = ReadDirectory(*expanded, not_big, true);
  CorrectOffsets(d.Entries, expanded->Size());
  if (read_only_) {
    WasCompressed = true;
    Stream = std::move(expanded);
  } else {
    // Only data known to be an archive takes the file's place; it is
    // compressed again when the object goes.
    file.reset();
    const std::vector<uint8_t>& data = expanded->Data();
    ReplaceWithTemp(WriteFileBeside(FileName, data.data(), data.size()), FileName);
    WasCompressed = true;
    expanded.reset();
    Stream = OpenForUpdate(FileName);
  }
  SetLoaded(d.Head, std::move(d.Entries), std::move(d.Tail), d.TailAt);
}

void TfifaBIG::CorrectOffsets(std::vector<TBigEntry>& entries, int64_t file_size) const {
  // A zero offset points at the next entry's data, or at the end of the file.
  uint32_t next = uint32_t(file_size);
  for (size_t k = entries.size(); k-- > 0;) {
    TBigEntry& e = entries[k];
    if (e.Offset != 0) {
      next = EntryOffset(e);
    } else {
      e.Offset = int32_t(next);
      NotifyIf(Eventer, this, elNote,
               Format("File offset corrected for %s in %s", e.Name.c_str(), FileName.c_str()));
    }
  }
}

void TfifaBIG::SetLoaded(const uint8_t* head, std::vector<TBigEntry> entries, std::vector<uint8_t> tail,
                         uint32_t tail_at) {
  std::memcpy(Magic, head, 4);
  ArchiveSize = ReadLE32(head + 4);
  Count = int32_t(entries.size());
  HeaderSize = int32_t(ReadBE32(head + 12));
  Entries = std::move(entries);
  after_directory_ = std::move(tail);
  after_directory_at_ = tail_at;
}

int TfifaBIG::IndexOf(const std::string& name) const {
  const std::string wanted = UnescapeName(name);
  for (int pass = 0; pass < 2; ++pass) {
    if (!indexed_ || indexed_count_ != Entries.size()) {
      name_index_.clear();
      name_index_.reserve(Entries.size());
      // emplace keeps the first entry of a name: the lowest index wins.
      for (size_t k = 0; k < Entries.size(); ++k) name_index_.emplace(Entries[k].Name, int(k));
      indexed_ = true;
      indexed_count_ = Entries.size();
    }
    auto it = name_index_.find(wanted);
    if (it == name_index_.end()) return -1;
    if (size_t(it->second) < Entries.size() && Entries[it->second].Name == wanted) return it->second;
    indexed_ = false;  // Entries changed behind the index
  }
  return -1;
}

void TfifaBIG::SeekToEntry(int index) {
  RequireStream();
  if (index < 0 || size_t(index) >= Entries.size())
    throw KvrError(Format("%s has no entry %d", FileName.c_str(), index));
  Stream->Seek(EntryOffset(Entries[index]));
}

namespace {

// A target that cannot take an entry's data: a refused name, a directory in
// the way, a create or a rename that fails. ExtractAll reports it and goes on
// with the next entry; a broken archive or a failed copy ends it.
class TTargetRefused : public KvrError {
 public:
  using KvrError::KvrError;
};

// Files written beside an existing target: "~kvr0.tmp", "~kvr1.tmp", ... in
// its directory. Short, so that a target whose name is near the platform's
// limit can still be replaced.
constexpr char kBesidePrefix[] = "~kvr";
constexpr char kBesideSuffix[] = ".tmp";
constexpr int kMaxBesideNumber = 10000;

// The file one entry's data is written to. A free target name is taken with
// one exclusive create. An existing target (a file, or a link, dangling or
// not) is never opened: the data goes into a new file beside it, which then
// takes the target's name in one rename, so that a link is replaced itself,
// never written through, and a failure leaves the old file whole. An
// unfinished file is deleted.
class TEntryFile {
 public:
  explicit TEntryFile(const std::string& target) : target_(target) {
    try {
      out_ = CreateNewFileStream(target);
      if (out_) {
        written_ = target;
        return;
      }
      if (!platform::IsLink(target) && platform::DirectoryExists(target))
        throw KvrError("Cannot create file \"" + target + "\". Is a directory");
      const std::string dir = platform::ExtractFilePath(target);
      for (int n = 0; n < kMaxBesideNumber && !out_; ++n) {
        written_ = dir + kBesidePrefix + std::to_string(n) + kBesideSuffix;
        out_ = CreateNewFileStream(written_);
      }
      if (!out_) throw KvrError("Cannot find a free name for a temporary file beside " + target);
    } catch (const KvrError& e) {
      written_.clear();
      throw TTargetRefused(e.what());
    }
  }
  ~TEntryFile() {
    if (written_.empty()) return;
    out_.reset();
    platform::DeleteFile(written_);
  }
  TEntryFile(const TEntryFile&) = delete;
  TEntryFile& operator=(const TEntryFile&) = delete;

  TFileStream& Out() { return *out_; }

  // Closes the file and gives it the target's name.
  void Finish() {
    out_.reset();
    if (written_ != target_) {
      try {
        // A read-only file is replaced as well; a link keeps what it points at.
        platform::ClearReadOnlyNoFollow(target_);
        platform::RenameFile(written_, target_);
      } catch (const KvrError& e) {
        throw TTargetRefused(e.what());
      }
    }
    written_.clear();
  }

 private:
  std::string target_;
  std::string written_;  // the target or the file beside it; empty when done
  std::unique_ptr<TFileStream> out_;
};

// Copies the data of entry e of an open archive to `out`, through `block`,
// which grows to at most one copy block and is kept for the next entry.
void CopyEntryData(TfifaBIG& big, const TBigEntry& e, int64_t left, TFileStream& out, std::vector<uint8_t>& block) {
  int64_t pos = EntryOffset(e);
  // Long entries are copied by the system where it can.
  if (left >= kSystemCopyMin) {
    const int64_t done = out.CopyRangeFrom(*big.Stream, pos, left);
    pos += done;
    left -= done;
  }
  if (left > 0 && block.size() < kCopyBlockSize && int64_t(block.size()) < left)
    block.resize(size_t(std::min<int64_t>(left, int64_t(kCopyBlockSize))));
  while (left > 0) {
    StopPoint();
    const size_t n = size_t(std::min<int64_t>(left, int64_t(block.size())));
    big.Stream->Seek(pos);
    big.Stream->ReadBuffer(block.data(), n);
    out.Write(block.data(), n);
    pos += int64_t(n);
    left -= int64_t(n);
  }
}

// Writes entry `index` of an open archive of `archive_size` bytes to its
// target file (see TEntryFile). Throws TTargetRefused for what concerns the
// target alone.
void WriteEntryFile(TfifaBIG& big, int index, const std::string& dir, bool decompress, const std::string& ext_name,
                    int64_t archive_size, std::vector<uint8_t>& block) {
  if (index < 0 || size_t(index) >= big.Entries.size())
    throw KvrError(Format("%s has no entry %d", big.FileName.c_str(), index));
  const TBigEntry& e = big.Entries[index];
  const std::string name = ext_name.empty() ? EscapeName(e.Name) : ext_name;
  const bool has_data = e.Offset != 0 && e.Size != 0;
  if (has_data && int64_t(EntryOffset(e)) + e.Size > archive_size)
    throw KvrError(Format("%s: the data of %s runs past the end of the archive", big.FileName.c_str(),
                          e.Name.c_str()));
  const std::string refusal = platform::FileNameRefusal(name);
  if (!refusal.empty()) throw TTargetRefused(refusal);
  const std::string target = dir + platform::kPathDelim + name;
  TEntryFile file(target);
  CopyEntryData(big, e, has_data ? e.Size : 0, file.Out(), block);
  file.Finish();
  if (!decompress) return;
  // Data that does not decode stays as stored, and one such entry must not
  // end an extraction of many: it is a warning where someone hears it.
  try {
    if (DecompressFile(target) == TDecompressed::kNotRefPack)
      NotifyIf(big.Eventer, &big, elWarning, "Decompressing " + target + " skipped: " + kNotRefPackReason);
  } catch (const KvrError& error) {
    if (!big.Eventer) throw;
    NotifyIf(big.Eventer, &big, elWarning, "Decompressing " + target + " failed: " + error.what());
  }
}

}  // namespace

void TfifaBIG::ExtractEntry(int index, const std::string& dir, bool decompress, const std::string& ext_name) {
  RequireStream();
  std::vector<uint8_t> block;
  WriteEntryFile(*this, index, dir, decompress, ext_name, Stream->Size(), block);
}

void TfifaBIG::ExtractAll(const std::string& dir, bool decompress, TExtractedFiles* extracted) {
  if (Entries.empty()) return;
  RequireStream();
  // Nothing writes to the archive meanwhile: its size is taken once.
  const int64_t archive_size = Stream->Size();
  std::vector<uint8_t> block;
  TExtractedFiles own;
  TExtractedFiles& written = extracted ? *extracted : own;
  for (int k = 0; k < int(Entries.size()); ++k) {
    StopPoint();
    const std::string& name = Entries[k].Name;
    const auto [first, fresh] = written.try_emplace(EscapeName(name), TExtractedFile{this, k});
    if (!fresh) {
      const TfifaBIG& big = *first->second.Archive;
      const int index = first->second.Index;
      const std::string& kept = big.Entries[size_t(index)].Name;
      NotifyIf(Eventer, this, elWarning,
               &big == this && kept == name
                   ? Format("Duplicate name '%s' in %s: entry %d skipped, entry %d is the one extracted",
                            name.c_str(), FileName.c_str(), k, index)
                   : Format("Entry %d '%s' of %s skipped: entry %d '%s' of %s is the one extracted to the same file",
                            k, name.c_str(), FileName.c_str(), index, kept.c_str(), big.FileName.c_str()));
      continue;
    }
    try {
      WriteEntryFile(*this, k, dir, decompress, first->first, archive_size, block);
    } catch (const TTargetRefused& e) {
      RefuseIf(Eventer, this, "Error extracting '" + Entries[k].Name + "' from " + FileName + ": " + e.what());
    }
  }
}

TDataFacts DataFactsOf(const uint8_t* head, size_t got, int64_t size) {
  TDataFacts f;
  f.State = TDataFacts::kStored;
  // A compressed file is recorded with the size its header declares.
  if (got >= kDataFactsBytes && head[0] == kComprSig0 && head[1] == kComprSig1 && size > 3) {
    f.State = TDataFacts::kCompressed;
    f.Size = ReadBE24(head + 2);
  }
  return f;
}

bool TfifaBIG::CanKeepFacts(size_t k, int64_t file_size) const {
  const TBigEntry& e = Entries[k];
  if (e.Size < int32_t(kDataFactsBytes)) return false;
  const int64_t end = int64_t(EntryOffset(e)) + int64_t(kDataFactsBytes);
  const int64_t space_end = k + 1 < Entries.size() ? int64_t(EntryOffset(Entries[k + 1])) : file_size;
  return end <= space_end && end <= file_size;
}

TDataFacts TfifaBIG::ReadFacts(size_t k, int64_t file_size) {
  const TBigEntry& e = Entries[k];
  // Data of 3 bytes or less never counts as compressed, whatever it holds.
  if (e.Size <= 3) return {TDataFacts::kStored, 0};
  uint8_t head[kDataFactsBytes];
  Stream->Seek(EntryOffset(e));
  const TDataFacts f = DataFactsOf(head, Stream->Read(head, kDataFactsBytes), e.Size);
  if (CanKeepFacts(k, file_size)) Entries[k].Facts = f;
  return f;
}

TFatEntry TfifaBIG::MakeFatEntry(int index) {
  RequireStream();
  if (index < 0 || size_t(index) >= Entries.size())
    throw KvrError(Format("%s has no entry %d", FileName.c_str(), index));
  const TBigEntry& e = Entries[index];
  TFatEntry r;
  r.Hash = FatNameHash(e.Name, FatRecordSize(GameName));
  r.Index = uint32_t(index);
  r.Size = uint32_t(e.Size);
  TDataFacts f = e.Facts;
  if (f.State == TDataFacts::kUnknown) f = ReadFacts(size_t(index), Stream->Size());
  if (f.State == TDataFacts::kCompressed) {
    r.Size = f.Size;
    r.Compressed = 1;
  }
  return r;
}

std::vector<TFatEntry> TfifaBIG::MakeFatEntries(bool reread, const std::vector<uint64_t>* hashes) {
  if (Entries.empty()) return {};
  RequireStream();
  const uint8_t record_size = FatRecordSize(GameName);
  const int64_t file_size = Stream->Size();
  std::vector<TFatEntry> out(Entries.size());
  if (hashes && hashes->size() != Entries.size()) hashes = nullptr;
  std::vector<uint32_t> unread;
  for (size_t k = 0; k < Entries.size(); ++k) {
    const TBigEntry& e = Entries[k];
    TFatEntry& r = out[k];
    r.Hash = hashes ? (*hashes)[k] : FatNameHash(e.Name, record_size);
    r.Index = uint32_t(k);
    r.Size = uint32_t(e.Size);
    if (e.Size <= 3) continue;  // never compressed
    if (reread || e.Facts.State == TDataFacts::kUnknown) {
      unread.push_back(uint32_t(k));
    } else if (e.Facts.State == TDataFacts::kCompressed) {
      r.Size = e.Facts.Size;
      r.Compressed = 1;
    }
  }
  if (unread.empty()) return out;
  // Spans in file order, the next batch already asked for: on a cold cache
  // the reads queue up instead of waiting one by one.
  std::stable_sort(unread.begin(), unread.end(),
                   [this](uint32_t a, uint32_t b) { return EntryOffset(Entries[a]) < EntryOffset(Entries[b]); });
  struct Span {
    int64_t Start, End;  // the bytes read
    size_t First, Last;  // the heads in it: unread[First, Last)
  };
  std::vector<Span> spans;
  for (size_t j = 0; j < unread.size(); ++j) {
    const int64_t at = EntryOffset(Entries[unread[j]]);
    const int64_t end = at + int64_t(kDataFactsBytes);
    if (!spans.empty() && at < spans.back().End + kFactsSpanGap && end - spans.back().Start <= kFactsSpanMax) {
      spans.back().End = std::max(spans.back().End, end);
      spans.back().Last = j + 1;
    } else {
      spans.push_back({at, end, j, j + 1});
    }
  }
  auto fetch_ahead = [&](size_t from) {
    for (size_t s = from; s < std::min(spans.size(), from + kFetchAheadSpans); ++s)
      Stream->WillNeed(spans[s].Start, spans[s].End - spans[s].Start);
  };
  int64_t longest = 0;
  for (const Span& span : spans) longest = std::max(longest, span.End - span.Start);
  TByteBlock block{size_t(longest)};
  fetch_ahead(0);
  for (size_t s = 0; s < spans.size(); ++s) {
    if (s % kFetchAheadSpans == 0) fetch_ahead(s + kFetchAheadSpans);
    const Span& span = spans[s];
    const size_t len = size_t(span.End - span.Start);
    Stream->Seek(span.Start);
    // Past the end of the file the heads are cut short, as they would be
    // read one by one.
    const size_t got = Stream->Read(block.data(), len);
    for (size_t j = span.First; j < span.Last; ++j) {
      const uint32_t k = unread[j];
      const size_t at = size_t(int64_t(EntryOffset(Entries[k])) - span.Start);
      const size_t head = got > at ? std::min(got - at, kDataFactsBytes) : 0;
      const TDataFacts f = DataFactsOf(block.data() + at, head, Entries[k].Size);
      if (CanKeepFacts(k, file_size)) Entries[k].Facts = f;
      if (f.State == TDataFacts::kCompressed) {
        out[k].Size = f.Size;
        out[k].Compressed = 1;
      }
    }
  }
  return out;
}

void TfifaBIG::SeedFacts(const std::vector<TDataFacts>& facts) {
  RequireStream();
  if (facts.size() != Entries.size()) return;
  const int64_t file_size = Stream->Size();
  for (size_t k = 0; k < Entries.size(); ++k)
    if (facts[k].State != TDataFacts::kUnknown && CanKeepFacts(k, file_size)) Entries[k].Facts = facts[k];
}

void TfifaBIG::CreateEmpty() {
  RequireWritable();
  DiscardTempFile();
  DiscardNewFile();
  Stream.reset();
  const bool exists = platform::FileExists(FileName);
  if (exists) platform::ClearReadOnly(FileName);
  // A journal left beside an old file belongs to that file: it is put right
  // first, so that the journal can never meet the new archive.
  const std::string journal = JournalName(FileName);
  if (exists) {
    RecoverFile();
  } else if (platform::FileExists(journal) && !platform::DeleteFile(journal)) {
    throw KvrError("Cannot delete the stale rollback journal " + journal);
  }
  // The new archive is written beside and renamed over the old file once its
  // first write is complete: until then the old file stays as it was, and a
  // run that stops leaves no half-made archive under the name.
  std::string name;
  try {
    Stream = CreateTempBeside(FileName, name);
  } catch (const KvrError& e) {
    throw KvrError(name.empty() ? e.what() : ReplaceAll(e.what(), name, FileName));
  }
  new_file_ = name;
  Stream->WriteBehind();
  std::memcpy(Magic, kBigMagic, 4);
  ArchiveSize = kBigHeaderSize;
  Count = 0;
  HeaderSize = kBigHeaderSize;
  Entries.clear();
  after_directory_.clear();
  InvalidateIndex();
}

uint32_t TfifaBIG::DirectorySize() const {
  uint64_t n = kBigHeaderSize;
  for (const TBigEntry& e : Entries)
    if (e.Size != -1) n += kEntryFixedSize + e.Name.size();
  if (n > uint64_t(kMaxArchiveSize)) throw KvrError(FileName + ": the directory is too large");
  return uint32_t(n);
}

bool TfifaBIG::KeepsAfterDirectory(uint64_t dir_size) const {
  return !after_directory_.empty() && dir_size <= after_directory_at_;
}

uint64_t TfifaBIG::HeaderSizeFor(uint64_t dir_size) const {
  return KeepsAfterDirectory(dir_size) ? after_directory_at_ + uint64_t(after_directory_.size()) : dir_size;
}

std::vector<uint8_t> TfifaBIG::DirectoryBlock(const std::vector<TBigEntry>& entries, uint32_t archive_size,
                                              size_t pad_to) const {
  uint64_t dir_size = kBigHeaderSize;
  uint32_t count = 0;
  for (const TBigEntry& e : entries) {
    if (e.Size == -1) continue;
    dir_size += kEntryFixedSize + e.Name.size();
    ++count;
  }
  if (dir_size > uint64_t(kMaxArchiveSize)) throw KvrError(FileName + ": the directory is too large");
  std::vector<uint8_t> out;
  out.reserve(std::max(size_t(dir_size), pad_to));
  out.insert(out.end(), Magic, Magic + 4);
  AppendLE32(out, archive_size);
  AppendBE32(out, count);
  AppendBE32(out, uint32_t(HeaderSizeFor(dir_size)));
  for (const TBigEntry& e : entries) {
    if (e.Size == -1) continue;
    AppendBE32(out, EntryOffset(e));
    AppendBE32(out, uint32_t(e.Size));
    out.insert(out.end(), e.Name.begin(), e.Name.end());
    out.push_back(0);
  }
  if (KeepsAfterDirectory(dir_size)) {
    out.resize(after_directory_at_, 0);
    out.insert(out.end(), after_directory_.begin(), after_directory_.end());
  }
  if (out.size() < pad_to) out.resize(pad_to, 0);
  return out;
}

void TfifaBIG::SetDirectory(std::vector<TBigEntry> entries, uint32_t archive_size) {
  std::erase_if(entries, [](const TBigEntry& e) { return e.Size == -1; });
  Entries = std::move(entries);
  Count = int32_t(Entries.size());
  const uint32_t dir_size = DirectorySize();
  if (!after_directory_.empty() && !KeepsAfterDirectory(dir_size)) {
    NotifyIf(Eventer, this, elNote,
             Format("The %zu bytes after the directory of %s are left out: the directory has grown over them",
                    after_directory_.size(), FileName.c_str()));
    after_directory_.clear();
  }
  HeaderSize = int32_t(uint32_t(HeaderSizeFor(dir_size)));
  ArchiveSize = archive_size;
  InvalidateIndex();
}

void TfifaBIG::WriteDirectory(bool zero_fill) {
  RequireStream();
  RequireWritable();
  RecoverLeftJournal();
  const int64_t area = zero_fill ? Align256(int64_t(HeaderSizeFor(DirectorySize()))) : 0;
  // The archive size field holds the file's size after the zero fill.
  const uint32_t archive_size = uint32_t(std::max(Stream->Size(), area));
  std::vector<uint8_t> block = DirectoryBlock(Entries, archive_size, 0);
  const int64_t written = std::max(area, int64_t(block.size()));
  // Data that lies where the directory goes is overwritten.
  for (TBigEntry& e : Entries)
    if (int64_t(EntryOffset(e)) < written) e.Facts = {};
  auto write = [&] {
    Stream->Seek(0);
    for (int64_t done = 0; done < area;) {
      const int64_t n = std::min<int64_t>(area - done, int64_t(kZeroBlockSize));
      Stream->Write(ZeroBlock, size_t(n));
      done += n;
    }
    Stream->Seek(0);
    Stream->Write(block.data(), block.size());
  };
  std::vector<TBigEntry> entries = Entries;
  ChangeInPlace({{0, written}}, write, std::move(entries), archive_size);
}

void TfifaBIG::ReportRecovery(TJournalRecovery done) {
  if (done == TJournalRecovery::kRolledBack)
    NotifyIf(Eventer, this, elNote, "Rolled back an unfinished update of " + FileName);
  else if (done == TJournalRecovery::kDiscarded)
    NotifyIf(Eventer, this, elNote,
             "Deleted the unfinished rollback journal of " + FileName + "; the archive had not been changed");
  else if (done == TJournalRecovery::kLinkRemoved)
    NotifyIf(Eventer, this, elWarning,
             "Removed the link " + JournalName(FileName) +
                 ", found where Kelvra keeps its own files; what it points at was left as it is");
}

uint32_t TfifaBIG::RecoverFile() {
  if (!platform::NameExists(JournalName(FileName))) return 0;
  uint32_t flags = 0;
  TJournalRecovery done;
  {
    std::unique_ptr<TFileStream> s;
    try {
      s = OpenForUpdate(FileName);
    } catch (const KvrError& e) {
      if (!read_only_) throw;
      throw KvrError(FileName + " has an unfinished update to roll back, which needs write access: " + e.what());
    }
    done = RecoverArchive(FileName, *s, &flags);
  }
  ReportRecovery(done);
  return flags;
}

void TfifaBIG::RecoverLeftJournal() {
  // The journal of a deferred change belongs to the job.
  if (!Stream || !new_file_.empty() || journal_pending_ || !platform::FileExists(JournalName(FileName))) return;
  // Left only when a failed change could not be rolled back at once; the
  // directory in memory is still the one from before that change.
  ReportRecovery(RecoverArchive(FileName, *Stream));
}

void TfifaBIG::ChangeInPlace(std::vector<TJournalRegion> regions, const std::function<void()>& change,
                             std::vector<TBigEntry> entries, uint32_t archive_size) {
  if (!new_file_.empty()) {
    // Nobody sees this file before it is complete: no journal needed.
    change();
    if (Deferred) {
      // Made durable at the job's commit: an update later in the job
      // usually replaces it with a copy first (a new archive is written
      // empty before its files are added).
      pending_file_ = std::move(new_file_);
      new_file_.clear();
      pending_unflushed_ = true;
    } else {
      PublishNewFile();
    }
    SetDirectory(std::move(entries), archive_size);
    return;
  }
  if (!pending_file_.empty()) {
    // The job's own new file: nobody else sees it either.
    change();
    pending_unflushed_ = true;
    SetDirectory(std::move(entries), archive_size);
    return;
  }
  // A second journal would lose the first one's old bytes.
  if (journal_pending_) throw KvrError(FileName + " cannot be changed in place twice in one job");
  if (Deferred) {
    // What the job's history records of the archive as it was.
    JournalBefore = TFileFacts();
    JournalBefore.Exists = true;
    JournalBefore.Size = Stream->Size();
    platform::FileModTime(FileName, JournalBefore.ModTime);
  }
  TRollbackJournal journal(FileName, *Stream, std::move(regions), WasCompressed ? kJournalArchiveCompressed : 0);
  try {
    change();
    // Deferred, the complete journal stays: the job's commit makes the
    // change final, and until then every stop rolls it back. The change
    // need not be on disk before the job commits (see CloseForCommit).
    if (Deferred) {
      pending_unflushed_ = true;
    } else {
      Stream->Flush();
      journal.Commit();
    }
  } catch (...) {
    if (journal.Committed()) {
      // The change stands; only tidying the journal away failed.
      SetDirectory(std::move(entries), archive_size);
      throw;
    }
    try {
      journal.RollBack();
    } catch (...) {
      // The journal stays, complete: the next write or open rolls back.
    }
    throw;
  }
  if (Deferred) journal_pending_ = true;
  SetDirectory(std::move(entries), archive_size);
}

void TfifaBIG::StartCommitFlush() {
  if (pending_unflushed_ && Stream) Stream->StartFlush();
}

void TfifaBIG::CloseForCommit() {
  if (pending_unflushed_ && Stream) Stream->Flush();
  pending_unflushed_ = false;
  TempStream.reset();
  Stream.reset();
  held_.reset();
}

void TfifaBIG::PendingCommitted() {
  if (pending_file_.empty() && !journal_pending_) return;
  CloseForCommit();
  pending_file_.clear();
  journal_pending_ = false;
  // Readable again, as after any update.
  try {
    Stream = OpenForUpdate(FileName);
  } catch (const KvrError&) {
  }
}

void TfifaBIG::DiscardPending() noexcept {
  pending_unflushed_ = false;
  DiscardTempFile();
  DiscardNewFile();
  if (!pending_file_.empty()) {
    Stream.reset();
    platform::DeleteFile(pending_file_);
    pending_file_.clear();
    Stream = std::move(held_);
  }
  if (journal_pending_) {
    journal_pending_ = false;
    try {
      if (!Stream) Stream = OpenForUpdate(FileName);
      RecoverArchive(FileName, *Stream);
    } catch (...) {
      // The complete journal stays: the next open rolls the archive back.
    }
  }
  // The directory in memory may describe what was undone.
  Stream.reset();
  held_.reset();
}

void TfifaBIG::PublishNewFile() {
  Stream->Flush();
  Stream.reset();
  const std::string name = std::move(new_file_);
  new_file_.clear();
  // Deletes the new file if it cannot take the name.
  ReplaceWithTemp(name, FileName);
  Stream = OpenForUpdate(FileName);
}

void TfifaBIG::DiscardNewFile() noexcept {
  if (new_file_.empty()) return;
  Stream.reset();
  platform::DeleteFile(new_file_);
  new_file_.clear();
}

void TfifaBIG::WriteBhFile(const std::string& path) { ReplaceWithTemp(WriteBhFileBeside(path), path); }

TUnflushedFile TfifaBIG::WriteBhFileBeside(const std::string& path) {
  const std::vector<uint8_t> out = BhBytes(path);
  // Written beside and renamed over, so a failure keeps the old file whole.
  TBesideFile file(path);
  file.Stream().Write(out.data(), out.size());
  return file.Hand();
}

bool TfifaBIG::BhFileCurrent(const std::string& path) const {
  // A link or a read-only file is replaced by a plain one when written.
  if (!platform::FileExists(path) || platform::IsLink(path) || platform::IsReadOnly(path)) return false;
  try {
    const std::vector<uint8_t> want = BhBytes(path);
    auto f = OpenForReading(path);
    if (f->Size() != int64_t(want.size())) return false;
    std::vector<uint8_t> held(want.size());
    return f->Read(held.data(), held.size()) == held.size() && held == want;
  } catch (const KvrError&) {
    return false;  // writing it reports what is wrong
  }
}

std::vector<uint8_t> TfifaBIG::BhBytes(const std::string& path) const {
  const uint64_t size = kBhHeaderSize + uint64_t(kBhRecordSize) * Entries.size();
  if (size > uint64_t(kMaxArchiveSize)) throw KvrError(path + ": too many entries for a .bh file");
  std::vector<uint8_t> out(static_cast<size_t>(size));
  std::memcpy(out.data(), kBhMagic, sizeof kBhMagic);
  WriteLE32(&out[4], uint32_t(size));
  WriteBE32(&out[8], uint32_t(Entries.size()));
  WriteBE32(&out[12], uint32_t(size));
  uint8_t* p = out.data() + kBhHeaderSize;
  for (const TBigEntry& e : Entries) {
    WriteBE32(p, EntryOffset(e));
    WriteBE32(p + 4, uint32_t(e.Size));
    p += kBhRecordSize;
  }
  return out;
}

}  // namespace kvr
