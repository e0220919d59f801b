/*
 * Reads and rewrites the text registry files of a Wine prefix. A lookup streams the file line by
 * line: SectionKey decodes each bracketed line and compares it with the normalized key, ValueName
 * picks out value lines inside a matching section, and ParseData turns string data into UTF-8
 * through DecodeString and Utf16Sink. WriteString copies every line into a ReplacementFile,
 * swapping or inserting the one value line, and commits by renaming the temporary file over the
 * original. EncodeString is the inverse of DecodeString for the text written back.
 */
#include "platform/wine_reg_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "base/error.h"
#include "base/text.h"

namespace kvr::platform::winereg {

namespace {

// C escapes of the control characters, by code; '.' = none (octal instead).
constexpr char kControlEscapes[] = ".......abtnvfr.............e....";
// The letters of the C escapes Wine reads, and what they stand for.
constexpr char kEscapeLetters[] = "abefnrtv";
// Kept in the same order as kEscapeLetters: DecodeString indexes this array by the letter's offset
// in that string.
constexpr char kEscapeCodes[] = {'\a', '\b', '\x1b', '\f', '\n', '\r', '\t', '\v'};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Callers test IsHex first; any other character falls through to the upper-case branch.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Encodes by range into one to four bytes, e.g. U+00E9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 |
// 0x29). Every caller in this file passes at most 0x10FFFF.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Turns UTF-16 code units into UTF-8, pairing surrogates; a lone surrogate
// becomes U+FFFD.
class Utf16Sink {
 public:
  explicit Utf16Sink(std::string& out) : out_(out) {}
  // A high surrogate is held until the next unit, and a low one right after it combines: 0xD83D
  // then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  void Unit(uint32_t u) {
    if (u >= 0xD800 && u < 0xDC00) {
      Flush();
      high_ = u;
    } else if (u >= 0xDC00 && u < 0xE000) {
      if (high_) {
        AppendUtf8(out_, 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00));
        high_ = 0;
      } else {
        AppendUtf8(out_, 0xFFFD);
      }
    } else {
      Flush();
      AppendUtf8(out_, u);
    }
  }
  // A pending high surrogate can no longer be paired, so it is written as U+FFFD before the raw
  // byte.
  void Byte(char c) {
    Flush();
    out_ += c;
  }
  // Must run at the end of input, or a trailing high surrogate would be dropped without a trace.
  void Flush() {
    if (high_) AppendUtf8(out_, 0xFFFD);
    high_ = 0;
  }

 private:
  std::string& out_;
  // The pending high surrogate, 0 when none; 0 serves as the marker because every high surrogate
  // is at least 0xD800.
  uint32_t high_ = 0;
};

// The code point of the UTF-8 sequence at `i` and its length; 0 when the
// bytes there are no valid sequence.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return uint8_t(s[k]); };
  uint8_t c = b(i);
  // The lead byte gives the length: 0xF0 to 0xF4 four, other bytes from 0xE0 three, 0xC2 to 0xDF
  // two, and anything below 0xC2 none.
  size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (len == 0 || len > 4 || i + len > s.size()) return 0;
  cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms (below kMin for their length, e.g. 0xE0 0x80 0x80 decoding to 0), values past
  // U+10FFFF and encoded surrogates all give 0.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return len;
}

// When a hex digit follows in the text, the escape is padded to four digits so the reader, which
// takes up to four, stops before it: 0xE9 before 'a' becomes \x00e9a, not \xe9a.
void AppendCodeUnit(std::string& out, uint32_t unit, bool hex_follows) {
  char buf[16];
  std::snprintf(buf, sizeof buf, hex_follows ? "\\x%04x" : "\\x%x", unsigned(unit));
  out += buf;
}

std::string_view StripCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The file's section name is normalized too, so stray backslashes on either side do not stop a
// match; ASCII case is ignored.
bool SameKey(const std::string& section, const std::string& key) {
  return SameTextNoCase(NormalizeKey(section), key);
}

