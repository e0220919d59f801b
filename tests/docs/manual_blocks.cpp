/*
 * Reads marked fenced blocks out of Markdown, groups them by their test= name into examples, and
 * supplies the text tools the manual runner compares with. ReadBlocks feeds GroupExamples.
 * Normalize rewrites run-dependent paths, times and dates into the fixed forms the manual shows,
 * and LinesMatch then compares that text with a block, letting a "..." line stand for any run of
 * lines. StringLiterals collects the string literal texts of C++ source, and SplitCommand splits a
 * manual command line into arguments.
 */
#include "manual_blocks.h"

#include <cctype>
#include <regex>
#include <sstream>

#include "program_under_test.h"

namespace kvr::docs {

namespace {

// A fence becomes a block only when its first info word is one of these; any other fenced block is
// skipped whole.
const char* const kKinds[] = {"kvr-script", "kvr-input", "kvr-cmd", "kvr-log", "kvr-files", "kvr-file"};

// The runner's own test shows the effect: '/tmp/x/mods/fs/' with root /tmp/x/mods becomes
// 'C:\mods\fs\'.
std::string ReplaceRoot(const std::string& text, const std::string& root) {
  return test::ReplacePathRoot(text, root, "C:\\mods", '/', '\\');
}

}  // namespace

// The first block in order that has the key wins. An absent key gives "", the same as a key
// written without a value.
std::string Example::Attr(const std::string& key) const {
  for (const Block& b : blocks) {
    auto it = b.attrs.find(key);
    if (it != b.attrs.end()) return it->second;
  }
  return "";
}

void PrintTo(const Example& ex, std::ostream* os) { *os << ex.name; }

// A line starting with ``` closes the open block, whatever follows it. number counts from 1, so
// where names the opening fence's line. For example, "```kvr-cmd test=a exit=2 x" gives kind
// kvr-cmd and attrs test=a, exit=2 and x mapped to "".
std::vector<Block> ReadBlocks(const std::string& markdown, const std::string& file) {
  std::vector<Block> blocks;
  std::istringstream in(markdown);
  std::string line;
  int number = 0;
  Block* open = nullptr;
  bool in_other_fence = false;
  while (std::getline(in, line)) {
    ++number;
    // Dropping the CR keeps the text of CRLF files the same as that of LF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool fence = line.rfind("```", 0) == 0;
    if (open) {
      if (fence) {
        open = nullptr;
      } else {
        open->text += line + "\n";
      }
      continue;
    }
    if (!fence) continue;
    // This is the closing fence of an unmarked block; without this flag it would be read as an
    // opening fence.
    if (in_other_fence) {
      in_other_fence = false;
      continue;
    }
    std::istringstream info(line.substr(3));
    std::string kind;
    info >> kind;
    bool marked = false;
    for (const char* k : kKinds) marked = marked || kind == k;
    if (!marked) {
      in_other_fence = true;
      continue;
    }
    Block b;
    b.kind = kind;
    b.where = file + ":" + std::to_string(number);
    std::string attr;
    while (info >> attr) {
      const size_t eq = attr.find('=');
      if (eq == std::string::npos) b.attrs[attr] = "";
      else b.attrs[attr.substr(0, eq)] = attr.substr(eq + 1);
    }
    blocks.push_back(b);
    // No further push_back happens until this block's closing fence sets open back to null.
    open = &blocks.back();
  }
  return blocks;
}

// Blocks with the same test name join one example, even across files, and examples keep the order
// in which their names first appear. Blocks without test= all join an example named "".
std::vector<Example> GroupExamples(const std::vector<Block>& blocks) {
  std::vector<Example> out;
  for (const Block& b : blocks) {
    auto it = b.attrs.find("test");
    const std::string name = it == b.attrs.end() ? "" : it->second;
    Example* ex = nullptr;
    for (Example& e : out)
      if (e.name == name) ex = &e;
    if (!ex) {
      out.push_back(Example{name, {}});
      ex = &out.back();
    }
    ex->blocks.push_back(b);
  }
  return out;
}

// Only CR that is directly followed by LF is removed. The host form of the folder is replaced
// first, when it differs, and the folder itself second. The regexes consume the \n before a line
// but only look ahead at the one after it, so consecutive matching lines are all rewritten.
std::string Normalize(const std::string& text, const std::string& work, const std::string& host_work) {
  std::string t;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) t += text[i];
  if (host_work != work) t = ReplaceRoot(t, host_work);
  t = ReplaceRoot(t, work);
  static const std::regex time_line(R"((^|\n)EXECUTION TIME: [0-9]+[.,][0-9]+ sec(?=\n|$))");
  static const std::regex date_line(R"((^|\n)\[[0-9]{2}.[0-9]{2}.[0-9]{4} [0-9]{2}.[0-9]{2}\](?=\n|$))");
  t = std::regex_replace(t, time_line, "$1EXECUTION TIME: 0.05 sec");
  t = std::regex_replace(t, date_line, "$1[24/12/2026 17:05]");
  // The time of a job in the file system's history (-history).
  static const std::regex job_time(R"((^|\n)(Job [0-9]+), [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}, )");
  t = std::regex_replace(t, job_time, "$1$2, 2026-12-24 17:05:00, ");
  return t;
}

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A "..." line matches zero or more actual lines, tried shortest first. The final check on j makes
// unshown trailing lines a mismatch. For example, with a,...,c against a,b,b,c, k is tried at 1
// and 2 (b is not c) and then at 3, where c matches and both lists end.
bool MatchFrom(const std::vector<std::string>& e, size_t i, const std::vector<std::string>& a, size_t j) {
  for (; i < e.size(); ++i, ++j) {
    if (e[i] == "...") {
      for (size_t k = j; k <= a.size(); ++k)
        if (MatchFrom(e, i + 1, a, k)) return true;
      return false;
    }
    if (j >= a.size() || e[i] != a[j]) return false;
  }
  return j == a.size();
}

}  // namespace

