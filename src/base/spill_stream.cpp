#include "base/spill_stream.h"

#include <algorithm>

#include "base/error.h"

namespace kvr {

TStreamWindow::TStreamWindow(std::shared_ptr<TStream> base, int64_t offset, int64_t size)
    : base_(std::move(base)), offset_(offset), size_(size) {}

size_t TStreamWindow::Read(void* buf, size_t n) {
  if (pos_ >= size_) return 0;
  n = size_t(std::min<int64_t>(int64_t(n), size_ - pos_));
  base_->Seek(offset_ + pos_);
  const size_t got = base_->Read(buf, n);
  pos_ += int64_t(got);
  return got;
}

void TStreamWindow::Write(const void*, size_t) { throw KvrError("Stream write error: the stream is read-only"); }

void TStreamWindow::SetSize(int64_t) { throw KvrError("Stream size error: the stream is read-only"); }

void TStreamWindow::Seek(int64_t pos) {
  if (pos < 0) throw KvrError("Stream seek error");
  pos_ = pos;
}

TSpillFile::TSpillFile(std::unique_ptr<TStream> file) : file_(std::move(file)), end_(file_->Size()) {}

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
  end_ = at + int64_t(n);
  return std::make_unique<TStreamWindow>(file_, at, int64_t(n));
}

}  // namespace kvr
