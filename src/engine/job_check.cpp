// What the work phase checks before it writes a byte: that the disks hold
// what the run writes until its job commits. (Mounting checks that the FAT,
// which every job replaces, can be replaced; the job checks each file it
// replaces before its commit point, TFsJob::Commit.)
#include <map>

#include "base/error.h"
#include "engine/kvr_engine.h"
#include "formats/replace_check.h"
#include "platform/file_stream.h"
#include "platform/fs.h"

namespace kvr {

namespace {

// What a directory, a .bh file or the FAT take per entry at most, beyond
// the name, and what each file takes besides its entries.
constexpr int64_t kPerEntry = 32;
constexpr int64_t kPerFile = 4096;

int64_t Align256(int64_t n) { return (n + 255) & ~int64_t(255); }

// The disk space the update of `big` (null: an archive still to be made)
// takes for this batch.
int64_t UpdateBytes(const TfifaBIG* big, const std::vector<TBigChange>& changes,
                    const std::vector<TBigAddition>& additions) {
  if (big) {
    try {
      return big->UpdateSpace(changes, additions);
    } catch (const KvrError&) {
      return 0;  // the update itself refuses the batch, with the reason
    }
  }
  // A new archive: its directory and the data, with room for its copy.
  int64_t bytes = kPerFile;
  for (const auto& [name, data] : additions) bytes += Align256(data->Size()) + kPerEntry + int64_t(name.size());
  return bytes;
}

}  // namespace

void TKVR::CheckBeforeWriting() {
  // By folder: a single archive may lie on another disk.
  std::map<std::string, int64_t> needed;
  int64_t fat_entries = 0;
  for (size_t i = 0; i < Tasks.size() && FSMounted; ++i) {
    if (Tasks[i].empty() || refused_slots_[i]) continue;
    TfifaBIG* big = Bigs[i].get();
    if (!big && (ReadOnly || platform::FileExists(FSPath + BigName(int32_t(i))))) continue;
    const TBatch batch = BatchOf(big, Tasks[i], ListRefusals(big, Tasks[i], ""));
    if (batch.Empty()) continue;
    const int64_t entries = int64_t(big ? big->Entries.size() : 0) + int64_t(batch.Additions.size());
    fat_entries += int64_t(batch.Additions.size());
    // Its new .bh file.
    needed[FSPath] += UpdateBytes(big, batch.Changes, batch.Additions) + kPerFile + kPerEntry * entries;
  }
  for (size_t i = 0; i < MountTasks.size(); ++i) {
    const TfifaBIG* big = MountedBig(i);
    if (MountTasks[i].empty() || !big) continue;
    const TBatch batch = BatchOf(big, MountTasks[i], ListRefusals(big, MountTasks[i], ""));
    if (!batch.Empty()) needed[platform::ExtractFilePath(big->FileName)] += UpdateBytes(big, batch.Changes, batch.Additions);
  }
  if (Job) {
    // The new FAT is written beside the old one.
    int64_t fat_size = 0;
    try {
      fat_size = OpenForReading(FSPath + FatFileName)->Size();
    } catch (const KvrError&) {
    }
    needed[FSPath] += fat_size + kPerFile + kPerEntry * fat_entries;
  }
  for (const auto& [dir, bytes] : needed) RefuseWithoutRoom(dir, bytes);
}

}  // namespace kvr
