// Byte streams: the one interface through which format code reads and writes.
// A stream owns what it wraps (a file, a memory block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvr {

class TStream {
 public:
  virtual ~TStream() = default;
  // Reads up to n bytes at the position; returns how many were read.
  virtual size_t Read(void* buf, size_t n) = 0;
  // Writes all n bytes at the position or throws KvrError.
  virtual void Write(const void* buf, size_t n) = 0;
  virtual void Seek(int64_t pos) = 0;
  virtual int64_t Position() const = 0;
  virtual int64_t Size() const = 0;
  // Grows (with zero bytes) or cuts the stream; the position is kept unless it
  // lies past the new end, when it moves to the end.
  virtual void SetSize(int64_t size) = 0;
  // Makes written data durable (a no-op for memory).
  virtual void Flush() {}
  // A hint that the stream will not be used for a while: file streams that
  // can reopen themselves let go of their handle.
  virtual void Park() {}
  // A hint that len bytes at pos will be read soon (files pass it on to the
  // system; memory has nothing to fetch).
  virtual void WillNeed(int64_t /*pos*/, int64_t /*len*/) {}
  // A hint that the stream will be flushed once complete (see
  // platform::File::WriteBehind).
  virtual void WriteBehind() {}
  // A hint that Flush will follow (see platform::File::StartFlush).
  virtual void StartFlush() {}
  // Copies up to len bytes of src, from pos, to this stream's position
  // without passing them through the program, where the system can (two
  // files); returns how many it copied and leaves the rest to the caller.
  virtual int64_t CopyRangeFrom(TStream& /*src*/, int64_t /*pos*/, int64_t /*len*/) { return 0; }
  // The stream that holds this one's bytes at the same positions, ready to
  // be read: what a system copy from this stream copies from. A stream that
  // opens its file only when it is used opens it here.
  virtual TStream& Opened() { return *this; }

  // Reads exactly n bytes or throws KvrError("Stream read error").
  void ReadBuffer(void* buf, size_t n);
  // Copies count bytes from src's position to this stream's position, in
  // large blocks; throws if src ends early.
  void CopyFrom(TStream& src, int64_t count);
  // Writes count zero bytes.
  void WriteZeros(int64_t count);
  // Reads the whole stream from position 0 into memory.
  std::vector<uint8_t> ReadAll();
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> data) : data_(std::move(data)) {}
  size_t Read(void* buf, size_t n) override;
  void Write(const void* buf, size_t n) override;
  void Seek(int64_t pos) override;
  int64_t Position() const override { return pos_; }
  int64_t Size() const override { return int64_t(data_.size()); }
  void SetSize(int64_t size) override;
  std::vector<uint8_t>& Data() { return data_; }
  const std::vector<uint8_t>& Data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};

// Size of the blocks in which streams are copied.
constexpr size_t kCopyBlockSize = 1 << 20;

// Bytes that are always written before they are read: a copy block, a block
// read whole from a file. Unlike a vector it is not zero-filled when made;
// for a fresh 1 MB block that costs more than copying a small file through it.
class TByteBlock {
 public:
  explicit TByteBlock(size_t size = 0)
      : data_(size ? std::make_unique_for_overwrite<uint8_t[]>(size) : nullptr), size_(size) {}
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t k) { return data_[k]; }
  const uint8_t& operator[](size_t k) const { return data_[k]; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
};

// Stretches of at least this many bytes between two files are copied by the
// system (CopyRangeFrom); shorter ones are cheaper through a buffer.
constexpr int64_t kSystemCopyMin = 64 << 10;

}  // namespace kvr
