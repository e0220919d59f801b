// The writing side of TfifaBIG that moves data: the batch update and the
// whole-archive rebuild, with their temporary file.
//
// An update is planned before anything is written: the plan says, piece by
// piece, what the rewritten archive holds (archive bytes, a source, zeros),
// exactly as an in-place pass followed by a copy would leave it. When data
// must move, that copy is written into a temporary file beside the archive,
// which replaces the archive in one rename; the archive itself is not touched
// before then. Only replacements that fit their space, and additions that
// leave the directory where it is, are written into the archive directly,
// under a rollback journal of every stretch they overwrite or cut away.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/error.h"
#include "base/stop_request.h"
#include "base/text.h"
#include "formats/big_archive.h"
#include "formats/fifa_int.h"
#include "formats/name_escape.h"
#include "platform/file_stream.h"
#include "platform/fs.h"

namespace kvr {

namespace {

// A rebuild reads small files that follow one another in the archive in one
// go when at most this many bytes (padding, or bytes that are no file's) lie
// between them.
constexpr int64_t kSpanGap = 4096;

// A rollback journal's header, and what it adds to the saved bytes of each
// stretch (journal.h).
constexpr int64_t kJournalSpaceHeader = 48;
constexpr int64_t kJournalSpacePerRegion = 20;

// One stretch of the rewritten archive.
struct Piece {
  enum Kind : uint8_t { kArchive, kSource, kZeros };
  Kind kind = kZeros;
  int64_t from = 0;        // archive offset, for kArchive
  int64_t len = 0;
  TStream* src = nullptr;  // for kSource, copied from its start
  std::string note;        // reported before the piece is written
};

// One change of the batch, as planned.
struct Change {
  int index = 0;
  TStream* src = nullptr;
  int64_t size = -1;  // -1: deletion
  int64_t offset = 0;  // the entry's data before the update
  int64_t space = 0;
  bool last = false;   // the archive's last entry
  bool fits = false;
};

// The facts of the entries a batch writes, learnt from the first bytes of
// their sources as they are copied. Entries under 5 bytes get none: their
// fifth byte is whatever follows them.
class LearntFacts {
 public:
  // Takes the head of a source from the chunks of its copy, in order.
  class Head {
   public:
    void Take(const uint8_t* data, size_t n) {
      const size_t k = std::min(n, kDataFactsBytes - got_);
      std::memcpy(bytes_ + got_, data, k);
      got_ += k;
    }
    uint8_t bytes_[kDataFactsBytes] = {};
    size_t got_ = 0;
  };

  void Learn(const TStream* src, const Head& head, int64_t len) {
    facts_[src] = len >= int64_t(kDataFactsBytes) ? DataFactsOf(head.bytes_, head.got_, len) : TDataFacts{};
  }
  TDataFacts Of(const TStream* src) const {
    auto it = facts_.find(src);
    return it == facts_.end() ? TDataFacts{} : it->second;
  }

 private:
  std::unordered_map<const TStream*, TDataFacts> facts_;
};

// A source the system can copy from: long, and a file.
bool SystemCopyable(TStream& src, int64_t len) {
  return len >= kSystemCopyMin && dynamic_cast<TFileStream*>(&src.Opened());
}

// Sends such a source whole to `to` through the system (see CopyRangeFrom),
// after reading the head that the facts of its entry need. Returns how many
// bytes went; the caller copies the rest, from there, through its block.
int64_t SystemCopySource(TStream& src, TStream& to, int64_t len, LearntFacts::Head& head) {
  uint8_t first[kDataFactsBytes];
  src.Seek(0);
  src.ReadBuffer(first, kDataFactsBytes);
  head.Take(first, kDataFactsBytes);
  const int64_t done = to.CopyRangeFrom(src, 0, len);
  if (done == len) src.Park();
  return done;
}

// Positioned copies for the changes written into the archive itself.
class Copier {
 public:
  Copier() : buf_(kCopyBlockSize) {}

