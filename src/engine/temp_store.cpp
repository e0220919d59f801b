#include "engine/temp_store.h"

#include <algorithm>

#include "base/error.h"
#include "platform/file_stream.h"
#include "platform/fs.h"
#include "platform/lazy_file_stream.h"

namespace kvr {

namespace {

// Reads a stream whole, from its start, if it holds at most `limit` bytes;
// false when it holds more. It reads until a short read instead of asking
// for the size first, so that a file waiting without a handle is opened once.
// The first chunk is read into `scratch`, kept from call to call: most
// copies end inside it and are taken out at their size, with no cleared
// space to allocate and give back.
bool ReadWhole(TStream& source, int64_t limit, std::vector<uint8_t>& out, std::vector<uint8_t>& scratch) {
  constexpr size_t kFirstChunk = 64 << 10;
  source.Seek(0);
  const size_t first = limit < int64_t(kFirstChunk) ? size_t(limit) + 1 : kFirstChunk;
  if (scratch.size() < first) scratch.resize(first);
  const size_t head = source.Read(scratch.data(), first);
  out.assign(scratch.begin(), scratch.begin() + ptrdiff_t(head));
  if (head < first) return true;
  if (int64_t(out.size()) > limit) return false;
  for (size_t chunk = 2 * kFirstChunk;; chunk *= 2) {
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

// The memory a held copy takes, its spare capacity given back first.
int64_t HeldSize(TMemoryStream& data) {
  std::vector<uint8_t>& bytes = data.Data();
  if (bytes.capacity() > bytes.size()) bytes.shrink_to_fit();
  return int64_t(bytes.capacity());
}

// Copies are made as new files, never through a link left under their
// name (TempName has cleared it).
std::unique_ptr<TFileStream> CreateNew(const std::string& name) {
  auto file = CreateNewFileStream(name);
  if (!file) throw KvrError("Cannot create file \"" + name + "\". The name is taken");
  return file;
}

}  // namespace

TTempStore::~TTempStore() { Discard(); }

void TTempStore::SetLimits(int64_t file_limit, int64_t budget) {
  file_limit_ = file_limit;
  budget_ = budget;
}

bool TTempStore::Reserve(int64_t bytes) {
  if (held_bytes_ + bytes > budget_) return false;
  held_bytes_ += bytes;
  return true;
}

void TTempStore::ReserveOver(int64_t bytes) { held_bytes_ += bytes; }

void TTempStore::Unreserve(int64_t bytes) { held_bytes_ -= bytes; }

void TTempStore::Note(const TStream* data, const TRecord& record) { made_[data] = record; }

TTempStore::TRecord TTempStore::Forget(const TStream* data) {
  Release(data);
  auto it = made_.find(data);
  if (it == made_.end()) return TRecord();
  TRecord record = it->second;
  made_.erase(it);
  return record;
}

void TTempStore::Release(const TStream* data) {
  auto it = made_.find(data);
  if (it == made_.end() || !it->second.Held) return;
  Unreserve(it->second.HeldBytes);
  it->second.Held = false;
  it->second.HeldBytes = 0;
}

TTempPlace TTempStore::PlaceOf(const TStream* data) const {
  auto it = made_.find(data);
  return it == made_.end() ? TTempPlace::kNone : it->second.Place;
}

bool TTempStore::IsCopy(const TStream* data) const {
  auto it = made_.find(data);
  return it != made_.end() && it->second.Copy;
}

TMemoryStream* TTempStore::InMemory(const TStream* data) const {
  auto it = made_.find(data);
  return it == made_.end() ? nullptr : it->second.Memory;
}

std::string TTempStore::TempName(const std::string& prefix, int slot, int index) {
  std::string dir;
  if (!dir_.empty()) {
    try {
      // A link under the folder's name goes as itself: the copies are made
      // in a folder of the file system, never where a link points.
      const std::string folder = platform::ExcludeTrailingDelimiter(dir_);
      if (platform::IsLink(folder) && !platform::DeleteName(folder))
        throw KvrError("Cannot remove the link " + folder);
      platform::ForceDirectories(dir_);
      dir = dir_;
    } catch (const KvrError&) {
      // The current directory serves as before.
    }
  }
  const std::string base = dir + "~" + prefix + std::to_string(slot) + "_" + std::to_string(index);
  std::string candidate = base;
  // A leftover that can be deleted is reused; a locked one, or one this run
  // made (it holds no handle between uses), is stepped over.
  auto ours = [&](const std::string& file) { return std::find(files_.begin(), files_.end(), file) != files_.end(); };
  // A link goes as itself, dangling or not; a directory stays in the way,
  // and the create reports it.
  auto stuck = [](const std::string& file) {
    return (platform::IsLink(file) || platform::FileExists(file)) && !platform::DeleteName(file);
  };
  for (int n = 0; ours(candidate) || stuck(candidate); ++n)
    candidate = base + std::to_string(n);
  return candidate;
}

std::unique_ptr<TStream> TTempStore::Copy(const std::string& prefix, int slot, int index,
                                          std::unique_ptr<TStream>& source, std::string& error) {
  if (file_limit_ > 0) {
    // Small files are copied into memory: no file to create, rewrite and
    // delete for each of them. Bytes the store holds in memory for the
    // source are taken over, as the source goes anyway.
    std::vector<uint8_t> bytes;
    bool small = false;
    TMemoryStream* held = InMemory(source.get());
    if (held && held->Size() <= file_limit_) {
      Release(held);
      bytes = std::move(held->Data());
      small = true;
    } else {
      try {
        small = ReadWhole(*source, file_limit_, bytes, first_chunk_);
      } catch (const KvrError& e) {
        error = e.what();
        return nullptr;
      }
    }
    if (small) {
      Forget(source.get());
      source.reset();
      auto copy = std::make_unique<TMemoryStream>(std::move(bytes));
      Note(copy.get(), {TTempPlace::kMemory, true, copy.get()});
      return copy;
    }
  }
  std::unique_ptr<TStream> copy = CopyToFile(prefix, slot, index, *source, error);
  if (!copy) return nullptr;
  Forget(source.get());
  source.reset();
  Note(copy.get(), {TTempPlace::kFile, true});
  return copy;
}

std::unique_ptr<TStream> TTempStore::CopyToFile(const std::string& prefix, int slot, int index, TStream& source,
                                                std::string& error) {
  const std::string name = TempName(prefix, slot, index);
  std::unique_ptr<TFileStream> file;
  try {
    file = CreateNew(name);
  } catch (const KvrError& e) {
    error = e.what();
    return nullptr;
  }
  try {
    source.Seek(0);
    file->CopyFrom(source, source.Size());
  } catch (const KvrStopped&) {
    file.reset();
    platform::DeleteFile(name);
    throw;
  } catch (const KvrError& e) {
    // The source stays with its owner; the half-written copy goes.
    file.reset();
    platform::DeleteFile(name);
    error = e.what();
    return nullptr;
  }
  file.reset();
  files_.push_back(name);
  // Reopened on use, so that thousands of copies do not hold a handle each.
  return std::make_unique<TLazyFileStream>(name, platform::Access::kReadWrite, platform::Share::kDenyWrite);
}

std::unique_ptr<TStream> TTempStore::LoadWhole(const std::string& path, int slot, int index) {
  if (file_limit_ <= 0) return nullptr;
  std::vector<uint8_t> bytes;
  if (!ReadSmall(path, file_limit_, bytes)) return nullptr;
  return Adopt(std::move(bytes), slot, index);
}

bool TTempStore::ReadSmall(const std::string& path, int64_t limit, std::vector<uint8_t>& bytes) {
  if (limit <= 0) return false;
  TFileStream file(path, platform::Access::kRead, platform::Share::kDenyWrite);
  const int64_t size = file.Size();
  if (size > limit) return false;
  bytes.resize(size_t(size));
  file.ReadBuffer(bytes.data(), bytes.size());
  return true;
}

std::unique_ptr<TStream> TTempStore::Adopt(std::vector<uint8_t> bytes, int slot, int index, bool copy) {
  auto loaded = std::make_unique<TMemoryStream>(std::move(bytes));
  Note(loaded.get(), {TTempPlace::kMemory, copy, loaded.get()});
  std::unique_ptr<TStream> data = std::move(loaded);
  std::string error;
  if (Hold(data, slot, index, error)) return data;
  Forget(data.get());
  return nullptr;
}

bool TTempStore::Hold(std::unique_ptr<TStream>& data, int slot, int index, std::string& error) {
  auto it = made_.find(data.get());
  if (it == made_.end() || it->second.Place != TTempPlace::kMemory || it->second.Held) return true;
  const int64_t size = HeldSize(*it->second.Memory);
  if (Reserve(size)) {
    it->second.Held = true;
    it->second.HeldBytes = size;
    return true;
  }
  return Spill(data, slot, index, error);
}

void TTempStore::HoldOver(const TStream* data) {
  auto it = made_.find(data);
  if (it == made_.end() || it->second.Place != TTempPlace::kMemory || it->second.Held) return;
  const int64_t size = HeldSize(*it->second.Memory);
  ReserveOver(size);
  it->second.Held = true;
  it->second.HeldBytes = size;
}

bool TTempStore::Spill(std::unique_ptr<TStream>& data, int slot, int index, std::string& error) {
  const std::vector<uint8_t>& bytes = made_.at(data.get()).Memory->Data();
  try {
    if (!spill_) {
      const std::string name = TempName("spill", slot, index);
      // One handle for every block that goes there.
      auto file = CreateNew(name);
      files_.push_back(name);
      spill_name_ = name;
      spill_ = std::make_unique<TSpillFile>(std::move(file));
    }
    std::unique_ptr<TStream> window = spill_->Append(bytes.data(), bytes.size());
    const bool copy = Forget(data.get()).Copy;
    data = std::move(window);
    Note(data.get(), {TTempPlace::kSpill, copy});
    return true;
  } catch (const KvrError& e) {
    error = e.what();
    return false;
  }
}

void TTempStore::TakeBack(std::unique_ptr<TStream>& data) {
  Release(data.get());
  if (PlaceOf(data.get()) != TTempPlace::kSpill) return;  // in memory, or a file of its own
  std::vector<uint8_t> bytes = data->ReadAll();
  const bool copy = Forget(data.get()).Copy;
  auto back = std::make_unique<TMemoryStream>(std::move(bytes));
  Note(back.get(), {TTempPlace::kMemory, copy, back.get()});
  data = std::move(back);
}

std::vector<std::string> TTempStore::DeleteFiles() {
  // Every window onto the spill file has been freed with its task.
  spill_.reset();
  for (const auto& [data, record] : made_)
    if (record.Held) Unreserve(record.HeldBytes);
  made_.clear();
  std::vector<std::string> failed;
  for (const std::string& name : files_)
    if (!platform::DeleteFile(name)) failed.push_back(name);
  files_.clear();
  DeleteScratch();
  return failed;
}

void TTempStore::Discard() {
  if (spill_) {
    spill_.reset();
    platform::DeleteFile(spill_name_);
  }
  DeleteScratch();
}

void TTempStore::DeleteScratch() {
  if (!dir_.empty() && platform::DirectoryExists(dir_)) platform::DeleteTree(dir_);
}

}  // namespace kvr
