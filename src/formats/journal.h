// The rollback journal that makes changes written into an archive file
// itself (rather than into a copy renamed over it) all or nothing.
//
// Before any byte of an archive is overwritten in place, the old contents of
// every stretch that will be overwritten or cut away, and the file's old
// size, are saved into "<archive>-journal" beside it and made durable; then
// the archive is changed and flushed; then the journal is emptied and
// deleted. Opening an archive that has a journal first puts the old bytes
// back. Whenever a run stops, the archive is therefore exactly as it was
// before the change or exactly as it is after it.
//
// Journal file, all numbers little-endian:
//
//   header, 48 bytes
//     0   8  magic "KVRJRNL" and 0x1A
//     8   4  state: 0 while being written, 1 complete
//    12   4  flags: bit 0 = the archive was stored compressed
//    16   8  the archive's size before the change
//    24   8  number of records
//    32   8  length in bytes of the records after the header
//    40   4  CRC-32 of those record bytes
//    44   4  CRC-32 of header bytes 0 to 43
//   records, back to back, in ascending offset order, not overlapping
//     0   8  offset in the archive
//     8   8  length n
//    16   n  the archive's bytes there before the change
//    16+n 4  CRC-32 of the record's first 16 + n bytes
//
// Writing: a header with state 0, the records, a flush, then the complete
// header, a flush. A journal without a valid complete header was cut short
// before the archive was touched: it is deleted and the archive left alone.
// A complete header whose records do not match their checksums, or that
// claims more than an honest journal holds (an old size below an archive's
// header, or beyond the archive's present end with no saved bytes to fill
// it), means that the journal was damaged after it was written or made up:
// nothing is restored, the archive is refused (its state is unknown) and
// both files are kept.
//
// Rolling back writes every record back, sets the old size and flushes the
// archive; only then is the journal emptied (its size set to 0 and flushed)
// and deleted. An interrupted rollback is simply done again. An empty journal
// is inert: emptying it is the moment a change becomes final.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_stream.h"

namespace kvr {

// "<archive>-journal".
std::string JournalName(const std::string& archive_path);

// A stretch of an archive that a change overwrites or cuts away.
struct TJournalRegion {
  int64_t Offset = 0;
  int64_t Length = 0;
};

// Journal flag: the archive file was stored compressed and is worked on
// expanded; after a rollback it is to be compressed again.
constexpr uint32_t kJournalArchiveCompressed = 1;

// The journal of one change made in place. The archive stream is borrowed
// and must stay open until the journal is committed or rolled back.
class TRollbackJournal {
 public:
  // Saves `regions` of `archive` (clipped to the file, overlaps merged) and
  // the file's size into the journal beside `archive_path` and makes it
  // durable; from then on the regions may be overwritten. On failure no
  // usable journal is left and the archive is untouched.
  TRollbackJournal(const std::string& archive_path, TStream& archive, std::vector<TJournalRegion> regions,
                   uint32_t flags);
  // A journal neither committed nor rolled back stays on disk, complete, for
  // the next open to roll back.
  ~TRollbackJournal();
  TRollbackJournal(const TRollbackJournal&) = delete;
  TRollbackJournal& operator=(const TRollbackJournal&) = delete;

  // The change is written and the archive flushed: empties the journal (from
  // here on the change stands, even if the rest of this fails) and deletes it.
  void Commit();
  // The change failed: puts the archive's old bytes and size back, flushes
  // it, then empties and deletes the journal.
  void RollBack();
  // Commit has emptied the journal: the change stands.
  bool Committed() const { return committed_; }

 private:
  std::string path_;
  TStream& archive_;
  std::unique_ptr<TFileStream> file_;
  bool committed_ = false;
};

enum class TJournalRecovery {
  kNone,        // no journal
  kRolledBack,  // a complete journal was found and the archive restored
  kDiscarded,   // an incomplete (or empty) journal was deleted
  kLinkRemoved, // a link stood under the journal's name: removed as itself
};

// Handles a journal beside `archive_path`, whose file the caller holds open
// for update as `archive`: rolls the archive back from a complete journal,
// deletes an incomplete one. `flags` receives the journal's flags (0 when
// none was applied). Throws KvrError when the journal is complete but
// damaged, or when it cannot be applied or deleted.
TJournalRecovery RecoverArchive(const std::string& archive_path, TStream& archive, uint32_t* flags = nullptr);
// Rolls the archive back from the complete journal beside it and deletes
// the journal (without emptying it first: applying it again gives the same
// archive, so a stop at any point is put right by doing it again). For an
// undo, which has no change of its own that an empty journal would have to
// make final. False when there is no journal; throws as RecoverArchive.
bool RollBackAndDelete(const std::string& archive_path, TStream& archive);

enum class TJournalCheck {
  kNone,        // no journal
  kIncomplete,  // cut short or emptied: opening the archive deletes it
  kComplete,    // opening the archive rolls it back
  kRefused,     // damaged, or more than an honest journal can hold
};

// What RecoverArchive would make of the journal beside `archive_path`,
// reading both and changing neither: a journal that is no regular file (a
// link), or that belongs to a missing archive, is refused too. `why`
// receives the reason of a refusal. Throws KvrError when a file cannot be
// read.
TJournalCheck CheckJournal(const std::string& archive_path, std::string* why);
// The same for a journal kept apart from its archive (in the history), for
// an archive of `archive_size` bytes; `old_size` receives the size it would
// restore.
TJournalCheck CheckJournalFile(const std::string& journal, int64_t archive_size, std::string* why,
                               int64_t* old_size = nullptr);

}  // namespace kvr
