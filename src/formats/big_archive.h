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

#include "events/eventer.h"
#include "formats/fs_history.h"
#include "formats/fat_index.h"
#include "formats/fifa_int.h"
#include "formats/journal.h"
#include "platform/file_stream.h"

namespace kvr {

// What an entry's first bytes say about its data, as MakeFatEntry reads
// them: stored as it is, or compressed with a declared uncompressed size.
struct TDataFacts {
  enum Kind : uint8_t { kUnknown, kStored, kCompressed };
  Kind State = kUnknown;
  uint32_t Size = 0;  // the declared uncompressed size, for kCompressed
};

struct TBigEntry {
  TBigEntry() = default;
  // Name, offset and size; the facts start unknown.
  TBigEntry(std::string name, int32_t offset, int32_t size)
      : Name(std::move(name)), Offset(offset), Size(size) {}

  std::string Name;    // as stored (unescaped)
  int32_t Offset = 0;  // the file's unsigned 32-bit offset, bit for bit
  int32_t Size = 0;    // -1 marks an entry an update is deleting
  // Known facts of the data, so that a FAT rebuild need not read it again
  // (see TfifaBIG); kUnknown unless they are known to be right.
  TDataFacts Facts;
};

// The bytes at the start of an entry's data that MakeFatEntry looks at: the
// compressed-data signature and the declared size.
constexpr size_t kDataFactsBytes = 5;
// What the first `got` (at most 5) bytes of an entry's data of `size` bytes
// say: the compressed-data signature and, when the entry is larger than 3
// bytes and all 5 could be read, the declared size.
TDataFacts DataFactsOf(const uint8_t* head, size_t got, int64_t size);

// An entry's offset as the unsigned number the file holds.
inline uint32_t EntryOffset(const TBigEntry& e) { return uint32_t(e.Offset); }

// Padding after an in-place replacement stops after this many zero bytes.
constexpr size_t kZeroBlockSize = 131071;
extern const uint8_t ZeroBlock[kZeroBlockSize];
// Updates and rebuilds refuse to make an archive larger than this: offsets and
// sizes are signed 32-bit numbers in memory and in the games' readers.
constexpr int64_t kMaxArchiveSize = 0x7FFFFFFF;

class TfifaBIG;
// The files an extraction run has written into its directory, by file name
// (the escaped entry name): the entry each came from, in an archive that
// lives as long as the run. An archive may hold a name twice; the first entry
// of a name is the one every lookup finds, so a later entry that would land
// on a file of the run is skipped, not written over it.
struct TExtractedFile {
  const TfifaBIG* Archive = nullptr;
  int Index = 0;
};
using TExtractedFiles = std::unordered_map<std::string, TExtractedFile>;

// A change: entry index and source (null source = delete).
using TBigChange = std::pair<int, TStream*>;
// An addition: name in escaped form and source.
using TBigAddition = std::pair<std::string, TStream*>;

// What Update would make of a batch, worked out without writing anything.
struct TBigPreview {
  enum Way : uint8_t {
    kUnchanged,  // nothing to write
    kInPlace,    // written into the archive itself; nothing moves
    kAppended,   // changes in place, additions after the archive's end
    kRebuilt,    // the archive is written anew beside itself
  };
  Way How = kUnchanged;
  // Per change, in the order given: whether it is written into its own space.
  std::vector<bool> InPlace;
  int64_t SizeBefore = 0;
  int64_t SizeAfter = 0;
  // The disk space the update takes while it runs: the new file beside the
  // archive, or the rollback journal and the bytes appended.
  int64_t DiskNeeded = 0;
};

// Open rejects directories that run past the file or past their own end,
// and an entry count that leaves directory bytes unread that read as an entry
// or that come with data lying in the header or past the file; every size
// read from the file is checked before it is used. Other bytes there (zero
// padding, another tool's marker) are accepted; a marker is kept in its place
// when the archive is written again (see HeaderSizeFor).
//
// Opened read-only, an archive is read through a read-only open that lets
// others read, and nothing writes to it: corrections (a zero offset) stay in
// memory, a compressed archive is expanded in memory, and the writing
// operations throw. Only a rollback journal left beside it is still applied
// (and a compressed archive compressed again, as it was), as recovery: until
// then its content is in doubt. Opened for update, a
// compressed archive is replaced by its expanded form only once that has been
// read as an archive, and compressed again when the object goes.
//
// Update and Rebuild work through a temporary file beside the archive that is
// renamed over it when complete: until then the archive is not touched, and a
// failure leaves it as it was. Only an update made of replacements that fit
// (and, when the directory keeps its place, additions appended at the end),
// and WriteDirectory, write into the archive itself; they do so under a
// rollback journal (journal.h), which Open applies when it finds one, so that
// an archive is never left half changed. A new archive (CreateEmpty) is
// written beside and appears under its name complete, at its first write.
//
// Every entry may carry the facts of its data (TBigEntry::Facts), which
// MakeFatEntry uses in place of reading it. Facts are kept only for an entry
// whose first 5 bytes lie inside its data and its space (up to the next
// entry's data, or the end of the file), so that no write of another entry
// can change them; Update sets the facts of what it writes from the sources
// as it copies them, a failed update leaves its entries' facts unknown, and
// Rebuild, which copies every entry's data whole, keeps them all.
class TfifaBIG {
 public:
  TfifaBIG(const std::string& file_name, const std::string& game_name);
  ~TfifaBIG();
  TfifaBIG(const TfifaBIG&) = delete;
  TfifaBIG& operator=(const TfifaBIG&) = delete;

