// A lock file that keeps two runs from working on one game file system at
// once: any number of shared holders (runs that only read) or one exclusive
// holder (a run that changes it). Taking it never waits. The system drops a
// lock with the process that held it, so a killed run leaves at most a stale
// file behind, which the next run simply takes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kvr::platform {

enum class LockMode : uint8_t { kShared, kExclusive };
enum class LockResult : uint8_t {
  kHeld,         // the lock is ours
  kBusy,         // held elsewhere in a mode that conflicts with ours
  kUnavailable,  // the lock file cannot be created or opened at all
};

// Held while the object lives.
class DirLock {
 public:
  // Releases the lock; the last holder removes the lock file.
  virtual ~DirLock() = default;
  virtual LockMode Mode() const = 0;
  // Shared becomes exclusive; false while another holder is there. Where the
  // system cannot change a lock in place the lock may be lost on the way:
  // Held() then says so.
  virtual bool Upgrade() = 0;
  virtual bool Held() const = 0;
};

// Takes the lock file at `path`, creating it when missing. Another lock
// object of this process conflicts just as another process does. kHeld sets
// *lock; kUnavailable (a missing or read-only directory, say) sets *why to
// the platform's reason alone, e.g. "No such file or directory".
LockResult TryLockFile(const std::string& path, LockMode mode, std::unique_ptr<DirLock>* lock,
                       std::string* why);

}  // namespace kvr::platform
