// Mounting: the file system named by FSPath (its FAT and numbered archives)
// and the single archives named by mountbig and createbig.
#include "base/error.h"
#include "base/text.h"
#include "engine/kvr_engine.h"
#include "platform/fs.h"

namespace kvr {

namespace {

// Archive numbers are stored in a byte (7 bits in the 12-byte record), so
// slots past that cannot be recorded in the FAT.
size_t UsableSlots(const TfifaFAT& fat) { return fat.RecordSize == 12 ? 128 : 256; }

}  // namespace

void TKVR::MountFS() {
  if (FSPath.empty()) {
    FSMounted = false;
    Report(elNote, "No_file_system mode");
    return;
  }
  Report(elInfo, "Mounting FS at '" + FSPath + "'");
  if (!platform::FileExists(FSPath + FatFileName)) {
    FSMounted = false;
    Report(elNote, "No file system found");
    return;
  }
  Section("mount");
  Report(elDetail, "Loading " + FatFileName);
  FAT = std::make_unique<TfifaFAT>(FSPath + FatFileName, Game.Codename);
  FAT->Eventer = Eventer;
  FAT->Load();

  const int n = int(FAT->BigNames.size());
  Bigs.clear();
  Bigs.resize(n);
  Tasks.clear();
  Tasks.resize(n);
  refused_slots_.assign(n, false);
  Step(1, n + 1);
  Report(elDetail, "Loading zdata_xx.big");
  for (int i = 0; i < n; ++i) {
    const std::string& name = FAT->BigNames[i];
    if (!IsSafeBigName(name)) {
      refused_slots_[i] = true;
      Report(elWarning, "Archive name '" + name + "' of " + FatFileName +
                            " does not name a file in the file system; archive #" + std::to_string(i) +
                            " is left out");
    } else if (size_t(i) >= UsableSlots(*FAT)) {
      refused_slots_[i] = true;
      Report(elWarning, "Archive #" + std::to_string(i) + " (" + name + ") cannot be recorded in " +
                            FatFileName + "; it is left out");
    } else if (platform::FileExists(FSPath + name)) {
      Bigs[i] = std::make_unique<TfifaBIG>(FSPath + name, Game.Codename);
      Bigs[i]->Eventer = Eventer;
      Report(elNote, name);
      try {
        Bigs[i]->Open();
      } catch (const KvrError& e) {
        if (i > 0)
          Report(elWarning, "Error opening " + name + ": " + e.what());
        else
          Report(elNote, "Error opening " + name + ": " + e.what() + " (as usual)");
        Bigs[i].reset();
      }
    }
    Step(i + 2, n + 1);
  }
  FSMounted = true;
}

void TKVR::MountBigs(const TBigMountArray& mounts) {
  Report(elInfo, "Mounting BIGs");
  if (mounts.empty()) return;
  MountedBigs.clear();
  MountedBigs.resize(mounts.size());
  MountTasks.clear();
  MountTasks.resize(mounts.size());
  for (size_t i = 0; i < mounts.size(); ++i) {
    const TBigMount& m = mounts[i];
    auto big = std::make_unique<TfifaBIG>(m.Path, "fifa09");
    big->Eventer = Eventer;
    big->BigID = m.BigID;
    const char* failed = m.CreateBig ? "Error creating " : "Error opening ";
    try {
      if (m.CreateBig) {
        Report(elDetail, "Creating " + m.Path);
        big->CreateEmpty();
        // A valid empty archive even if no task ever writes to it.
        big->WriteDirectory(true);
      } else {
        Report(elDetail, "Opening " + m.Path);
        big->Open();
      }
      MountedBigs[i] = std::move(big);
    } catch (const KvrError& e) {
      Report(elFatal, failed + m.Path + ": " + e.what());
    }
  }
}

}  // namespace kvr
