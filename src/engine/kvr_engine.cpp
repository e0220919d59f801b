// The engine object: construction, destruction, reporting helpers and the
// reports around the temporary copies that the preparing phases make before
// changing a file (the copies themselves are TTempStore's).
#include "engine/kvr_engine.h"

namespace kvr {

TKVR::TKVR(const std::string& fs_path) : FSPath(fs_path) {}

TKVR::~TKVR() {
  // Task streams go first: temporary files and loaded files are closed before
  // the archives that might compress themselves again on closing.
  Tasks.clear();
  MountTasks.clear();
  // A job that was not committed is undone: every archive goes back to
  // what it was, and the job deletes its new FAT and .bh files.
  if (Job) {
    for (const auto& big : Bigs)
      if (big) big->DiscardPending();
    Job.reset();
  }
  // The spill file holds nothing anyone could want once the run is over,
  // even one that ended early.
  temps_.Discard();
  if (FSMounted) {
    FAT.reset();
    Bigs.clear();
  }
  MountedBigs.clear();
}

void TKVR::Report(uint8_t level, const std::string& text) { NotifyIf(Eventer, this, level, text); }

void TKVR::Section(const char* codename) { NotifyIf(Eventer, this, elSection, codename); }

void TKVR::Step(int32_t position, int32_t total) {
  if (Eventer) Eventer->Progress(position, total);
}

bool TKVR::IsSafeBigName(const std::string& name) {
  // The FAT is read from disk: a name that could lead outside the file-system
  // directory must never become a path the engine opens, creates or writes.
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':') return false;
  return true;
}

int TKVR::FindMounted(const std::string& big_id) const {
  for (int k = int(MountedBigs.size()) - 1; k >= 0; --k)
    if (MountedBigs[k] && MountedBigs[k]->BigID == big_id) return k;
  return -1;
}

std::unique_ptr<TStream> TKVR::MakeTempCopy(const std::string& prefix, int slot, const std::string& name,
                                            std::unique_ptr<TStream>& source, int index) {
  Report(elNote, "Creating temporary file for " + name);
  std::string error;
  std::unique_ptr<TStream> copy = temps_.Copy(prefix, slot, index, source, error);
  if (!copy) Report(elWarning, "Error creating temporary file: " + error);
  return copy;
}

void TKVR::HoldOrSpill(TTask& task, int slot, int index) {
  std::string error;
  if (temps_.Hold(task.Data, slot, index, error)) return;
  Report(elWarning, "Error creating temporary file: " + error);
  temps_.HoldOver(task.Data.get());
}

}  // namespace kvr
