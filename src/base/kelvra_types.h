// Records that carry data between the interpreter, the engine and the front
// end: queued tasks, single-archive mounts, games and their FAT rules,
// variables; and the FAT file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/stream.h"

namespace kvr {

// The FAT's file name inside a file-system directory: "fifa.fat" at start,
// then the current game's FatFilename once the configuration is loaded.
extern std::string FatFileName;

enum TTaskType : uint8_t {
  ttReplace = 0,
  ttAdd = 1,
  ttAddOrReplace = 2,
  ttExtract = 3,
  ttDelete = 4,
  ttDropped = 10,
};

// A task's loaded file. Copying a task record never shares it: the copy
// starts without data, and every other field is copied as the compiler
// writes it, so that a new field cannot be forgotten.
struct TTaskData : std::unique_ptr<TStream> {
  using std::unique_ptr<TStream>::unique_ptr;
  using std::unique_ptr<TStream>::operator=;
  TTaskData() = default;
  TTaskData(std::unique_ptr<TStream> p) noexcept : std::unique_ptr<TStream>(std::move(p)) {}
  TTaskData(const TTaskData&) noexcept : std::unique_ptr<TStream>() {}
  TTaskData& operator=(const TTaskData&) noexcept {
    reset();
    return *this;
  }
  TTaskData(TTaskData&&) = default;
  TTaskData& operator=(TTaskData&&) = default;
};

// How FSH files get their hash text, as the script command fshhashing
// chooses it for the tasks that follow.
enum TFshMode : uint8_t {
  fmOff = 0,
  fmRetrieveOnly = 1,
  fmRetrieveAndRandom = 2,
  fmRandomOnly = 3,
  fmGroupRandomOnly = 4,
  fmGroupRetrieveAndRandom = 5,
};

// The longest hash text a task carries; longer ones are cut.
constexpr size_t kMaxFshHash = 15;

// The game codename of archives that are not opened under the current
// game: single archives (mountbig, createbig, the shortcuts that open an
// archive themselves) and an archive the engine creates in a file system.
constexpr char kSingleArchiveGame[] = "fifa09";

struct TTask {
  uint8_t TaskType = ttReplace;
  std::string FileName;
  std::string ExtName;
  std::string ExtDir;
  bool Compress = false;
  // Compressed with the slower encoder that writes smaller data; as the
  // script command bestcompression chooses it for the tasks that follow.
  bool BestCompression = false;
  uint8_t FshMode = fmOff;
  std::string FshHash;       // at most kMaxFshHash characters
  // The hash text is the one the replaced file had, not a fresh one.
  bool FshHashKept = false;
  int32_t BigNo = -1;
  std::string BigID;
  // The loaded file; owned by the task from the load step to the work phase.
  // Copies of a record never share it: a copy starts without data.
  TTaskData Data;
};
using TTaskArray = std::vector<TTask>;

struct TBigMount {
  std::string Path;
  std::string BigID;
  bool CreateBig = false;
};
using TBigMountArray = std::vector<TBigMount>;

struct TFatException {
  std::string Match;
  int32_t Size = 0;
  uint8_t Compression = 0;   // 0 off, 1 on, 3 nochange
  bool ActualSize = false;
};
using TFatExceptionTable = std::vector<TFatException>;

struct TGame {
  std::string Title;
  std::string Codename;
  std::string RootDir;
  TFatExceptionTable FatExceptions;
  std::string FatFilename;
};
using TGameArray = std::vector<TGame>;

struct TVariable {
  std::string Name;
  std::string Value;
  bool Constant = false;
};
using TVariableArray = std::vector<TVariable>;

}  // namespace kvr
