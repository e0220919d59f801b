#include "formats/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/error.h"
#include "big_test_util.h"
#include "formats/big_archive.h"
#include "formats/refpack_files.h"
#include "platform/fault_injection.h"
#include "test_util.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using Blob = std::vector<uint8_t>;
using platform::FaultAction;
using platform::FaultOp;
using test::MessageLog;
using test::NamedData;
using test::PackedArchive;
using test::Pattern;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// The plain bitwise CRC-32, independent of the one under test.
uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t k = 0; k < n; ++k) {
    c ^= p[k];
    for (int b = 0; b < 8; ++b) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

void PutLE(Blob& b, uint64_t v, int width) {
  for (int k = 0; k < width; ++k) b.push_back(uint8_t(v >> (8 * k)));
}

// A complete journal as its layout is documented, built by hand.
Blob DocumentedJournal(const Blob& archive, const std::vector<TJournalRegion>& records, uint32_t flags) {
  Blob body;
  for (const TJournalRegion& r : records) {
    Blob rec;
    PutLE(rec, uint64_t(r.Offset), 8);
    PutLE(rec, uint64_t(r.Length), 8);
    rec.insert(rec.end(), archive.begin() + r.Offset, archive.begin() + r.Offset + r.Length);
    PutLE(rec, Crc32(rec.data(), rec.size()), 4);
    body.insert(body.end(), rec.begin(), rec.end());
  }
  Blob out = {'K', 'V', 'R', 'J', 'R', 'N', 'L', 0x1A};
  PutLE(out, 1, 4);
  PutLE(out, flags, 4);
  PutLE(out, archive.size(), 8);
  PutLE(out, records.size(), 8);
  PutLE(out, body.size(), 8);
  PutLE(out, Crc32(body.data(), body.size()), 4);
  PutLE(out, Crc32(out.data(), out.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::string> Listing(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A process stopped dead deletes nothing: its unfinished copy beside the
// archive may stay (the archive itself is whole), and nothing else may.
std::vector<std::string> Leaving(std::vector<std::string> names, bool crashed) {
  if (crashed) std::erase_if(names, [](const std::string& n) { return n.find(".~tmp") != std::string::npos; });
  return names;
}

// Overwrites the regions with junk and gives the file a new size, as a
// change under the journal would.
void Scribble(TStream& s, const std::vector<TJournalRegion>& regions, int64_t new_size) {
  for (const TJournalRegion& r : regions) {
    s.Seek(r.Offset);
    Blob junk(size_t(r.Length), 0xAB);
    s.Write(junk.data(), junk.size());
  }
  s.SetSize(new_size);
}

TEST(Journal, FileLayoutIsAsDocumented) {
  TempDir dir;
  const std::string path = dir / "a.big";
  const Blob archive = Pattern(600, 3);
  WriteFileBytes(path, archive);
  auto s = OpenForUpdate(path);
  // Overlapping, unsorted and past the end: saved as two clipped records.
  TRollbackJournal journal(path, *s, {{500, 200}, {0, 16}, {10, 20}, {700, 5}}, kJournalArchiveCompressed);
  EXPECT_EQ(ReadFileBytes(path + "-journal"),
            DocumentedJournal(archive, {{0, 30}, {500, 100}}, kJournalArchiveCompressed));
  journal.Commit();
  EXPECT_TRUE(journal.Committed());
  EXPECT_FALSE(fs::exists(path + "-journal"));
  EXPECT_EQ(ReadFileBytes(path), archive);
}

TEST(Journal, RollsBackOverwrittenGrownAndCutFiles) {
  struct Case {
    const char* what;
    std::vector<TJournalRegion> regions;
    int64_t new_size;
  };
  const Case kCases[] = {
      {"grown", {{0, 16}, {300, 100}}, 5000},
      {"cut", {{0, 16}, {256, 1024 - 256}}, 300},
      // Appended bytes need no saving: the old size takes them away.
      {"appended to", {}, 3000},
  };
  for (const Case& c : kCases) {
    for (bool in_process : {true, false}) {
      TempDir dir;
      const std::string path = dir / "a.big";
      const Blob archive = Pattern(1024, 7);
      WriteFileBytes(path, archive);
      {
        auto s = OpenForUpdate(path);
        TRollbackJournal journal(path, *s, c.regions, 0);
        Scribble(*s, c.regions, c.new_size);
        if (in_process) journal.RollBack();
        // Otherwise it is left complete on disk, as by a crash.
      }
      if (!in_process) {
        auto s = OpenForUpdate(path);
        uint32_t flags = 99;
        EXPECT_EQ(RecoverArchive(path, *s, &flags), TJournalRecovery::kRolledBack) << c.what;
        EXPECT_EQ(flags, 0u);
      }
      EXPECT_EQ(ReadFileBytes(path), archive) << c.what << in_process;
      EXPECT_EQ(Listing(dir), std::vector<std::string>{"a.big"}) << c.what;
      auto s = OpenForUpdate(path);
      EXPECT_EQ(RecoverArchive(path, *s), TJournalRecovery::kNone);
    }
  }
}

// A rollback stopped anywhere is done again, with the same result.
TEST(Journal, RollbackInterruptedAnywhereIsRepeated) {
  const std::vector<TJournalRegion> regions = {{0, 16}, {200, 824}};
  for (int64_t k = 1;; ++k) {
    TempDir dir;
    const std::string path = dir / "a.big";
    const Blob archive = Pattern(1024, 9);
    WriteFileBytes(path, archive);
    {
      auto s = OpenForUpdate(path);
      TRollbackJournal journal(path, *s, regions, 0);
      Scribble(*s, regions, 700);
    }
    bool fired;
    {
      auto s = OpenForUpdate(path);
      platform::SetFaultPlan(FaultOp::kAny, k, FaultAction::kCrash, dir.Path());
      try {
        RecoverArchive(path, *s);
      } catch (const KvrError&) {
      }
      fired = platform::FaultFired();
      platform::ClearFaultPlan();
    }
    // Stopped after the journal was emptied, the rollback was complete.
    auto s = OpenForUpdate(path);
    const TJournalRecovery again = RecoverArchive(path, *s);
    EXPECT_TRUE(again == TJournalRecovery::kNone || (fired && again == TJournalRecovery::kRolledBack)) << k;
    EXPECT_EQ(ReadFileBytes(path), archive) << k;
    if (!fired) break;
  }
}

TEST(Journal, IncompleteJournalIsDeletedAndDamagedOneRefused) {
  TempDir dir;
  const std::string path = dir / "a.big";
  const std::string journal_path = path + "-journal";
  const Blob archive = Pattern(1024, 11);
  const std::vector<TJournalRegion> regions = {{0, 16}, {100, 40}};
  WriteFileBytes(path, archive);
  Blob complete;
  {
    auto s = OpenForUpdate(path);
    TRollbackJournal journal(path, *s, regions, 0);
    complete = ReadFileBytes(journal_path);
    journal.Commit();
  }
  // The archive as a change left it: whatever happens to it shows.
  Blob changed = archive;
  changed[5] = 0x77;
  changed[120] = 0x77;

  struct Variant {
    Blob journal;
    bool complete_header;
  };
  std::vector<Variant> variants;
  for (size_t n = 1; n < 48; ++n) variants.push_back({Blob(complete.begin(), complete.begin() + n), false});
  for (size_t at = 0; at < 48; ++at) {
    Blob j = complete;
    j[at] ^= 0x01;
    variants.push_back({j, false});
  }
  {
    // Every checksum right, but the state still says "being written": the
    // archive was never touched, so the journal must not be applied.
    const std::vector<TJournalRegion> same = {{0, 16}, {100, 40}};
    Blob writing = DocumentedJournal(archive, same, 0);
    writing[8] = 0;  // state 0
    Blob head(writing.begin(), writing.begin() + 44);
    Blob crc;
    PutLE(crc, Crc32(head.data(), head.size()), 4);
    std::copy(crc.begin(), crc.end(), writing.begin() + 44);
    variants.push_back({writing, false});
  }
  for (size_t n = 48; n < complete.size(); ++n)
    variants.push_back({Blob(complete.begin(), complete.begin() + n), true});
  for (size_t at = 48; at < complete.size(); ++at) {
    Blob j = complete;
    j[at] ^= 0x01;
    variants.push_back({j, true});
  }
  for (const Variant& v : variants) {
    WriteFileBytes(path, changed);
    WriteFileBytes(journal_path, v.journal);
    auto s = OpenForUpdate(path);
    if (!v.complete_header) {
      // Cut short before the archive was touched: dropped, archive left alone.
      EXPECT_EQ(RecoverArchive(path, *s), TJournalRecovery::kDiscarded) << v.journal.size();
      EXPECT_FALSE(fs::exists(journal_path));
    } else {
      try {
        RecoverArchive(path, *s);
        ADD_FAILURE() << "a damaged journal was applied, size " << v.journal.size();
      } catch (const KvrError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("The rollback journal " + journal_path + " is damaged (", 0), 0u)
            << e.what();
      }
      EXPECT_EQ(ReadFileBytes(journal_path), v.journal);
    }
    EXPECT_EQ(ReadFileBytes(path), changed);
  }
  // An emptied journal (a finished change whose delete failed) goes silently.
  WriteFileBytes(journal_path, {});
  auto s = OpenForUpdate(path);
  EXPECT_EQ(RecoverArchive(path, *s), TJournalRecovery::kNone);
  EXPECT_FALSE(fs::exists(journal_path));
}

TEST(Journal, AFailedJournalWriteLeavesNoJournal) {
  for (int64_t k = 1;; ++k) {
    TempDir dir;
    const std::string path = dir / "a.big";
    const Blob archive = Pattern(3000, 5);
    WriteFileBytes(path, archive);
    auto s = OpenForUpdate(path);
    platform::SetFaultPlan(FaultOp::kAny, k, FaultAction::kFail, dir.Path());
    bool threw = false;
    try {
      TRollbackJournal journal(path, *s, {{0, 16}, {1000, 1500}}, 0);
    } catch (const KvrError& e) {
      threw = true;
      EXPECT_STREQ(e.what(), "Injected fault");
    }
    const bool fired = platform::FaultFired();
    platform::ClearFaultPlan();
    EXPECT_EQ(threw, fired) << k;
    EXPECT_EQ(ReadFileBytes(path), archive);
    if (!fired) break;
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"a.big"}) << k;
  }
}

// ---- The archive's writers under faults -----------------------------------

struct Operation {
  const char* name;
  Blob before;                           // empty: no archive yet
  std::function<void(TfifaBIG&)> run;    // on an object not yet opened
  Blob between;                          // a complete state between its steps
};

std::vector<NamedData> FourFiles() {
  return {{"a.dat", Pattern(300, 1)}, {"b.dat", Pattern(1000, 2)}, {"c.dat", Pattern(700, 3)},
          {"d.dat", Pattern(5000, 4)}};
}

// Runs `op` on `path`, uninterrupted, and returns the archive it leaves.
Blob Finished(const Operation& op, const std::string& path) {
  if (!op.before.empty()) WriteFileBytes(path, op.before);
  {
    TfifaBIG big(path, "fifa09");
    op.run(big);
  }
  return ReadFileBytes(path);
}

std::vector<Operation> Operations() {
  static TMemoryStream small(Pattern(200, 40)), fits(Pattern(900, 41)), grown(Pattern(3000, 42)),
      added(Pattern(700, 43)), added2(Pattern(10, 44)), last(Pattern(6000, 45));
  auto open_and = [](std::function<void(TfifaBIG&)> f) {
    return [f](TfifaBIG& big) {
      big.Open();
      f(big);
    };
  };
  return {
      // Replacements that fit, the last one cut: in place.
      {"in place", PackedArchive(FourFiles()),
       open_and([](TfifaBIG& big) { big.Update({{1, &fits}, {3, &small}}, {}); }),
       {}},
      // The directory keeps its place: appended.
      {"append", PackedArchive(FourFiles()),
       open_and([](TfifaBIG& big) { big.Update({{0, &small}}, {{"e.dat", &added}}); }),
       {}},
      {"append after the grown last entry", PackedArchive(FourFiles()),
       open_and([](TfifaBIG& big) { big.Update({{3, &last}, {1, &fits}}, {{"e.dat", &added}}); }),
       {}},
      // In place, grown, deleted and added together: a copy renamed over.
      {"mixed", PackedArchive(FourFiles()),
       open_and([](TfifaBIG& big) {
         big.Update({{0, &small}, {1, &grown}, {2, nullptr}}, {{"e.dat", &added}, {"f.dat", &added2}});
       }),
       {}},
      {"rebuild", PackedArchive(FourFiles(), 512), open_and([](TfifaBIG& big) { big.Rebuild(); }), {}},
      {"directory", PackedArchive(FourFiles()), open_and([](TfifaBIG& big) {
         big.Entries[2].Name = "C.DAT";
         big.WriteDirectory(false);
       }),
       {}},
      // Three steps: the empty archive is a state of its own.
      {"new archive", {},
       [](TfifaBIG& big) {
         big.CreateEmpty();
         big.WriteDirectory(true);
         big.Update({}, {{"e.dat", &added}, {"f.dat", &added2}});
       },
       PackedArchive({})},
  };
}

// For every k, the k-th write, flush, size change or rename fails (fail) or
// is the last one to reach the disk (crash). Afterwards, and after a fresh
// open, the archive is exactly as before or exactly as after, and nothing
// else is left beside it.
TEST(ArchiveFaults, EveryWriterIsAllOrNothing) {
  for (const Operation& op : Operations()) {
    TempDir ref_dir;
    const Blob after = Finished(op, ref_dir / "a.big");
    for (FaultAction action : {FaultAction::kFail, FaultAction::kCrash}) {
      const bool crash = action == FaultAction::kCrash;
      int64_t k = 1;
      for (;; ++k) {
        TempDir dir;
        const std::string path = dir / "a.big";
        const std::string what = std::string(op.name) + (crash ? " crash " : " fail ") + std::to_string(k);
        if (!op.before.empty()) WriteFileBytes(path, op.before);
        bool threw = false, fired = false;
        {
          TfifaBIG big(path, "fifa09");
          platform::SetFaultPlan(FaultOp::kAny, k, action, dir.Path());
          try {
            op.run(big);
          } catch (const KvrError&) {
            threw = true;
          }
          fired = platform::FaultFired();
          if (!crash) {
            platform::ClearFaultPlan();
            // The failed change was undone at once, and the object still
            // matches its file: doing it again gives the whole change.
            EXPECT_FALSE(fs::exists(path + "-journal")) << what;
            if (fs::exists(path) && ReadFileBytes(path) == op.before) {
              op.run(big);
              EXPECT_EQ(ReadFileBytes(path), after) << what;
            }
          }
        }
        platform::ClearFaultPlan();
        EXPECT_EQ(threw, fired) << what;
        if (fs::exists(path)) {
          TfifaBIG big(path, "fifa09");
          big.Open();
          const Blob now = ReadFileBytes(path);
          EXPECT_TRUE(now == op.before || now == after || (!op.between.empty() && now == op.between)) << what;
          EXPECT_EQ(Leaving(Listing(dir), crash), std::vector<std::string>{"a.big"}) << what;
        } else {
          EXPECT_TRUE(op.before.empty()) << what;
          EXPECT_TRUE(Leaving(Listing(dir), crash).empty()) << what;
        }
        if (!fired) break;
      }
      EXPECT_GT(k, 3) << op.name;  // the operation did reach the disk
    }
  }
}

TEST(ArchiveFaults, OpenRollsBackWithANote) {
  TempDir dir;
  const std::string path = dir / "a.big";
  const Blob before = PackedArchive(FourFiles());
  WriteFileBytes(path, before);
  TMemoryStream fits(Pattern(900, 41));
  {
    TfifaBIG big(path, "fifa09");
    big.Open();
    // The second flush is the archive's own, after the journal's two.
    platform::SetFaultPlan(FaultOp::kFlush, 3, FaultAction::kCrash, dir.Path());
    EXPECT_THROW(big.Update({{1, &fits}}, {}), KvrError);
    platform::ClearFaultPlan();
  }
  ASSERT_TRUE(fs::exists(path + "-journal"));
  EXPECT_NE(ReadFileBytes(path), before);
  MessageLog log;
  TfifaBIG big(path, "fifa09");
  big.Eventer = &log.eventer;
  big.Open();
  ASSERT_EQ(log.list.size(), 1u);
  EXPECT_EQ(log.list[0].first, elNote);
  EXPECT_EQ(log.list[0].second, "Rolled back an unfinished update of " + path);
  EXPECT_EQ(ReadFileBytes(path), before);
  EXPECT_FALSE(fs::exists(path + "-journal"));
  EXPECT_EQ(big.Entries[1].Size, 1000);
}

// Rolling back is recovery, not a change: an archive opened read-only is
// still put right first (a compressed one compressed again, as it was), and
// nothing else is written.
TEST(ArchiveFaults, ReadOnlyOpenStillRollsBack) {
  TMemoryStream fits(Pattern(900, 41));
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    TempDir dir;
    const std::string path = dir / "a.big";
    WriteFileBytes(path, PackedArchive(FourFiles()));
    if (compressed) CompressFile(path);
    const Blob before = ReadFileBytes(path);
    {
      TfifaBIG big(path, "fifa09");
      big.Open();
      platform::SetFaultPlan(FaultOp::kFlush, 3, FaultAction::kCrash, dir.Path());
      EXPECT_THROW(big.Update({{1, &fits}}, {}), KvrError);
      platform::ClearFaultPlan();
    }
    ASSERT_TRUE(fs::exists(path + "-journal"));
    ASSERT_NE(ReadFileBytes(path), before);
    MessageLog log;
    {
      TfifaBIG big(path, "fifa09");
      big.Eventer = &log.eventer;
      big.Open(true);
      EXPECT_EQ(big.WasCompressed, compressed);
      EXPECT_EQ(big.Entries[1].Size, 1000);
      EXPECT_EQ(ReadFileBytes(path), before);
    }
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Rolled back an unfinished update of " + path});
    EXPECT_EQ(ReadFileBytes(path), before);
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"a.big"});
  }
}

