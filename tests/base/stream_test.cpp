#include "base/stream.h"

#include <gtest/gtest.h>

#include "base/error.h"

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

}  // namespace
}  // namespace kvr
