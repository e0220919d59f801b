#include "platform/fs.h"

#include <algorithm>

#include "base/error.h"
#include "base/text.h"
#include "platform/fault_injection.h"
#include "platform/win32_util.h"

namespace kvr::platform {

const char kPathDelim = '\\';

bool IsPathDelim(char c) { return c == '\\' || c == '/'; }

namespace {

constexpr DWORD kNoAttributes = INVALID_FILE_ATTRIBUTES;

DWORD Attributes(const std::string& path) { return GetFileAttributesA(path.c_str()); }

bool IsDirAttr(DWORD attr) { return attr != kNoAttributes && (attr & FILE_ATTRIBUTE_DIRECTORY); }

bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// '*' and '?' as the file system applies them to long names, ASCII letters
// without regard to case.
bool WildMatch(const char* name, const char* mask) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*mask == '*') {
      star = mask++;
      resume = name;
    } else if (*mask == '?' || (*mask && FoldAscii(*mask) == FoldAscii(*name))) {
      ++mask;
      ++name;
    } else if (star) {
      mask = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*mask == '*') ++mask;
  return *mask == 0;
}

// FindFirstFile also matches the generated 8.3 names, so "*.big" finds
// "zdata_01.bigold" through "ZDATA_~1.BIG". Keep only long names that match,
// with the DOS rule that "name.*" also matches a name without an extension.
bool LongNameMatches(const std::string& name, const std::string& mask) {
  if (WildMatch(name.c_str(), mask.c_str())) return true;
  if (mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0 &&
      name.find('.') == std::string::npos)
    return WildMatch(name.c_str(), mask.substr(0, mask.size() - 2).c_str());
  return false;
}

struct Entry {
  std::string name;
  DWORD attributes;
};

// The entries of a FindFirstFile pattern, "." and ".." left out, sorted by
// name. Listed whole before anything is done with them: a search handle may
// skip or repeat names while the directory changes under it.
std::vector<Entry> ListEntries(const std::string& pattern) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return entries;
  do {
    if (!IsDotName(fd.cFileName)) entries.push_back(Entry{fd.cFileName, fd.dwFileAttributes});
  } while (FindNextFileA(h, &fd));
  FindClose(h);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

std::string Join(const std::string& dir, const std::string& name) {
  return IncludeTrailingDelimiter(dir) + name;
}

bool CopyOneFile(const std::string& src, const std::string& dst) {
  ClearReadOnly(dst);
  return CopyFileA(src.c_str(), dst.c_str(), FALSE) != 0;
}

std::string FoldPath(const std::string& path) {
  std::string p = ExcludeTrailingDelimiter(ExpandFileName(path));
  for (char& c : p) c = IsPathDelim(c) ? '\\' : FoldAscii(c);
  return p;
}

// True when `inner` lies inside `outer` or is it, which would make a tree
// copy feed on itself. Names compare without regard to case, as the file
// system does.
bool Inside(const std::string& inner, const std::string& outer) {
  std::string i = FoldPath(inner), o = FoldPath(outer);
  if (!o.empty() && o.back() == '\\') o.pop_back();  // a root
  return i == o || (i.size() > o.size() && i.compare(0, o.size(), o) == 0 && i[o.size()] == '\\');
}

// A drive or share root ("C:\", "\\server\share") is never deleted whole.
bool IsRoot(const std::string& path) {
  std::string p = ExcludeTrailingDelimiter(ExpandFileName(path));
  if (ExtractFileDir(p) == p) return true;
  if (p.size() > 2 && IsPathDelim(p[0]) && IsPathDelim(p[1])) {
    size_t server_end = p.find_first_of("\\/", 2);
    return server_end == std::string::npos || p.find_first_of("\\/", server_end + 1) == std::string::npos;
  }
  return false;
}