bool LinesMatch(const std::string& expected, const std::string& actual) {
  return MatchFrom(Lines(expected), 0, Lines(actual), 0);
}

// Literals separated only by blanks or comments are joined, as the compiler joins them. The joined
// text is pushed when the next other character appears. \n, \r, \t and \x are decoded; any other
// escape keeps just the character after the backslash.
std::vector<std::string> StringLiterals(const std::string& src) {
  std::vector<std::string> out;
  std::string current;
  bool joining = false;  // only blanks since the last literal
  size_t i = 0;
  const size_t n = src.size();
  while (i < n) {
    const char c = src[i];
    if (c == '/' && i + 1 < n && src[i + 1] == '/') {
      while (i < n && src[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && src[i + 1] == '*') {
      const size_t end = src.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
      continue;
    }
    // R is let through so that a raw literal following a literal joins it.
    if (joining && !std::isspace(static_cast<unsigned char>(c)) && c != '"' && c != 'R') {
      out.push_back(current);
      current.clear();
      joining = false;
    }
    // Skipping character literals keeps '"' from opening a string.
    if (c == '\'') {  // a character literal
      ++i;
      while (i < n && src[i] != '\'') i += src[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (c == 'R' && i + 2 < n && src[i + 1] == '"') {  // a raw literal
      const size_t open = src.find('(', i + 2);
      const std::string delim = ")" + src.substr(i + 2, open - i - 2) + "\"";
      const size_t end = src.find(delim, open);
      current += src.substr(open + 1, end - open - 1);
      joining = true;
      i = end + delim.size();
      continue;
    }
    if (c == '"') {
      ++i;
      while (i < n && src[i] != '"') {
        if (src[i] == '\\' && i + 1 < n) {
          const char e = src[i + 1];
          switch (e) {
            case 'n': current += '\n'; break;
            case 'r': current += '\r'; break;
            case 't': current += '\t'; break;
            // The \x escape takes every hex digit that follows it, so "\x41" gives A.
            case 'x': {
              size_t k = i + 2;
              while (k < n && std::isxdigit(static_cast<unsigned char>(src[k]))) ++k;
              current += char(std::stoi(src.substr(i + 2, k - i - 2), nullptr, 16));
              i = k;
              continue;
            }
            default: current += e;
          }
          i += 2;
        } else {
          current += src[i++];
        }
      }
      ++i;
      joining = true;
      continue;
    }
    ++i;
  }
  if (joining) out.push_back(current);
  return out;
}

// Double quotes toggle quoting and are dropped; "" still yields an empty argument, because any is
// set. For example, kelvra -createfs "my fs" gives kelvra, -createfs and my fs.
std::vector<std::string> SplitCommand(const std::string& line) {
  std::vector<std::string> args;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) args.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) args.push_back(cur);
  return args;
}

}  // namespace kvr::docs