  // Copies a source whole, from its start, learning the facts of the entry
  // it becomes.
  void CopySource(TStream& src, TStream& to, int64_t len, int64_t to_pos, LearntFacts& learnt) {
    to.Seek(to_pos);
    LearntFacts::Head head;
    const int64_t sent = SystemCopyable(src, len) ? SystemCopySource(src, to, len, head) : 0;
    src.Seek(sent);
    for (int64_t left = len - sent; left > 0;) {
      size_t n = size_t(std::min<int64_t>(left, int64_t(buf_.size())));
      src.ReadBuffer(buf_.data(), n);
      head.Take(buf_.data(), n);
      to.Write(buf_.data(), n);
      left -= int64_t(n);
    }
    learnt.Learn(&src, head, len);
  }

  static void Zeros(TStream& to, int64_t len) {
    while (len > 0) {
      size_t n = size_t(std::min<int64_t>(len, int64_t(kZeroBlockSize)));
      to.Write(ZeroBlock, n);
      len -= int64_t(n);
    }
  }

 private:
  TByteBlock buf_;
};

// Sequential output from where the target stands, gathered into blocks of
// kCopyBlockSize: data read from a stream lands in the block directly,
// padding is zeroed there, and the target sees one write per full block
// instead of one per entry and one per padding. Flush writes the rest; what
// is not flushed is never written.
class BlockWriter {
 public:
  explicit BlockWriter(TStream& to, LearntFacts* learnt = nullptr)
      : to_(to), learnt_(learnt), buf_(kCopyBlockSize) {}

  void Bytes(const uint8_t* data, size_t len) {
    for (size_t done = 0; done < len;) {
      const size_t n = std::min(len - done, Room());
      std::memcpy(buf_.data() + used_, data + done, n);
      Took(n);
      done += n;
    }
  }
  void Bytes(const std::vector<uint8_t>& data) { Bytes(data.data(), data.size()); }

  void Zeros(int64_t len) {
    while (len > 0) {
      const size_t n = size_t(std::min<int64_t>(len, int64_t(Room())));
      std::memset(buf_.data() + used_, 0, n);
      Took(n);
      len -= int64_t(n);
    }
  }

  // Copies len bytes of `from`, starting at pos. Long stretches between two
  // files are copied by the system, after what the block holds so far.
  void From(TStream& from, int64_t pos, int64_t len) {
    if (len >= kSystemCopyMin) {
      Flush();
      const int64_t done = to_.CopyRangeFrom(from, pos, len);
      pos += done;
      len -= done;
    }
    while (len > 0) {
      const size_t n = size_t(std::min<int64_t>(len, int64_t(Room())));
      from.Seek(pos);
      from.ReadBuffer(buf_.data() + used_, n);
      Took(n);
      pos += int64_t(n);
      len -= int64_t(n);
    }
  }

  // Copies a source whole, from its start; with a LearntFacts, the facts of
  // the entry it becomes are learnt on the way.
  void Source(TStream& src, int64_t len) {
    LearntFacts::Head head;
    int64_t pos = 0;
    if (SystemCopyable(src, len)) {
      Flush();
      pos = SystemCopySource(src, to_, len, head);
    }
    while (pos < len) {
      const size_t n = size_t(std::min<int64_t>(len - pos, int64_t(Room())));
      src.Seek(pos);
      src.ReadBuffer(buf_.data() + used_, n);
      head.Take(buf_.data() + used_, n);
      Took(n);
      pos += int64_t(n);
    }
    if (learnt_) learnt_->Learn(&src, head, len);
  }

  void Write(const Piece& p, TStream& archive) {
    switch (p.kind) {
      case Piece::kArchive: From(archive, p.from, p.len); break;
      case Piece::kSource: Source(*p.src, p.len); break;
      case Piece::kZeros: Zeros(p.len); break;
    }
  }

  void Flush() {
    if (used_ == 0) return;
    StopPoint();
    to_.Write(buf_.data(), used_);
    used_ = 0;
  }

