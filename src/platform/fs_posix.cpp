#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "platform/fault_injection.h"
#include "platform/file.h"
#include "platform/posix_path.h"
#include "platform/power_cut.h"
#include "platform/share_lock_posix.h"

namespace kvr::platform {

const char kPathDelim = '/';

bool IsPathDelim(char c) { return c == '/' || c == '\\'; }

namespace {

constexpr size_t kCopyBlock = 1 << 20;
constexpr mode_t kAnyWrite = S_IWUSR | S_IWGRP | S_IWOTH;

bool StatOf(const std::string& posix_path, struct stat& st) { return ::stat(posix_path.c_str(), &st) == 0; }

bool IsDir(const std::string& posix_path) {
  struct stat st;
  return StatOf(posix_path, st) && S_ISDIR(st.st_mode);
}

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// '*' and '?' as Windows applies them to long names: ASCII letters without
// regard to case. Backtracks to the last star only, so it stays linear-ish.
bool WildMatch(const std::string& name, const std::string& mask) {
  size_t n = 0, m = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = n;
    } else if (m < mask.size() && (mask[m] == '?' || FoldAscii(mask[m]) == FoldAscii(name[n]))) {
      ++m;
      ++n;
    } else if (star != std::string::npos) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

// Scripts written for Windows say "*.*" for every file; there it also finds
// names without a dot, and "name.*" finds "name".
bool DosMaskMatches(const std::string& name, const std::string& mask) {
  if (WildMatch(name, mask)) return true;
  if (mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0 && name.find('.') == std::string::npos)
    return WildMatch(name, mask.substr(0, mask.size() - 2));
  return false;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Entry names of a directory, "." and ".." left out, sorted bytewise so that
// every walk is reproducible. False when the directory cannot be read.
bool ListDir(const std::string& dir, std::vector<std::string>& names) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.empty() ? "." : dir.c_str()));
  if (!d) return false;
  while (const dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  return true;
}

// The regular files and directories of a listing, as far as the listing
// itself tells them (d_type: one stat fewer per name); other entries, links
// among them, and file systems that do not tell are left to a stat.
enum class TKind : uint8_t { kFile, kDir, kAsk };
struct TListed {
  std::string Name;
  TKind Kind;
  bool operator<(const TListed& o) const { return Name < o.Name; }
};

bool ListDirTyped(const std::string& dir, std::vector<TListed>& entries) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.empty() ? "." : dir.c_str()));
  if (!d) return false;
  while (const dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const TKind kind = e->d_type == DT_REG ? TKind::kFile : e->d_type == DT_DIR ? TKind::kDir : TKind::kAsk;
    entries.push_back({e->d_name, kind});
  }
  std::sort(entries.begin(), entries.end());
  return true;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + '/' + name;
}