// The key of a section line, or false when the line is none.
bool SectionKey(std::string_view line, std::string& key) {
  // Decoding stops at the first unescaped ']', so a time stamp after it is ignored; a line with no
  // closing bracket is no section.
  if (line.empty() || line[0] != '[') return false;
  size_t pos = 1;
  key.clear();
  return DecodeString(line, pos, ']', key);
}

// The value name of a value line ("@" for the default) and the position of
// its '='. False for lines of any other kind.
bool ValueName(std::string_view line, std::string& name, size_t& eq) {
  size_t pos;
  name.clear();
  if (line.empty()) return false;
  // The default value is a bare @; its name stays empty.
  if (line[0] == '@') {
    pos = 1;
  } else if (line[0] == '"') {
    pos = 1;
    if (!DecodeString(line, pos, '"', name)) return false;
  } else {
    return false;
  }
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  if (pos >= line.size() || line[pos] != '=') return false;
  eq = pos;
  return true;
}

// Covers hex: and every hex(N): form, the only data that continues onto further lines.
bool IsHexData(std::string_view data) { return data.substr(0, 3) == "hex"; }

// Reads the continuation lines of hex data ("...,\" then "  0a,0b").
void JoinContinuations(std::istream& in, std::string& data) {
  std::string next;
  // Each trailing backslash is removed and the next line appended without its leading blanks; the
  // loop ends at a line with no trailing backslash or at end of file.
  while (!data.empty() && data.back() == '\\') {
    data.pop_back();
    if (!std::getline(in, next)) break;
    std::string_view v = StripCR(next);
    size_t i = v.find_first_not_of(" \t");
    if (i != std::string_view::npos) data.append(v.substr(i));
  }
}

// Accepts pairs of hex digits split by commas, with optional blanks: "41,00, 42" gives the bytes
// 0x41 0x00 0x42. A trailing comma passes; a lone digit or any other character fails. Bytes are
// appended to what `bytes` already holds.
bool ParseHexBytes(std::string_view text, std::string& bytes) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size()) break;
    if (i + 1 >= text.size() || !IsHex(text[i]) || !IsHex(text[i + 1])) return false;
    bytes += char(HexValue(text[i]) * 16 + HexValue(text[i + 1]));
    i += 2;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] != ',') return false;
    ++i;
  }
  return true;
}

// REG_SZ and REG_EXPAND_SZ data, in any of their written forms, as text.
ValueKind ParseData(std::string_view data, std::string& text) {
  text.clear();
  size_t pos = 0;
  if (data.substr(0, 1) == "\"") {
    pos = 1;
  } else if (data.substr(0, 8) == "str(2):\"") {
    pos = 8;
  } else if (data.substr(0, 7) == "hex(1):" || data.substr(0, 7) == "hex(2):") {
    std::string bytes;
    if (!ParseHexBytes(data.substr(7), bytes)) return ValueKind::kOther;
    Utf16Sink sink(text);
    // The bytes are little-endian UTF-16: 41,00,e9,00,00,00 gives the units 0x41 and 0xE9, then 0
    // ends the text as "Aé". An odd last byte is ignored.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      uint32_t unit = uint8_t(bytes[i]) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
      if (unit == 0) break;
      sink.Unit(unit);
    }
    sink.Flush();
    return ValueKind::kString;
  } else {
    return ValueKind::kOther;
  }
  // The quoted forms are decoded up to the closing quote and anything after it is ignored; a
  // missing quote makes the data no string.
  if (!DecodeString(data, pos, '"', text)) return ValueKind::kOther;
  // An escaped NUL (\0) ends the string here just as a zero unit does in the hex forms.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return ValueKind::kString;
}

// The caller names the value; this names the file and the reason.
[[noreturn]] void FailFile(const std::string& file, int err) {
  throw KvrError(file + ": " + std::strerror(err));
}

// Opens a registry file for reading; false when it does not exist.
bool OpenRegFile(const std::string& file, std::ifstream& in) {
  struct stat st;
  // Only a missing file, or a missing directory on its path, counts as absent; any other stat
  // failure, and a directory in the file's place, throws.
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    FailFile(file, errno);
  }
  if (S_ISDIR(st.st_mode)) FailFile(file, EISDIR);
  in.open(file, std::ios::binary);
  // errno may be unset when the stream fails, so EIO is reported then.
  if (!in) FailFile(file, errno ? errno : EIO);
  return true;
}