 private:
  size_t Room() const { return buf_.size() - used_; }
  void Took(size_t n) {
    used_ += n;
    if (used_ == buf_.size()) Flush();
  }

  TStream& to_;
  LearntFacts* learnt_;
  TByteBlock buf_;
  size_t used_ = 0;
};

int64_t SourceSize(const std::string& archive, TStream* src) {
  int64_t s = src->Size();
  if (s > INT32_MAX)
    throw KvrError(Format("%s: a file of %lld bytes cannot be stored in an archive", archive.c_str(),
                          static_cast<long long>(s)));
  return s;
}

void CheckFinalSize(const std::string& archive, int64_t size) {
  if (size > kMaxArchiveSize)
    throw KvrError(Format("%s: the archive would grow to %lld bytes, past the %lld bytes its 32-bit offsets "
                          "can address; nothing was changed",
                          archive.c_str(), static_cast<long long>(size),
                          static_cast<long long>(kMaxArchiveSize)));
}

// What an update will do, worked out before anything is written.
struct UpdatePlan {
  std::vector<Change> work;    // by entry index
  std::vector<TBigEntry> out;  // the new directory; deleted entries have Size -1
  std::vector<Piece> pieces;   // the rewritten archive after its header area
  int64_t file_size = 0;
  int64_t end_after_inplace = 0;  // the file's end once fitting changes are written
  int64_t data_end = 0;           // where the additions start
  int64_t header_area = 0;
  int64_t first = 0;              // the first entry's data
  int64_t final_size = 0;
  bool any_kept = false;          // some change does not fit its space
  bool use_temp = false;
  bool last_in_place = false;
};

// Refuses what cannot be applied, before anything is written.
std::vector<Change> CheckBatch(const TfifaBIG& big, const std::vector<TBigChange>& changes,
                               const std::vector<TBigAddition>& additions) {
  const std::string& path = big.FileName;
  const int n = int(big.Entries.size());
  std::vector<Change> work;
  work.reserve(changes.size());
  for (const auto& [index, src] : changes) {
    if (index < 0 || index >= n)
      throw KvrError(Format("%s: cannot change entry %d, the archive has %d entries", path.c_str(), index, n));
    Change c;
    c.index = index;
    c.src = src;
    c.size = src ? SourceSize(path, src) : -1;
    work.push_back(c);
  }
  std::stable_sort(work.begin(), work.end(), [](const Change& a, const Change& b) { return a.index < b.index; });
  for (size_t k = 1; k < work.size(); ++k)
    if (work[k].index == work[k - 1].index)
      throw KvrError(Format("%s: %s is changed twice in one update", path.c_str(),
                            big.Entries[size_t(work[k].index)].Name.c_str()));
  for (const auto& [name, src] : additions) {
    if (!src) throw KvrError(Format("%s: no data to add as %s", path.c_str(), name.c_str()));
    if (UnescapeName(name).find('\0') != std::string::npos)
      throw KvrError(Format("%s: %s is not a valid entry name", path.c_str(), name.c_str()));
    SourceSize(path, src);
  }
  if (work.empty() && additions.empty()) return work;
  // Spaces and copies rely on the data lying in directory order, after the
  // directory and inside the file.
  const int64_t file_size = big.Stream->Size();
  for (int i = 0; i < n; ++i) {
    const int64_t o = EntryOffset(big.Entries[size_t(i)]);
    if (o > file_size)
      throw KvrError(Format("%s: the data of %s lies past the end of the archive", path.c_str(),
                            big.Entries[size_t(i)].Name.c_str()));
    if (i > 0 ? o < int64_t(EntryOffset(big.Entries[size_t(i - 1)])) : o < big.HeaderSize)
      throw KvrError(Format("%s: the data of its entries is not in directory order; rebuild the archive "
                            "before updating it",
                            path.c_str()));
  }
  return work;
}

// The copy after the header area: the archive from the first entry's data to
// its end as the in-place pass would leave it (fitting changes written, the
// last entry cut, zeros up to where the additions start), with the changes
// that do not fit rewritten, then the additions. Returns each entry's growth.
std::vector<int64_t> PlanCopy(const TfifaBIG& big, const std::vector<TBigAddition>& additions, UpdatePlan& p) {
  const int n = int(big.Entries.size());
  auto offset_of = [&big](int i) { return int64_t(EntryOffset(big.Entries[size_t(i)])); };
  auto archive_bytes = [&p](int64_t a, int64_t b) {
    int64_t mid = std::min(b, p.end_after_inplace);
    if (mid > a) p.pieces.push_back({Piece::kArchive, a, mid - a, nullptr, {}});
    int64_t zeros_from = std::max(a, p.end_after_inplace);
    if (b > zeros_from) p.pieces.push_back({Piece::kZeros, 0, b - zeros_from, nullptr, {}});
  };
  std::vector<int64_t> growth(static_cast<size_t>(n), 0);
  int64_t pos = p.first;
  for (const Change& c : p.work) {
    const int i = c.index;
    const int64_t o = offset_of(i);
    archive_bytes(pos, o);
    if (c.fits) {
      const int64_t pad = i == n - 1 ? Align256(c.size) - c.size
                                     : std::min<int64_t>(c.space - c.size, int64_t(kZeroBlockSize));
      p.pieces.push_back({Piece::kSource, 0, c.size, c.src, {}});
      p.pieces.push_back({Piece::kZeros, 0, pad, nullptr, {}});
      pos = o + c.size + pad;
      continue;
    }
    const int64_t padded = c.size > 0 ? Align256(c.size) : 0;
    std::string note = (c.size > 0 ? "Replacing: " : "Deleting: ") + big.Entries[size_t(i)].Name;
    if (c.src) {
      p.pieces.push_back({Piece::kSource, 0, c.size, c.src, std::move(note)});
      p.pieces.push_back({Piece::kZeros, 0, padded - c.size, nullptr, {}});
    } else {
      p.pieces.push_back({Piece::kZeros, 0, 0, nullptr, std::move(note)});
    }
    const int64_t end = i < n - 1 ? offset_of(i + 1) : p.data_end;
    growth[size_t(i)] = padded - (end - o);
    pos = end;
  }
  archive_bytes(pos, p.data_end);
  for (size_t k = 0; k < additions.size(); ++k) {
    const TBigEntry& e = p.out[size_t(n) + k];
    p.pieces.push_back({Piece::kSource, 0, e.Size, additions[k].second, "Adding: " + additions[k].first});
    p.pieces.push_back({Piece::kZeros, 0, Align256(e.Size) - e.Size, nullptr, {}});
  }
  return growth;
}

UpdatePlan PlanUpdate(const TfifaBIG& big, const std::vector<TBigChange>& changes,
                      const std::vector<TBigAddition>& additions) {
  UpdatePlan p;
  p.work = CheckBatch(big, changes, additions);
  const int n = int(big.Entries.size());
  auto offset_of = [&big](int i) { return int64_t(EntryOffset(big.Entries[size_t(i)])); };
  p.file_size = big.Stream->Size();
  p.out = big.Entries;
  std::vector<int64_t> offsets(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) offsets[size_t(i)] = offset_of(i);

  // Which changes fit their space: the next entry's data, or for the last
  // entry its new size rounded up to 256 (it always fits).
  p.end_after_inplace = p.file_size;
  for (Change& c : p.work) {
    const int i = c.index;
    c.offset = offset_of(i);
    c.last = i == n - 1;
    c.space = i < n - 1 ? offset_of(i + 1) - offset_of(i) : (c.size >= 0 ? Align256(c.size) : 0);
    p.out[size_t(i)].Size = int32_t(c.size);
    c.fits = c.size != -1 && c.size <= c.space;
    p.any_kept |= !c.fits;
    if (c.fits && i == n - 1) {
      p.end_after_inplace = offset_of(i) + Align256(c.size);
      p.last_in_place = true;
    }
  }
  p.use_temp = p.any_kept || !additions.empty();

  // Additions go after the end of the archive, padded to 256.
  p.data_end = additions.empty() ? p.end_after_inplace : Align256(p.end_after_inplace);
  int64_t next = p.data_end;
  for (const auto& [name, src] : additions) {
    TBigEntry e;
    e.Name = UnescapeName(name);
    e.Size = int32_t(src->Size());
    p.out.push_back(e);
    offsets.push_back(next);
    next += Align256(e.Size);
  }
  int64_t dir_size = 16;
  for (const TBigEntry& e : p.out)
    if (e.Size != -1) dir_size += 9 + int64_t(e.Name.size());
  p.header_area = Align256(int64_t(big.HeaderSizeFor(uint64_t(dir_size))));
  p.first = offsets.empty() ? 0 : offsets[0];

  p.final_size = p.end_after_inplace;
  if (p.use_temp) {
    std::vector<int64_t> growth = PlanCopy(big, additions, p);
    // Everything moves by the change of the header area, and behind every
    // rewritten change by that change's growth.
    int64_t moved = p.header_area - p.first;
    for (size_t e = 0; e < p.out.size(); ++e) {
      offsets[e] += moved;
      if (e < size_t(n)) moved += growth[e];
    }
    p.final_size = p.header_area;
    for (const Piece& piece : p.pieces) p.final_size += piece.len;
  }
  CheckFinalSize(big.FileName, p.final_size);
  for (size_t e = 0; e < p.out.size(); ++e) p.out[e].Offset = int32_t(uint32_t(offsets[e]));
  return p;
}

// Writes the changes that fit into the archive itself: the data, then zeros
// over the rest of the space (at most 131071 of them; older bytes beyond stay);
// the last entry's file is cut after its data rounded up to 256.
void WriteInPlace(const UpdatePlan& p, TStream& archive, Copier& copier, LearntFacts& learnt) {
  for (const Change& c : p.work) {
    if (!c.fits) continue;
    copier.CopySource(*c.src, archive, c.size, c.offset, learnt);
    if (c.last) {
      Copier::Zeros(archive, Align256(c.size) - c.size);
      archive.SetSize(archive.Position());
    } else {
      Copier::Zeros(archive, std::min<int64_t>(c.space - c.size, int64_t(kZeroBlockSize)));
    }
  }
}

// The stretches of the archive that WriteInPlace and a directory of
// `directory_end` bytes overwrite or cut away. Appended bytes need no saving:
// the old size, restored, removes them.
std::vector<TJournalRegion> InPlaceRegions(const UpdatePlan& p, int64_t directory_end) {
  std::vector<TJournalRegion> regions = {{0, directory_end}};
  for (const Change& c : p.work) {
    if (!c.fits) continue;
    if (c.last)
      regions.push_back({c.offset, p.file_size - c.offset});  // rewritten, then cut or grown
    else
      regions.push_back({c.offset, c.size + std::min<int64_t>(c.space - c.size, int64_t(kZeroBlockSize))});
  }
  return regions;
}

// Pads the archive's end to 256 and appends the additions.
void Append(const UpdatePlan& p, const std::vector<TBigAddition>& additions, TStream& archive,
            LearntFacts& learnt, TEventer* eventer, const void* sender) {
  archive.Seek(p.end_after_inplace);
  BlockWriter out(archive, &learnt);
  out.Zeros(p.data_end - p.end_after_inplace);
  const size_t first_added = p.out.size() - additions.size();
  for (size_t k = 0; k < additions.size(); ++k) {
    const TBigEntry& e = p.out[first_added + k];
    NotifyIf(eventer, sender, elDetail, "Adding: " + additions[k].first);
    out.Source(*additions[k].second, e.Size);
    out.Zeros(Align256(e.Size) - e.Size);
  }
  out.Flush();
}

// Gives the entries that the batch wrote the facts learnt from their sources;
// `entries` are numbered as in the plan (additions after the old entries).
void SetLearntFacts(std::vector<TBigEntry>& entries, const UpdatePlan& p,
                    const std::vector<TBigAddition>& additions, const LearntFacts& learnt) {
  for (const Change& c : p.work)
    if (c.src) entries[size_t(c.index)].Facts = learnt.Of(c.src);
  const size_t first_added = p.out.size() - additions.size();
  for (size_t k = 0; k < additions.size(); ++k) entries[first_added + k].Facts = learnt.Of(additions[k].second);
}

}  // namespace

void TfifaBIG::CreateTempFile() {
  NotifyIf(Eventer, this, elDetail, "Creating temporary file for " + FileName);
  DiscardTempFile();
  TempStream = CreateTempBeside(FileName, TempName);
  // Flushed before it replaces the archive: the disk may start on it now.
  TempStream->WriteBehind();
}

void TfifaBIG::CommitTempFile() {
  if (Deferred) {
    // The copy becomes the pending file and what the archive reads from now
    // on; the file it replaces stays open (and unchanged) until the job
    // commits.
    if (!pending_file_.empty()) {
      Stream.reset();
      platform::DeleteFile(pending_file_);
    } else if (!new_file_.empty()) {
      Stream.reset();
      platform::DeleteFile(new_file_);
      new_file_.clear();
    } else {
      held_ = std::move(Stream);
    }
    pending_file_ = TempName;
    pending_unflushed_ = true;
    Stream = std::move(TempStream);
    return;
  }
  TempStream->Flush();
  TempStream.reset();
  // A new archive not yet published lives in its own file until now.
  const std::string current = new_file_.empty() ? FileName : new_file_;
  Stream.reset();
  try {
    // One rename replaces the archive: at no moment is it missing.
    ReplaceWithTemp(TempName, FileName);
  } catch (...) {
    try {
      Stream = OpenForUpdate(current);
    } catch (...) {
    }
    throw;
  }
  if (!new_file_.empty()) {
    platform::DeleteFile(new_file_);
    new_file_.clear();
  }
  Stream = OpenForUpdate(FileName);
}

void TfifaBIG::DiscardTempFile() noexcept {
  if (!TempStream) return;
  TempStream.reset();
  platform::DeleteFile(TempName);
}

void TfifaBIG::Update(const std::vector<TBigChange>& changes, const std::vector<TBigAddition>& additions) {
  RequireStream();
  RequireWritable();
  // Until the batch is through, the data of the entries it changes is in
  // doubt; the facts of what it writes are learnt as it is copied.
  for (const auto& change : changes)
    if (change.first >= 0 && size_t(change.first) < Entries.size()) Entries[size_t(change.first)].Facts = {};
  RecoverLeftJournal();
  UpdatePlan plan = PlanUpdate(*this, changes, additions);
  for (const Change& c : plan.work)
    if (c.fits)
      NotifyIf(Eventer, this, elDetail,
               Format("In-BIG replacing: %s [space: %d, size: %d]", Entries[size_t(c.index)].Name.c_str(),
                      int(c.space), int(c.size)));
  Copier copier;
  LearntFacts learnt;
  const auto final_size = uint32_t(plan.final_size);

  if (!plan.use_temp) {
    // Nothing moves: the changes and the directory (which keeps its size)
    // are written in place.
    std::vector<uint8_t> block = DirectoryBlock(plan.out, final_size, 0);
    if (plan.work.empty()) {
      // A directory that the file already holds as it would be written is
      // left alone: a batch of extractions never writes to the archive.
      std::vector<uint8_t> held(block.size());
      Stream->Seek(0);
      if (Stream->Read(held.data(), held.size()) == held.size() && held == block) {
        SetDirectory(std::move(plan.out), final_size);
        return;
      }
    }
    auto change = [&] {
      WriteInPlace(plan, *Stream, copier, learnt);
      Stream->Seek(0);
      Stream->Write(block.data(), block.size());
    };
    // The plan stays intact while the change runs: it takes a copy.
    ChangeInPlace(InPlaceRegions(plan, int64_t(block.size())), change, plan.out, final_size);
    SetLearntFacts(Entries, plan, additions, learnt);
    return;
  }

  if (!plan.any_kept && plan.header_area == plan.first) {
    // The directory keeps its place: append instead of copying the whole
    // archive. The bytes are the same as the copy's; the last entry, when it
    // is rewritten, is cut first and the additions follow its new end.
    std::vector<uint8_t> block = DirectoryBlock(plan.out, final_size, size_t(plan.header_area));
    auto change = [&] {
      WriteInPlace(plan, *Stream, copier, learnt);
      Append(plan, additions, *Stream, learnt, Eventer, this);
      Stream->Seek(0);
      Stream->Write(block.data(), block.size());
    };
    ChangeInPlace(InPlaceRegions(plan, plan.header_area), change, plan.out, final_size);
    SetLearntFacts(Entries, plan, additions, learnt);
    return;
  }

  CreateTempFile();
  try {
    // The directory goes into the copy too, so the rename installs a complete
    // archive; it is known before the data, so the copy is one pass.
    BlockWriter out(*TempStream, &learnt);
    out.Bytes(DirectoryBlock(plan.out, final_size, size_t(plan.header_area)));
    for (const Piece& p : plan.pieces) {
      if (!p.note.empty()) NotifyIf(Eventer, this, elDetail, p.note);
      out.Write(p, *Stream);
    }
    out.Flush();
    CommitTempFile();
  } catch (...) {
    DiscardTempFile();
    throw;
  }
  SetLearntFacts(plan.out, plan, additions, learnt);
  SetDirectory(std::move(plan.out), final_size);
}

TBigPreview TfifaBIG::Preview(const std::vector<TBigChange>& changes,
                              const std::vector<TBigAddition>& additions) const {
  RequireStream();
  TBigPreview out;
  const UpdatePlan plan = PlanUpdate(*this, changes, additions);
  out.SizeBefore = plan.file_size;
  out.SizeAfter = plan.final_size;
  for (const auto& change : changes) {
    bool fits = false;
    for (const Change& c : plan.work)
      if (c.index == change.first) fits = c.fits;
    out.InPlace.push_back(fits);
  }
  if (plan.work.empty() && additions.empty()) return out;
  if (!plan.use_temp)
    out.How = TBigPreview::kInPlace;
  else if (!plan.any_kept && plan.header_area == plan.first)
    out.How = TBigPreview::kAppended;
  else
    out.How = TBigPreview::kRebuilt;
  out.DiskNeeded = UpdateSpace(changes, additions);
  return out;
}

void TfifaBIG::OpenEmpty() {
  auto s = std::make_unique<TMemoryStream>();
  std::vector<uint8_t> block = DirectoryBlock({}, uint32_t(kBigAlignment), size_t(kBigAlignment));
  s->Write(block.data(), block.size());
  ParseStream(std::move(s));
}

int64_t TfifaBIG::UpdateSpace(const std::vector<TBigChange>& changes,
                              const std::vector<TBigAddition>& additions) const {
  RequireStream();
  const UpdatePlan plan = PlanUpdate(*this, changes, additions);
  const bool in_place = !plan.use_temp || (!plan.any_kept && plan.header_area == plan.first);
  if (!in_place) return plan.final_size;
  // The journal holds the bytes of every stretch overwritten (the directory
  // ends before the first entry's data), a header and a frame per stretch.
  const std::vector<TJournalRegion> regions =
      InPlaceRegions(plan, plan.use_temp ? plan.header_area : std::max(plan.first, plan.header_area));
  int64_t journal = kJournalSpaceHeader;
  for (const TJournalRegion& r : regions)
    journal += kJournalSpacePerRegion + std::max<int64_t>(0, std::min(r.Length, plan.file_size - r.Offset));
  return journal + std::max<int64_t>(0, plan.final_size - plan.file_size);
}

void TfifaBIG::Rebuild() {
  RequireStream();
  RequireWritable();
  RecoverLeftJournal();
  if (Entries.empty()) {
    WriteDirectory(false);
    return;
  }
  int64_t header_area = 0, pos = 0;
  std::vector<TBigEntry> out = RebuiltEntries(header_area, pos);
  CreateTempFile();
  try {
    WriteRebuilt(*TempStream, out, header_area, pos);
    CommitTempFile();
  } catch (...) {
    DiscardTempFile();
    throw;
  }
  SetDirectory(std::move(out), uint32_t(pos));
}

void TfifaBIG::RebuildInto(TStream& target) {
  RequireStream();
  int64_t header_area = 0, size = 0;
  const std::vector<TBigEntry> out = RebuiltEntries(header_area, size);
  WriteRebuilt(target, out, header_area, size);
}

int64_t TfifaBIG::RebuiltSize() const {
  int64_t header_area = 0, size = 0;
  RebuiltEntries(header_area, size);
  return size;
}

std::vector<TBigEntry> TfifaBIG::RebuiltEntries(int64_t& header_area, int64_t& size) const {
  const int64_t file_size = Stream->Size();
  header_area = Align256(int64_t(HeaderSizeFor(DirectorySize())));
  std::vector<TBigEntry> out = Entries;
  int64_t pos = header_area;
  for (TBigEntry& e : out) {
    if (e.Size == -1) continue;
    if (e.Size > 0 && int64_t(EntryOffset(e)) + e.Size > file_size)
      throw KvrError(Format("%s: the data of %s runs past the end of the archive", FileName.c_str(),
                            e.Name.c_str()));
    e.Offset = int32_t(uint32_t(std::min<int64_t>(pos, UINT32_MAX)));
    pos += Align256(e.Size);
  }
  CheckFinalSize(FileName, pos);
  size = pos;
  return out;
}

void TfifaBIG::WriteRebuilt(TStream& target, const std::vector<TBigEntry>& out, int64_t header_area,
                            int64_t size) {
  // Directory first (it is known already), then the data in directory
  // order, all in one sequential pass of large blocks.
  BlockWriter writer(target);
  writer.Bytes(DirectoryBlock(out, uint32_t(size), size_t(header_area)));
  // Small files that lie one after the other in the archive are read
  // together, a span of up to a block at a time: one read for what would
  // be hundreds.
  TByteBlock span;
  const auto small = [](const TBigEntry& e) { return e.Size < kSystemCopyMin; };  // after the -1 test
  for (size_t k = 0; k < Entries.size();) {
    const TBigEntry& e = Entries[k];
    if (e.Size == -1) {
      ++k;
      continue;
    }
    if (!small(e) || e.Size == 0) {
      if (e.Size > 0) writer.From(*Stream, EntryOffset(e), e.Size);
      writer.Zeros(Align256(e.Size) - e.Size);
      ++k;
      continue;
    }
    const int64_t start = EntryOffset(e);
    int64_t end = start + e.Size;
    size_t j = k + 1;
    for (; j < Entries.size(); ++j) {
      const TBigEntry& f = Entries[j];
      if (f.Size == -1 || f.Size == 0) continue;
      if (!small(f)) break;
      const int64_t at = EntryOffset(f);
      if (at < end || at - end > kSpanGap || at + f.Size - start > int64_t(kCopyBlockSize)) break;
      end = at + f.Size;
    }
    if (span.empty()) span = TByteBlock(kCopyBlockSize);
    Stream->Seek(start);
    Stream->ReadBuffer(span.data(), size_t(end - start));
    for (; k < j; ++k) {
      const TBigEntry& f = Entries[k];
      if (f.Size == -1) continue;
      if (f.Size > 0) writer.Bytes(span.data() + (EntryOffset(f) - start), size_t(f.Size));
      writer.Zeros(Align256(f.Size) - f.Size);
    }
  }
  writer.Flush();
}

}  // namespace kvr