// Without a trailing '/', except for the root itself.
std::string StripSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool Refused(const std::string& posix_path) {
  struct stat st;
  if (::lstat(posix_path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (!(st.st_mode & S_IWUSR) || FileInUse(posix_path));
}

// Copies the bytes of one regular file through share-mode opens, so that a
// target in use is refused as Windows would; the copy keeps the source's
// permission bits (read-only included) and modification time.
bool CopyRegularFile(const std::string& src, const std::string& dst) {
  struct stat ss, ds;
  if (!StatOf(src, ss) || !S_ISREG(ss.st_mode)) return false;
  if (StatOf(dst, ds)) {
    if (S_ISDIR(ds.st_mode)) return false;
    // Opening the target would empty the source.
    if (ds.st_dev == ss.st_dev && ds.st_ino == ss.st_ino) return false;
    ClearReadOnly(dst);
  }
  try {
    auto in = File::Open(src, Access::kRead, Share::kDenyWrite);
    auto out = File::Open(dst, Access::kReadWrite, Share::kExclusive, Disposition::kCreateAlways);
    std::vector<char> buf(kCopyBlock);
    for (;;) {
      size_t n = in->Read(buf.data(), buf.size());
      if (n == 0) break;
      out->Write(buf.data(), n);
    }
  } catch (const KvrError&) {
    return false;
  }
  struct timespec times[2] = {ss.st_atim, ss.st_mtim};
  ::utimensat(AT_FDCWD, dst.c_str(), times, 0);
  ::chmod(dst.c_str(), ss.st_mode & 07777);
  return true;
}

bool CopySymlink(const std::string& src, const std::string& dst) {
  std::string target(4096, '\0');
  ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
  if (n < 0 || size_t(n) >= target.size()) return false;
  target.resize(size_t(n));
  struct stat st;
  if (::lstat(dst.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) || Refused(dst) || ::unlink(dst.c_str()) != 0) return false;
  }
  return ::symlink(target.c_str(), dst.c_str()) == 0;
}

// The path with every link resolved; for a path that does not exist yet,
// its existing parent resolved and the name kept.
std::string Resolved(const std::string& path) {
  std::string p = StripSlash(ExpandFileName(path));
  if (char* r = ::realpath(p.c_str(), nullptr)) {
    std::string out = r;
    std::free(r);
    return out;
  }
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return p;
  std::string parent = Resolved(p.substr(0, slash));
  return (parent == "/" ? std::string() : parent) + p.substr(slash);
}

// True when `inner` lies inside `outer` or is it, also by way of links,
// which would make a tree copy feed on itself.
bool Inside(const std::string& inner, const std::string& outer) {
  std::string i = Resolved(inner), o = Resolved(outer);
  if (o == "/") return true;
  return i == o || (i.size() > o.size() && i.compare(0, o.size(), o) == 0 && i[o.size()] == '/');
}

bool CopyTree(const std::string& src, const std::string& dst) {
  if (Inside(dst, src)) return false;
  struct stat st;
  if (!StatOf(src, st)) return false;
  if (!IsDir(dst) && ::mkdir(dst.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return false;
  std::vector<std::string> names;
  if (!ListDir(src, names)) return false;
  bool ok = true;
  for (const std::string& name : names) {
    std::string from = Join(src, name), to = Join(dst, name);
    struct stat es;
    if (::lstat(from.c_str(), &es) != 0) {
      ok = false;
    } else if (S_ISDIR(es.st_mode)) {
      ok = CopyTree(from, to) && ok;
    } else if (S_ISLNK(es.st_mode)) {
      // Kept as a link, so a link to a parent cannot make the walk endless.
      ok = CopySymlink(from, to) && ok;
    } else if (S_ISREG(es.st_mode)) {
      ok = CopyRegularFile(from, to) && ok;
    }
    // Sockets, FIFOs and devices have no Windows counterpart: left out.
  }
  return ok;
}

bool RemoveTree(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR)) ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::vector<std::string> names;
  bool ok = ListDir(dir, names);
  for (const std::string& name : names) {
    std::string path = Join(dir, name);
    struct stat es;
    if (::lstat(path.c_str(), &es) != 0) {
      ok = false;
    } else if (S_ISDIR(es.st_mode)) {
      ok = RemoveTree(path) && ok;
    } else if (S_ISREG(es.st_mode) && FileInUse(path)) {
      ok = false;
    } else {
      ok = ::unlink(path.c_str()) == 0 && ok;
    }
  }
  return ::rmdir(dir.c_str()) == 0 && ok;
}

// rename(2) cannot cross file systems: copy beside the target first, so the
// target is still replaced in one step, then drop the source.
void MoveAcrossDevices(const std::string& src, const std::string& dst) {
  if (IsDir(src)) throw KvrError(std::strerror(EXDEV));
  std::string tmp = dst + ".kvrmove";
  if (!CopyRegularFile(src, tmp)) {
    ::unlink(tmp.c_str());
    throw KvrError(std::strerror(EXDEV));
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw KvrError(std::strerror(e));
  }
  ::unlink(src.c_str());
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  return StatOf(PosixPath(path), st) && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) { return IsDir(PosixPath(path)); }

bool NameExists(const std::string& path) {
  struct stat st;
  return ::lstat(PosixPath(path).c_str(), &st) == 0;
}

bool IsPlainFile(const std::string& path) {
  struct stat st;
  return ::lstat(PosixPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FileModTime(const std::string& path, int64_t& time) {
  struct stat st;
  if (!StatOf(PosixPath(path), st)) return false;
  time = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool SetFileModTime(const std::string& path, int64_t time) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = time_t(time / 1000000000);
  times[1].tv_nsec = long(time % 1000000000);
  return ::utimensat(AT_FDCWD, PosixPath(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// A read-only file is refused too, as Windows refuses it.
bool DeleteFile(const std::string& path) {
  if (FaultCrashed()) return false;
  std::string p = PosixPath(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (Refused(p)) return false;
  if (::unlink(p.c_str()) != 0) return false;
  CutDelete(path);
  return true;
}

// unlink(2) removes a link itself already.
bool DeleteName(const std::string& path) { return DeleteFile(path); }

bool HardLink(const std::string& existing, const std::string& link) {
  FaultPoint(FaultOp::kRename, link);
  if (FaultCrashed()) return false;
  if (::link(PosixPath(existing).c_str(), PosixPath(link).c_str()) != 0) return false;
  CutLink(existing, link);
  return true;
}

void RenameFile(const std::string& src, const std::string& dst) {
  FaultPoint(FaultOp::kRename, dst);
  std::string s = PosixPath(src), d = PosixPath(dst);
  try {
    struct stat st;
    if (::lstat(s.c_str(), &st) != 0) throw KvrError(std::strerror(errno));
    // Windows refuses to move a file that is open, or to replace one that is
    // open or read-only.
    if (S_ISREG(st.st_mode) && FileInUse(s)) throw KvrError(kFileInUseText);
    struct stat dt;
    if (::lstat(d.c_str(), &dt) == 0 && S_ISREG(dt.st_mode)) {
      if (FileInUse(d)) throw KvrError(kFileInUseText);
      if (!(dt.st_mode & S_IWUSR)) throw KvrError(std::strerror(EACCES));
    }
    if (::rename(s.c_str(), d.c_str()) != 0) {
      if (errno != EXDEV) throw KvrError(std::strerror(errno));
      MoveAcrossDevices(s, d);
    }
    CutRename(src, dst);
  } catch (const KvrError& e) {
    throw KvrError("Cannot rename \"" + src + "\" to \"" + dst + "\". " + e.what());
  }
}

bool SyncDirectory(const std::string& dir) {
  const std::string p = PosixPath(dir.empty() ? std::string(".") : dir);
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (ok) CutSyncDir(dir.empty() ? std::string(".") : dir);
  return ok;
}

namespace {

// EPERM when the file or directory is marked immutable or append-only (which
// stops a rename over it, or in it, even for root), else 0.
int ChangeFlagsRefusal(const std::string& posix_path) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
  const int fd = ::open(posix_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return 0;
  int flags = 0;
  const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  if (known && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) return EPERM;
#else
  (void)posix_path;
#endif
  return 0;
}

ReplaceObstacle RefusedBy(int err, std::string* why) {
  *why = std::strerror(err);
  return ReplaceObstacle::kRefused;
}

}  // namespace

ReplaceObstacle ReplaceObstacleOf(const std::string& path, std::string* why) {
  try {
    FaultPoint(FaultOp::kReplace, path);
  } catch (const KvrError& e) {
    *why = e.what();
    return ReplaceObstacle::kRefused;
  }
  const std::string p = PosixPath(path);
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : p.substr(0, slash);
  const uid_t me = ::geteuid();
  struct stat st;
  const bool exists = ::lstat(p.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return ReplaceObstacle::kDirectory;
  if (exists && S_ISREG(st.st_mode)) {
    // What RenameFile refuses, as Windows does.
    if (FileInUse(p)) return ReplaceObstacle::kInUse;
    if (int err = ChangeFlagsRefusal(p)) return RefusedBy(err, why);
    // Only the owner (or root) can clear the read-only attribute.
    if (!(st.st_mode & S_IWUSR) && me != 0 && me != st.st_uid) return ReplaceObstacle::kReadOnly;
  }
  // The rename writes the directory.
  struct stat dt;
  if (::stat(dir.c_str(), &dt) != 0) return RefusedBy(errno, why);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return RefusedBy(errno, why);
  if (int err = ChangeFlagsRefusal(dir)) return RefusedBy(err, why);
  // In a sticky directory (/tmp, say) only the file's or the directory's
  // owner may replace a file.
  if (exists && (dt.st_mode & S_ISVTX) && me != 0 && me != st.st_uid && me != dt.st_uid)
    return RefusedBy(EPERM, why);
  return ReplaceObstacle::kNone;
}

bool FreeDiskSpace(const std::string& dir, int64_t& bytes) {
  if (FreeSpaceOverride(bytes)) return true;
  struct statvfs vs;
  if (::statvfs(PosixPath(dir.empty() ? std::string(".") : dir).c_str(), &vs) != 0) return false;
  bytes = int64_t(vs.f_bavail) * int64_t(vs.f_frsize);
  return true;
}

bool IsReadOnly(const std::string& path) {
  struct stat st;
  return StatOf(PosixPath(path), st) && !(st.st_mode & S_IWUSR);
}

void ClearReadOnly(const std::string& path) {
  std::string p = PosixPath(path);
  struct stat st;
  if (StatOf(p, st) && !(st.st_mode & S_IWUSR)) ::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

void ClearReadOnlyNoFollow(const std::string& path) {
  std::string p = PosixPath(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR)) return;
  // Refused for a link that has taken the name since: never followed.
  (void)::fchmodat(AT_FDCWD, p.c_str(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW);
}

void SetReadOnly(const std::string& path) {
  std::string p = PosixPath(path);
  struct stat st;
  if (StatOf(p, st)) ::chmod(p.c_str(), st.st_mode & 07777 & ~kAnyWrite);
}

bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(PosixPath(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(PosixPath(a).c_str(), &sa) == 0 && ::stat(PosixPath(b).c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string FileNameRefusal(const std::string& name) {
  if (name.empty()) return "the name is empty";
  if (name == "." || name == "..") return "'" + name + "' names a directory, not a file";
  return std::string();
}

void ForceDirectories(const std::string& dir) {
  std::string p = StripSlash(PosixPath(dir));
  if (p.empty()) throw KvrError(std::strerror(ENOENT));
  if (IsDir(p)) return;
  // Each missing level from the top down; one that exists as a file stops it.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string level = p.substr(0, i);
    if (level.back() == '/') continue;
    if (IsDir(level)) continue;
    if (::mkdir(level.c_str(), 0777) != 0) {
      int e = errno;
      if (e == EEXIST && IsDir(level)) continue;
      throw KvrError(std::strerror(e == EEXIST ? ENOTDIR : e));
    }
    CutMakeDir(level);
  }
}

std::vector<std::string> FindFiles(const std::string& pattern) {
  std::string p = PosixPath(pattern);
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  std::string mask = slash == std::string::npos ? p : p.substr(slash + 1);
  std::vector<std::string> found;
  if (mask.empty()) return found;
  // A plain name that exists as written needs no listing; otherwise the
  // listing finds it in another case, as Windows would.
  if (!HasWildcards(mask)) {
    struct stat st;
    if (StatOf(dir + mask, st) && !S_ISDIR(st.st_mode)) {
      found.push_back(mask);
      return found;
    }
  }
  std::vector<TListed> entries;
  if (!ListDirTyped(dir, entries)) return found;
  for (const TListed& entry : entries) {
    if (!DosMaskMatches(entry.Name, mask)) continue;
    struct stat st;
    if (entry.Kind == TKind::kFile || (entry.Kind == TKind::kAsk && StatOf(dir + entry.Name, st) && !S_ISDIR(st.st_mode)))
      found.push_back(entry.Name);
  }
  return found;
}

std::vector<std::string> FindNames(const std::string& pattern) {
  std::string p = PosixPath(pattern);
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  std::string mask = slash == std::string::npos ? p : p.substr(slash + 1);
  std::vector<std::string> found;
  std::vector<TListed> entries;
  if (mask.empty() || !ListDirTyped(dir, entries)) return found;
  for (const TListed& entry : entries) {
    if (entry.Kind == TKind::kDir || !DosMaskMatches(entry.Name, mask)) continue;
    struct stat st;
    if (entry.Kind == TKind::kFile || (::lstat((dir + entry.Name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)))
      found.push_back(entry.Name);
  }
  return found;
}

std::vector<std::string> FindDirectories(const std::string& dir) {
  std::vector<std::string> found;
  std::vector<TListed> entries;
  const std::string d = IncludeTrailingDelimiter(PosixPath(dir));
  if (!ListDirTyped(d, entries)) return found;
  for (const TListed& entry : entries) {
    struct stat st;
    if (entry.Kind == TKind::kDir ||
        (entry.Kind == TKind::kAsk && ::lstat((d + entry.Name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
      found.push_back(entry.Name);
  }
  return found;
}

// Follows the shell's copy: a file goes into an existing directory (or one
// named with a trailing delimiter) or becomes the target file; a wildcard set
// of files goes into the target directory; a directory goes into an existing
// target directory under its own name, or becomes the target.
bool CopyFiles(const std::string& source, const std::string& target) {
  if (source.empty() || target.empty()) return false;
  std::string src = StripSlash(PosixPath(source));
  std::string t = PosixPath(target);
  bool target_is_dir = t.back() == '/' || IsDir(t);
  std::string dst = StripSlash(t);

  if (HasWildcards(ExtractFileName(src))) {
    std::vector<std::string> names = FindFiles(src);
    if (names.empty() || !MakeDirs(dst)) return false;
    std::string dir = ExtractFilePath(src);
    bool ok = true;
    for (const std::string& name : names) ok = CopyRegularFile(dir + name, Join(dst, name)) && ok;
    return ok;
  }
  struct stat st;
  if (!StatOf(src, st)) return false;
  if (S_ISDIR(st.st_mode)) {
    std::string to = IsDir(dst) ? Join(dst, ExtractFileName(src)) : dst;
    std::string parent = ExtractFileDir(to);
    if (!parent.empty() && !MakeDirs(parent)) return false;
    return CopyTree(src, to);
  }
  std::string to = target_is_dir ? Join(dst, ExtractFileName(src)) : dst;
  std::string parent = ExtractFileDir(to);
  if (!parent.empty() && !MakeDirs(parent)) return false;
  return CopyRegularFile(src, to);
}

bool DeleteTree(const std::string& dir) {
  std::string d = StripSlash(PosixPath(dir));
  if (d.empty() || ExpandFileName(d) == "/") return false;
  struct stat st;
  if (::lstat(d.c_str(), &st) != 0) return false;
  // A link to a directory goes, never what it points at.
  if (S_ISLNK(st.st_mode)) return IsDir(d) && ::unlink(d.c_str()) == 0;
  if (!S_ISDIR(st.st_mode)) return false;
  const bool ok = RemoveTree(d);
  if (!DirectoryExists(d)) CutRemoveDir(d);
  return ok;
}

std::string GetCurrentDir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return StripSlash(buf.data());
    if (errno != ERANGE) return std::string();
    buf.resize(buf.size() * 2);
  }
}

// Lexical, as Windows does it: ".." takes away the name before it even when
// that name is a link. A trailing delimiter stays.
std::string ExpandFileName(const std::string& path) {
  std::string p = PosixPath(path);
  if (p.empty()) return GetCurrentDir();
  if (p[0] != '/') p = GetCurrentDir() + '/' + p;
  bool trailing = p.back() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += '/' + part;
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

}  // namespace kvr::platform
