// A stream over an open platform file; owns the file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "base/stop_request.h"
#include "base/stream.h"
#include "platform/file.h"

namespace kvr {

class TFileStream : public TStream {
 public:
  // Most bytes the system copies between two safe points (see CopyRangeFrom).
  static constexpr int64_t kStopStretch = int64_t(64) << 20;
  TFileStream(const std::string& path, platform::Access access, platform::Share share,
              platform::Disposition disposition = platform::Disposition::kOpenExisting)
      : file_(platform::File::Open(path, access, share, disposition)) {}
  explicit TFileStream(std::unique_ptr<platform::File> file) : file_(std::move(file)) {}
  size_t Read(void* buf, size_t n) override { return file_->Read(buf, n); }
  void Write(const void* buf, size_t n) override { file_->Write(buf, n); }
  void Seek(int64_t pos) override { file_->Seek(pos); }
  int64_t Position() const override { return file_->Position(); }
  int64_t Size() const override { return file_->Size(); }
  void SetSize(int64_t size) override { file_->SetSize(size); }
  void Flush() override { file_->Flush(); }
  // See platform::File.
  void WillNeed(int64_t pos, int64_t len) override { file_->WillNeed(pos, len); }
  void WriteBehind() override { file_->WriteBehind(); }
  void StartFlush() override { file_->StartFlush(); }
  int64_t CopyRangeFrom(TStream& src, int64_t pos, int64_t len) override {
    auto* from = dynamic_cast<TFileStream*>(&src.Opened());
    if (!from) return 0;
    // In stretches with a safe point between them: an archive's rebuild
    // copies gigabytes in one call.
    int64_t done = 0;
    while (done < len) {
      if (done > 0) StopPoint();
      const int64_t want = std::min(len - done, kStopStretch);
      const int64_t got = file_->CopyFrom(*from->file_, pos + done, want);
      done += got;
      if (got < want) break;
    }
    return done;
  }
  const std::string& Path() const { return file_->Path(); }

 private:
  std::unique_ptr<platform::File> file_;
};

// Shorthands for the opens the system uses.
inline std::unique_ptr<TFileStream> OpenForReading(const std::string& path) {
  return std::make_unique<TFileStream>(path, platform::Access::kRead, platform::Share::kDenyWrite);
}
inline std::unique_ptr<TFileStream> OpenForUpdate(const std::string& path) {
  return std::make_unique<TFileStream>(path, platform::Access::kReadWrite, platform::Share::kDenyWrite);
}
inline std::unique_ptr<TFileStream> CreateFileStream(const std::string& path) {
  return std::make_unique<TFileStream>(path, platform::Access::kReadWrite, platform::Share::kDenyWrite,
                                       platform::Disposition::kCreateAlways);
}
// A file that does not exist yet, created in one step with the share mode of
// CreateFileStream; null when the name is taken (see platform::File).
inline std::unique_ptr<TFileStream> CreateNewFileStream(const std::string& path) {
  auto file = platform::File::CreateNew(path, platform::Share::kDenyWrite);
  return file ? std::make_unique<TFileStream>(std::move(file)) : nullptr;
}

}  // namespace kvr