  void Open(bool read_only = false);
  // Reads the archive held in `s` from its start, as Open reads a file opened
  // read-only: `s` becomes Stream, a compressed archive is expanded in
  // memory, and the writing operations throw. Messages name FileName.
  void ParseStream(std::unique_ptr<TStream> s);
  bool IsReadOnly() const { return read_only_; }
  int IndexOf(const std::string& name) const;
  void SeekToEntry(int index);
  void ExtractEntry(int index, const std::string& dir, bool decompress, const std::string& ext_name);
  // `extracted`: the run's files so far, when it spans several archives.
  void ExtractAll(const std::string& dir, bool decompress, TExtractedFiles* extracted = nullptr);
  TFatEntry MakeFatEntry(int index);
  // MakeFatEntry of every entry, in directory order. The data of entries
  // whose facts are unknown (all of them with `reread`) is read in the order
  // it lies in the file, the first bytes of neighbouring entries in one
  // block, with the system asked to fetch the next blocks ahead. `hashes`,
  // when given, are the entries' name hashes, worked out already.
  std::vector<TFatEntry> MakeFatEntries(bool reread, const std::vector<uint64_t>* hashes = nullptr);
  // Takes facts learnt elsewhere (one per entry, kUnknown for none) for the
  // entries that can keep them; the caller vouches that they are right.
  void SeedFacts(const std::vector<TDataFacts>& facts);

  void CreateEmpty();
  void WriteDirectory(bool zero_fill);
  void Update(const std::vector<TBigChange>& changes, const std::vector<TBigAddition>& additions);
  // What Update would do with the same batch; throws where Update would
  // refuse it. Reads nothing but the sources' sizes.
  TBigPreview Preview(const std::vector<TBigChange>& changes, const std::vector<TBigAddition>& additions) const;
  // Makes this object an empty archive held in memory, read-only, for the
  // preview of an archive that does not exist yet.
  void OpenEmpty();
  // The new disk space at most that Update of this batch takes until its
  // job commits: the whole copy when the archive is written anew, else the
  // rollback journal and what the archive grows by. Writes nothing; throws
  // what Update would throw for a batch it refuses.
  int64_t UpdateSpace(const std::vector<TBigChange>& changes, const std::vector<TBigAddition>& additions) const;
  void Rebuild();
  // Writes the archive anew into `target` as Rebuild lays it out: the
  // directory in a header area of whole 256-byte blocks, then the data of
  // every entry in directory order, each starting on a 256-byte boundary.
  // The archive itself is not changed.
  void RebuildInto(TStream& target);
  // The size Rebuild would give the archive.
  int64_t RebuiltSize() const;
  void WriteBhFile(const std::string& path);

  // Writes the .bh file complete beside `path` and hands it over not yet
  // durable, for a job to flush and rename over `path` (fs_job.h).
  TUnflushedFile WriteBhFileBeside(const std::string& path);
  // True when `path` is a plain, writable file that holds exactly what
  // WriteBhFile would write there, so that writing it would change nothing.
  bool BhFileCurrent(const std::string& path) const;

