// Open files with Windows share semantics. On POSIX the share modes are kept
// with open-file-description locks on bytes far past any data, so a second
// process (or a second open in this one) sees a file as in use exactly where
// Windows would refuse it; Delete and Rename honour them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kvr::platform {

enum class Access { kRead, kReadWrite };
// What other opens of the same file may do while this one is open.
enum class Share {
  kReadWrite,   // others may read and write
  kDenyWrite,   // others may read ("denying other writers")
  kExclusive,   // no sharing at all
};
enum class Disposition {
  kOpenExisting,      // fail if the file does not exist
  kCreateAlways,      // create, or truncate an existing file
};

class File {
 public:
  // Throws KvrError carrying the platform's message, e.g.
  // "Cannot open file \"x\". No such file or directory".
  static std::unique_ptr<File> Open(const std::string& path, Access access, Share share,
                                    Disposition disposition = Disposition::kOpenExisting);
  // Creates a file that does not exist yet, for reading and writing, in one
  // step that never follows a link. Null when the name is taken, by anything
  // (a file, a directory, a link, dangling or not), which is left alone; any
  // other failure throws KvrError "Cannot create file \"x\". <reason>". A
  // file made just now is open nowhere else, so its share mode needs no test
  // against other opens.
  static std::unique_ptr<File> CreateNew(const std::string& path, Share share);
  virtual ~File() = default;

  virtual size_t Read(void* buf, size_t n) = 0;           // short only at end of file
  virtual void Write(const void* buf, size_t n) = 0;      // all or throw
  virtual void Seek(int64_t pos) = 0;
  virtual int64_t Position() const = 0;
  virtual int64_t Size() const = 0;
  virtual void SetSize(int64_t size) = 0;
  virtual void Flush() = 0;                                // to stable storage
  // A hint that len bytes at pos will be read soon: the system may start
  // fetching them now. Changes nothing the file holds or a read returns.
  virtual void WillNeed(int64_t /*pos*/, int64_t /*len*/) {}
  // A hint that the file will be flushed once complete: the system may start
  // writing what is written from here on to the disk as it goes, so that the
  // flush waits for less. Durability still comes from Flush alone (Windows'
  // own write-behind does this already).
  virtual void WriteBehind() {}
  // A hint that a flush will follow: the system may start writing all that
  // was written so far now. Several files started before the first of them
  // is flushed reach the disk together instead of one flush at a time.
  virtual void StartFlush() {}
  // Copies up to len bytes of src, from src_pos, to this file at its position
  // inside the system, without passing them through the program; advances
  // the position. Returns how many bytes it copied: fewer (0 where the system
  // has no such copy, or for these two files) leaves the rest to the caller.
  // Throws like Write on a write error.
  virtual int64_t CopyFrom(File& /*src*/, int64_t /*src_pos*/, int64_t /*len*/) { return 0; }
  const std::string& Path() const { return path_; }

 protected:
  std::string path_;
};

}  // namespace kvr::platform
