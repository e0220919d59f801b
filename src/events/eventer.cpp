#include "events/eventer.h"

#include "platform/console.h"
#include "platform/dynlib.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kvr {

TEventer::~TEventer() { Release(); }

void TEventer::OpenProgressDisplay() {
  // A second call (the configuration asking for the display after the switch
  // found an incomplete library) must not leak the first handle.
  Release();

  // The copy shipped beside the program wins over anything on the search path.
  std::string beside = platform::ExecutableDir() + platform::kPathDelim + platform::kProgressLibraryName;
  if (platform::FileExists(beside))
    LibHandle = platform::LoadSharedLibrary(beside);
  else
    LibHandle = platform::LoadSharedLibrary(platform::kProgressLibraryName);
  if (!LibHandle) return;

  setSection = reinterpret_cast<SetSectionFn>(platform::FindSymbol(LibHandle, "setSection"));
  setProgress = reinterpret_cast<SetProgressFn>(platform::FindSymbol(LibHandle, "setProgress"));
  setTitle = reinterpret_cast<SetTitleFn>(platform::FindSymbol(LibHandle, "setTitle"));
  setVersion = reinterpret_cast<SetVersionFn>(platform::FindSymbol(LibHandle, "setVersion"));
  close = reinterpret_cast<CloseFn>(platform::FindSymbol(LibHandle, "close"));

  ProgressActive = setSection && setProgress && setTitle && setVersion;
  if (ProgressActive) setTitle(ProgressTitle.c_str());
}

void TEventer::Notify(const void* sender, uint8_t level, const std::string& text) {
  if (level == elSection && ProgressActive) {
    // The console text held back goes out before the bar is drawn.
    platform::ConsoleFlush();
    // Every section of that name is sent, duplicates included, in order.
    for (const TPBarSection& section : Sections) {
      if (section.Codename != text) continue;
      setTitle(ProgressTitle.c_str());
      setSection(section.Text.c_str(), section.Part, 0);
    }
    return;
  }
  if (OnMessage) OnMessage(sender, level, text);
}

void TEventer::Refuse(const void* sender, const std::string& text) {
  refusals_.push_back(text);
  Notify(sender, elWarning, text);
}

void TEventer::Progress(int32_t position, int32_t total) {
  if (!ProgressActive) return;
  platform::ConsoleFlush();
  setProgress(position, total);
}

void TEventer::Release() {
  if (LibHandle) {
    platform::ConsoleFlush();  // the display draws its last line on closing
    if (close) close();
    platform::UnloadSharedLibrary(LibHandle);
  }
  // Cleared so that a later Release or the destructor does nothing.
  LibHandle = nullptr;
  ProgressActive = false;
  setSection = nullptr;
  setProgress = nullptr;
  setTitle = nullptr;
  setVersion = nullptr;
  close = nullptr;
}

}  // namespace kvr
