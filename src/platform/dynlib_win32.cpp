#include "platform/dynlib.h"

#include "platform/win32_util.h"

namespace kvr::platform {

const char kProgressLibraryName[] = "kvrpbar.dll";

LibHandle LoadSharedLibrary(const std::string& name) {
  // A missing or broken library is an ordinary "not loaded", never a dialog box.
  DWORD old_mode = 0;
  bool set = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
  HMODULE lib = LoadLibraryA(name.c_str());
  if (set) SetThreadErrorMode(old_mode, nullptr);
  return reinterpret_cast<LibHandle>(lib);
}

void* FindSymbol(LibHandle lib, const char* name) {
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

void UnloadSharedLibrary(LibHandle lib) {
  if (lib != nullptr) FreeLibrary(static_cast<HMODULE>(lib));
}

}  // namespace kvr::platform