bool CopyTree(const std::string& src, const std::string& dst) {
  if (Inside(dst, src)) return false;
  if (!DirectoryExists(dst) && !CreateDirectoryA(dst.c_str(), nullptr)) return false;
  bool ok = true;
  for (const Entry& e : ListEntries(Join(src, "*"))) {
    std::string from = Join(src, e.name);
    std::string to = Join(dst, e.name);
    if (e.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      // Junctions and directory links are not followed (one to a parent would
      // never end); the copy reports that it is incomplete.
      if (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        ok = false;
      else
        ok = CopyTree(from, to) && ok;
    } else {
      ok = CopyOneFile(from, to) && ok;
    }
  }
  return ok;
}

bool MakeParent(const std::string& path) {
  std::string parent = ExtractFileDir(path);
  return parent.empty() || MakeDirs(parent);
}

bool DeleteTreeContents(const std::string& dir) {
  bool ok = true;
  for (const Entry& e : ListEntries(Join(dir, "*"))) {
    std::string path = Join(dir, e.name);
    if (e.attributes & FILE_ATTRIBUTE_READONLY) ClearReadOnly(path);
    if (e.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A junction or directory link goes, never what it points at.
      if (!(e.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) ok = DeleteTreeContents(path) && ok;
      ok = RemoveDirectoryA(path.c_str()) && ok;
    } else {
      ok = DeleteFileA(path.c_str()) && ok;
    }
  }
  return ok;
}

// "CON", "com1.txt", "Nul .dat": the part before the first dot, trailing
// blanks dropped, names a device whatever follows it.
bool IsDeviceName(const std::string& name) {
  std::string base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = FoldAscii(c);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
         base[3] <= '9';
}

}  // namespace

bool FileExists(const std::string& path) {
  DWORD attr = Attributes(path);
  return attr != kNoAttributes && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) { return IsDirAttr(Attributes(path)); }

// GetFileAttributes tells of a reparse point itself, never of its target.
bool NameExists(const std::string& path) { return Attributes(path) != kNoAttributes; }

bool IsPlainFile(const std::string& path) {
  DWORD attr = Attributes(path);
  return attr != kNoAttributes && !(attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

bool FileModTime(const std::string& path, int64_t& time) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
  time = int64_t(uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32 | data.ftLastWriteTime.dwLowDateTime);
  return true;
}

bool SetFileModTime(const std::string& path, int64_t time) {
  HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILETIME ft;
  ft.dwLowDateTime = DWORD(uint64_t(time) & 0xFFFFFFFFu);
  ft.dwHighDateTime = DWORD(uint64_t(time) >> 32);
  const bool ok = SetFileTime(h, nullptr, nullptr, &ft) != 0;
  CloseHandle(h);
  return ok;
}

bool HardLink(const std::string& existing, const std::string& link) {
  FaultPoint(FaultOp::kRename, link);
  return !FaultCrashed() && CreateHardLinkA(link.c_str(), existing.c_str(), nullptr) != 0;
}

bool DeleteFile(const std::string& path) { return !FaultCrashed() && DeleteFileA(path.c_str()) != 0; }

// DeleteFile removes a file link itself; a directory link or junction is
// removed as an (empty) directory, which leaves what it points at alone.
bool DeleteName(const std::string& path) {
  if (FaultCrashed()) return false;
  DWORD attr = Attributes(path);
  if (attr == kNoAttributes) return false;
  if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) return DeleteFileA(path.c_str()) != 0;
  return (attr & FILE_ATTRIBUTE_REPARSE_POINT) && RemoveDirectoryA(path.c_str()) != 0;
}

void RenameFile(const std::string& src, const std::string& dst) {
  FaultPoint(FaultOp::kRename, dst);
  // Windows refuses to replace a read-only file; Wine would replace it.
  DWORD attr = Attributes(dst);
  if (attr != kNoAttributes && (attr & FILE_ATTRIBUTE_READONLY) && FileExists(src))
    throw KvrError("Cannot rename \"" + src + "\" to \"" + dst + "\". " + win32::ErrorText(ERROR_ACCESS_DENIED));
  if (!MoveFileExA(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw KvrError("Cannot rename \"" + src + "\" to \"" + dst + "\". " + win32::LastErrorText());
}

// Every rename is made with MOVEFILE_WRITE_THROUGH, and NTFS journals the
// directory itself.
bool SyncDirectory(const std::string&) { return true; }

ReplaceObstacle ReplaceObstacleOf(const std::string& path, std::string* why) {
  try {
    FaultPoint(FaultOp::kReplace, path);
  } catch (const KvrError& e) {
    *why = e.what();
    return ReplaceObstacle::kRefused;
  }
  const DWORD attr = Attributes(path);
  // A new name: only the rename itself can tell whether the folder takes it.
  if (attr == kNoAttributes) return ReplaceObstacle::kNone;
  if (attr & FILE_ATTRIBUTE_DIRECTORY) return ReplaceObstacle::kDirectory;
  // A link is replaced itself, never what it points at.
  if (attr & FILE_ATTRIBUTE_REPARSE_POINT) return ReplaceObstacle::kNone;
  // Opened the way the replacing rename takes it (DELETE) and, sharing all,
  // for writing: an opener that shares no writing or no deleting (the game
  // holding fifa.fat) refuses it just as it would refuse the rename. Of a
  // read-only file only the attributes are opened for writing, as
  // ClearReadOnly needs them.
  const bool read_only = (attr & FILE_ATTRIBUTE_READONLY) != 0;
  HANDLE h = CreateFileA(path.c_str(), DELETE | (read_only ? FILE_WRITE_ATTRIBUTES : GENERIC_WRITE),
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return ReplaceObstacle::kInUse;
    if (err == ERROR_ACCESS_DENIED && read_only) return ReplaceObstacle::kReadOnly;
    *why = win32::ErrorText(err);
    return ReplaceObstacle::kRefused;
  }
  CloseHandle(h);
  return ReplaceObstacle::kNone;
}

bool FreeDiskSpace(const std::string& dir, int64_t& bytes) {
  if (FreeSpaceOverride(bytes)) return true;
  ULARGE_INTEGER avail;
  if (!GetDiskFreeSpaceExA(dir.empty() ? nullptr : dir.c_str(), &avail, nullptr, nullptr)) return false;
  bytes = int64_t(avail.QuadPart);
  return true;
}

bool IsReadOnly(const std::string& path) {
  DWORD attr = Attributes(path);
  return attr != kNoAttributes && (attr & FILE_ATTRIBUTE_READONLY);
}

void ClearReadOnly(const std::string& path) {
  DWORD attr = Attributes(path);
  if (attr == kNoAttributes || !(attr & FILE_ATTRIBUTE_READONLY)) return;
  attr &= ~DWORD(FILE_ATTRIBUTE_READONLY);
  SetFileAttributesA(path.c_str(), attr == 0 ? FILE_ATTRIBUTE_NORMAL : attr);
}

// Through a handle to the name itself: SetFileAttributes would reach what a
// link points at.
void ClearReadOnlyNoFollow(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  FILE_BASIC_INFO info;
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info) &&
      (info.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    info.FileAttributes &= ~DWORD(FILE_ATTRIBUTE_READONLY);
    if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Zero times are left as they are.
    info.CreationTime.QuadPart = info.LastAccessTime.QuadPart = 0;
    info.LastWriteTime.QuadPart = info.ChangeTime.QuadPart = 0;
    SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info);
  }
  CloseHandle(h);
}

void SetReadOnly(const std::string& path) {
  DWORD attr = Attributes(path);
  if (attr == kNoAttributes) return;
  attr = (attr & ~DWORD(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_READONLY;
  SetFileAttributesA(path.c_str(), attr);
}

bool IsLink(const std::string& path) {
  DWORD attr = Attributes(path);
  return attr != kNoAttributes && (attr & FILE_ATTRIBUTE_REPARSE_POINT);
}

namespace {

// The volume and the file's index on it: what tells one file from another.
bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  // Only the attributes are read, sharing everything, so that a file the
  // game holds open still answers; directories need the backup flag.
  HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  return ok;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  return FileIdentity(a, ia) && FileIdentity(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

std::string FileNameRefusal(const std::string& name) {
  if (name.empty()) return "the name is empty";
  if (name == "." || name == "..") return "'" + name + "' names a directory, not a file";
  if (name.back() == '.' || name.back() == ' ') return "Windows would drop the dot or space that ends '" + name + "'";
  if (IsDeviceName(name)) return "'" + name + "' is a device name on Windows";
  return std::string();
}

// The error carries the reason alone; callers put the directory around it.
void ForceDirectories(const std::string& dir) {
  std::string d = ExcludeTrailingDelimiter(dir);
  if (d.empty()) throw KvrError(win32::ErrorText(ERROR_PATH_NOT_FOUND));
  if (DirectoryExists(d)) return;
  std::string parent = ExtractFileDir(d);
  if (!parent.empty() && parent != d) ForceDirectories(parent);
  if (!CreateDirectoryA(d.c_str(), nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS && DirectoryExists(d)) return;
    throw KvrError(win32::ErrorText(err));
  }
}

std::vector<std::string> FindFiles(const std::string& pattern) {
  std::string mask = ExtractFileName(pattern);
  std::vector<std::string> names;
  for (const Entry& e : ListEntries(pattern)) {
    if (e.attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (HasWildcards(mask) && !LongNameMatches(e.name, mask)) continue;
    names.push_back(e.name);
  }
  return names;
}

std::vector<std::string> FindNames(const std::string& pattern) {
  std::string mask = ExtractFileName(pattern);
  std::vector<std::string> names;
  for (const Entry& e : ListEntries(pattern)) {
    if ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) && !(e.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (HasWildcards(mask) && !LongNameMatches(e.name, mask)) continue;
    names.push_back(e.name);
  }
  return names;
}

std::vector<std::string> FindDirectories(const std::string& dir) {
  std::vector<std::string> names;
  for (const Entry& e : ListEntries(IncludeTrailingDelimiter(dir) + "*")) {
    if (!(e.attributes & FILE_ATTRIBUTE_DIRECTORY) || (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (e.name == "." || e.name == "..") continue;
    names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Follows the shell's copy: a file goes into an existing directory or becomes
// the target file; a wildcard set goes into the target directory; a directory
// goes into an existing target directory under its own name, or becomes it.
bool CopyFiles(const std::string& source, const std::string& target) {
  if (source.empty() || target.empty()) return false;
  std::string src = ExcludeTrailingDelimiter(source);
  std::string dst = ExcludeTrailingDelimiter(target);
  bool target_is_dir = DirectoryExists(dst) || IsPathDelim(target.back());

  if (HasWildcards(ExtractFileName(src))) {
    std::vector<std::string> names = FindFiles(src);
    if (names.empty() || !MakeDirs(dst)) return false;
    std::string dir = ExtractFilePath(src);
    bool ok = true;
    for (const std::string& name : names) ok = CopyOneFile(dir + name, Join(dst, name)) && ok;
    return ok;
  }
  if (DirectoryExists(src)) {
    std::string to = DirectoryExists(dst) ? Join(dst, ExtractFileName(src)) : dst;
    return MakeParent(to) && CopyTree(src, to);
  }
  if (!FileExists(src)) return false;
  std::string to = target_is_dir ? Join(dst, ExtractFileName(src)) : dst;
  return MakeParent(to) && CopyOneFile(src, to);
}

bool DeleteTree(const std::string& dir) {
  std::string d = ExcludeTrailingDelimiter(dir);
  DWORD attr = Attributes(d);
  if (!IsDirAttr(attr) || IsRoot(d)) return false;
  bool ok = true;
  if (!(attr & FILE_ATTRIBUTE_REPARSE_POINT)) ok = DeleteTreeContents(d);
  if (attr & FILE_ATTRIBUTE_READONLY) ClearReadOnly(d);
  return RemoveDirectoryA(d.c_str()) && ok;
}

std::string GetCurrentDir() {
  DWORD n = GetCurrentDirectoryA(0, nullptr);
  if (n == 0) return std::string();
  std::string buf(n, '\0');
  n = GetCurrentDirectoryA(DWORD(buf.size()), buf.data());
  buf.resize(n < buf.size() ? n : 0);
  return buf;
}

std::string ExpandFileName(const std::string& path) {
  if (path.empty()) return GetCurrentDir();
  DWORD n = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::string buf(n, '\0');
  n = GetFullPathNameA(path.c_str(), DWORD(buf.size()), buf.data(), nullptr);
  if (n == 0 || n >= buf.size()) return path;
  buf.resize(n);
  return buf;
}

}  // namespace kvr::platform
