// Freeing the space of replaced files off the caller's time. Where the system
// frees a large file's blocks inside the call that drops its last name (a
// rename over it, a delete), that call takes as long as freeing the whole
// file. A FreeLater holds such files open across that call and, on Release,
// hands them to a short-lived process of their own that lets go once this
// one has: the space is freed beside the caller's further work and exit.
//
// Holding never changes what a rename, delete or open sees (the hold takes
// no share lock), and a stop at any moment leaves nothing on disk: the held
// files have no names left, and the system frees them with the last process
// holding them. Where the platform has no such way, both calls do nothing.
#pragma once

#include <string>
#include <vector>

namespace kvr::platform {

class FreeLater {
 public:
  FreeLater() = default;
  ~FreeLater() { Release(); }
  FreeLater(const FreeLater&) = delete;
  FreeLater& operator=(const FreeLater&) = delete;

  // Holds `path` if it is a regular file large enough for freeing it to take
  // noticeable time; anything else is left alone.
  void Hold(const std::string& path);
  // Lets go of everything held.
  void Release() noexcept;

 private:
  std::vector<int> held_;
};

}  // namespace kvr::platform
