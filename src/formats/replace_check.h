// What is checked before a job's commit point so that the commit itself can
// fail only for a reason nobody could see before: every file the job will
// replace, and the room on the disk for what it writes.
#pragma once

#include <cstdint>
#include <string>

namespace kvr {

// Throws KvrError "<path> is in use by another program; nothing was
// changed" (or "is read-only", "is a directory", "cannot be replaced:
// <reason>") when the file at `path` could not be replaced now by a rename
// over it (see platform::ReplaceObstacleOf). Changes nothing.
void RefuseUnreplaceable(const std::string& path);

// Throws KvrError "Not enough disk space on <dir>: <N> MB needed, <M> MB
// free; nothing was changed" when the disk of `dir` has fewer than `needed`
// bytes free. A disk that cannot tell is not refused.
void RefuseWithoutRoom(const std::string& dir, int64_t needed);

}  // namespace kvr