  // Changes as part of a job over several files (fs_job.h). Set before the
  // first change, changes are made ready but not final: a new file for the
  // archive stays beside it (PendingFile), and a change written into the
  // archive itself keeps its complete rollback journal (JournalPending).
  // The job makes them final; DiscardPending, or destroying the object
  // before PendingCommitted, undoes them.
  bool Deferred = false;
  const std::string& PendingFile() const { return pending_file_; }
  bool JournalPending() const { return journal_pending_; }
  // The archive as it was before the change that JournalPending covers.
  TFileFacts JournalBefore;
  // Starts the disk on the job's changes to the archive that are not yet
  // durable (see TStream::StartFlush); CloseForCommit waits for them.
  void StartCommitFlush();
  // Closes every file of the archive, for the job's renames, after making
  // the job's changes to it durable.
  void CloseForCommit();
  // The job has reached its commit point: its steps make the changes final.
  // A changed archive is opened again.
  void PendingCommitted();
  // The job will not reach its commit point: the archive's file is put back
  // as it was and the object is closed. A rollback that fails leaves the
  // journal for the next open.
  void DiscardPending() noexcept;

  // 16 plus, for every entry not being deleted, 9 plus its name's length.
  uint32_t DirectorySize() const;
  // The header size written with a directory of dir_size bytes: dir_size,
  // or up to the end of the bytes after the directory while they are kept.
  uint64_t HeaderSizeFor(uint64_t dir_size) const;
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
  // The archive's file, or its expanded copy in memory (read-only).
  std::unique_ptr<TStream> Stream;
  std::vector<TBigEntry> Entries;

 private:
  // The .bh file's bytes for the current directory (`path` names it in errors).
  std::vector<uint8_t> BhBytes(const std::string& path) const;
  void RequireStream() const;
  // Throws before a writing operation on an archive opened read-only.
  void RequireWritable() const;
  // Drops what the archive held, for a new Open or ParseStream.
  void Reset(bool read_only);
  // Reads the directory of the archive in `file` (expanding a compressed
  // one) and makes it this archive's.
  void Load(std::unique_ptr<TStream> file);
  // Corrects zero offsets, with a note each, in a file of file_size bytes.
  void CorrectOffsets(std::vector<TBigEntry>& entries, int64_t file_size) const;
  // Takes over a directory Open has read: the header as stored, the entries.
  void SetLoaded(const uint8_t* head, std::vector<TBigEntry> entries, std::vector<uint8_t> tail,
                 uint32_t tail_at);
  // Whether a directory of dir_size bytes leaves room for the bytes after
  // the directory where they are.
  bool KeepsAfterDirectory(uint64_t dir_size) const;
  // Whether entry k's first 5 bytes are its own (see above), in a file of
  // file_size bytes.
  bool CanKeepFacts(size_t k, int64_t file_size) const;
  // Reads the facts of entry k's data; keeps them when it can.
  TDataFacts ReadFacts(size_t k, int64_t file_size);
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
  // Rebuild's directory: the entries with the offsets Rebuild gives them,
  // the size of the header area and the archive's new size.
  std::vector<TBigEntry> RebuiltEntries(int64_t& header_area, int64_t& size) const;
  // Writes what RebuiltEntries laid out into `target`.
  void WriteRebuilt(TStream& target, const std::vector<TBigEntry>& out, int64_t header_area, int64_t size);
  // Takes over a directory that has just been written.
  void SetDirectory(std::vector<TBigEntry> entries, uint32_t archive_size);

  // First-match name index for IndexOf, rebuilt when the directory changes.
  mutable std::unordered_map<std::string, int> name_index_;
  mutable bool indexed_ = false;
  mutable size_t indexed_count_ = 0;
  // A new archive is written into this file until its first write is
  // complete (empty: the archive's file is its own).
  std::string new_file_;
  // Deferred changes: the complete new file that is to replace the archive,
  // and whether a change written into the archive keeps its journal.
  std::string pending_file_;
  // The job's last writes to the pending file, or in place under the
  // pending journal, are not yet durable; CloseForCommit makes them so, so
  // that the many files of a job go to disk together.
  bool pending_unflushed_ = false;
  bool journal_pending_ = false;
  // Bytes that another tool put between the directory and the data and
  // counted in the header size (a marker such as "L253" and 4 bytes), and
  // where they start. Every write of the directory keeps them there while
  // the directory ends at or before that place; once it grows over them they
  // are left out, with a note. Empty when the header size ends with the
  // entries or with zero padding.
  std::vector<uint8_t> after_directory_;
  uint32_t after_directory_at_ = 0;
  // The archive's own file, held open while Stream reads the pending one.
  std::unique_ptr<TStream> held_;
  bool read_only_ = false;
};

// Archives lay their data out in blocks of 256 bytes: n rounded up to a
// multiple of 256.
constexpr int64_t kBigAlignment = 256;
inline int64_t Align256(int64_t n) { return (n + kBigAlignment - 1) & ~(kBigAlignment - 1); }
inline uint32_t AlignTo256(uint32_t n) { return uint32_t(Align256(n)); }

}  // namespace kvr
