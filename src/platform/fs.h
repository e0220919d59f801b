// File-system services: existence tests, delete, rename, attributes,
// directories, file search, tree copy and delete, paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvr::platform {

// The platform's path delimiter ('\\' on Windows, '/' elsewhere). User-given
// paths may use either; on POSIX '\\' is read as a delimiter too.
extern const char kPathDelim;
bool IsPathDelim(char c);

bool FileExists(const std::string& path);       // an existing non-directory
bool DirectoryExists(const std::string& path);
// Whether anything at all sits at the name itself, a link never followed: a
// dangling link exists.
bool NameExists(const std::string& path);
// A regular file itself: not a link (whatever it points at), not a
// directory, on POSIX no FIFO or device either.
bool IsPlainFile(const std::string& path);
// The file's last modification time, as a number that orders the times of
// files on this machine (not a calendar time); false when it cannot be read.
bool FileModTime(const std::string& path, int64_t& time);
// Sets the file's last modification time to one FileModTime gave, on the
// file itself, never through a link; false when it cannot be set.
bool SetFileModTime(const std::string& path, int64_t time);
// Deletes a file; false if it does not exist, is a directory, is held open
// by another (share-locked) opener, is read-only (as Windows refuses it), or
// cannot be removed.
bool DeleteFile(const std::string& path);
// Deletes whatever sits at the name as itself, a directory excepted: a file,
// or a link (dangling or not, one to a directory too), never what a link
// points at. False as DeleteFile, and for a directory.
bool DeleteName(const std::string& path);
// Renames src over dst (replacing dst) in one step; throws KvrError
// "Cannot rename \"<src>\" to \"<dst>\". <reason>". Refused, as on Windows,
// while src or dst is held open, or when dst is read-only.
void RenameFile(const std::string& src, const std::string& dst);
// Gives the file at `existing` a second name, `link` (a hard link; both in
// one file system); false where the file system has no such links (FAT32,
// some network shares) or the name is taken.
bool HardLink(const std::string& existing, const std::string& link);
// Makes the renames, creations and deletions made in a directory so far
// durable, where the platform needs a step of its own for that (renames on
// Windows are written through already); false when it failed.
bool SyncDirectory(const std::string& dir);
// What would stop a rename of another file of its directory over the file
// at `path` now (after ClearReadOnly, as the replacing callers do), or its
// deletion, as far as it can be seen beforehand; changes nothing. A missing
// file is checked for its directory alone.
enum class ReplaceObstacle : uint8_t {
  kNone,
  kInUse,      // held open by another program that shares no writing
  kReadOnly,   // read-only, and the mark cannot be cleared
  kDirectory,  // a directory has the name
  kRefused,    // the system refuses it; *why holds its reason
};
ReplaceObstacle ReplaceObstacleOf(const std::string& path, std::string* why);
// The bytes this user may still write on the disk that holds `dir`; false
// when the system cannot tell.
bool FreeDiskSpace(const std::string& dir, int64_t& bytes);
bool IsReadOnly(const std::string& path);
void ClearReadOnly(const std::string& path);    // no error if missing
// ClearReadOnly of the path itself: what a link points at is never changed
// (a link on POSIX has no attribute of its own). No error if missing.
void ClearReadOnlyNoFollow(const std::string& path);
void SetReadOnly(const std::string& path);
// A symbolic link, whether or not what it points at exists; on Windows any
// reparse point (a junction too).
bool IsLink(const std::string& path);
// Whether both paths name one and the same existing file, however they are
// spelt (case on Windows, links, "." and ".."); false when either is missing.
bool SameFile(const std::string& a, const std::string& b);
// Why `name` cannot be the name of a file made in a directory, or empty when
// it can: empty, "." and ".."; on Windows also the device names (CON, PRN,
// AUX, NUL, COM1-9, LPT1-9, with any extension, in any case) and names that
// end in a dot or a space, which Windows would change into another name.
// Limits of length are left to the create, which reports them.
std::string FileNameRefusal(const std::string& name);
// Creates a directory with all missing parents; on failure throws KvrError
// whose message is the platform's reason alone (e.g. "Permission denied"),
// as callers report "Failed creating <dir>: <reason>". Existing: no error.
void ForceDirectories(const std::string& dir);
// As ForceDirectories, but false instead of the error, for callers that
// report no reason (CopyFiles).
bool MakeDirs(const std::string& dir);
// Names (without directory) of the files matching a pattern whose last part
// may hold '*' and '?': ordinary, read-only, hidden and system files, never
// directories; sorted by name (bytewise) so that runs are reproducible. ASCII
// letters match without regard to case, and "name.*" also matches a name
// without a dot ("*.*" is every file), as on Windows.
std::vector<std::string> FindFiles(const std::string& pattern);
// As FindFiles, but every name that is not a directory itself, links
// included whether or not what they point at exists (DeleteName removes
// them).
std::vector<std::string> FindNames(const std::string& pattern);
// Names (without directory) of the directories themselves in `dir`, never
// links or junctions to one, sorted by name (bytewise).
std::vector<std::string> FindDirectories(const std::string& dir);
// Copies a file, a wildcard set of files or a directory tree to a target file
// or directory, overwriting (read-only targets too), creating directories as
// needed; false when nothing matched or anything failed. As the Windows
// shell: a file goes into an existing directory (or a target ending in a
// delimiter) under its own name, else becomes the target; a wildcard set of
// files (not directories) goes into the target directory; a directory goes
// into an existing target directory under its own name, else becomes the
// target. A copy onto its own source, or of a tree into itself, fails.
bool CopyFiles(const std::string& source, const std::string& target);
// Deletes a directory and everything in it permanently (read-only files
// too); false if it is no directory, or if anything in it stays (a file in
// use, for one). A link to a directory loses the link only.
bool DeleteTree(const std::string& dir);

std::string GetCurrentDir();                    // without a trailing delimiter
// Makes a path absolute against the current directory, resolving "." and
// ".." lexically and reading '\\' as a delimiter on POSIX; a trailing
// delimiter stays. The empty path gives the current directory.
std::string ExpandFileName(const std::string& path);
std::string ExtractFileDir(const std::string& path);   // without trailing delimiter (a root keeps it)
std::string ExtractFilePath(const std::string& path);  // with trailing delimiter
std::string ExtractFileName(const std::string& path);
std::string IncludeTrailingDelimiter(const std::string& path);
std::string ExcludeTrailingDelimiter(const std::string& path);

}  // namespace kvr::platform
