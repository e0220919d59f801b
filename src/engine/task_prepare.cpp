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

// Whether the hashing step chooses a hash text for the task.
bool ChoosesHash(const TTask& task) {
  return task.TaskType != ttDropped && task.FshMode != fmOff && MatchesMask(task.ExtName, "*.fsh");
}

// Whether the hashing or the compression step may make a temporary copy of
// the task's file (only file-system tasks are hashed).
bool MayBeHashed(const TTask& task, bool fs) { return fs && (!task.FshHash.empty() || ChoosesHash(task)); }

bool MayBeCopied(const TTask& task, bool fs) { return task.Compress || MayBeHashed(task, fs); }

TComprMode ModeOf(const TTask& task) { return task.BestCompression ? TComprMode::kBest : TComprMode::kStandard; }

// CompressStream in place; a copy in memory is encoded straight from its
// bytes and keeps no more memory than the result needs.
void CompressCopy(TStream& data, TMemoryStream* copy, TComprMode mode) {
  if (!copy || copy->Size() > int64_t(kMaxComprInput)) {
    CompressStream(data, mode);
    return;
  }
  std::vector<uint8_t> packed = Compress(copy->Data().data(), copy->Data().size(), false, mode);
  packed.shrink_to_fit();
  copy->Data().swap(packed);
  copy->Seek(copy->Size());
}

// A task's place, for the phases that take the tasks one after the other.
struct TTurnOf {
  TTask* Task;
  int Slot;
  int Index;
  bool Single;  // a task of a single mounted archive
};

std::vector<TTurnOf> ListTurns(TBigTask& fs, TBigTask* single) {
  std::vector<TTurnOf> turns;
  for (TBigTask* lists : {&fs, single}) {
    if (!lists) continue;
    for (size_t j = 0; j < lists->size(); ++j)
      for (size_t k = 0; k < (*lists)[j].size(); ++k)
        turns.push_back({&(*lists)[j][k], int(j), int(k), lists == single});
  }
  return turns;
}

void Note(TTaskNotes& notes, uint8_t level, std::string text) { notes.push_back({false, level, std::move(text)}); }

// Gives a copy its hash text, decompressing it first. Touches nothing but
// the copy, so a worker may do it.
void HashData(TStream& data, const std::string& name, const std::string& hash, TTaskNotes& notes) {
  try {
    if (IsCompressedStream(data)) {
      Note(notes, elNote, "Decompressing " + name);
      DecompressStream(data);
    }
  } catch (const KvrError& e) {
    // Corrupt compressed data: imported as it came.
    Note(notes, elWarning, "Error hashing " + name + ": " + e.what());
    return;
  }
  Note(notes, elNote, name + " hashing: " + hash);
  TzizaVAH fsh;
  try {
    fsh.ParseStream(data);
  } catch (const KvrError& e) {
    Note(notes, elWarning, "Error hashing " + name + ": " + e.what());
  }
  // Rewrites what the parse found, which is nothing for data that is not FSH.
  // A hash longer than the text it replaces is refused before anything is
  // written; the file then goes in unhashed.
  try {
    fsh.WriteHash(hash, data);
  } catch (const KvrError& e) {
    Note(notes, elWarning, "Error hashing " + name + ": " + e.what());
  }
}

}  // namespace

