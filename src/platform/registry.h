// The Windows registry; on POSIX the registry of the Wine prefix in
// WINEPREFIX (default ~/.wine): system.reg for HKEY_LOCAL_MACHINE and
// user.reg for HKEY_CURRENT_USER.
#pragma once

#include <string>

namespace kvr::platform {

enum class RegRoot { kLocalMachine, kCurrentUser };

// Reads a string value without creating anything. An absent key or value
// reads as empty. A value of another type throws KvrError. On POSIX a
// Windows drive path ("C:\...") whose drive exists under the prefix's
// dosdevices is returned as the path inside the prefix.
std::string RegReadString(RegRoot root, const std::string& key, const std::string& name);
// Writes a string value, creating missing keys; throws KvrError on failure.
void RegWriteString(RegRoot root, const std::string& key, const std::string& name,
                    const std::string& value);

}  // namespace kvr::platform
