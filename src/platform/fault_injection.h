// A test-only seam for failures the file layer cannot otherwise produce on
// demand: the k-th write, flush, size change or rename fails with an error,
// or the process stops dead right there (as a crash or a power cut would).
//
// The plan comes from the environment variable KVR_FAULT, read once, or from
// SetFaultPlan in unit tests:
//   KVR_FAULT="<operation>:<k>:<action>[:<path part>]"
//   operation: write | flush | setsize | rename | any (all four counted together)
//              | replace (the check that a file can be replaced, see
//              ReplaceRefusal; never counted in "any": a fail there makes
//              the check give the fault as its reason)
//   k:         1 for the first such operation of the run
//   action:    fail  (that operation throws KvrError "Injected fault")
//              kill  (ends the process at once with exit code 137; nothing
//                     is flushed or cleaned up)
//              crash (that operation and every later one throws: the files
//                     keep what a process stopped there would leave, while
//                     the test goes on in the same process)
//              interrupt (the user presses Ctrl-C just before that operation
//                     and again before every later one counted, undoing
//                     included; the operations themselves go on)
//   path part: only operations on paths containing it are counted (the
//              files of one directory, say, and not the log)
// When KVR_FAULT_MARK names a file, the firing fault writes one line into it,
// "<operation> <k> <path>", so that a test can tell a fault that was reached
// from one that was not. Unset, the seam costs one test per operation.
//
// KVR_FREE_SPACE=<bytes>, or SetFreeSpaceOverride, makes FreeDiskSpace give
// that figure for every disk: a full disk without filling one.
#pragma once

#include <cstdint>
#include <string>

namespace kvr::platform {

enum class FaultOp : uint8_t { kWrite, kFlush, kSetSize, kRename, kAny, kReplace };
enum class FaultAction : uint8_t { kFail, kKill, kCrash, kInterrupt };

// Exit code of a process stopped by a kill fault (that of SIGKILL).
constexpr int kFaultKillExitCode = 137;

// Arms the seam: the `at`-th operation of kind `op` from now (1 = the next)
// on a path that contains `path_part`. Counting starts again from zero.
void SetFaultPlan(FaultOp op, int64_t at, FaultAction action, const std::string& path_part = "");
void ClearFaultPlan();
// The armed fault has fired.
bool FaultFired();
// Operations of that kind seen since the plan was set (0 when not armed).
int64_t FaultCount(FaultOp op);

// A crash fault has fired: the process counts as stopped, and the file
// layer deletes nothing more (deletes are not counted as operations).
bool FaultCrashed();

// Called by the file layer just before it performs an operation of kind
// `op` (never kAny) on `path`.
void FaultPoint(FaultOp op, const std::string& path);

// The free space every disk is to show; a negative figure ends the
// override. Without one, false.
void SetFreeSpaceOverride(int64_t bytes);
bool FreeSpaceOverride(int64_t& bytes);

}  // namespace kvr::platform
