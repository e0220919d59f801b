// Run-time loading of shared libraries.
#pragma once

#include <string>

namespace kvr::platform {

using LibHandle = void*;

// Loads a library by path or, for a bare name, through the system's search.
// Returns nullptr on failure.
LibHandle LoadSharedLibrary(const std::string& name);
void* FindSymbol(LibHandle lib, const char* name);
void UnloadSharedLibrary(LibHandle lib);
// File name of the progress display library: "kvrpbar.dll" or "kvrpbar.so".
extern const char kProgressLibraryName[];

}  // namespace kvr::platform