void TKVR::LoadFiles() {
  Report(elInfo, "Prepairing files");
  Report(elDetail, "Loading external files");
  Section("load_files");
  std::vector<TTurnOf> turns = ListTurns(Tasks, &MountTasks);
  const int32_t total = int32_t(turns.size());
  // What a worker read for a turn: the file whole, or a stream that waits
  // for its turn without a handle, or why the file cannot be read.
  struct TLoaded {
    bool Whole = false;
    // Bytes with their hash text written in, as HashFiles would write it,
    // and what writing it reported.
    bool Hashed = false;
    TTaskNotes HashNotes;
    // Bytes already packed as the compression step would pack them.
    bool Packed = false;
    std::vector<uint8_t> Bytes;
    std::unique_ptr<TStream> Waiting;
    std::string Error;
  };
  std::vector<TLoaded> loaded(turns.size());
  packed_early_.assign(turns.size(), 0);
  early_hash_.assign(turns.size(), TEarlyHash());
  // One seed for the hash texts drawn here and in HashFiles.
  platform::Randomize();
  const int64_t limit = temps_.FileLimit();
  auto open_waiting = [](const std::string& path) {
    auto data = std::make_unique<TLazyFileStream>(path, platform::Access::kRead, platform::Share::kDenyWrite);
    data->Check();
    return data;
  };
  auto before = [&](size_t i) -> TTaskJob {
    Step(int32_t(i), total);
    TTask& task = *turns[i].Task;
    if (!Imports(task.TaskType)) return nullptr;
    Report(elNote, "Loading " + task.ExtName);
    // A small file that will be copied is read now, in the open that
    // checks it; the others wait for their turn without a handle.
    const bool whole = MayBeCopied(task, !turns[i].Single);
    // A file-system file that may be hashed has its hash text chosen now,
    // in task order as HashFiles would choose it, so that the worker that
    // reads it can write it in. A choice that fails is left to HashFiles,
    // where it ends the run.
    std::string hash;
    if (whole && !turns[i].Single) {
      TEarlyHash& early = early_hash_[i];
      early.Given = task.FshHash;
      try {
        if (ChoosesHash(task)) ChooseHash(task, turns[i].Slot, early.Choosing);
        early.Chosen = true;
        hash = task.FshHash;
      } catch (const KvrError&) {
        task.FshHash = early.Given;
        early.Choosing.clear();
      }
    }
    // A file that nothing changes before it is compressed, or only its hash
    // text, is packed by the worker that read it: the step that compresses
    // it then has its bytes already, instead of reading them back from
    // where they were held.
    const bool pack = task.Compress && (!MayBeHashed(task, !turns[i].Single) || early_hash_[i].Chosen);
    const TComprMode mode = ModeOf(task);
    return [path = task.ExtDir + task.ExtName, whole, pack, mode, limit, &open_waiting, hash, &name = task.ExtName,
            &out = loaded[i]](TTaskNotes&) {
      try {
        out.Whole = whole && TTempStore::ReadSmall(path, limit, out.Bytes);
        if (!out.Whole) out.Waiting = open_waiting(path);
      } catch (const KvrError& e) {
        out.Error = e.what();
      }
      if (!out.Whole) return;
      if (!hash.empty()) {
        TMemoryStream data(std::move(out.Bytes));
        HashData(data, name, hash, out.HashNotes);
        out.Bytes = std::move(data.Data());
        out.Hashed = true;
      }
      if (!pack || out.Bytes.size() > kMaxComprInput) return;
      try {
        // As CompressCopy packs a copy in memory.
        std::vector<uint8_t> packed = Compress(out.Bytes.data(), out.Bytes.size(), false, mode);
        packed.shrink_to_fit();
        out.Bytes.swap(packed);
        out.Packed = true;
      } catch (const KvrError&) {
        // Left to the compression step, which reports it.
      }
    };
  };
  auto after = [&](size_t i) {
    TTask& task = *turns[i].Task;
    if (!Imports(task.TaskType)) return;
    TLoaded& out = loaded[i];
    try {
      if (!out.Error.empty()) throw KvrError(out.Error);
      std::unique_ptr<TStream> data;
      if (out.Whole) data = temps_.Adopt(std::move(out.Bytes), turns[i].Slot, turns[i].Index, out.Hashed);
      packed_early_[i] = data && out.Packed;
      if (data && out.Hashed) {
        early_hash_[i].Written = true;
        early_hash_[i].Writing = std::move(out.HashNotes);
      }
      // Bytes that could be neither held nor spilled are read again when needed.
      if (!data) data = out.Waiting ? std::move(out.Waiting) : open_waiting(task.ExtDir + task.ExtName);
      task.Data = std::move(data);
    } catch (const KvrError& e) {
      Refuse("Loading " + task.ExtName + " failed: " + e.what());
      task.TaskType = ttDropped;
      // A dropped task is never hashed: the text chosen for it goes.
      if (early_hash_[i].Chosen) task.FshHash = early_hash_[i].Given;
    }
    out = TLoaded();
  };
  RunInTaskOrder(turns.size(), before, after);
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

void TKVR::ChooseHash(TTask& task, int slot, TTaskNotes& notes) {
  TfifaBIG* big = Bigs[slot].get();
  const int m = big ? big->IndexOf(task.FileName) : -1;
  auto retrieved = [&] {
    std::string hash = RetrieveHash(*big, m);
    task.FshHashKept = true;
    Note(notes, elNote, task.FileName + ": hash retrieved " + hash);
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

TTaskJob TKVR::HashTask(TTask& task, int slot, int index, bool chosen) {
  if (!chosen && ChoosesHash(task)) {
    TTaskNotes notes;
    ChooseHash(task, slot, notes);
    Emit(notes);
  }
  if (task.TaskType == ttDropped || task.FshHash.empty() || !task.Data) return nullptr;
  if (!ReplaceData(task, "fsh", slot, index)) return nullptr;
  TStream* data = task.Data.get();
  const std::string& name = task.ExtName;
  const std::string& hash = task.FshHash;
  return [data, &name, &hash](TTaskNotes& notes) { HashData(*data, name, hash, notes); };
}

void TKVR::HashFiles() {
  Report(elDetail, "Calculating FSH hashes");
  Section("fsh_hash");
  std::vector<TTurnOf> turns = ListTurns(Tasks, nullptr);
  const int32_t total = int32_t(turns.size());
  // Jobs on a copy in a file of its own write to it: they are done in turn
  // here, so that the run's file operations keep their order.
  std::vector<TTaskJob> in_turn(turns.size());
  // The hash texts, random ones among them, are chosen before the job, in
  // task order: the result does not depend on the workers.
  auto before = [&](size_t i) -> TTaskJob {
    Step(int32_t(i), total);
    TTask& task = *turns[i].Task;
    const TEarlyHash* early = i < early_hash_.size() ? &early_hash_[i] : nullptr;
    const bool chosen = early && early->Chosen;
    if (chosen && task.TaskType != ttDropped) Emit(early->Choosing);
    if (early && early->Written) {
      // Hashed by the worker that read it; its bytes stand for the copy.
      ReportTempCopy(task.ExtName);
      Emit(early->Writing);
      return nullptr;
    }
    TTaskJob job = HashTask(task, turns[i].Slot, turns[i].Index, chosen);
    TMemoryStream* memory = job ? temps_.InMemory(task.Data.get()) : nullptr;
    if (!job || memory) {
      if (!memory || !task.Compress || i >= packed_early_.size()) return job;
      // A copy in memory that is to be compressed is packed right after
      // its hash, by the same worker (see CompressFiles).
      const TComprMode mode = ModeOf(task);
      return [job = std::move(job), memory, mode, &packed = packed_early_[i]](TTaskNotes& notes) {
        job(notes);
        if (memory->Size() > int64_t(kMaxComprInput)) return;
        CompressCopy(*memory, memory, mode);
        packed = 1;
      };
    }
    in_turn[i] = std::move(job);
    return nullptr;
  };
  auto after = [&](size_t i) {
    TTask& task = *turns[i].Task;
    if (in_turn[i]) {
      TTaskNotes notes;
      in_turn[i](notes);
      Emit(notes);
      in_turn[i] = nullptr;
    }
    HoldOrSpill(task, turns[i].Slot, turns[i].Index);
    if (task.Data) task.Data->Park();
  };
  RunInTaskOrder(turns.size(), before, after);
}

void TKVR::CompressFiles() {
  Report(elInfo, "Compressing files");
  Section("compress");
  std::vector<TTurnOf> turns = ListTurns(Tasks, &MountTasks);
  const int32_t total = int32_t(turns.size());
  // Per turn: whether its data is held or spilled afterwards, and what a
  // worker packed for a copy kept in a file of its own (written back here).
  std::vector<uint8_t> worked(turns.size());
  std::vector<std::unique_ptr<TMemoryStream>> packed(turns.size());
  auto before = [&](size_t i) -> TTaskJob {
    Step(int32_t(i), total);
    const TTurnOf& turn = turns[i];
    TTask& task = *turn.Task;
    if (task.TaskType == ttDropped || !task.Compress || !task.Data) return nullptr;
    Report(elDetail, task.ExtName);
    // File-system tasks that were hashed already own a temporary copy;
    // single-archive tasks always get their own.
    const bool own_copy = !turn.Single && temps_.IsCopy(task.Data.get());
    if (i < packed_early_.size() && packed_early_[i]) {
      // Packed already by the worker that read or hashed it; a file read
      // whole stands for the copy that would have been made of it.
      if (!own_copy) ReportTempCopy(task.ExtName);
      worked[i] = 1;
      return nullptr;
    }
    if (!own_copy && !ReplaceData(task, turn.Single ? "bc" : "fsc", turn.Slot, turn.Index)) return nullptr;
    worked[i] = 1;
    try {
      if (own_copy) temps_.TakeBack(task.Data);
    } catch (const KvrError& e) {
      // A spilled copy that cannot be read back: it goes in uncompressed.
      Report(elWarning, "Error compressing " + task.ExtName + ": " + e.what());
      return nullptr;
    }
    TStream* data = task.Data.get();
    TMemoryStream* memory = temps_.InMemory(data);
    const std::string& name = task.ExtName;
    const TComprMode mode = ModeOf(task);
    return [data, memory, mode, &name, &out = packed[i]](TTaskNotes& notes) {
      try {
        if (memory) {
          CompressCopy(*data, memory, mode);
        } else if (data->Size() > int64_t(kMaxComprInput)) {
          CompressStream(*data, mode);  // refuses before it changes anything
        } else {
          // A worker only reads the file; the result is written in turn.
          auto bytes = std::make_unique<TMemoryStream>(data->ReadAll());
          CompressStream(*bytes, mode);
          out = std::move(bytes);
        }
      } catch (const KvrError& e) {
        // Too large for the format's size field: it goes in uncompressed.
        Note(notes, elWarning, "Error compressing " + name + ": " + e.what());
      }
    };
  };
  auto after = [&](size_t i) {
    if (!worked[i]) return;
    TTask& task = *turns[i].Task;
    if (packed[i]) {
      try {
        TStream& data = *task.Data;
        data.Seek(0);
        data.SetSize(0);
        data.Write(packed[i]->Data().data(), packed[i]->Data().size());
      } catch (const KvrError& e) {
        Report(elWarning, "Error compressing " + task.ExtName + ": " + e.what());
      }
      packed[i].reset();
    }
    HoldOrSpill(task, turns[i].Slot, turns[i].Index);
    task.Data->Park();
  };
  RunInTaskOrder(turns.size(), before, after);
  packed_early_.clear();
  early_hash_.clear();
}

}  // namespace kvr
