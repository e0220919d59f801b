#include "base/stream.h"

#include <gtest/gtest.h>

#include <tuple>

#include "base/error.h"
#include "base/kelvra_types.h"

namespace kvr {
namespace {

TEST(MemoryStream, WriteSeekReadAndResize) {
  TMemoryStream s;
  s.Write("hello", 5);
  EXPECT_EQ(s.Size(), 5);
  s.Seek(1);
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 8), 4u);
  EXPECT_STREQ(buf, "ello");
  s.SetSize(2);
  EXPECT_EQ(s.Position(), 2);
  s.Seek(0);
  EXPECT_THROW(s.ReadBuffer(buf, 3), KvrError);
}

TEST(MemoryStream, CopyFromCopiesExactlyAndFailsOnShortSource) {
  // Every byte tells its place, so that a copy from a wrong offset shows.
  std::vector<uint8_t> bytes(3000000);
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = uint8_t(k * 7 + k / 251);
  TMemoryStream src(bytes);
  TMemoryStream dst;
  src.Seek(10);
  dst.CopyFrom(src, 2999990);
  EXPECT_EQ(dst.Size(), 2999990);
  EXPECT_TRUE(dst.ReadAll() == std::vector<uint8_t>(bytes.begin() + 10, bytes.end()));
  src.Seek(2999999);
  EXPECT_THROW(dst.CopyFrom(src, 2), KvrError);
}

// A task record's copy has every field but the loaded data, which stays
// with the original; a move takes it along.
TEST(TaskRecord, CopiesLeaveTheDataBehindMovesTakeIt) {
  TTask a;
  a.TaskType = ttAdd;
  a.FileName = "data/x.dat";
  a.ExtName = "x.dat";
  a.ExtDir = "in/";
  a.Compress = true;
  a.FshMode = 2;
  a.FshHash = "0x12345678";
  a.BigNo = 7;
  a.BigID = "big01";
  a.Data = std::make_unique<TMemoryStream>(std::vector<uint8_t>{1, 2, 3});
  TTask b = a;
  EXPECT_TRUE(a.Data);
  EXPECT_FALSE(b.Data);
  EXPECT_EQ(std::tie(b.TaskType, b.FileName, b.ExtName, b.ExtDir, b.Compress, b.FshMode, b.FshHash, b.BigNo, b.BigID),
            std::tie(a.TaskType, a.FileName, a.ExtName, a.ExtDir, a.Compress, a.FshMode, a.FshHash, a.BigNo, a.BigID));
  b.Data = std::make_unique<TMemoryStream>();
  b = a;
  EXPECT_FALSE(b.Data);
  TTask c = std::move(a);
  ASSERT_TRUE(c.Data);
  EXPECT_EQ(c.Data->Size(), 3);
}

}  // namespace
}  // namespace kvr
