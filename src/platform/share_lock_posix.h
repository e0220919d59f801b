// Windows share modes kept with open-file-description locks (POSIX only).
// Each open holds read locks on marker bytes for what it does (reads, writes)
// and for what it denies others (reading, writing); a new open fails when
// what it does is denied, or what it denies is being done.
#pragma once

#include <string>

#include "platform/file.h"

namespace kvr::platform {

// The reason given when a share lock refuses an open, a delete or a rename;
// the words Windows uses for the same refusal.
extern const char kFileInUseText[];

bool AcquireShareLocks(int fd, bool writes, Share share);
// Takes the locks of an open without testing others' first: for a file that
// this open has just created, which nobody else can have open yet.
bool TakeShareLocks(int fd, bool writes, Share share);
// True when some open of the file holds any share lock (Windows would refuse
// to delete or replace it).
bool FileInUse(const std::string& path);

}  // namespace kvr::platform
