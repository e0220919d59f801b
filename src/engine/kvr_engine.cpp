// The engine object: construction, destruction, reporting helpers and the
// temporary copies that the preparing phases make before changing a file.
#include "engine/kvr_engine.h"

#include <algorithm>

#include "base/lazy_file_stream.h"
#include "base/error.h"
#include "base/file_stream.h"
#include "platform/fs.h"

namespace kvr {

TKVR::TKVR(const std::string& fs_path) : FSPath(fs_path) {}

TKVR::~TKVR() {
  // Task streams go first: temporary files and loaded files are closed before
  // the archives that might compress themselves again on closing.
  Tasks.clear();
  MountTasks.clear();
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
  const std::string base = "~" + prefix + std::to_string(slot) + "_" + std::to_string(index);
  std::string candidate = base;
  // A leftover that can be deleted is reused; a locked one, or one this run
  // made (it holds no handle between uses), is stepped over.
  auto ours = [&](const std::string& file) {
    return std::find(TempFiles.begin(), TempFiles.end(), file) != TempFiles.end();
  };
  for (int n = 0; ours(candidate) || (platform::FileExists(candidate) && !platform::DeleteFile(candidate)); ++n)
    candidate = base + std::to_string(n);

  std::unique_ptr<TFileStream> copy;
  try {
    copy = CreateFileStream(candidate);
  } catch (const KvrError& e) {
    Report(elWarning, "Error creating temporary file: " + std::string(e.what()));
    return nullptr;
  }
  try {
    source->Seek(0);
    copy->CopyFrom(*source, source->Size());
    copy->Seek(0);
  } catch (const KvrError& e) {
    // The source stays with its task; the half-written copy goes.
    copy.reset();
    platform::DeleteFile(candidate);
    Report(elWarning, "Error creating temporary file: " + std::string(e.what()));
    return nullptr;
  }
  source.reset();
  copy.reset();
  TempFiles.push_back(candidate);
  // Reopened on use, so that thousands of copies do not hold a handle each.
  std::unique_ptr<TStream> parked = std::make_unique<TLazyFileStream>(
      candidate, platform::Access::kReadWrite, platform::Share::kDenyWrite);
  temp_streams_.insert(parked.get());
  return parked;
}

}  // namespace kvr
