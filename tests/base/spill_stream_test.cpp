#include "base/spill_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kvr {
namespace {

std::string ReadText(TStream& s, size_t n) {
  std::string out(n, '\0');
  out.resize(s.Read(out.data(), n));
  return out;
}

// A memory stream whose writes fail once armed, after writing part of the
// block, as a full disk would.
class FailingStream : public TMemoryStream {
 public:
  void Write(const void* buf, size_t n) override {
    if (fail_) {
      TMemoryStream::Write(buf, n / 2);
      throw KvrError("Write error \"spill\". No space left on device");
    }
    TMemoryStream::Write(buf, n);
  }
  bool fail_ = false;
};

TEST(SpillFile, WindowsReadTheirOwnBlocksInAnyOrder) {
  auto store = std::make_unique<TMemoryStream>();
  TMemoryStream* raw = store.get();
  TSpillFile spill(std::move(store));
  auto a = spill.Append("alpha", 5);
  auto empty = spill.Append("", 0);
  auto b = spill.Append("bravo-charlie", 13);
  EXPECT_EQ(spill.Size(), 18);
  EXPECT_EQ(raw->Size(), 18);
  EXPECT_EQ(a->Offset(), 0);
  EXPECT_EQ(b->Offset(), 5);
  EXPECT_EQ(a->Size(), 5);
  EXPECT_EQ(empty->Size(), 0);
  EXPECT_EQ(b->Size(), 13);

  // Interleaved reads: each window keeps its own position.
  EXPECT_EQ(ReadText(*b, 6), "bravo-");
  EXPECT_EQ(ReadText(*a, 3), "alp");
  EXPECT_EQ(ReadText(*b, 100), "charlie");  // never past its own end
  EXPECT_EQ(b->Position(), 13);
  EXPECT_EQ(ReadText(*a, 100), "ha");
  EXPECT_EQ(ReadText(*empty, 10), "");
  b->Seek(40);
  EXPECT_EQ(ReadText(*b, 4), "");
  b->Seek(6);
  EXPECT_EQ(ReadText(*b, 4), "char");
  a->Seek(0);
  EXPECT_EQ(a->ReadAll(), (std::vector<uint8_t>{'a', 'l', 'p', 'h', 'a'}));
  EXPECT_THROW(a->Seek(-1), KvrError);
  char buf[8];
  a->Seek(2);
  EXPECT_THROW(a->ReadBuffer(buf, 4), KvrError);
}

TEST(SpillFile, WindowsAreReadOnlyAndKeepTheFileAlive) {
  std::unique_ptr<TStreamWindow> w;
  {
    TSpillFile spill(std::make_unique<TMemoryStream>());
    spill.Append("one", 3);
    w = spill.Append("two", 3);
  }
  EXPECT_THROW(w->Write("x", 1), KvrError);
  EXPECT_THROW(w->SetSize(0), KvrError);
  EXPECT_EQ(ReadText(*w, 3), "two");
}

TEST(SpillFile, FailedAppendIsCutAwayAndTheNextOneTakesItsPlace) {
  auto store = std::make_unique<FailingStream>();
  FailingStream* raw = store.get();
  TSpillFile spill(std::move(store));
  auto first = spill.Append("first", 5);
  raw->fail_ = true;
  EXPECT_THROW(spill.Append("lost-block", 10), KvrError);
  EXPECT_EQ(spill.Size(), 5);
  EXPECT_EQ(raw->Size(), 5);
  raw->fail_ = false;
  auto next = spill.Append("next", 4);
  EXPECT_EQ(next->Offset(), 5);
  EXPECT_EQ(ReadText(*first, 10), "first");
  EXPECT_EQ(ReadText(*next, 10), "next");
}

// Reads are served from chunks of the file: blocks read in order, out of
// order, across a chunk's end, larger than a chunk, and appended after a
// chunk was taken all read back as written, with one file read per chunk
// for blocks read in order.
TEST(SpillFile, ChunkedReadsGiveEveryBlockBack) {
  class CountingStream : public TMemoryStream {
   public:
    size_t Read(void* buf, size_t n) override {
      ++reads_;
      return TMemoryStream::Read(buf, n);
    }
    int reads_ = 0;
  };
  auto store = std::make_unique<CountingStream>();
  CountingStream* raw = store.get();
  TSpillFile spill(std::move(store));
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<std::unique_ptr<TStreamWindow>> windows;
  auto append = [&](size_t size, uint8_t seed) {
    std::vector<uint8_t> b(size);
    for (size_t k = 0; k < size; ++k) b[k] = uint8_t(seed + k * 7 + k / 251);
    windows.push_back(spill.Append(b.data(), b.size()));
    blocks.push_back(std::move(b));
  };
  for (int i = 0; i < 200; ++i) append(1000 + size_t(i) * 37, uint8_t(i));  // about 1 MB
  append(600 << 10, 1);                                                     // more than a chunk
  for (size_t i = 0; i < windows.size(); ++i) EXPECT_EQ(windows[i]->ReadAll(), blocks[i]) << i;
  EXPECT_LT(raw->reads_, 12);
  for (size_t i : {150u, 3u, 200u, 199u, 0u}) EXPECT_EQ(windows[i]->ReadAll(), blocks[i]) << i;
  // The last chunk ended at the end of the file; a new block after it is read too.
  append(10, 9);
  EXPECT_EQ(windows.back()->ReadAll(), blocks.back());
}

TEST(SpillFile, StartsAfterWhatTheStreamHolds) {
  auto store = std::make_unique<TMemoryStream>(std::vector<uint8_t>{'o', 'l', 'd'});
  TSpillFile spill(std::move(store));
  auto w = spill.Append("new", 3);
  EXPECT_EQ(w->Offset(), 3);
  EXPECT_EQ(ReadText(*w, 3), "new");
}

}  // namespace
}  // namespace kvr
