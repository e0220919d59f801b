// Where the temporary-copy store puts a copy or a file read whole, by its
// size, the limits and the memory already held; no archive is involved.
#include "engine/temp_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "test_util.h"

namespace kvr::test {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Numbered(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 1);
  return b;
}

constexpr int64_t kNoLimit = int64_t(1) << 40;

// A store in its own scratch folder, with `held` bytes of copies already
// held in memory, then given the limits of the case.
struct Store {
  Store(int64_t held, int64_t file_limit, int64_t budget) {
    store.SetDir(scratch);
    store.SetLimits(kNoLimit, kNoLimit);
    std::string error;
    std::unique_ptr<TStream> source = std::make_unique<TMemoryStream>(Numbered(size_t(held)));
    filler = store.Copy("fill", 0, 0, source, error);
    EXPECT_TRUE(filler && store.Hold(filler, 0, 0, error)) << error;
    EXPECT_EQ(store.HeldBytes(), held);
    store.SetLimits(file_limit, budget);
  }
  TempDir dir;
  const std::string scratch = dir.Path() + platform::kPathDelim + "scratch" + platform::kPathDelim;
  TTempStore store;
  std::unique_ptr<TStream> filler;
};

TEST(TempStore, PlacementRules) {
  using P = TTempPlace;
  struct Case {
    const char* what;
    int64_t size, file_limit, budget, held;
    P copy;    // where a copy lands once it is held
    P loaded;  // where a file read whole lands; kNone: it is not read whole
  };
  const Case cases[] = {
      {"limit 0: every copy a file of its own", 100, 0, kNoLimit, 0, P::kFile, P::kNone},
      {"at the limit, within the budget", 100, 100, 1000, 0, P::kMemory, P::kMemory},
      {"one byte past the limit", 101, 100, 1000, 0, P::kFile, P::kNone},
      {"filling the budget exactly", 100, 100, 1000, 900, P::kMemory, P::kMemory},
      {"one byte past the budget", 100, 100, 1000, 901, P::kSpill, P::kSpill},
      {"no budget", 100, 100, 0, 0, P::kSpill, P::kSpill},
      {"an empty file fits any budget", 0, 100, 0, 0, P::kMemory, P::kMemory},
      {"larger than the whole budget", 500, 1000, 400, 0, P::kSpill, P::kSpill},
      {"past the limit, budget spent", 300, 100, 1000, 1000, P::kFile, P::kNone},
      // A source is read in chunks of 64 KB, then 128 KB, ...
      {"one chunk, at the limit", 65536, 65536, kNoLimit, 0, P::kMemory, P::kMemory},
      {"one chunk, one byte past the limit", 65537, 65536, kNoLimit, 0, P::kFile, P::kNone},
      {"one chunk, the limit a byte under it", 65536, 65535, kNoLimit, 0, P::kFile, P::kNone},
      {"several chunks", 300000, kNoLimit, kNoLimit, 0, P::kMemory, P::kMemory},
      {"several chunks, one byte past the limit", 300001, 300000, kNoLimit, 0, P::kFile, P::kNone},
  };
  const std::vector<uint8_t> kEmpty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> data = Numbered(size_t(c.size));
    auto files_for = [&](P place, const std::string& prefix, const std::string& scratch) {
      if (place == P::kFile) return std::vector<std::string>{scratch + "~" + prefix + "1_2"};
      if (place == P::kSpill) return std::vector<std::string>{scratch + "~spill1_2"};
      return std::vector<std::string>{};
    };
    {
      Store s(c.held, c.file_limit, c.budget);
      std::string error;
      std::unique_ptr<TStream> source = std::make_unique<TMemoryStream>(data);
      std::unique_ptr<TStream> copy = s.store.Copy("fsc", 1, 2, source, error);
      ASSERT_TRUE(copy) << error;
      EXPECT_FALSE(source);
      EXPECT_TRUE(s.store.Hold(copy, 1, 2, error)) << error;
      EXPECT_EQ(s.store.PlaceOf(copy.get()), c.copy);
      EXPECT_TRUE(s.store.IsCopy(copy.get()));
      EXPECT_EQ(s.store.InMemory(copy.get()) != nullptr, c.copy == P::kMemory);
      EXPECT_EQ(s.store.HeldBytes(), c.held + (c.copy == P::kMemory ? c.size : 0));
      EXPECT_EQ(s.store.Files(), files_for(c.copy, "fsc", s.scratch));
      EXPECT_EQ(copy->ReadAll(), data);
    }
    {
      Store s(c.held, c.file_limit, c.budget);
      const std::string path = s.dir / "in.dat";
      WriteFileBytes(path, data);
      std::unique_ptr<TStream> loaded = s.store.LoadWhole(path, 1, 2);
      EXPECT_EQ(s.store.PlaceOf(loaded.get()), c.loaded);
      EXPECT_EQ(s.store.Files(), files_for(c.loaded, "", s.scratch));
      if (!loaded) continue;
      EXPECT_FALSE(s.store.IsCopy(loaded.get()));
      EXPECT_EQ(loaded->ReadAll(), data);
    }
  }
}

// A copy moves between the places as the steps take it back and hold it
// again, and the budget follows it; at the end its files and folder go.
TEST(TempStore, CopiesComeBackAndGo) {
  Store s(0, 100, 50);
  std::string error;
  std::unique_ptr<TStream> source = std::make_unique<TMemoryStream>(Numbered(40));
  std::unique_ptr<TStream> copy = s.store.Copy("fsh", 0, 1, source, error);
  ASSERT_TRUE(s.store.Hold(copy, 0, 1, error));
  EXPECT_EQ(s.store.HeldBytes(), 40);

  // The next copy of a held one takes its bytes over, and they leave the budget.
  std::unique_ptr<TStream> again = s.store.Copy("fsc", 0, 1, copy, error);
  EXPECT_FALSE(copy);
  EXPECT_EQ(s.store.HeldBytes(), 0);
  EXPECT_EQ(s.store.PlaceOf(again.get()), TTempPlace::kMemory);

  // Past the budget it is spilled; taken back it is in memory and out of the budget.
  std::unique_ptr<TStream> other = std::make_unique<TMemoryStream>(Numbered(30));
  std::unique_ptr<TStream> first = s.store.Copy("fsc", 0, 0, other, error);
  ASSERT_TRUE(s.store.Hold(first, 0, 0, error));
  ASSERT_TRUE(s.store.Hold(again, 0, 1, error));
  EXPECT_EQ(s.store.PlaceOf(again.get()), TTempPlace::kSpill);
  EXPECT_EQ(s.store.HeldBytes(), 30);
  s.store.TakeBack(again);
  EXPECT_EQ(s.store.PlaceOf(again.get()), TTempPlace::kMemory);
  EXPECT_TRUE(s.store.IsCopy(again.get()));
  EXPECT_EQ(again->ReadAll(), Numbered(40));
  s.store.TakeBack(first);
  EXPECT_EQ(s.store.HeldBytes(), 0);

  EXPECT_EQ(s.store.Files(), std::vector<std::string>{s.scratch + "~spill0_1"});
  first.reset();
  again.reset();
  EXPECT_TRUE(s.store.DeleteFiles().empty());
  EXPECT_FALSE(fs::exists(s.scratch));
  EXPECT_EQ(s.store.HeldBytes(), 0);
  EXPECT_EQ(s.store.PlaceOf(s.filler.get()), TTempPlace::kNone);
}

}  // namespace
}  // namespace kvr::test
