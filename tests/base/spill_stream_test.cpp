#include "base/spill_stream.h"

#include <gtest/gtest.h>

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

TEST(SpillFile, StartsAfterWhatTheStreamHolds) {
  auto store = std::make_unique<TMemoryStream>(std::vector<uint8_t>{'o', 'l', 'd'});
  TSpillFile spill(std::move(store));
  auto w = spill.Append("new", 3);
  EXPECT_EQ(w->Offset(), 3);
  EXPECT_EQ(ReadText(*w, 3), "new");
}

}  // namespace
}  // namespace kvr
