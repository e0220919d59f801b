// A file stream that holds an open handle only while it is in use. It opens
// on first access, lets go of the handle when a read reaches the end of the
// file or when the owner parks it, and reopens at the same position on the
// next access. A job that queues twenty thousand files then waits with a
// handful of open handles instead of twenty thousand. Parked, it answers for
// its size with what the last open saw, instead of opening again.
#pragma once

#include <memory>
#include <string>

#include "platform/file_stream.h"

namespace kvr {

class TLazyFileStream : public TStream {
 public:
  TLazyFileStream(std::string path, platform::Access access, platform::Share share)
      : path_(std::move(path)), access_(access), share_(share) {}

  // Opens once, so that a file that cannot be opened is reported now.
  void Check() {
    Ensure();
    Park();
  }
  void Park() override {
    if (!file_) return;
    size_ = file_->Size();
    file_.reset();
  }

  size_t Read(void* buf, size_t n) override {
    Ensure();
    size_t got = file_->Read(buf, n);
    pos_ = file_->Position();
    if (got < n || pos_ >= file_->Size()) Park();
    return got;
  }
  void Write(const void* buf, size_t n) override {
    Ensure();
    file_->Write(buf, n);
    pos_ = file_->Position();
  }
  void Seek(int64_t pos) override {
    if (file_) file_->Seek(pos);
    pos_ = pos;
  }
  int64_t Position() const override { return pos_; }
  int64_t Size() const override {
    if (file_) return file_->Size();
    if (size_ >= 0) return size_;
    TFileStream f(path_, access_, share_);
    size_ = f.Size();
    return size_;
  }
  void SetSize(int64_t size) override {
    Ensure();
    file_->SetSize(size);
    pos_ = file_->Position();
  }
  void Flush() override {
    if (file_) file_->Flush();
  }
  TStream& Opened() override {
    Ensure();
    return *file_;
  }
  const std::string& Path() const { return path_; }

 private:
  void Ensure() {
    if (file_) return;
    file_ = std::make_unique<TFileStream>(path_, access_, share_);
    file_->Seek(pos_);
  }

  std::string path_;
  platform::Access access_;
  platform::Share share_;
  std::unique_ptr<TFileStream> file_;
  int64_t pos_ = 0;
  mutable int64_t size_ = -1;  // as the last open saw it; -1 before any
};

}  // namespace kvr
