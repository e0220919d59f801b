// What is checked before a job's commit point so that the commit itself can
// fail only for a reason nobody could see before: every file the job will
// replace, and the room on the disk for what it writes.
#pragma once

#include <cstdint>
#include <string>

namespace kvr {

// Throws KvrError "<path> <reason>; nothing was changed" when the file at
// `path` could not be replaced now by a rename over it (see
// platform::ReplaceRefusal): held open by a program that shares no writing,
// read-only for good, immutable, a directory, in a folder that takes no
// renames. Changes nothing.
void RefuseUnreplaceable(const std::string& path);

// Throws KvrError "Not enough disk space on <dir>: <N> MB needed, <M> MB
// free; nothing was changed" when the disk of `dir` has fewer than `needed`
// bytes free. A disk that cannot tell is not refused.
void RefuseWithoutRoom(const std::string& dir, int64_t needed);

}  // namespace kvr
