// File-system services: existence tests, delete, rename, attributes,
// directories, file search, tree copy and delete, paths.
#pragma once

#include <string>
#include <vector>

namespace kvr::platform {

// The platform's path delimiter ('\\' on Windows, '/' elsewhere). User-given
// paths may use either; on POSIX '\\' is read as a delimiter too.
extern const char kPathDelim;
bool IsPathDelim(char c);

bool FileExists(const std::string& path);       // an existing non-directory
bool DirectoryExists(const std::string& path);
// Deletes a file; false if it does not exist, is held open by another
// (share-locked) opener, or cannot be removed.
bool DeleteFile(const std::string& path);
// Renames src over dst (replacing dst) in one step; throws KvrError.
void RenameFile(const std::string& src, const std::string& dst);
bool IsReadOnly(const std::string& path);
void ClearReadOnly(const std::string& path);    // no error if missing
void SetReadOnly(const std::string& path);
// Creates a directory with all missing parents; throws KvrError with the
// platform's reason on failure.
void ForceDirectories(const std::string& dir);
// Names (without directory) of the files matching a pattern whose last part
// may hold '*' and '?': ordinary, read-only, hidden and system files, never
// directories; sorted by name so that runs are reproducible.
std::vector<std::string> FindFiles(const std::string& pattern);
// Copies a file, a wildcard set of files or a directory tree to a target file
// or directory, overwriting, creating directories as needed.
bool CopyFiles(const std::string& source, const std::string& target);
// Deletes a directory and everything in it permanently.
bool DeleteTree(const std::string& dir);

std::string GetCurrentDir();                    // without a trailing delimiter
// Makes a path absolute against the current directory, resolving "." and
// ".." and reading '\\' as a delimiter on POSIX.
std::string ExpandFileName(const std::string& path);
std::string ExtractFileDir(const std::string& path);   // without trailing delimiter
std::string ExtractFilePath(const std::string& path);  // with trailing delimiter
std::string ExtractFileName(const std::string& path);
std::string IncludeTrailingDelimiter(const std::string& path);
std::string ExcludeTrailingDelimiter(const std::string& path);

}  // namespace kvr::platform
