/*
 * Implements the spill store: TSpillFile::Append writes each block at the end of one shared file
 * and returns a TStreamWindow onto it. Every window reads through the one TSpillReader, which
 * keeps a chunk of the file in memory, so blocks read back in order mostly cost no file read of
 * their own. The reader's end is moved after each successful append, so no read reaches past the
 * bytes stored.
 */
#include "base/spill_stream.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"

namespace kvr {

TStreamWindow::TStreamWindow(std::shared_ptr<TStream> base, int64_t offset, int64_t size)
    : base_(std::move(base)), offset_(offset), size_(size) {}

size_t TStreamWindow::Read(void* buf, size_t n) {
  if (pos_ >= size_) return 0;
  // Clamps the read to the window: with size_ 100 and pos_ 90, a request for 50 bytes reads 10.
  n = size_t(std::min<int64_t>(int64_t(n), size_ - pos_));
  // Seeking before every read is what lets windows that share base_ be read in any interleaving.
  base_->Seek(offset_ + pos_);
  const size_t got = base_->Read(buf, n);
  pos_ += int64_t(got);
  return got;
}

void TReadOnlyStream::Write(const void*, size_t) { throw KvrError("Stream write error: the stream is read-only"); }

void TReadOnlyStream::SetSize(int64_t) { throw KvrError("Stream size error: the stream is read-only"); }

void TStreamWindow::Seek(int64_t pos) {
  if (pos < 0) throw KvrError("Stream seek error");
  pos_ = pos;
}

namespace {

// What a read of a spill file takes in at once.
constexpr size_t kSpillChunk = 256 << 10;

}  // namespace

size_t TSpillReader::Read(void* buf, size_t n) {
  if (pos_ >= end_) return 0;
  n = size_t(std::min<int64_t>(int64_t(n), end_ - pos_));
  const int64_t chunk_end = chunk_at_ + int64_t(chunk_.size());
  // A miss is a request that starts before the chunk or runs past its end; anything inside the
  // chunk is copied from memory.
  if (pos_ < chunk_at_ || pos_ + int64_t(n) > chunk_end) {
    if (n >= kSpillChunk) {
      // A large block goes straight through.
      file_->Seek(pos_);
      const size_t got = file_->Read(buf, n);
      pos_ += int64_t(got);
      return got;
    }
    // The new chunk starts at pos_ and never runs past end_, so only bytes already appended are
    // cached.
    chunk_.resize(size_t(std::min<int64_t>(int64_t(kSpillChunk), end_ - pos_)));
    chunk_at_ = pos_;
    file_->Seek(pos_);
    size_t filled = 0;
    while (filled < chunk_.size()) {
      const size_t got = file_->Read(chunk_.data() + filled, chunk_.size() - filled);
      if (got == 0) break;
      filled += got;
    }
    chunk_.resize(filled);
    // The file may yield fewer bytes than asked; n is cut to what the chunk actually holds.
    n = std::min(n, filled);
  }
  std::memcpy(buf, chunk_.data() + (pos_ - chunk_at_), n);
  pos_ += int64_t(n);
  return n;
}

// end_ starts at the stream's current size, so bytes already in the file count as stored and new
// blocks follow them.
TSpillFile::TSpillFile(std::unique_ptr<TStream> file)
    : file_(std::move(file)), reader_(std::make_shared<TSpillReader>(file_)), end_(file_->Size()) {
  reader_->SetEnd(end_);
}

std::unique_ptr<TStreamWindow> TSpillFile::Append(const void* data, size_t n) {
  const int64_t at = end_;
  try {
    file_->Seek(at);
    file_->Write(data, n);
  } catch (...) {
    // What did get written is cut away; should that fail too, the bytes are
    // harmless: the next block is written over them.
    try {
      file_->SetSize(at);
    } catch (...) {
    }
    throw;
  }
  // end_ moves only after the write succeeded, so a failed Append leaves the store's size as it
  // was.
  end_ = at + int64_t(n);
  reader_->SetEnd(end_);
  return std::make_unique<TStreamWindow>(reader_, at, int64_t(n));
}

}  // namespace kvr
