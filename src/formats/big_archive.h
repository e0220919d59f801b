// BIG archives ("BIGF"/"BIG4"): reading, writing, in-place update, rebuild,
// .bh header files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/file_stream.h"
#include "events/eventer.h"
#include "formats/fat_index.h"
#include "formats/journal.h"

namespace kvr {

struct TBigEntry {
  std::string Name;    // as stored (unescaped)
  int32_t Offset = 0;  // the file's unsigned 32-bit offset, bit for bit
  int32_t Size = 0;    // -1 marks an entry an update is deleting
};

// An entry's offset as the unsigned number the file holds.
inline uint32_t EntryOffset(const TBigEntry& e) { return uint32_t(e.Offset); }

// Padding after an in-place replacement stops after this many zero bytes.
constexpr size_t kZeroBlockSize = 131071;
extern const uint8_t ZeroBlock[kZeroBlockSize];
// Updates and rebuilds refuse to make an archive larger than this: offsets and
// sizes are signed 32-bit numbers in memory and in the games' readers.
constexpr int64_t kMaxArchiveSize = 0x7FFFFFFF;

// A change: entry index and source (null source = delete).
using TBigChange = std::pair<int, TStream*>;
// An addition: name in escaped form and source.
using TBigAddition = std::pair<std::string, TStream*>;

// Open rejects directories that run past the file or past their own end;
// every size read from the file is checked before it is used.
//
// Update and Rebuild work through a temporary file beside the archive that is
// renamed over it when complete: until then the archive is not touched, and a
// failure leaves it as it was. Only an update made of replacements that fit
// (and, when the directory keeps its place, additions appended at the end),
// and WriteDirectory, write into the archive itself; they do so under a
// rollback journal (journal.h), which Open applies when it finds one, so that
// an archive is never left half changed. A new archive (CreateEmpty) is
// written beside and appears under its name complete, at its first write.
class TfifaBIG {
 public:
  TfifaBIG(const std::string& file_name, const std::string& game_name);
  ~TfifaBIG();
  TfifaBIG(const TfifaBIG&) = delete;
  TfifaBIG& operator=(const TfifaBIG&) = delete;

  void Open();
  int IndexOf(const std::string& name) const;
  void SeekToEntry(int index);
  void ExtractEntry(int index, const std::string& dir, bool decompress, const std::string& ext_name);
  void ExtractAll(const std::string& dir, bool decompress);
  TFatEntry MakeFatEntry(int index);

  void CreateEmpty();
  void WriteDirectory(bool zero_fill);
  void Update(const std::vector<TBigChange>& changes, const std::vector<TBigAddition>& additions);
  void Rebuild();
  void WriteBhFile(const std::string& path);

  // 16 plus, for every entry not being deleted, 9 plus its name's length.
  uint32_t DirectorySize() const;
  // IndexOf keeps its index up to date through Open, CreateEmpty,
  // WriteDirectory, Update and Rebuild; code that edits Entries directly calls
  // this afterwards.
  void InvalidateIndex();

  std::string FileName;
  char Magic[4] = {'B', 'I', 'G', 'F'};
  uint32_t ArchiveSize = 0;
  int32_t Count = 0;
  int32_t HeaderSize = 0;
  std::unique_ptr<TFileStream> TempStream;
  std::string BigID;
  bool WasCompressed = false;
  TEventer* Eventer = nullptr;
  std::string TempName;
  std::string GameName;
  std::unique_ptr<TFileStream> Stream;
  std::vector<TBigEntry> Entries;

 private:
  void RequireStream() const;
  // Puts the closed archive file right from a journal an interrupted change
  // left beside it; returns the journal's flags (0 when none was applied).
  uint32_t RecoverFile();
  // The same for the open archive, when an earlier failed change could not
  // be rolled back at once, before anything reads it to write it anew.
  void RecoverLeftJournal();
  void ReportRecovery(TJournalRecovery done);
  // Runs `change`, which writes into the archive file itself, under a
  // rollback journal of `regions`; then takes over the new directory. The
  // file ends up holding all of the change or none of it.
  void ChangeInPlace(std::vector<TJournalRegion> regions, const std::function<void()>& change,
                     std::vector<TBigEntry> entries, uint32_t archive_size);
  // A new archive's file, complete, takes the archive's name.
  void PublishNewFile();
  // Drops the unpublished file of a new archive.
  void DiscardNewFile() noexcept;
  void CreateTempFile();
  void CommitTempFile();
  // Closes and deletes an unfinished temporary file; the archive stays open.
  void DiscardTempFile() noexcept;
  // Header and directory of `entries` (deleted ones left out), zero-padded
  // to `pad_to` bytes.
  std::vector<uint8_t> DirectoryBlock(const std::vector<TBigEntry>& entries, uint32_t archive_size,
                                      size_t pad_to) const;
  // Takes over a directory that has just been written.
  void SetDirectory(std::vector<TBigEntry> entries, uint32_t archive_size);

  // First-match name index for IndexOf, rebuilt when the directory changes.
  mutable std::unordered_map<std::string, int> name_index_;
  mutable bool indexed_ = false;
  mutable size_t indexed_count_ = 0;
  // A new archive is written into this file until its first write is
  // complete (empty: the archive's file is its own).
  std::string new_file_;
};

// n rounded up to a multiple of 256.
uint32_t AlignTo256(uint32_t n);

}  // namespace kvr
