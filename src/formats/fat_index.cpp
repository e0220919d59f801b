/*
 * Reads and writes a FAT file: a header listing archive names, then a table of fixed-size records
 * that each place one file by name hash, archive number and index. ParseStream fills BigNames and
 * Entries from a stream and trusts the file size over the stored record count; WriteStream lays
 * them out again the same way, and Save writes a new file beside the old one and then replaces it.
 * Name and position lookups scan the records for their first calls. After that they switch to hash
 * maps, which are built lazily and rebuilt when the record count changes or a hit proves stale.
 * Once the maps exist, AddEntry keeps them current.
 */
#include "formats/fat_index.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/text.h"
#include "formats/fat_hash.h"
#include "formats/fifa_int.h"
#include "platform/file_stream.h"
#include "platform/fs.h"

namespace kvr {

namespace {

// File layout: magic, header word, N; N name slots of 16 bytes; table word,
// R, C; C records of R bytes; the table word again as trailer.
constexpr char kFatMagic[4] = {'B', 'F', 'A', 'T'};
constexpr size_t kHeadSize = 12;
constexpr size_t kNameSlotSize = 16;
constexpr size_t kTableHeadSize = 12;
constexpr uint32_t kShortRecord = 12;
constexpr uint32_t kLongRecord = 20;
constexpr uint32_t kNewNameCount = 100;
constexpr uint32_t kNewTableWord = 0xFFFFFFFF;
// Records are read and written in batches of this many bytes at most.
constexpr size_t kRecordBatchBytes = 1 << 20;
// Lookups that scan the records before the indexes are built; building them
// costs about a hundred scans.
constexpr int kScansBeforeIndex = 32;

// The archive number sits above the 32-bit index, so distinct pairs never share a key: big_no 3,
// index 7 gives 0x0000000300000007.
uint64_t PositionKey(uint8_t big_no, uint32_t index) { return uint64_t(big_no) << 32 | index; }

// A short record keeps the compressed flag in the top bit of byte 7 and the archive number in its
// low seven bits, so 0x85 gives BigNo 5 and Compressed 1. A long record stores its 64-bit hash low
// word first.
void UnpackRecord(const uint8_t* p, uint32_t r, TFatEntry& e) {
  if (r == kShortRecord) {
    e.Hash = ReadLE32(p);
    e.Index = ReadLE16(p + 4);
    e.Extra = p[6];
    e.BigNo = p[7] & 0x7F;
    e.Compressed = p[7] >> 7;
    e.Size = ReadLE32(p + 8);
  } else {
    e.Hash = uint64_t(ReadLE32(p + 4)) << 32 | ReadLE32(p);
    e.Index = ReadLE32(p + 8);
    e.Size = ReadLE32(p + 12);
    e.BigNo = p[16];
    e.Compressed = p[17];
    e.Reserved[0] = p[18];
    e.Reserved[1] = p[19];
  }
}

// This is the inverse of UnpackRecord. In the short form, Hash and Index are cut to 32 and 16
// bits, and only the fields that layout has room for are stored.
void PackRecord(const TFatEntry& e, uint32_t r, uint8_t* p) {
  if (r == kShortRecord) {
    WriteLE32(p, uint32_t(e.Hash));
    WriteLE16(p + 4, uint16_t(e.Index));
    p[6] = e.Extra;
    // For example, Compressed 1 and BigNo 5 give 128 + 5 = 0x85.
    p[7] = uint8_t((e.Compressed << 7) + e.BigNo);
    WriteLE32(p + 8, e.Size);
  } else {
    WriteLE32(p, uint32_t(e.Hash));
    WriteLE32(p + 4, uint32_t(e.Hash >> 32));
    WriteLE32(p + 8, e.Index);
    WriteLE32(p + 12, e.Size);
    p[16] = e.BigNo;
    p[17] = e.Compressed;
    p[18] = e.Reserved[0];
    p[19] = e.Reserved[1];
  }
}

bool KnownRecordSize(uint32_t r) { return r == kShortRecord || r == kLongRecord; }

}  // namespace

TfifaFAT::TfifaFAT(const std::string& file_name, const std::string& game_name)
    : FileName(file_name), GameName(game_name) {}

void TfifaFAT::Load() { ParseStream(*OpenForReading(FileName)); }

// All earlier contents and indexes are dropped first, so parsing again replaces the table instead
// of appending to it.
void TfifaFAT::ParseStream(TStream& s) {
  s.Seek(0);
  BigNames.clear();
  Entries.clear();
  Count = 0;
  indexed_ = false;
  const int64_t file_size = s.Size();

  uint8_t head[kHeadSize];
  if (s.Read(head, kHeadSize) != kHeadSize || std::memcmp(head, kFatMagic, 4) != 0)
    throw KvrError(Format("%s is not a valid FAT file", FileName.c_str()));
  std::memcpy(Magic, head, 4);
  HeaderWord = ReadLE32(head + 4);
  const uint32_t n = ReadLE32(head + 8);
  // The name table and the second header must lie inside the file.
  if (int64_t(n) * int64_t(kNameSlotSize) + int64_t(kHeadSize + kTableHeadSize) > file_size)
    throw KvrError(Format("%s is not a valid FAT file: its %u archive names run past the end of the file",
                          FileName.c_str(), n));
  BigNameCount = n;
  TByteBlock names(size_t(n) * kNameSlotSize);
  s.ReadBuffer(names.data(), names.size());
  BigNames.reserve(n);
  for (uint32_t k = 0; k < n; ++k)
    BigNames.push_back(Trim(std::string_view(reinterpret_cast<const char*>(&names[k * kNameSlotSize]),
                                             kNameSlotSize)));

  uint8_t table[kTableHeadSize];
  s.ReadBuffer(table, kTableHeadSize);
  TableWord = ReadLE32(table);
  const uint32_t r = ReadLE32(table + 4);
  const uint32_t stored_count = ReadLE32(table + 8);
  if (!KnownRecordSize(r))
    throw KvrError(Format("%s is not a valid FAT file: unknown record size %u (12 or 20 expected)",
                          FileName.c_str(), r));
  RecordSize = r;

  // The record count is taken from what the file holds; the trailer is too
  // short to count as a record.
  const int64_t fits = (file_size - s.Position()) / r;
  int64_t c = stored_count;
  if (fits != c) {
    NotifyIf(Eventer, this, elNote, "FAT is slightly damaged... fixing");
    c = fits;
  }

  Entries.resize(size_t(c));
  // With r = 20 this is 52428 records per read. The buffer is sized to the smaller of that and c,
  // so a short table gets a small buffer.
  const size_t per_batch = kRecordBatchBytes / r;
  TByteBlock batch(std::min(per_batch, size_t(c)) * r);
  for (size_t done = 0; done < size_t(c);) {
    size_t k = std::min(per_batch, size_t(c) - done);
    s.ReadBuffer(batch.data(), k * r);
    for (size_t j = 0; j < k; ++j) UnpackRecord(&batch[j * r], r, Entries[done + j]);
    done += k;
  }
  Count = int32_t(c);
}

void TfifaFAT::Save() { ReplaceWithTemp(SaveBeside(), FileName); }

// The unflushed handle is returned so that Save can pass it to ReplaceWithTemp.
TUnflushedFile TfifaFAT::SaveBeside() {
  CheckSavable();
  // A new file beside the old one, renamed over it when complete: a failed
  // save leaves the old FAT as it was.
  TBesideFile file(FileName);
  WriteStream(file.Stream());
  return file.Hand();
}

void TfifaFAT::CheckSavable() const {
  if (!KnownRecordSize(RecordSize))
    throw KvrError(Format("Cannot save %s: unknown record size %u", FileName.c_str(), RecordSize));
  for (const std::string& name : BigNames)
    if (name.size() > kNameSlotSize)
      throw KvrError(Format("Cannot save %s: the archive name %s is longer than %u bytes",
                            FileName.c_str(), name.c_str(), unsigned(kNameSlotSize)));
}

void TfifaFAT::WriteStream(TStream& s) {
  CheckSavable();
  const size_t count = RecordCount();
  // The count is refreshed from the vector, so the header always matches the number of slots
  // written after it.
  BigNameCount = uint32_t(BigNames.size());

  std::vector<uint8_t> buf;
  buf.reserve(kRecordBatchBytes + kTableHeadSize);
  buf.insert(buf.end(), Magic, Magic + 4);
  AppendLE32(buf, HeaderWord);
  AppendLE32(buf, BigNameCount);
  for (const std::string& name : BigNames) {
    buf.insert(buf.end(), name.begin(), name.end());
    // Each name is zero-padded to 16 bytes. CheckSavable has already limited names to 16 bytes, so
    // this subtraction cannot wrap.
    buf.resize(buf.size() + kNameSlotSize - name.size(), 0);
  }
  AppendLE32(buf, TableWord);
  AppendLE32(buf, RecordSize);
  AppendLE32(buf, uint32_t(count));

  for (size_t k = 0; k < count; ++k) {
    size_t at = buf.size();
    buf.resize(at + RecordSize);
    PackRecord(Entries[k], RecordSize, &buf[at]);
    // The buffer is written once it holds about a megabyte. The final partial batch goes out with
    // the trailer in the last Write.
    if (buf.size() >= kRecordBatchBytes) {
      s.Write(buf.data(), buf.size());
      buf.clear();
    }
  }
  AppendLE32(buf, TableWord);
  s.Write(buf.data(), buf.size());
}

void TfifaFAT::CreateNew() {
  std::memcpy(Magic, kFatMagic, 4);
  HeaderWord = 0;
  TableWord = kNewTableWord;
  RecordSize = FatRecordSize(GameName);
  BigNames.clear();
  // This produces zdata_00.big through zdata_99.big.
  for (uint32_t k = 0; k < kNewNameCount; ++k) BigNames.push_back(Format("zdata_%.2d.big", int(k)));
  BigNameCount = kNewNameCount;
  // Save then writes a file with all 100 names and zero records.
  Clear();
  Save();
}

void TfifaFAT::Clear() {
  Entries.clear();
  Count = 0;
  indexed_ = false;
}

void TfifaFAT::AddEntry(uint8_t big_no, const TFatEntry& entry) {
  // Entries is cut or padded to Count first, so the new entry lands at position Count and the map
  // values stay in step with it. A negative Count counts as zero.
  if (Entries.size() != size_t(std::max(Count, 0))) Entries.resize(size_t(std::max(Count, 0)));
  Entries.push_back(entry);
  Entries.back().BigNo = big_no;
  ++Count;
  if (indexed_) {
    // emplace keeps an earlier entry with the same key: first match wins.
    const TFatEntry& e = Entries.back();
    by_hash_.emplace(e.Hash, Count - 1);
    by_position_.emplace(PositionKey(e.BigNo, e.Index), Count - 1);
    indexed_count_ = size_t(Count);
  }
}

void TfifaFAT::BuildIndexes() const {
  const size_t count = RecordCount();
  // The maps are rebuilt only when the record count has changed. Edits to existing records go
  // unnoticed here, which is why the lookups check every hit against Entries.
  if (indexed_ && indexed_count_ == count) return;
  by_hash_.clear();
  by_position_.clear();
  by_hash_.reserve(count);
  by_position_.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    // For duplicate keys, emplace keeps the lowest position, which matches the first hit a scan
    // would return.
    by_hash_.emplace(Entries[k].Hash, int(k));
    by_position_.emplace(PositionKey(Entries[k].BigNo, Entries[k].Index), int(k));
  }
  indexed_ = true;
  indexed_count_ = count;
}

