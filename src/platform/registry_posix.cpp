/*
 * Reads and writes string values in the Wine prefix's registry text files through the winereg
 * helpers. WinePrefix finds the prefix, and RegFile picks system.reg or user.reg by root. The key
 * is normalised, and a machine key below Software may be redirected to its Wow6432Node twin. Reads
 * turn drive paths into paths inside the prefix. Failures from winereg are rethrown as KvrError
 * naming the value and the key.
 */
#include "platform/registry.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "base/error.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/wine_reg_posix.h"

namespace kvr::platform {

namespace {

// The first lines of a registry file that Wine would write itself.
constexpr char kMachineHeader[] = "WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\Machine\n";
constexpr char kUserHeader[] =
    "WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\User\\\\S-1-5-21-0-0-0-1000\n";
constexpr char kSoftware[] = "Software\\";
constexpr char kWow64Node[] = "Software\\Wow6432Node";

// The sources are tried in order: WINEPREFIX without its trailing delimiter, then HOME, then the
// user's passwd entry. The result is "" when none gives a directory. HOME "/home/u" yields
// "/home/u/.wine".
std::string WinePrefix() {
  const char* env = std::getenv("WINEPREFIX");
  if (env && *env) return ExcludeTrailingDelimiter(env);
  const char* home = std::getenv("HOME");
  std::string dir = home && *home ? home : "";
  if (dir.empty()) {
    const passwd* pw = ::getpwuid(::getuid());
    if (pw && pw->pw_dir) dir = pw->pw_dir;
  }
  if (dir.empty()) return std::string();
  return IncludeTrailingDelimiter(dir) + ".wine";
}

std::string RegFile(const std::string& prefix, RegRoot root) {
  return prefix + (root == RegRoot::kLocalMachine ? "/system.reg" : "/user.reg");
}

// Where a 32-bit installer in a 64-bit prefix put a machine key below
// "Software": "Software\Wow6432Node\...". Empty when the key has no such twin.
std::string Wow64Twin(RegRoot root, const std::string& key) {
  // sizeof kSoftware - 2 is the length of "Software", so "Software\Foo" becomes
  // "Software\Wow6432Node\Foo". A key already below Wow6432Node has no twin, but
  // "Software\Wow6432NodeX" has one, since the character after Wow6432Node is not '\'.
  if (root != RegRoot::kLocalMachine || !StartsWithNoCase(key, kSoftware)) return std::string();
  if (StartsWithNoCase(key, kWow64Node) &&
      (key.size() == sizeof kWow64Node - 1 || key[sizeof kWow64Node - 1] == '\\'))
    return std::string();
  return std::string(kWow64Node) + key.substr(sizeof kSoftware - 2);
}

std::string Describe(const std::string& key, const std::string& name) {
  return "\"" + name + "\" of key \"" + key + "\"";
}

// "C:\Program Files\X" names "<prefix>/dosdevices/c:/Program Files/X" when
// the prefix has that drive; anything else stays as it is.
std::string MapDrivePath(const std::string& prefix, const std::string& value) {
  // "D:" alone maps to "<prefix>/dosdevices/d:". "D:foo", a drive absent from dosdevices, and any
  // other text come back unchanged.
  if (value.size() < 2 || !std::isalpha(uint8_t(value[0])) || value[1] != ':') return value;
  if (value.size() > 2 && !IsPathDelim(value[2])) return value;
  std::string drive = prefix + "/dosdevices/" + char(std::tolower(uint8_t(value[0]))) + ":";
  if (!DirectoryExists(drive)) return value;
  std::string rest = value.substr(2);
  for (char& c : rest)
    if (c == '\\') c = '/';
  return drive + rest;
}

}  // namespace

std::string RegReadString(RegRoot root, const std::string& key, const std::string& name) {
  std::string prefix = WinePrefix();
  if (prefix.empty() || !DirectoryExists(prefix)) return std::string();
  std::string file = RegFile(prefix, root);
  std::string k = winereg::NormalizeKey(key);
  winereg::ValueLookup found;
  try {
    found = winereg::LookUp(file, k, name);
    std::string twin = Wow64Twin(root, k);
    // The twin is tried only when the key itself is absent. A present key that lacks the value
    // reads as empty without the twin being consulted.
    if (!found.key_found && !twin.empty()) found = winereg::LookUp(file, twin, name);
  } catch (const KvrError& e) {
    throw KvrError("Cannot read registry value " + Describe(key, name) + ". " + e.what());
  }
  // This error is thrown outside the try, so it is not wrapped again in the "Cannot read" text.
  if (found.kind == winereg::ValueKind::kOther)
    throw KvrError("Registry value " + Describe(key, name) + " is not a string");
  if (found.kind == winereg::ValueKind::kAbsent) return std::string();
  return MapDrivePath(prefix, found.text);
}

// The value goes where a read finds it: into the Wow6432Node twin when only
// that key exists.
void RegWriteString(RegRoot root, const std::string& key, const std::string& name,
                    const std::string& value) {
  std::string prefix = WinePrefix();
  try {
    if (prefix.empty()) throw KvrError("No Wine prefix: neither WINEPREFIX nor HOME is set");
    if (!DirectoryExists(prefix)) throw KvrError("No Wine prefix at \"" + prefix + "\"");
    std::string file = RegFile(prefix, root);
    std::string k = winereg::NormalizeKey(key);
    std::string twin = Wow64Twin(root, k);
    if (!twin.empty() && !winereg::KeyExists(file, k) && winereg::KeyExists(file, twin)) k = twin;
    winereg::WriteString(file, root == RegRoot::kLocalMachine ? kMachineHeader : kUserHeader, k, name, value);
  } catch (const KvrError& e) {
    throw KvrError("Cannot write registry value " + Describe(key, name) + ". " + e.what());
  }
}

}  // namespace kvr::platform
