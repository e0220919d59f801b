#include "platform/fs_lock.h"

#include "platform/win32_util.h"

namespace kvr::platform {

namespace {

// The share mode is the lock: readers open for reading and let others read;
// a writer opens for both and lets nobody in. Nobody shares delete, so the
// file cannot be removed while anyone holds it, and the system closes the
// handles of a process that dies.
//
// The name itself is opened, never what a link under it points at, so that
// no run (a reading one least of all) creates or opens a file elsewhere: a
// link found there is removed as itself and a real lock file made instead.
HANDLE OpenLockFile(const std::string& path, LockMode mode, DWORD* err) {
  bool shared = mode == LockMode::kShared;
  DWORD access = shared ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  for (int tries = 0; tries < 2; ++tries) {
    HANDLE h = CreateFileA(path.c_str(), access, shared ? FILE_SHARE_READ : 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      *err = GetLastError();
      // A link to a directory opens as "access denied" like a directory.
      DWORD attr = GetFileAttributesA(path.c_str());
      if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_REPARSE_POINT) ||
          !(attr & FILE_ATTRIBUTE_DIRECTORY) || !RemoveDirectoryA(path.c_str()))
        return h;
      continue;
    }
    FILE_ATTRIBUTE_TAG_INFO info;
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) ||
        !(info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return h;
    CloseHandle(h);
    if (!DeleteFileA(path.c_str())) break;
  }
  *err = ERROR_CANT_ACCESS_FILE;
  return INVALID_HANDLE_VALUE;
}

bool IsBusy(DWORD err) { return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION; }

class Win32DirLock : public DirLock {
 public:
  Win32DirLock(HANDLE h, std::string path, LockMode mode) : h_(h), path_(std::move(path)), mode_(mode) {}

  ~Win32DirLock() override {
    if (h_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(h_);
    // Refused while another holder has the file open: it stays theirs.
    DeleteFileA(path_.c_str());
  }

  LockMode Mode() const override { return mode_; }

  bool Upgrade() override {
    if (mode_ == LockMode::kExclusive) return true;
    // A handle's share mode cannot change, and our own reading handle would
    // refuse the writer's open: let go, then ask again.
    CloseHandle(h_);
    DWORD err = 0;
    h_ = OpenLockFile(path_, LockMode::kExclusive, &err);
    if (h_ != INVALID_HANDLE_VALUE) {
      mode_ = LockMode::kExclusive;
      return true;
    }
    // Back to reading; a writer that came in between has taken it from us.
    h_ = OpenLockFile(path_, LockMode::kShared, &err);
    return false;
  }

  bool Held() const override { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
  std::string path_;
  LockMode mode_;
};

}  // namespace

LockResult TryLockFile(const std::string& path, LockMode mode, std::unique_ptr<DirLock>* lock,
                       std::string* why) {
  DWORD err = 0;
  HANDLE h = OpenLockFile(path, mode, &err);
  if (h != INVALID_HANDLE_VALUE) {
    *lock = std::make_unique<Win32DirLock>(h, path, mode);
    return LockResult::kHeld;
  }
  if (IsBusy(err)) return LockResult::kBusy;
  // A directory opens as "access denied"; say what it is.
  DWORD attr = GetFileAttributesA(path.c_str());
  *why = (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) ? std::string("Is a directory")
                                                                                : win32::ErrorText(err);
  return LockResult::kUnavailable;
}

}  // namespace kvr::platform
