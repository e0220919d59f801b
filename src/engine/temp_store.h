// The temporary copies that the preparing phases make before they change a
// file, and the small files to import that are read whole: where each one
// is kept (in memory, in the run's shared spill file, or in a file of its
// own), the memory budget of those held, and the files to delete when the
// run is over. The store records every stream it makes and answers from
// that record; the streams themselves belong to the tasks.
//
// The store is used from the engine's thread only: workers change a copy's
// bytes, never the record, the budget or the spill file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/spill_stream.h"
#include "base/stream.h"

namespace kvr {

// Temporary copies of files up to this size are made in memory.
constexpr int64_t kTempMemoryFileLimit = 4 << 20;
// Finished copies held in memory at once, in bytes; further ones go into the
// run's shared spill file.
constexpr int64_t kTempMemoryBudget = 4 << 20;

// Where a stream of the store is kept; kNone for one it did not make.
enum class TTempPlace : uint8_t { kNone, kMemory, kSpill, kFile };

class TTempStore {
 public:
  TTempStore() = default;
  // Deletes the spill file and the scratch folder (see Discard).
  ~TTempStore();
  TTempStore(const TTempStore&) = delete;
  TTempStore& operator=(const TTempStore&) = delete;

  // Largest file whose copy is made in memory (0: every copy is a file of
  // its own), and the bytes of finished copies held in memory before further
  // ones are moved into the spill file.
  void SetLimits(int64_t file_limit, int64_t budget);
  int64_t FileLimit() const { return file_limit_; }
  // Where temporary files go: a scratch folder (ending with its delimiter),
  // made at the first need and deleted with the files; empty, or a folder
  // that cannot be made: the current directory.
  void SetDir(const std::string& dir) { dir_ = dir; }

  // Copies source into a new temporary copy: in memory when it is no larger
  // than the file limit, else into a file of its own, reopened on use. On
  // success the source is freed and the copy returned; on failure `error`
  // says why, null is returned and the source is left untouched.
  std::unique_ptr<TStream> Copy(const std::string& prefix, int slot, int index, std::unique_ptr<TStream>& source,
                                std::string& error);
  // Reads a file whole into memory when it is no larger than the file limit
  // and is then held or spilled (see Hold); null when it is larger, or when
  // spilling it fails (it is then simply read again when needed). Throws
  // KvrError when the file cannot be read.
  std::unique_ptr<TStream> LoadWhole(const std::string& path, int slot, int index);
  // LoadWhole in two steps. ReadSmall reads the file whole when it holds at
  // most `limit` bytes (false when it holds more; throws KvrError when it
  // cannot be read) and touches nothing of a store, so a worker may do it;
  // Adopt then takes the bytes in as LoadWhole would.
  // Adopt(..., true) takes in bytes changed since they were read as a
  // temporary copy of the file.
  static bool ReadSmall(const std::string& path, int64_t limit, std::vector<uint8_t>& bytes);
  std::unique_ptr<TStream> Adopt(std::vector<uint8_t> bytes, int slot, int index, bool copy = false);
  // Once a step is done with data in memory: it is kept there while the
  // budget allows, else moved into the spill file (data then becomes a
  // window onto it). Anything else is left as it is. False, with `error`,
  // when the spill fails: nothing is held then (see HoldOver).
  bool Hold(std::unique_ptr<TStream>& data, int slot, int index, std::string& error);
  // Holds data in memory past the budget: the copy is still good, only the
  // memory it takes is more than planned.
  void HoldOver(const TStream* data);
  // Before a step changes a copy again: it leaves the budget, and a spilled
  // one is read back into memory (throws KvrError when it cannot).
  void TakeBack(std::unique_ptr<TStream>& data);

  // What the record says of a stream.
  TTempPlace PlaceOf(const TStream* data) const;
  // A temporary copy (only these may be changed), not a file read whole.
  bool IsCopy(const TStream* data) const;
  // The copy's bytes when it is in memory, else null.
  TMemoryStream* InMemory(const TStream* data) const;
  // For a step taken ahead of its turn: the bytes it freed stay counted in
  // the budget until Settle gives them back at its turn, so that every
  // decision to hold or spill comes out as it would in task order.
  void Defer(int64_t bytes) { ReserveOver(bytes); }
  void Settle(int64_t bytes) { Unreserve(bytes); }
  // Bytes of the copies held in memory within the budget.
  int64_t HeldBytes() const { return held_bytes_; }
  // Names of the temporary files made so far (the spill file among them).
  const std::vector<std::string>& Files() const { return files_; }

  // Once every stream of the store is freed: closes the spill file, deletes
  // the temporary files and the scratch folder, and forgets every stream;
  // returns the names that could not be deleted.
  std::vector<std::string> DeleteFiles();
  // At the end of a run that stopped early: the spill file and the scratch
  // folder go, as nothing in them is of use to anyone.
  void Discard();

 private:
  struct TRecord {
    TTempPlace Place = TTempPlace::kNone;
    bool Copy = false;
    TMemoryStream* Memory = nullptr;  // set for kMemory
    // Held within the budget, and the bytes reserved there for it.
    bool Held = false;
    int64_t HeldBytes = 0;
  };

  // A free name for a temporary file, by the temporary-name rules.
  std::string TempName(const std::string& prefix, int slot, int index);
  // Takes bytes into the budget when they fit; false when they do not.
  bool Reserve(int64_t bytes);
  // Reserves even past the budget.
  void ReserveOver(int64_t bytes);
  void Unreserve(int64_t bytes);
  // The stream's memory leaves the budget (it is freed or worked on).
  void Release(const TStream* data);
  void Note(const TStream* data, const TRecord& record);
  TRecord Forget(const TStream* data);
  std::unique_ptr<TStream> CopyToFile(const std::string& prefix, int slot, int index, TStream& source,
                                      std::string& error);
  bool Spill(std::unique_ptr<TStream>& data, int slot, int index, std::string& error);
  void DeleteScratch();

  int64_t file_limit_ = kTempMemoryFileLimit;
  int64_t budget_ = kTempMemoryBudget;
  std::string dir_;
  std::vector<std::string> files_;
  std::unordered_map<const TStream*, TRecord> made_;
  int64_t held_bytes_ = 0;
  // Takes the copies past the budget: made at the first need, one handle
  // for all of them, listed in files_.
  std::unique_ptr<TSpillFile> spill_;
  std::string spill_name_;
  // Where Copy reads the first bytes of a source it may take whole.
  std::vector<uint8_t> first_chunk_;
};

}  // namespace kvr
