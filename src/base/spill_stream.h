// Many small blocks of data kept in one shared file: each block is appended
// once and then read through a window of its own, while the file holds one
// handle for all of them. The engine parks its finished temporary copies
// here when keeping them in memory would cost too much.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/stream.h"

namespace kvr {

// A stream that is only read: writing or resizing it throws KvrError.
class TReadOnlyStream : public TStream {
 public:
  void Write(const void* buf, size_t n) final;
  void SetSize(int64_t size) final;
};

// A read-only view of one stretch of a shared stream. The window seeks the
// shared stream before every read, so any number of windows onto one stream
// may be read in any order. The stream lives as long as its last window.
class TStreamWindow : public TReadOnlyStream {
 public:
  TStreamWindow(std::shared_ptr<TStream> base, int64_t offset, int64_t size);
  size_t Read(void* buf, size_t n) override;
  void Seek(int64_t pos) override;
  int64_t Position() const override { return pos_; }
  int64_t Size() const override { return size_; }
  int64_t Offset() const { return offset_; }

 private:
  std::shared_ptr<TStream> base_;
  int64_t offset_;
  int64_t size_;
  int64_t pos_ = 0;
};

// The reads of a spill file's windows. Blocks are mostly read back in the
// order they were appended, many of them a few KB: a read takes the chunk
// that starts there into memory, and the next blocks' reads are served from
// it instead of one read of the file each. Only bytes already appended are
// ever taken, and those never change. The file is written only through
// its TSpillFile.
class TSpillReader : public TReadOnlyStream {
 public:
  explicit TSpillReader(std::shared_ptr<TStream> file) : file_(std::move(file)) {}
  size_t Read(void* buf, size_t n) override;
  void Seek(int64_t pos) override { pos_ = pos; }
  int64_t Position() const override { return pos_; }
  int64_t Size() const override { return end_; }
  // The bytes appended so far; reads stop there.
  void SetEnd(int64_t end) { end_ = end; }

 private:
  std::shared_ptr<TStream> file_;
  int64_t end_ = 0;
  int64_t pos_ = 0;
  std::vector<uint8_t> chunk_;
  int64_t chunk_at_ = 0;  // where chunk_ starts in the file
};

// An append-only store of blocks on one stream (in practice a temporary
// file): Append writes a block at the end and returns a window onto it.
class TSpillFile {
 public:
  explicit TSpillFile(std::unique_ptr<TStream> file);
  // Writes the block after the last one. A write that fails cuts the stream
  // back to where the block began (as far as it can) and throws; the blocks
  // already stored stay readable.
  std::unique_ptr<TStreamWindow> Append(const void* data, size_t n);
  // Bytes stored so far.
  int64_t Size() const { return end_; }

 private:
  std::shared_ptr<TStream> file_;
  std::shared_ptr<TSpillReader> reader_;
  int64_t end_ = 0;
};

}  // namespace kvr
