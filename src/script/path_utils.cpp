// Path and text helpers of the interpreter shared with the front end.
#include "platform/fs.h"
#include "script/scnparser.h"

namespace kvr {

std::string UnquotePath(const std::string& path) {
  // Only one pair of quotes enclosing the whole path is removed; a lone or inner quote stays.
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') return path.substr(1, path.size() - 2);
  return path;
}

std::string NormalizePath(const std::string& path, bool asDirectory) {
  if (path.empty()) return std::string();
  std::string full = platform::ExpandFileName(path);
  if (full.empty()) return full;
  // A delimiter is appended when asked for or when the path names an existing directory, unless
  // one ends it already.
  if ((asDirectory || platform::DirectoryExists(full)) && !platform::IsPathDelim(full.back()))
    full += platform::kPathDelim;
  return full;
}

std::vector<std::string> SplitFieldList(std::string_view text, std::string_view separators,
                                        std::string_view skipped, size_t maxFields) {
  std::vector<std::string> fields;
  auto isBreak = [&](char c) {
    return c == '\r' || c == '\n' || separators.find(c) != std::string_view::npos;
  };
  size_t i = 0;
  const size_t n = text.size();
  // At most maxFields fields are taken; any text after them is dropped.
  while (i < n && fields.size() < maxFields) {
    while (i < n && (text[i] == '\r' || text[i] == '\n' ||
                     skipped.find(text[i]) != std::string_view::npos))
      ++i;
    size_t start = i;
    // Quotes keep separators from splitting a field: with ',' as separator, a,'b,c',d gives a,
    // 'b,c' and d.
    while (i < n && !isBreak(text[i])) {
      char c = text[i++];
      if (c == '\'' || c == '"') {
        // A quotation runs to the same mark (or the end); the marks stay.
        while (i < n && text[i] != c) ++i;
        if (i < n) ++i;
      }
    }
    // Empty fields are not kept, so a,,b gives two fields.
    if (i > start) fields.emplace_back(text.substr(start, i - start));
    if (i < n) ++i;  // past the separator
  }
  return fields;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // CR, LF and CR LF each end a line; a final line without a break is kept, but a trailing break
    // adds no empty line.
    if (c == '\r' || c == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      ++i;
      if (c == '\r' && i < text.size() && text[i] == '\n') ++i;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace kvr
