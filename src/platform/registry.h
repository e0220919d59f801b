// The Windows registry; on POSIX the registry of the Wine prefix in
// WINEPREFIX (default ~/.wine): system.reg for HKEY_LOCAL_MACHINE and
// user.reg for HKEY_CURRENT_USER.
#pragma once

#include <string>

namespace kvr::platform {

enum class RegRoot { kLocalMachine, kCurrentUser };

// Reads a string value (REG_SZ, or REG_EXPAND_SZ unexpanded) without
// creating anything; "" names the default value. An absent key or value
// reads as empty. A value of another type throws KvrError
// "Registry value \"<name>\" of key \"<key>\" is not a string".
// On POSIX: no prefix or no file reads as empty; key paths and value names
// are compared without regard to ASCII case; a machine key below "Software\"
// that is absent is looked for below "Software\Wow6432Node\" (a 32-bit
// installer in a 64-bit prefix); a Windows drive path ("C:\...") whose drive
// exists under the prefix's dosdevices is returned as the path inside the
// prefix ("<prefix>/dosdevices/c:/...").
std::string RegReadString(RegRoot root, const std::string& key, const std::string& name);
// Writes a string value, creating missing keys; throws KvrError
// "Cannot write registry value \"<name>\" of key \"<key>\". <reason>".
// On POSIX the value goes where RegReadString looks (into the Wow6432Node
// twin when only that key exists); the file is rewritten beside and renamed
// over the old one, every other line kept. A missing prefix is an error.
void RegWriteString(RegRoot root, const std::string& key, const std::string& name,
                    const std::string& value);

}  // namespace kvr::platform