// This forces a full rebuild on the next indexed lookup, for callers that edit Entries in place.
void TfifaFAT::InvalidateIndexes() { indexed_ = false; }

bool TfifaFAT::ScanInstead() const {
  // Name and position lookups share this one counter: together their first 32 calls scan, and
  // every call after that uses the maps.
  if (indexed_ || scans_ >= kScansBeforeIndex) return false;
  ++scans_;
  return true;
}

int TfifaFAT::FindByName(const std::string& name) const {
  if (Count <= 0 || Entries.empty()) return -1;
  // The hash is built with the table's own record size, so short tables compare only the 32-bit
  // form they store.
  const uint64_t hash = FatNameHash(name, RecordSize);
  const size_t count = std::min(size_t(Count), Entries.size());
  if (ScanInstead()) {
    for (size_t k = 0; k < count; ++k)
      if (Entries[k].Hash == hash) return int(k);
    return -1;
  }
  // If the slot the map names no longer holds the hash, indexed_ is cleared and the second pass
  // rebuilds the maps. A miss in a freshly built map returns -1.
  for (int pass = 0; pass < 2; ++pass) {
    BuildIndexes();
    auto it = by_hash_.find(hash);
    if (it == by_hash_.end()) return -1;
    // Entries is public; a record changed behind the index's back forces a
    // fresh index instead of a wrong answer.
    if (size_t(it->second) < Entries.size() && Entries[it->second].Hash == hash) return it->second;
    indexed_ = false;
  }
  return -1;
}

int TfifaFAT::FindByPosition(uint8_t big_no, uint32_t index) const {
  if (Count <= 0 || Entries.empty()) return -1;
  if (ScanInstead()) {
    const size_t count = std::min(size_t(Count), Entries.size());
    for (size_t k = 0; k < count; ++k)
      if (Entries[k].BigNo == big_no && Entries[k].Index == index) return int(k);
    return -1;
  }
  for (int pass = 0; pass < 2; ++pass) {
    BuildIndexes();
    auto it = by_position_.find(PositionKey(big_no, index));
    if (it == by_position_.end()) return -1;
    // A mapped position past the end of Entries is treated as stale, just like a mismatched
    // record.
    const TFatEntry* e = size_t(it->second) < Entries.size() ? &Entries[it->second] : nullptr;
    if (e && e->BigNo == big_no && e->Index == index) return it->second;
    indexed_ = false;
  }
  return -1;
}

}  // namespace kvr
