/*
 * Fault injection for tests. File operations call FaultPoint with their kind and path. Once a plan
 * is armed, from KVR_FAULT at first use or by SetFaultPlan, the matching operation numbered `at`
 * throws KvrError, ends the process at once, or raises an interrupt. Every plan shares one
 * process-wide FaultState, whose per-operation counts start from zero when the plan is armed.
 * KVR_FAULT_MARK names a file that records which operation fired. KVR_FREE_SPACE, or
 * SetFreeSpaceOverride, supplies the override that FreeSpaceOverride reports.
 */
#include "platform/fault_injection.h"

#include <cstdio>
#include <cstdlib>

#include "base/error.h"
#include "platform/interrupt.h"

namespace kvr::platform {

namespace {

// ParseOp turns index k into FaultOp(k) and WriteMark indexes by int(op), so these names follow
// the enumerators' order.
constexpr const char* kOpNames[] = {"write", "flush", "setsize", "rename", "any", "replace"};
constexpr int kOpCount = 6;

struct FaultState {
  bool armed = false;
  bool fired = false;
  FaultOp op = FaultOp::kWrite;
  FaultAction action = FaultAction::kFail;
  int64_t at = 0;
  std::string path_part;
  int64_t counts[kOpCount] = {};
};

FaultState& State() {
  static FaultState state;
  return state;
}

void Arm(FaultOp op, int64_t at, FaultAction action, const std::string& path_part) {
  FaultState& s = State();
  // Re-arming clears `fired` and all counts, so `at` counts from this plan on.
  s = FaultState{};
  s.armed = true;
  s.op = op;
  s.at = at;
  s.action = action;
  s.path_part = path_part;
}

bool ParseOp(const std::string& word, FaultOp& op) {
  for (int k = 0; k < kOpCount; ++k)
    if (word == kOpNames[k]) {
      op = FaultOp(k);
      return true;
    }
  return false;
}

// "<operation>:<k>:<action>[:<path part>]"; anything else leaves the seam
// unarmed. The path part is the rest of the text, colons included.
void LoadFromEnvironment() {
  const char* plan = std::getenv("KVR_FAULT");
  if (!plan || !*plan) return;
  const std::string text = plan;
  const size_t a = text.find(':');
  // For "write:3:fail": a = 5, b = 7, c = npos, giving op write, at 3, action "fail" and no path
  // part.
  const size_t b = a == std::string::npos ? a : text.find(':', a + 1);
  if (b == std::string::npos) return;
  const size_t c = text.find(':', b + 1);
  FaultOp op;
  if (!ParseOp(text.substr(0, a), op)) return;
  char* end = nullptr;
  const std::string number = text.substr(a + 1, b - a - 1);
  const long long at = std::strtoll(number.c_str(), &end, 10);
  // `at` must be a whole number of at least 1, so "0" or "3x" leave the seam unarmed.
  if (number.empty() || *end || at < 1) return;
  const std::string action = text.substr(b + 1, c == std::string::npos ? c : c - b - 1);
  static const char* const kActions[] = {"fail", "kill", "crash", "interrupt"};
  // FaultAction(k) relies on these names following the enumerators' order.
  for (int k = 0; k < 4; ++k)
    if (action == kActions[k])
      Arm(op, at, FaultAction(k), c == std::string::npos ? std::string() : text.substr(c + 1));
}

// The environment is read once, before the first use of the seam; a plan set
// by a unit test afterwards replaces it.
void EnsureLoaded() {
  // The comma expression runs the load exactly once, at the static's first initialization.
  static const bool loaded = (LoadFromEnvironment(), true);
  (void)loaded;
}

void WriteMark(FaultOp op, int64_t at, const std::string& path) {
  const char* mark = std::getenv("KVR_FAULT_MARK");
  if (!mark || !*mark) return;
  // Plain stdio: the mark must not pass through the seam it reports on.
  if (std::FILE* f = std::fopen(mark, "ab")) {
    std::fprintf(f, "%s %lld %s\n", kOpNames[int(op)], static_cast<long long>(at), path.c_str());
    std::fclose(f);
  }
}

}  // namespace

void SetFaultPlan(FaultOp op, int64_t at, FaultAction action, const std::string& path_part) {
  EnsureLoaded();
  Arm(op, at, action, path_part);
}

void ClearFaultPlan() {
  EnsureLoaded();
  State() = FaultState{};
}

bool FaultFired() { return State().fired; }

bool FaultCrashed() { return State().fired && State().action == FaultAction::kCrash; }

int64_t FaultCount(FaultOp op) { return State().counts[int(op)]; }

void FaultPoint(FaultOp op, const std::string& path) {
  EnsureLoaded();
  FaultState& s = State();
  if (!s.armed) return;
  // After a crash nothing reaches the files any more, whatever the path.
  if (s.fired && s.action == FaultAction::kCrash) throw KvrError("Injected fault");
  // The path part is matched as a substring. Operations on other paths are neither counted nor
  // fired on.
  if (!s.path_part.empty() && path.find(s.path_part) == std::string::npos) return;
  const int64_t n = ++s.counts[int(op)];
  // A check changes nothing: it is no operation that "any" counts.
  const int64_t any = op == FaultOp::kReplace ? 0 : ++s.counts[int(FaultOp::kAny)];
  // An operation other than the planned one gets 0, which stays below any `at` read from the
  // environment.
  const int64_t counted = s.op == FaultOp::kAny ? any : (s.op == op ? n : 0);
  // An interrupt plan fires at the counted operation numbered `at` and raises again on every later
  // one, but writes its mark only once.
  if (s.action == FaultAction::kInterrupt) {
    if (counted < s.at) return;
    if (!s.fired) WriteMark(op, s.at, path);
    s.fired = true;
    RaiseInterrupt();
    return;
  }
  // Fail, kill and crash plans fire only once, exactly on the counted operation numbered `at`.
  if (s.fired || counted != s.at) return;
  s.fired = true;
  WriteMark(op, s.at, path);
  // std::_Exit skips static destructors and atexit handlers.
  if (s.action == FaultAction::kKill) std::_Exit(kFaultKillExitCode);
  throw KvrError("Injected fault");
}

namespace {

struct FreeSpaceState {
  bool set = false;
  int64_t bytes = 0;
};

FreeSpaceState& FreeSpace() {
  // Read at first use. A missing, malformed or negative value means no override.
  static FreeSpaceState state = [] {
    FreeSpaceState s;
    const char* text = std::getenv("KVR_FREE_SPACE");
    if (!text || !*text) return s;
    char* end = nullptr;
    const long long bytes = std::strtoll(text, &end, 10);
    if (*end || bytes < 0) return s;
    s.set = true;
    s.bytes = bytes;
    return s;
  }();
  return state;
}

}  // namespace

void SetFreeSpaceOverride(int64_t bytes) {
  FreeSpaceState& s = FreeSpace();
  // A negative value removes the override.
  s.set = bytes >= 0;
  s.bytes = bytes;
}

// `bytes` is left untouched when no override is set.
bool FreeSpaceOverride(int64_t& bytes) {
  const FreeSpaceState& s = FreeSpace();
  if (s.set) bytes = s.bytes;
  return s.set;
}

}  // namespace kvr::platform
