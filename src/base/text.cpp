#include "base/text.h"

#include <cstdarg>
#include <cstdio>

#include "base/error.h"

namespace kvr {

namespace {

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Whether c matches the one-character item of the mask at mi ('?', a set or
// a plain character; not '*'), and where the next item starts. Sets are
// pre-validated by the caller.
bool MatchOne(char c, std::string_view mask, size_t mi, size_t& next) {
  const char m = mask[mi];
  if (m == '?') {
    next = mi + 1;
    return true;
  }
  if (m != '[') {
    next = mi + 1;
    return AsciiUpper(m) == AsciiUpper(c);
  }
  size_t j = mi + 1;
  bool negate = false;
  if (j < mask.size() && mask[j] == '!') {
    negate = true;
    ++j;
  }
  bool hit = false;
  const char uc = AsciiUpper(c);
  // The first character after '[' (or '[!') is always a member.
  bool first = true;
  while (j < mask.size() && (first || mask[j] != ']')) {
    first = false;
    char lo = AsciiUpper(mask[j]);
    char hi = lo;
    if (j + 2 < mask.size() && mask[j + 1] == '-' && mask[j + 2] != ']') {
      hi = AsciiUpper(mask[j + 2]);
      j += 3;
    } else {
      ++j;
    }
    if (uint8_t(uc) >= uint8_t(lo) && uint8_t(uc) <= uint8_t(hi)) hit = true;
  }
  next = j + 1;  // past ']'
  return hit != negate;
}

// Every item but '*' takes exactly one character, so when an item fails
// only the last '*' needs to take one character more: what an earlier '*'
// could take instead, the last one can take as well. That keeps a mask with
// many stars linear in the name for each of them, where trying every split
// would take exponential time.
bool MatchFrom(std::string_view name, std::string_view mask) {
  size_t ni = 0, mi = 0;
  size_t star_mi = std::string_view::npos, star_ni = 0;
  while (ni < name.size()) {
    if (mi < mask.size() && mask[mi] == '*') {
      while (mi < mask.size() && mask[mi] == '*') ++mi;
      if (mi == mask.size()) return true;
      star_mi = mi;
      star_ni = ni;
      continue;
    }
    size_t next = 0;
    if (mi < mask.size() && MatchOne(name[ni], mask, mi, next)) {
      ++ni;
      mi = next;
      continue;
    }
    if (star_mi == std::string_view::npos) return false;
    mi = star_mi;
    ni = ++star_ni;
  }
  while (mi < mask.size() && mask[mi] == '*') ++mi;
  return mi == mask.size();
}

void ValidateMask(std::string_view mask) {
  // Only a set can be malformed; most masks have none.
  if (mask.find('[') == std::string_view::npos) return;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] != '[') continue;
    size_t j = i + 1;
    if (j < mask.size() && mask[j] == '!') ++j;
    if (j < mask.size()) ++j;  // first member may be ']'
    while (j < mask.size() && mask[j] != ']') ++j;
    if (j >= mask.size())
      throw KvrError(Format("'%.*s' is an invalid mask at (%d)", int(mask.size()), mask.data(),
                            int(i + 1)));
    i = j;
  }
}

}  // namespace

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && uint8_t(s[b]) <= 32) ++b;
  while (e > b && uint8_t(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiUpper(c);
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiLower(c);
  return r;
}

bool SameTextNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameTextNoCase(s.substr(0, prefix.size()), prefix);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string r;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    r.append(s.substr(pos, hit - pos));
    r.append(to);
    pos = hit + from.size();
  }
  r.append(s.substr(pos));
  return r;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string r;
  if (n > 0) {
    r.resize(size_t(n) + 1);
    std::vsnprintf(r.data(), r.size(), fmt, ap2);
    r.resize(size_t(n));
  }
  va_end(ap2);
  return r;
}

bool MatchesMask(std::string_view name, std::string_view mask) {
  // "*" and a plain tail, as in "*.fsh": the name's end, compared at once.
  if (mask.size() > 1 && mask[0] == '*' && mask.find_first_of("*?[", 1) == std::string_view::npos) {
    const std::string_view tail = mask.substr(1);
    if (name.size() < tail.size()) return false;
    const std::string_view end = name.substr(name.size() - tail.size());
    for (size_t i = 0; i < tail.size(); ++i)
      if (AsciiUpper(end[i]) != AsciiUpper(tail[i])) return false;
    return true;
  }
  ValidateMask(mask);
  return MatchFrom(name, mask);
}

bool TryStrToInt(std::string_view s, int32_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) { neg = s[i] == '-'; ++i; }
  int base = 10;
  if (i < s.size() && s[i] == '$') { base = 16; ++i; }
  else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) { base = 16; i += 2; }
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * uint64_t(base) + uint64_t(d);
    if (v > 0xFFFFFFFFull) return false;
  }
  if (base == 10) {
    if (neg ? v > 0x80000000ull : v > 0x7FFFFFFFull) return false;
    out = neg ? int32_t(-int64_t(v)) : int32_t(v);
  } else {
    // Hexadecimal covers the full 32 bits, as "$FFFFFFFF" is -1.
    uint32_t r = uint32_t(v);
    out = int32_t(neg ? 0u - r : r);
  }
  return true;
}

}  // namespace kvr