// The new file, written beside the old one and renamed over it only when
// complete, so a failure leaves the old file as it was.
class ReplacementFile {
 public:
  explicit ReplacementFile(const std::string& file) : file_(file) {
    // mkstemp fills in the six Xs and creates the file exclusively, so concurrent writers get
    // distinct names; being in the same directory keeps the later rename on one file system.
    tmp_ = file + ".kvr-XXXXXX";
    int fd = ::mkstemp(tmp_.data());
    if (fd < 0) FailFile(file_, errno);
    out_ = ::fdopen(fd, "wb");
    if (!out_) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp_.c_str());
      FailFile(file_, e);
    }
  }
  // Dropped without Commit, as when an exception unwinds WriteString, it deletes its temporary
  // file and the original stays untouched.
  ~ReplacementFile() {
    if (out_) {
      std::fclose(out_);
      ::unlink(tmp_.c_str());
    }
  }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  void Put(std::string_view text) {
    // Write errors are not checked here; Commit catches them through ferror.
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), out_);
  }

  // Keeps the old file's permissions and owner, then replaces it.
  void Commit(const struct stat* old) {
    int fd = ::fileno(out_);
    if (old) {
      ::fchmod(fd, old->st_mode & 07777);
      if (::fchown(fd, old->st_uid, old->st_gid) != 0) {
        // Only root may give a file away; the file stays ours then.
      }
    } else {
      ::fchmod(fd, 0644);
    }
    int err = 0;
    // Data is flushed and synced before the rename so the replacement is complete on disk; the
    // first error recorded is the one reported.
    if (std::fflush(out_) != 0 || std::ferror(out_) || ::fsync(fd) != 0) err = errno ? errno : EIO;
    if (std::fclose(out_) != 0 && err == 0) err = errno;
    // Cleared so the destructor neither closes the stream again nor unlinks after the rename.
    out_ = nullptr;
    if (err == 0 && ::rename(tmp_.c_str(), file_.c_str()) != 0) err = errno;
    if (err != 0) {
      ::unlink(tmp_.c_str());
      FailFile(file_, err);
    }
  }

 private:
  std::string file_;
  std::string tmp_;
  FILE* out_ = nullptr;
};

// The name part is used as written, so `"Path"` with the value C:\Games gives
// `"Path"="C:\\Games"`.
std::string StringLine(std::string_view name_part, const std::string& value) {
  return std::string(name_part) + "=\"" + EncodeString(value, "\"") + "\"";
}

}  // namespace

bool DecodeString(std::string_view line, size_t& pos, char end, std::string& out) {
  Utf16Sink sink(out);
  size_t i = pos;
  while (i < line.size()) {
    char c = line[i];
    if (c == end) {
      sink.Flush();
      pos = i + 1;
      return true;
    }
    if (c != '\\') {
      // Unescaped bytes, UTF-8 included, are copied as they stand.
      sink.Byte(c);
      ++i;
      continue;
    }
    // A backslash at the very end leaves the string unterminated, so the loop ends and false is
    // returned.
    if (++i >= line.size()) break;
    c = line[i];
    // The test for 0 keeps strchr from matching the terminator of kEscapeLetters.
    const char* esc = c != 0 ? std::strchr(kEscapeLetters, c) : nullptr;
    if (esc) {
      sink.Unit(uint8_t(kEscapeCodes[esc - kEscapeLetters]));
      ++i;
    } else if (c == 'x' && i + 1 < line.size() && IsHex(line[i + 1])) {
      uint32_t unit = 0;
      size_t k = i + 1;
      for (int n = 0; n < 4 && k < line.size() && IsHex(line[k]); ++n, ++k) unit = unit * 16 + HexValue(line[k]);
      sink.Unit(unit);
      i = k;
    } else if (c >= '0' && c <= '7') {
      uint32_t unit = 0;
      size_t k = i;
      for (int n = 0; n < 3 && k < line.size() && line[k] >= '0' && line[k] <= '7'; ++n, ++k)
        unit = unit * 8 + uint32_t(line[k] - '0');
      sink.Unit(unit);
      i = k;
    } else {
      sink.Byte(c);
      ++i;
    }
  }
  sink.Flush();
  return false;
}

