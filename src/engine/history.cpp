// The file system's job history: listing, undo and forgetting.
#include "base/error.h"
#include "engine/kvr_engine.h"
#include "formats/journal.h"
#include "platform/fs.h"

namespace kvr {

void TKVR::OpenForHistory(bool change) {
  if (FSPath.empty() || !platform::FileExists(FSPath + FatFileName))
    throw KvrError("No file system found at '" + FSPath + "': " + FatFileName + " does not exist");
  ReadOnly = !change;
  LockFS();
  FAT = std::make_unique<TfifaFAT>(FSPath + FatFileName, Game.Codename);
  FAT->Eventer = Eventer;
  FAT->Load();
  Recover();
}

std::vector<THistoryJob> TKVR::History() {
  OpenForHistory(false);
  std::vector<std::string> warnings;
  std::vector<THistoryJob> jobs = ReadHistory(FSPath, &warnings);
  for (const std::string& line : warnings) Report(elWarning, line);
  return jobs;
}

TUndoReport TKVR::Undo(uint32_t number) {
  OpenForHistory(true);
  // An interrupted job undone just now may have left journals for the
  // archives' opening: the files are compared with the history only once
  // they are rolled back.
  const TFsTargets targets = FsTargets();
  for (const std::string& name : targets.Archives) {
    if (!platform::NameExists(JournalName(FSPath + name))) continue;
    TfifaBIG big(FSPath + name, Game.Codename);
    big.Eventer = Eventer;
    big.Open(false);
  }
  Report(elInfo, number == 0 ? "Undoing the latest job on " + FSPath
                             : "Undoing the jobs on " + FSPath + " back to job " + std::to_string(number));
  return UndoJobs(FSPath, targets, number);
}

int TKVR::Forget(uint32_t number, std::string* failed) {
  OpenForHistory(true);
  return ForgetJobs(FSPath, number, failed);
}

}  // namespace kvr
