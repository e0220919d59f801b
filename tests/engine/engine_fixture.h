// Small file systems built inside the test, an engine run the way the run
// frame drives it, and the messages it sent.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvra_types.h"
#include "engine/kvr_engine.h"
#include "events/eventer.h"
#include "test_util.h"

namespace kvr::test {

using Blob = std::vector<uint8_t>;
using Files = std::vector<std::pair<std::string, Blob>>;

struct Msg {
  uint8_t level;
  std::string text;
};

// Task records as the task lines make them.
TTask AddTask(const std::string& name, const std::string& ext_dir, const std::string& ext_name,
              int32_t big_no = -1, bool compress = false);
TTask MakeTask(uint8_t type, const std::string& name, const std::string& ext_dir = "",
               const std::string& ext_name = "");
TTask WithBig(TTask task, const std::string& big_id);
TTask WithFsh(TTask task, uint8_t mode, const std::string& hash);

// Writes a BIG archive holding the files, in order.
void MakeBig(const std::string& path, const Files& files);
// The entries of an archive with their data.
Files ReadBig(const std::string& path);
// An FSH image with one text record "TXT,<hash>".
Blob MakeFsh(const std::string& hash);
// The bytes a .bh file must hold for the archive at path.
Blob ExpectedBh(const std::string& big_path);

class EngineTest : public ::testing::Test {
 protected:
  EngineTest();
  ~EngineTest() override;

  std::string FS() const { return fs_dir_.Path() + "/"; }
  std::string Cwd() const { return cwd_.Path() + "/"; }
  // Archives by slot plus a FAT (fifa09, 100 names) recording all of them.
  void MakeFS(const std::map<int, Files>& bigs, const std::string& dir = "");
  // Writes a file beside the test's current directory and returns its name.
  std::string Src(const std::string& name, const Blob& data);
  std::unique_ptr<TKVR> NewEngine(const std::string& fs_path);
  // The run frame: every phase in order.
  void Run(const TTaskArray& tasks, const TBigMountArray& mounts = {}, const std::string& fs_path = "*");
  bool Has(uint8_t level, const std::string& text) const;
  int CountLevel(uint8_t level) const;
  // The FAT equals a rebuild from the archives, and every .bh matches.
  void ExpectConsistent(const std::string& dir = "");

  TempDir cwd_{true};
  TempDir fs_dir_;
  // Where the engines made here keep their temporary copies (see TKVR).
  int64_t temp_file_limit_ = kTempMemoryFileLimit;
  int64_t temp_budget_ = kTempMemoryBudget;
  // Worker threads of the engines made here (0: one per core, as the program).
  int32_t threads_ = 0;
  TEventer eventer_;
  std::vector<Msg> msgs_;
  TGame game_;
};

}  // namespace kvr::test