std::string EncodeString(std::string_view text, std::string_view specials) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    uint8_t c = uint8_t(text[i]);
    // The octal form is padded to three digits when an octal digit follows, so the reader's
    // three-digit limit keeps that digit out of the escape.
    if (c < 0x20) {
      bool octal_follows = i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7';
      char buf[8];
      if (kControlEscapes[c] != '.')
        std::snprintf(buf, sizeof buf, "\\%c", kControlEscapes[c]);
      else
        std::snprintf(buf, sizeof buf, octal_follows ? "\\%03o" : "\\%o", unsigned(c));
      out += buf;
      ++i;
    } else if (c < 0x80) {
      // The backslash and each character of `specials` get a backslash in front, e.g. a quote
      // becomes \".
      if (c == '\\' || specials.find(char(c)) != std::string_view::npos) out += '\\';
      out += char(c);
      ++i;
    } else {
      // A byte that starts no valid sequence stands for itself, so a lone 0xE9 is written \xe9,
      // the Latin-1 é.
      uint32_t cp = c;
      size_t len = DecodeUtf8(text, i, cp);
      if (len == 0) {
        cp = c;
        len = 1;
      }
      i += len;
      bool hex_follows = i < text.size() && IsHex(text[i]);
      // Code points past U+FFFF become a surrogate pair; only the second unit can run into the
      // next character, so only it is padded.
      if (cp >= 0x10000) {
        AppendCodeUnit(out, 0xD800 + ((cp - 0x10000) >> 10), false);
        AppendCodeUnit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), hex_follows);
      } else {
        AppendCodeUnit(out, cp, hex_follows);
      }
    }
  }
  return out;
}