// The change and its rollback both failed: the same object rolls back
// before it writes again, and a new archive made in its place first lets
// the journal restore the old file, so that the journal never meets the new
// one.
TEST(ArchiveFaults, AJournalLeftBehindIsUsedBeforeTheNextWrite) {
  const Blob before = PackedArchive(FourFiles());
  TMemoryStream fits(Pattern(900, 41));
  for (bool recreate : {false, true}) {
    TempDir dir;
    const std::string path = dir / "a.big";
    WriteFileBytes(path, before);
    MessageLog log;
    TfifaBIG big(path, "fifa09");
    big.Eventer = &log.eventer;
    big.Open();
    platform::SetFaultPlan(FaultOp::kFlush, 3, FaultAction::kCrash, dir.Path());
    EXPECT_THROW(big.Update({{1, &fits}}, {}), KvrError);
    platform::ClearFaultPlan();
    ASSERT_TRUE(fs::exists(path + "-journal"));
    if (recreate) {
      big.CreateEmpty();
      big.WriteDirectory(true);
      EXPECT_EQ(ReadFileBytes(path), PackedArchive({}));
    } else {
      big.Update({{1, &fits}}, {});
      Blob after = before;
      std::copy(fits.Data().begin(), fits.Data().end(), after.begin() + big.Entries[1].Offset);
      std::fill(after.begin() + big.Entries[1].Offset + 900, after.begin() + big.Entries[2].Offset, 0);
      test::PutBE(after, 16 + 9 + 5 + 4, 900);  // b's size in the directory
      EXPECT_EQ(ReadFileBytes(path), after);
    }
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"a.big"});
    const std::vector<std::string> texts = log.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Rolled back an unfinished update of " + path), 1);
  }
}

}  // namespace
}  // namespace kvr
