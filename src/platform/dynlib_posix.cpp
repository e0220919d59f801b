#include "platform/dynlib.h"

#include <dlfcn.h>
#include <link.h>

#include "platform/posix_path.h"

namespace kvr::platform {

const char kProgressLibraryName[] = "kvrpbar.so";

LibHandle LoadSharedLibrary(const std::string& name) {
  // A name with a delimiter is a path; a bare one goes through the loader's
  // search (LD_LIBRARY_PATH, the system directories).
  return ::dlopen(PosixPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* FindSymbol(LibHandle lib, const char* name) {
  if (lib == nullptr) return nullptr;
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) return nullptr;
  // dlsym also searches the library's dependencies, so a library without its
  // own "close" would hand back libc's close(int). Like GetProcAddress, only
  // accept what the library itself defines.
  Dl_info info;
  void* owner = nullptr;
  struct link_map* own = nullptr;
  if (::dladdr1(sym, &info, &owner, RTLD_DL_LINKMAP) == 0 || ::dlinfo(lib, RTLD_DI_LINKMAP, &own) != 0)
    return nullptr;
  return owner == own ? sym : nullptr;
}

void UnloadSharedLibrary(LibHandle lib) {
  if (lib != nullptr) ::dlclose(lib);
}

}  // namespace kvr::platform
