/*
 * Gives TStream its shared helpers, built only on the virtual Read, Write, Seek and Size. It also
 * implements TMemoryStream over a growable byte vector whose position may lie past its end.
 */
#include "base/stream.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "base/stop_request.h"

namespace kvr {

void TStream::ReadBuffer(void* buf, size_t n) {
  if (Read(buf, n) != n) throw KvrError("Stream read error");
}

void TStream::CopyFrom(TStream& src, int64_t count) {
  if (count <= 0) return;
  // The block is no larger than the copy: a 10 KB copy allocates 10 KB, not kCopyBlockSize.
  TByteBlock block(size_t(std::min<int64_t>(count, int64_t(kCopyBlockSize))));
  while (count > 0) {
    // Checked before each block, so a long copy stops within one block of the request.
    StopPoint();
    size_t want = size_t(std::min<int64_t>(count, int64_t(block.size())));
    size_t got = src.Read(block.data(), want);
    // Zero means src ended early; a short nonzero read is written and the loop asks again.
    if (got == 0) throw KvrError("Stream read error");
    Write(block.data(), got);
    count -= int64_t(got);
  }
}

void TStream::WriteZeros(int64_t count) {
  static const std::vector<uint8_t> zeros(1 << 16, 0);
  while (count > 0) {
    size_t n = size_t(std::min<int64_t>(count, int64_t(zeros.size())));
    Write(zeros.data(), n);
    count -= int64_t(n);
  }
}

std::vector<uint8_t> TStream::ReadAll() {
  int64_t size = Size();
  // A negative size gives an empty vector rather than a huge allocation.
  std::vector<uint8_t> data(size_t(size < 0 ? 0 : size));
  Seek(0);
  ReadBuffer(data.data(), data.size());
  return data;
}

size_t TMemoryStream::Read(void* buf, size_t n) {
  if (pos_ >= int64_t(data_.size())) return 0;
  size_t avail = data_.size() - size_t(pos_);
  n = std::min(n, avail);
  if (n) std::memcpy(buf, data_.data() + pos_, n);
  pos_ += int64_t(n);
  return n;
}

void TMemoryStream::Write(const void* buf, size_t n) {
  if (n == 0) return;
  // A write at a position past the end grows the vector, and resize fills the gap with zero bytes.
  size_t end = size_t(pos_) + n;
  if (end > data_.size()) data_.resize(end);
  std::memcpy(data_.data() + pos_, buf, n);
  pos_ = int64_t(end);
}

void TMemoryStream::Seek(int64_t pos) {
  if (pos < 0) throw KvrError("Stream seek error");
  pos_ = pos;
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0) throw KvrError("Stream size error");
  data_.resize(size_t(size));
  if (pos_ > size) pos_ = size;
}

}  // namespace kvr
