/*
 * Finds the program under test, from KELVRA_TEST_EXE when that is set and not empty and otherwise
 * from the build's own file, and fits commands, library paths and captured text to how that
 * program runs. UnderWine reads the cached file name and steers every other function: on Linux
 * most of them return their input unchanged. Under Wine they build wine commands and Z: drive
 * paths, and they turn the Windows paths that the program printed back into Linux form.
 * ReplacePathRoot does that last step by rewriting delimiters from a root up to a character that
 * ends a path.
 */
#include "program_under_test.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/text.h"

namespace kvr::test {

namespace fs = std::filesystem;

namespace {

// A program file whose name ends in this suffix makes UnderWine true.
constexpr char kWindowsSuffix[] = ".exe";

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size is checked first, so the subtraction cannot wrap when tail is longer than s.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Where a printed path ends: the tests use no blanks or quotes in names.
bool EndsPath(char c) {
  // Any other character, backslash included, continues the path, so ReplacePathRoot goes on
  // swapping delimiters until it meets one of these.
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case '\'': case '"': case ')': case ']': case ',': case ';':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Quote(const std::string& s) {
  std::string q = "'";
  // An embedded quote closes the string, adds an escaped quote and opens it again: it's becomes
  // 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string& ProgramFile() {
  // Computed on the first call only, so later changes to the environment are not seen.
  static const std::string file = [] {
    const char* env = std::getenv("KELVRA_TEST_EXE");
    return std::string(env && *env ? env : KVR_KELVRA_EXE);
  }();
  return file;
}

bool UnderWine() { return EndsWith(ProgramFile(), kWindowsSuffix); }

bool WineFailedToStart(int code, const std::string& console) {
  // A run that exits with 0 never counts as a failed start, and the check never applies outside
  // Wine.
  if (!UnderWine() || code == 0) return false;
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line != "\r" && line.rfind("wine", 0) != 0) return false;
  return true;
}

std::string ProgramCommand(const std::string& file, const std::string& scratch, const std::string& env) {
  // The assignments come before wine, so Wine and the program both see them, and the caller's
  // WINEPREFIX stays in force.
  if (UnderWine()) return "env " + env + " wine " + Quote(file);
  return "env WINEPREFIX=" + Quote(scratch + "/noprefix") + " " + env + " " + Quote(file);
}

std::string LibrarySearchPath(const std::string& dir) {
  // Wine puts WINEPATH before the Windows search path.
  return UnderWine() ? "WINEPATH=" + Quote(HostPath(dir)) : "LD_LIBRARY_PATH=" + Quote(dir);
}

std::string ProgressLibraryName() { return UnderWine() ? "kvrpbar.dll" : "kvrpbar.so"; }

std::string FakeProgressLibrary(const std::string& variant, const std::string& linux_file) {
  if (!UnderWine()) return linux_file;
  // The Linux file is ignored here: variant "full" gives <program
  // dir>/tests/events/fake_pbar_full.dll.
  return (fs::path(ProgramFile()).parent_path() / "tests/events" / ("fake_pbar_" + variant + ".dll")).string();
}

std::string HostPath(const std::string& path) {
  if (!UnderWine()) return path;
  // "/tmp/x" becomes "Z:\tmp\x".
  return "Z:" + ReplaceAll(path, "/", "\\");
}

std::string ReplacePathRoot(const std::string& text, const std::string& from, const std::string& to, char from_delim,
                            char to_delim) {
  // An empty root would match at every position, so the text is returned unchanged.
  if (from.empty()) return text;
  std::string out;
  size_t at = 0;
  for (;;) {
    // Each search starts after the end of the previous path, so text that was already rewritten is
    // never matched again.
    const size_t found = text.find(from, at);
    if (found == std::string::npos) break;
    out.append(text, at, found - at);
    out += to;
    at = found + from.size();
    // For example, from "Z:\r" to "/r" turns "at Z:\r\a\b, ok" into "at /r/a/b, ok".
    for (; at < text.size() && !EndsPath(text[at]); ++at) out += text[at] == from_delim ? to_delim : text[at];
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::string FromProgramFile(const std::string& text, const std::string& root) {
  if (!UnderWine()) return text;
  // HostPath(root) is turned back into root, and the backslashes after it become slashes.
  return ReplacePathRoot(text, HostPath(root), root, '\\', '/');
}

std::string FromConsole(const std::string& text, const std::string& root) {
  if (!UnderWine()) return text;
  // CR LF line ends become LF before the paths are mapped.
  return FromProgramFile(ReplaceAll(text, "\r\n", "\n"), root);
}

}  // namespace kvr::test
