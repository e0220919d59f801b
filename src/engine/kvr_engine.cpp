// The engine object: construction, destruction, reporting helpers and the
// temporary copies that the preparing phases make before changing a file.
#include "engine/kvr_engine.h"

#include <algorithm>

#include "base/error.h"
#include "platform/file_stream.h"
#include "platform/fs.h"
#include "platform/lazy_file_stream.h"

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
  if (spill_) {
    CloseSpill();
    platform::DeleteFile(spill_name_);
  }
  DeleteScratch();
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

void TKVR::DeleteScratch() {
  if (!temp_dir_.empty() && platform::DirectoryExists(temp_dir_)) platform::DeleteTree(temp_dir_);
}

std::string TKVR::TempName(const std::string& prefix, int slot, int index) {
  std::string dir;
  if (!temp_dir_.empty()) {
    try {
      platform::ForceDirectories(temp_dir_);
      dir = temp_dir_;
    } catch (const KvrError&) {
      // The current directory serves as before.
    }
  }
  const std::string base = dir + "~" + prefix + std::to_string(slot) + "_" + std::to_string(index);
  std::string candidate = base;
  // A leftover that can be deleted is reused; a locked one, or one this run
  // made (it holds no handle between uses), is stepped over.
  auto ours = [&](const std::string& file) {
    return std::find(TempFiles.begin(), TempFiles.end(), file) != TempFiles.end();
  };
  for (int n = 0; ours(candidate) || (platform::FileExists(candidate) && !platform::DeleteFile(candidate)); ++n)
    candidate = base + std::to_string(n);
  return candidate;
}

namespace {

// Reads a stream whole, from its start, if it holds at most `limit` bytes;
// false when it holds more. It reads until a short read instead of asking
// for the size first, so that a file waiting without a handle is opened once.
bool ReadWhole(TStream& source, int64_t limit, std::vector<uint8_t>& out) {
  constexpr size_t kFirstChunk = 64 << 10;
  source.Seek(0);
  out.clear();
  for (size_t chunk = kFirstChunk;; chunk *= 2) {
    const size_t at = out.size();
    const int64_t room = limit - int64_t(at);  // one byte more tells a larger file
    const size_t want = room < int64_t(chunk) ? size_t(room) + 1 : chunk;
    out.resize(at + want);
    const size_t got = source.Read(out.data() + at, want);
    out.resize(at + got);
    if (got < want) break;
    if (int64_t(out.size()) > limit) return false;
  }
  out.shrink_to_fit();
  return true;
}

}  // namespace

std::unique_ptr<TStream> TKVR::MakeTempCopy(const std::string& prefix, int slot, const std::string& name,
                                            std::unique_ptr<TStream>& source, int index) {
  Report(elNote, "Creating temporary file for " + name);
  if (TempMemoryFileLimit > 0) {
    // Small files are copied into memory: no file to create, rewrite and
    // delete for each of them. Bytes the source holds in memory are taken
    // over, as the source goes anyway.
    std::vector<uint8_t> bytes;
    bool small = false;
    auto* held = dynamic_cast<TMemoryStream*>(source.get());
    if (held && held->Size() <= TempMemoryFileLimit) {
      Release(held);
      bytes = std::move(held->Data());
      small = true;
    } else {
      try {
        small = ReadWhole(*source, TempMemoryFileLimit, bytes);
      } catch (const KvrError& e) {
        Report(elWarning, "Error creating temporary file: " + std::string(e.what()));
        return nullptr;
      }
    }
    if (small) {
      Release(source.get());
      source.reset();
      auto copy = std::make_unique<TMemoryStream>(std::move(bytes));
      temp_streams_.insert(copy.get());
      return copy;
    }
  }

  const std::string candidate = TempName(prefix, slot, index);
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
  Release(source.get());
  source.reset();
  copy.reset();
  TempFiles.push_back(candidate);
  // Reopened on use, so that thousands of copies do not hold a handle each.
  std::unique_ptr<TStream> parked = std::make_unique<TLazyFileStream>(
      candidate, platform::Access::kReadWrite, platform::Share::kDenyWrite);
  temp_streams_.insert(parked.get());
  return parked;
}

bool TKVR::LoadWhole(TTask& task, const std::string& path, int slot, int index) {
  if (TempMemoryFileLimit <= 0) return false;
  std::vector<uint8_t> bytes;
  {
    TFileStream file(path, platform::Access::kRead, platform::Share::kDenyWrite);
    const int64_t size = file.Size();
    if (size > TempMemoryFileLimit) return false;
    bytes.resize(size_t(size));
    file.ReadBuffer(bytes.data(), bytes.size());
  }
  task.Data = std::make_unique<TMemoryStream>(std::move(bytes));
  // Should the spill file fail, the file is simply read again when needed.
  if (HoldOrSpill(task, slot, index, true)) return true;
  task.Data.reset();
  return false;
}

bool TKVR::HoldOrSpill(TTask& task, int slot, int index, bool quiet) {
  auto* data = dynamic_cast<TMemoryStream*>(task.Data.get());
  if (!data || held_.count(data)) return true;
  std::vector<uint8_t>& bytes = data->Data();
  if (bytes.capacity() > bytes.size()) bytes.shrink_to_fit();
  const auto size = int64_t(bytes.capacity());
  if (held_bytes_ + size > TempMemoryBudget) {
    std::string error;
    if (Spill(task, slot, index, error)) return true;
    if (quiet) return false;
    // The copy is still good, only the memory it takes is more than planned.
    Report(elWarning, "Error creating temporary file: " + error);
  }
  held_[data] = size;
  held_bytes_ += size;
  return true;
}

void TKVR::Release(const TStream* data) {
  auto it = held_.find(data);
  if (it == held_.end()) return;
  held_bytes_ -= it->second;
  held_.erase(it);
}

bool TKVR::Spill(TTask& task, int slot, int index, std::string& error) {
  auto& data = static_cast<TMemoryStream&>(*task.Data);
  try {
    if (!spill_) {
      const std::string name = TempName("spill", slot, index);
      // One handle for every block that goes there.
      auto file = CreateFileStream(name);
      TempFiles.push_back(name);
      spill_name_ = name;
      spill_ = std::make_unique<TSpillFile>(std::move(file));
    }
    std::unique_ptr<TStream> window = spill_->Append(data.Data().data(), data.Data().size());
    const bool copy = temp_streams_.erase(&data) > 0;
    task.Data = std::move(window);
    if (copy) temp_streams_.insert(task.Data.get());
    return true;
  } catch (const KvrError& e) {
    error = e.what();
    return false;
  }
}

void TKVR::TakeBack(TTask& task) {
  TStream* data = task.Data.get();
  Release(data);
  if (!dynamic_cast<TStreamWindow*>(data)) return;  // in memory, or a file of its own
  std::vector<uint8_t> bytes = data->ReadAll();
  temp_streams_.erase(data);
  task.Data = std::make_unique<TMemoryStream>(std::move(bytes));
  temp_streams_.insert(task.Data.get());
}

void TKVR::CloseSpill() {
  spill_.reset();
  held_.clear();
  held_bytes_ = 0;
}

}  // namespace kvr
