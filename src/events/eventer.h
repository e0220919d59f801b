// The one event sink every subsystem reports to, and the optional progress
// display library it drives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "events/event_levels.h"
#include "platform/dynlib.h"

namespace kvr {

struct TPBarSection {
  std::string Codename;
  std::string Text;
  int32_t Part = 0;
};
using TPBarSectionArr = std::vector<TPBarSection>;

class TEventer {
 public:
  using MessageHandler = std::function<void(const void* sender, uint8_t level, const std::string& text)>;
  // Entry points of the progress library (C calling convention).
  using SetSectionFn = void (*)(const char* text, int32_t part, int32_t reserved);
  using SetProgressFn = void (*)(int32_t position, int32_t total);
  using SetTitleFn = void (*)(const char* title);
  using SetVersionFn = void (*)(int32_t major, int32_t minor, int32_t build, const char* status);
  using CloseFn = void (*)();

  TEventer() = default;
  ~TEventer();
  TEventer(const TEventer&) = delete;
  TEventer& operator=(const TEventer&) = delete;

  MessageHandler OnMessage;
  SetSectionFn setSection = nullptr;
  SetProgressFn setProgress = nullptr;
  SetTitleFn setTitle = nullptr;
  SetVersionFn setVersion = nullptr;
  CloseFn close = nullptr;
  bool ProgressActive = false;
  platform::LibHandle LibHandle = nullptr;
  TPBarSectionArr Sections;
  std::string ProgressTitle;

  // Loads the progress library: beside the executable first, then the
  // system's library search.
  void OpenProgressDisplay();
  void Notify(const void* sender, uint8_t level, const std::string& text);
  // A task, or a command of a script, that was asked for and is not carried
  // out: sent as a warning and kept, so that the end of the run knows that
  // not everything was done, and a strict job can name every one of them
  // before it writes anything.
  void Refuse(const void* sender, const std::string& text);
  const std::vector<std::string>& Refusals() const { return refusals_; }
  void Progress(int32_t position, int32_t total);
  // Closes and unloads the progress library; the owner then frees the object.
  void Release();

 private:
  std::vector<std::string> refusals_;
};

// Sends a message when a sink is set; format code holds a nullable pointer.
inline void NotifyIf(TEventer* eventer, const void* sender, uint8_t level, const std::string& text) {
  if (eventer) eventer->Notify(sender, level, text);
}

// Refuses through a sink when one is set.
inline void RefuseIf(TEventer* eventer, const void* sender, const std::string& text) {
  if (eventer) eventer->Refuse(sender, text);
}

}  // namespace kvr
