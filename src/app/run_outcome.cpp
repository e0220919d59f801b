#include "app/run_outcome.h"

#include "app/kelvra_log.h"
#include "base/text.h"
#include "events/eventer.h"

namespace kvr {

namespace {

bool g_not_understood = false;
bool g_changes_made = false;

// The end of the message of an error past the commit point of a job
// (TFsJob::Commit): it says itself what became of the changes.
constexpr char kCommittedText[] = "the changes are committed";
constexpr char kNothingChangedText[] = "; nothing was changed";

}  // namespace

void NoteNotUnderstood() { g_not_understood = true; }
bool NotUnderstood() { return g_not_understood; }

bool FatalLogged() { return LevelCounts[elFatal] > 0; }

void NoteChangesMade() { g_changes_made = true; }
bool ChangesMade() { return g_changes_made; }

int RunExitCode(const TEventer* eventer) {
  if (g_not_understood) return kExitNotUnderstood;
  if (FatalLogged()) return kExitFailed;
  if (eventer && !eventer->Refusals().empty()) return kExitIncomplete;
  return kExitDone;
}

std::string EndingErrorText(const std::string& message) {
  // A refusal that says so itself is not told twice.
  if (Contains(message, kCommittedText) || message.ends_with(kNothingChangedText)) return message;
  return message + (g_changes_made ? "; the changes made before it stay" : kNothingChangedText);
}

void ResetRunOutcome() {
  g_not_understood = false;
  g_changes_made = false;
}

}  // namespace kvr