std::string NormalizeKey(std::string_view key) {
  std::string out;
  size_t i = 0;
  while (i < key.size()) {
    size_t j = key.find('\\', i);
    if (j == std::string_view::npos) j = key.size();
    if (j > i) {
      if (!out.empty()) out += '\\';
      out.append(key.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

ValueLookup LookUp(const std::string& file, const std::string& key, const std::string& name) {
  ValueLookup result;
  std::ifstream in;
  if (!OpenRegFile(file, in)) return result;
  std::string wanted = NormalizeKey(key);
  std::string line, section, value_name;
  bool in_key = false;
  while (std::getline(in, line)) {
    std::string_view v = StripCR(line);
    if (SectionKey(v, section)) {
      // key_found is set once the key's section appears, even if the value never does.
      in_key = SameKey(section, wanted);
      result.key_found = result.key_found || in_key;
      continue;
    }
    size_t eq;
    if (!in_key || !ValueName(v, value_name, eq)) continue;
    std::string data(v.substr(eq + 1));
    // Continuations are joined even for values with other names, so that their continuation lines
    // are not read as value lines.
    if (IsHexData(data)) JoinContinuations(in, data);
    if (!SameTextNoCase(value_name, name)) continue;
    // The first matching value line ends the search; a later duplicate is never read.
    result.kind = ParseData(data, result.text);
    return result;
  }
  // Without this a read error would look like the end of the file and report the value as absent.
  if (in.bad()) FailFile(file, EIO);
  return result;
}

bool KeyExists(const std::string& file, const std::string& key) {
  std::ifstream in;
  if (!OpenRegFile(file, in)) return false;
  std::string wanted = NormalizeKey(key);
  std::string line, section;
  while (std::getline(in, line))
    if (SectionKey(StripCR(line), section) && SameKey(section, wanted)) return true;
  return false;
}

void WriteString(const std::string& file, const std::string& header, const std::string& key,
                 const std::string& name, const std::string& value) {
  std::string wanted = NormalizeKey(key);
  struct stat old;
  std::ifstream in;
  // `old` is filled only for an existing file, and Commit receives it only then; a new file gets
  // mode 0644.
  bool existed = OpenRegFile(file, in) && ::stat(file.c_str(), &old) == 0;
  ReplacementFile out(file);
  std::string cr;            // "\r" when the file's lines end in CR LF
  bool ended = true;         // the last line written has its line feed
  bool blank = false;        // ... and holds nothing
  // Every line goes through this, so `ended` and `blank` always describe the last line written,
  // which decides what separators appended text needs.
  auto put_line = [&](std::string_view text, bool newline) {
    out.Put(text);
    if (newline) out.Put("\n");
    ended = newline;
    blank = StripCR(text).find_first_not_of(" \t") == std::string_view::npos;
  };
  bool done = false;
  // A last line without a line feed gets one first so the value starts its own line; an empty name
  // writes the default value as @.
  auto add_value = [&] {
    if (!ended) put_line("", true);
    put_line(StringLine(name.empty() ? "@" : "\"" + EncodeString(name, "\"") + "\"", value) + cr, true);
    done = true;
  };

  if (!existed) {
    out.Put(header);
    // With a non-empty header `blank` is false, so the section added below gets a blank line
    // before it.
    blank = header.empty();
  }
  bool in_key = false, first = true;
  // Blank lines at the end of the target section: a new value goes before them.
  std::string blanks;
  std::string line, section, value_name;
  while (existed && std::getline(in, line)) {
    // getline sets eof only when the last line had no line feed, so such a file keeps that form.
    bool newline = !in.eof();
    std::string_view v = StripCR(line);
    // The first line decides the line ending of added lines: CR LF files get CR LF.
    if (first && v.size() != line.size()) cr = "\r";
    first = false;
    if (SectionKey(v, section)) {
      // A value missing from the target section is added when the next section begins, before the
      // held blank lines, so it follows the section's last value line.
      if (in_key && !done) add_value();
      out.Put(blanks);
      blanks.clear();
      // Once the value is written, later sections of the same key are copied unchanged.
      in_key = !done && SameKey(section, wanted);
      put_line(line, newline);
      continue;
    }
    if (!in_key || done) {
      put_line(line, newline);
      continue;
    }
    // A final blank line without a line feed is not held but written at once, keeping its missing
    // line feed.
    if (newline && v.find_first_not_of(" \t") == std::string_view::npos) {
      blanks += line + "\n";
      continue;
    }
    out.Put(blanks);
    blanks.clear();
    size_t eq;
    // Names match without regard to ASCII case, so writing "path" replaces the line "Path"=....
    if (ValueName(v, value_name, eq) && SameTextNoCase(value_name, name)) {
      // The name keeps its spelling; the old data, continuation lines included, goes.
      std::string data(v.substr(eq + 1));
      if (IsHexData(data)) JoinContinuations(in, data);
      put_line(StringLine(v.substr(0, eq), value) + cr, true);
      done = true;
      continue;
    }
    put_line(line, newline);
  }
  // Otherwise a read error would end the copy early and commit a cut-off file.
  if (existed && in.bad()) FailFile(file, EIO);
  // The target section was the file's last, so the value goes at its end, still before the held
  // blank lines.
  if (in_key && !done) add_value();
  if (!blanks.empty()) {
    out.Put(blanks);
    ended = blank = true;
  }
  if (!done) {
    // Wine creates the parent keys of a section when it loads the file.
    if (!ended) put_line("", true);
    if (!blank) put_line(cr, true);
    // '[' and ']' in the key are escaped because a section line ends at the first unescaped ']';
    // the current time is written as its time stamp.
    put_line("[" + EncodeString(wanted, "[]") + "] " + std::to_string(static_cast<long long>(std::time(nullptr))) + cr,
             true);
    add_value();
  }
  // Reached only when every step above succeeded; before this the original file is untouched.
  out.Commit(existed ? &old : nullptr);
}

}  // namespace kvr::platform::winereg
