// Byte-string helpers shared by every layer. Strings are byte strings in the
// system's ANSI code page; only ASCII letters are ever case-folded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvr {

// Removes every character with a code from 0 to 32 from both ends.
std::string Trim(std::string_view s);
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
bool SameTextNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);
bool StartsWith(std::string_view s, std::string_view prefix);
bool Contains(std::string_view s, std::string_view part);
// Replaces every occurrence of `from`, left to right, without overlap.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// The printf dialect Format's arguments are checked against. The Windows
// build sets gnu_printf: MinGW runs the C99 printf, but GCC there takes
// "printf" to mean the old Microsoft one, which knows no %zu or %lld.
#ifndef KVR_PRINTF_FORMAT
#define KVR_PRINTF_FORMAT printf
#endif

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(KVR_PRINTF_FORMAT, 1, 2)));

// File-mask match: the whole name must match; '*' any run, '?' one
// character, [set] with ranges and [!set] for negation; ASCII letters compared
// without regard to case. An unclosed set throws KvrError
// "'<mask>' is an invalid mask at (<pos>)".
bool MatchesMask(std::string_view name, std::string_view mask);
// True when the text holds "*" or "?": a mask rather than a name.
inline bool HasWildcards(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

// Reads a 32-bit signed integer: decimal with optional sign, or hexadecimal
// after "$" or "0x". Returns false for anything else (empty text included).
bool TryStrToInt(std::string_view s, int32_t& out);

}  // namespace kvr
