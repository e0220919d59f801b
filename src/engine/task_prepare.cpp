// Second half of ProcessTasks: loading the files to import, giving FSH files
// their hash text, and compressing. Every change is made in a temporary copy,
// never in the user's file.
#include "base/error.h"
#include "base/text.h"
#include "engine/kvr_engine.h"
#include "formats/fsh_image.h"
#include "formats/refpack.h"
#include "platform/file_stream.h"
#include "platform/lazy_file_stream.h"
#include "platform/random.h"

namespace kvr {

namespace {

bool Imports(uint8_t type) { return type == ttReplace || type == ttAdd || type == ttAddOrReplace; }

// Whether the hashing or the compression step may make a temporary copy of
// the task's file (only file-system tasks are hashed).
bool MayBeCopied(const TTask& task, bool fs) {
  return task.Compress ||
         (fs && (!task.FshHash.empty() || (task.FshMode != fmOff && MatchesMask(task.ExtName, "*.fsh"))));
}

int32_t CountTasks(const TBigTask& lists) {
  int32_t n = 0;
  for (const auto& list : lists) n += int32_t(list.size());
  return n;
}

// CompressStream in place; a copy in memory is encoded straight from its
// bytes and keeps no more memory than the result needs.
void CompressCopy(TStream& data, TMemoryStream* copy) {
  if (!copy || copy->Size() > int64_t(kMaxComprInput)) {
    CompressStream(data);
    return;
  }
  std::vector<uint8_t> packed = Compress(copy->Data().data(), copy->Data().size());
  packed.shrink_to_fit();
  copy->Data().swap(packed);
  copy->Seek(copy->Size());
}

}  // namespace

void TKVR::LoadFiles() {
  Report(elInfo, "Prepairing files");
  Report(elDetail, "Loading external files");
  Section("load_files");
  const int32_t total = CountTasks(Tasks) + CountTasks(MountTasks);
  int32_t position = 0;
  for (TBigTask* lists : {&Tasks, &MountTasks}) {
    const bool fs = lists == &Tasks;
    for (size_t j = 0; j < lists->size(); ++j) {
      for (size_t k = 0; k < (*lists)[j].size(); ++k) {
        Step(position++, total);
        TTask& task = (*lists)[j][k];
        if (!Imports(task.TaskType)) continue;
        Report(elNote, "Loading " + task.ExtName);
        try {
          const std::string path = task.ExtDir + task.ExtName;
          // A small file that will be copied is read now, in the open that
          // checks it; the others wait for their turn without a handle.
          if (MayBeCopied(task, fs)) task.Data = temps_.LoadWhole(path, int(j), int(k));
          if (task.Data) continue;
          auto data = std::make_unique<TLazyFileStream>(path, platform::Access::kRead, platform::Share::kDenyWrite);
          data->Check();
          task.Data = std::move(data);
        } catch (const KvrError& e) {
          Report(elWarning, "Loading " + task.ExtName + " failed: " + e.what());
          task.TaskType = ttDropped;
        }
      }
    }
  }
}

bool TKVR::ReplaceData(TTask& task, const char* prefix, int slot, int index) {
  // A failed copy leaves the task with its own (read-only) stream, which is
  // then imported unchanged rather than lost.
  std::unique_ptr<TStream> copy = MakeTempCopy(prefix, slot, task.ExtName, task.Data, index);
  if (!copy) return false;
  task.Data = std::move(copy);
  return true;
}

std::string TKVR::RetrieveHash(TfifaBIG& big, int index) {
  // Errors end the run; they name the entry and its archive on the way.
  try {
    big.SeekToEntry(index);
    TzizaVAH fsh;
    fsh.ParseStream(*big.Stream);
    return fsh.Hashes.empty() ? std::string() : fsh.Hashes.front();
  } catch (const KvrError& e) {
    throw KvrError("Retrieving the FSH hash of " + big.Entries[size_t(index)].Name + " from " + big.FileName +
                   " failed: " + e.what());
  }
}

void TKVR::ChooseHash(TTask& task, int slot) {
  TfifaBIG* big = Bigs[slot].get();
  const int m = big ? big->IndexOf(task.FileName) : -1;
  auto retrieved = [&] {
    std::string hash = RetrieveHash(*big, m);
    Report(elNote, task.FileName + ": hash retrieved " + hash);
    return hash;
  };
  std::string hash;
  switch (task.FshMode) {
    case fmRandomOnly:
      hash = RandomFshHash();
      break;
    case fmRetrieveOnly:
      if (m != -1) hash = retrieved();
      break;
    case fmRetrieveAndRandom:
      hash = m == -1 ? RandomFshHash() : retrieved();
      break;
    case fmGroupRandomOnly:
      hash = task.FshHash;
      break;
    case fmGroupRetrieveAndRandom:
      hash = m == -1 ? task.FshHash : retrieved();
      break;
    default:
      break;
  }
  task.FshHash = hash.substr(0, kMaxFshHash);
}

void TKVR::HashTask(TTask& task, int slot, int index) {
  if (task.TaskType != ttDropped && task.FshMode != fmOff && MatchesMask(task.ExtName, "*.fsh"))
    ChooseHash(task, slot);
  if (task.TaskType == ttDropped || task.FshHash.empty() || !task.Data) return;
  if (!ReplaceData(task, "fsh", slot, index)) return;
  TStream& data = *task.Data;
  try {
    if (IsCompressedStream(data)) {
      Report(elNote, "Decompressing " + task.ExtName);
      DecompressStream(data);
    }
  } catch (const KvrError& e) {
    // Corrupt compressed data: imported as it came.
    Report(elWarning, "Error hashing " + task.ExtName + ": " + e.what());
    return;
  }
  Report(elNote, task.ExtName + " hashing: " + task.FshHash);
  TzizaVAH fsh;
  try {
    fsh.ParseStream(data);
  } catch (const KvrError& e) {
    Report(elWarning, "Error hashing " + task.ExtName + ": " + e.what());
  }
  // Rewrites what the parse found, which is nothing for data that is not FSH.
  // A hash longer than the text it replaces is refused before anything is
  // written; the file then goes in unhashed.
  try {
    fsh.WriteHash(task.FshHash, data);
  } catch (const KvrError& e) {
    Report(elWarning, "Error hashing " + task.ExtName + ": " + e.what());
  }
}

void TKVR::HashFiles() {
  Report(elDetail, "Calculating FSH hashes");
  Section("fsh_hash");
  platform::Randomize();
  const int32_t total = CountTasks(Tasks);
  int32_t position = 0;
  for (size_t j = 0; j < Tasks.size(); ++j) {
    for (size_t k = 0; k < Tasks[j].size(); ++k) {
      Step(position++, total);
      TTask& task = Tasks[j][k];
      HashTask(task, int(j), int(k));
      HoldOrSpill(task, int(j), int(k));
      if (task.Data) task.Data->Park();
    }
  }
}

void TKVR::CompressFiles() {
  Report(elInfo, "Compressing files");
  Section("compress");
  const int32_t total = CountTasks(Tasks) + CountTasks(MountTasks);
  int32_t position = 0;
  for (TBigTask* lists : {&Tasks, &MountTasks}) {
    const bool single = lists == &MountTasks;
    for (size_t j = 0; j < lists->size(); ++j) {
      for (size_t k = 0; k < (*lists)[j].size(); ++k) {
        Step(position++, total);
        TTask& task = (*lists)[j][k];
        if (task.TaskType == ttDropped || !task.Compress || !task.Data) continue;
        Report(elDetail, task.ExtName);
        // File-system tasks that were hashed already own a temporary copy;
        // single-archive tasks always get their own.
        const bool own_copy = !single && temps_.IsCopy(task.Data.get());
        if (!own_copy && !ReplaceData(task, single ? "bc" : "fsc", int(j), int(k))) continue;
        try {
          if (own_copy) temps_.TakeBack(task.Data);
          CompressCopy(*task.Data, temps_.InMemory(task.Data.get()));
        } catch (const KvrError& e) {
          // Too large for the format's size field, or a spilled copy that
          // cannot be read back: it goes in uncompressed.
          Report(elWarning, "Error compressing " + task.ExtName + ": " + e.what());
        }
        HoldOrSpill(task, int(j), int(k));
        task.Data->Park();
      }
    }
  }
}

}  // namespace kvr
