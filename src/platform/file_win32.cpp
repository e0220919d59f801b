#include "platform/file.h"

#include <algorithm>

#include "base/error.h"
#include "platform/fault_injection.h"
#include "platform/win32_util.h"

namespace kvr::platform {

namespace {

// ReadFile/WriteFile take a DWORD count; stay well below it.
constexpr size_t kMaxIo = size_t(1) << 30;

OVERLAPPED At(int64_t pos) {
  OVERLAPPED ov = {};
  ov.Offset = DWORD(uint64_t(pos) & 0xFFFFFFFFu);
  ov.OffsetHigh = DWORD(uint64_t(pos) >> 32);
  return ov;
}

class Win32File : public File {
 public:
  Win32File(HANDLE h, std::string path) : h_(h) { path_ = std::move(path); }
  ~Win32File() override { CloseHandle(h_); }

  // Positioned reads and writes (an OVERLAPPED offset on a synchronous
  // handle) keep the position ours, as pread/pwrite do on POSIX.
  size_t Read(void* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      DWORD chunk = DWORD(std::min(n - done, kMaxIo));
      DWORD got = 0;
      OVERLAPPED ov = At(pos_);
      if (!ReadFile(h_, static_cast<char*>(buf) + done, chunk, &got, &ov)) {
        if (GetLastError() == ERROR_HANDLE_EOF) break;
        Fail("Read error");
      }
      if (got == 0) break;
      done += got;
      pos_ += got;
    }
    return done;
  }

  void Write(const void* buf, size_t n) override {
    FaultPoint(FaultOp::kWrite, path_);
    size_t done = 0;
    while (done < n) {
      DWORD chunk = DWORD(std::min(n - done, kMaxIo));
      DWORD put = 0;
      OVERLAPPED ov = At(pos_);
      if (!WriteFile(h_, static_cast<const char*>(buf) + done, chunk, &put, &ov)) Fail("Write error");
      if (put == 0) {
        SetLastError(ERROR_WRITE_FAULT);
        Fail("Write error");
      }
      done += put;
      pos_ += put;
    }
  }

  void Seek(int64_t pos) override {
    if (pos < 0) throw KvrError("Seek error on \"" + path_ + "\"");
    pos_ = pos;
  }
  int64_t Position() const override { return pos_; }
  int64_t Size() const override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h_, &size)) return 0;
    return size.QuadPart;
  }
  void SetSize(int64_t size) override {
    FaultPoint(FaultOp::kSetSize, path_);
    if (size < 0) throw KvrError("Cannot set the size of \"" + path_ + "\"");
    LARGE_INTEGER at;
    at.QuadPart = size;
    if (!SetFilePointerEx(h_, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h_))
      Fail("Cannot set the size of");
    if (pos_ > size) pos_ = size;
  }
  void Flush() override {
    FaultPoint(FaultOp::kFlush, path_);
    if (!FlushFileBuffers(h_)) Fail("Flush error");
  }

 private:
  [[noreturn]] void Fail(const char* what) {
    throw KvrError(std::string(what) + " \"" + path_ + "\". " + win32::LastErrorText());
  }
  HANDLE h_;
  int64_t pos_ = 0;
};

DWORD ShareFlags(Share share) {
  switch (share) {
    case Share::kReadWrite: return FILE_SHARE_READ | FILE_SHARE_WRITE;
    case Share::kDenyWrite: return FILE_SHARE_READ;
    case Share::kExclusive: return 0;
  }
  return 0;
}

}  // namespace

std::unique_ptr<File> File::Open(const std::string& path, Access access, Share share,
                                 Disposition disposition) {
  bool create = disposition == Disposition::kCreateAlways;
  DWORD desired = GENERIC_READ;
  if (access == Access::kReadWrite || create) desired |= GENERIC_WRITE;
  // Created, or opened and then emptied: an existing file keeps its
  // attributes (hidden, system) as CREATE_ALWAYS would refuse to, and one
  // that is empty already is not truncated. Under Wine on Linux, truncating
  // marks a file on ext4 to be written out at close, which for a temporary
  // file that is deleted unread is a write, and on a discarding mount a
  // wait, for nothing.
  HANDLE h = CreateFileA(path.c_str(), desired, ShareFlags(share), nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A directory opens as "access denied"; say what it is.
    DWORD attr = GetFileAttributesA(path.c_str());
    std::string reason = (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY))
                             ? std::string("Is a directory")
                             : win32::ErrorText(err);
    const char* verb = create ? "Cannot create file" : "Cannot open file";
    throw KvrError(std::string(verb) + " \"" + path + "\". " + reason);
  }
  LARGE_INTEGER size;
  if (create && (!GetFileSizeEx(h, &size) || size.QuadPart != 0)) {
    LARGE_INTEGER start;
    start.QuadPart = 0;
    if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      throw KvrError("Cannot create file \"" + path + "\". " + win32::ErrorText(err));
    }
  }
  return std::make_unique<Win32File>(h, path);
}

std::unique_ptr<File> File::CreateNew(const std::string& path, Share share) {
  // CREATE_NEW fails on any existing name; with the reparse-point flag a
  // link, dangling or not, is such a name itself and never followed to
  // create what it points at.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, ShareFlags(share), nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // Whatever the error says, a name that is there is taken.
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS ||
        GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
      return nullptr;
    throw KvrError("Cannot create file \"" + path + "\". " + win32::ErrorText(err));
  }
  return std::make_unique<Win32File>(h, path);
}

}  // namespace kvr::platform
