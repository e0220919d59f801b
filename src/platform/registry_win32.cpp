#include "platform/registry.h"

#include "base/error.h"
#include "platform/win32_util.h"

namespace kvr::platform {

namespace {

HKEY RootKey(RegRoot root) {
  return root == RegRoot::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// RegOpenKeyEx refuses a leading backslash, which users write by habit.
std::string SubKey(const std::string& key) {
  size_t i = key.find_first_not_of('\\');
  return i == std::string::npos ? std::string() : key.substr(i);
}

// REG_EXPAND_SZ is read as it is stored, without expanding variables.
bool IsString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

std::string Where(const std::string& key, const std::string& name) {
  return "\"" + name + "\" of key \"" + key + "\"";
}

// Reads the value in one registry view. False when the key or value is absent.
bool ReadInView(HKEY root, const std::string& key, const std::string& name, REGSAM view,
                std::string& out) {
  HKEY h;
  if (RegOpenKeyExA(root, SubKey(key).c_str(), 0, KEY_QUERY_VALUE | view, &h) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD size = 0;
  LONG rc = RegQueryValueExA(h, name.c_str(), nullptr, &type, nullptr, &size);
  std::string data;
  // The value may grow between the size query and the read; retry a few times.
  for (int tries = 0; (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) && IsString(type) && tries < 4;
       ++tries) {
    data.resize(size_t(size) + 1);
    DWORD got = DWORD(data.size());
    rc = RegQueryValueExA(h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got);
    if (rc == ERROR_MORE_DATA) {
      size = got;
      continue;
    }
    if (rc == ERROR_SUCCESS) data.resize(got);
    break;
  }
  RegCloseKey(h);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS)
    throw KvrError("Cannot read registry value " + Where(key, name) + ". " + win32::ErrorText(DWORD(rc)));
  if (!IsString(type))
    throw KvrError("Registry value " + Where(key, name) + " is not a string");
  while (!data.empty() && data.back() == '\0') data.pop_back();
  out = data;
  return true;
}

}  // namespace

// The games are 32-bit programs: on 64-bit Windows their keys under
// HKEY_LOCAL_MACHINE\SOFTWARE live in the 32-bit view (Wow6432Node). That view
// is read first, then the native one; writes go to the 32-bit view, where the
// games read.
std::string RegReadString(RegRoot root, const std::string& key, const std::string& name) {
  std::string value;
  if (ReadInView(RootKey(root), key, name, KEY_WOW64_32KEY, value)) return value;
  if (ReadInView(RootKey(root), key, name, KEY_WOW64_64KEY, value)) return value;
  return std::string();
}

void RegWriteString(RegRoot root, const std::string& key, const std::string& name,
                    const std::string& value) {
  HKEY h;
  LONG rc = RegCreateKeyExA(RootKey(root), SubKey(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &h, nullptr);
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExA(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        DWORD(value.size() + 1));
    RegCloseKey(h);
  }
  if (rc != ERROR_SUCCESS)
    throw KvrError("Cannot write registry value " + Where(key, name) + ". " +
                   win32::ErrorText(DWORD(rc)));
}

}  // namespace kvr::platform
