// The text registry files of a Wine prefix (system.reg, user.reg), read and
// edited in place (POSIX only).
//
// A file is a header line "WINE REGISTRY Version 2", then sections: a key
// line "[Software\\Vendor\\Game] 1700000000" (path relative to the file's
// root, optional time stamp) followed by value lines "\"Name\"=<data>", with
// "@=<data>" for the default value. Data forms: "\"text\"" (REG_SZ),
// "str(2):\"text\"" (REG_EXPAND_SZ), "str(7):..." (REG_MULTI_SZ),
// "dword:0000002a", "hex:..." and "hex(N):..." (bytes, lines continued with a
// trailing '\\'). Strings escape '\\' and the quote (or '[' and ']' in key
// names) with a backslash, control characters as C or octal escapes and
// UTF-16 code units above 127 as "\\x" with up to four hex digits.
#pragma once

#include <string>
#include <string_view>

namespace kvr::platform::winereg {

// Decodes an escaped string starting at `pos` up to the unescaped `end`
// character; `pos` is left after it. Code units become UTF-8; bytes that are
// not escaped pass unchanged. False when the closing character is missing.
bool DecodeString(std::string_view line, size_t& pos, char end, std::string& out);
// Escapes a UTF-8 text for the file; `specials` are escaped besides '\\'.
// Bytes that are not valid UTF-8 are taken as Latin-1 characters.
std::string EncodeString(std::string_view text, std::string_view specials);

// A key path as given by a caller ("Software\\Vendor\\Game"): backslash
// runs collapsed, none at either end.
std::string NormalizeKey(std::string_view key);

enum class ValueKind { kAbsent, kString, kOther };

struct ValueLookup {
  bool key_found = false;
  ValueKind kind = ValueKind::kAbsent;
  std::string text;  // the string, for kString
};

// Looks a value up; keys and value names are compared without regard to ASCII
// case, as Windows compares them. REG_SZ and REG_EXPAND_SZ (written as text
// or as hex(1)/hex(2) UTF-16 bytes) are strings, cut at the first NUL. A file
// that does not exist finds nothing; one that cannot be read throws KvrError.
ValueLookup LookUp(const std::string& file, const std::string& key, const std::string& name);
bool KeyExists(const std::string& file, const std::string& key);

// Sets a string value, adding the key's section at the end when it is
// missing; every other line stays as it was. The new file is written beside
// the old one and renamed over it. A missing file is created with `header`.
// Throws KvrError.
void WriteString(const std::string& file, const std::string& header, const std::string& key,
                 const std::string& name, const std::string& value);

}  // namespace kvr::platform::winereg
