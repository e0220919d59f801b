// Synthetic game file systems for the whole-program benchmarks: numbered
// archives, the FAT and the .bh files, laid out exactly as Kelvra itself
// writes them (a FAT rebuild or an archive rebuild changes nothing), and
// loose files for the mods that are added to them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvr::bench {

struct TFsGenOptions {
  std::string Dir;          // the file-system directory; created if missing
  uint64_t TotalBytes = 0;  // the archives' data together, roughly
  uint32_t Files = 0;
  uint32_t Archives = 0;    // 0: one per 512 MB, at least one
  uint64_t Seed = 1;
};

struct TFsGenArchive {
  std::string Name;  // zdata_01.big, ...
  uint64_t Size = 0;
  uint32_t Files = 0;
  // An uncompressed entry of at least 1 MiB that is not the archive's last,
  // so a file of 1 MiB replaces it in place; empty when there is none.
  std::string ReplaceTarget;
  uint32_t ReplaceTargetSize = 0;
};

struct TFsGenReport {
  std::vector<TFsGenArchive> Archives;  // slot 1 upwards
  uint32_t Files = 0;
  uint32_t Compressed = 0;
  uint32_t Fsh = 0;
  uint64_t Bytes = 0;  // the archives on disk
  // The archive that receives added files (it holds the FAT's last record).
  std::string LastArchive;
};

// The FAT is written for the default game, "fifa09", whose FAT rules match
// none of the generated names; slot 0 stays empty, as in the games.
// Archives and .bh files of other slots left in the directory by an earlier
// run are deleted, since mounting would pick them up. Throws KvrError.
TFsGenReport GenerateFileSystem(const TFsGenOptions& options);

struct TModGenOptions {
  std::string Dir;          // created if missing
  uint32_t Files = 0;
  uint64_t TotalBytes = 0;  // roughly
  uint64_t Seed = 1;
  std::string Prefix = "data/mods/";  // archive-name prefix of every file
};

// Loose files named in the escaped form of their archive names
// ("data[slash]mods[slash]..."), so that a task line with the internal name
// "*" adds each under its archive name. A third are FSH images with a text
// record; the content compresses like game data. Returns the bytes written.
uint64_t GenerateModFiles(const TModGenOptions& options);

}  // namespace kvr::bench
