// Rebuilding the FAT from the archives' directories, with the game's FAT
// rules, and writing a .bh header beside every archive.
#include <algorithm>

#include "base/text.h"
#include "engine/kvr_engine.h"

namespace kvr {

namespace {

// FAT rule compression value that leaves the flag alone.
constexpr uint8_t kComprNoChange = 3;

}  // namespace

const TFatException* TKVR::FirstFatRule(const std::string& name) const {
  for (const TFatException& rule : Game.FatExceptions)
    if (MatchesMask(name, rule.Match)) return &rule;
  return nullptr;
}

void TKVR::ApplyFatExceptions(const std::string& name, TFatEntry& entry, int32_t stored_size) {
  const TFatException* rule = FirstFatRule(name);
  if (!rule) return;
  if (rule->Size != 0) entry.Size = uint32_t(rule->Size);
  if (rule->Compression != kComprNoChange) entry.Compressed = rule->Compression;
  // After Size, so that the stored size wins.
  if (rule->ActualSize) entry.Size = uint32_t(stored_size);
}

void TKVR::CreateFAT() {
  if (!FSMounted) return;
  Report(elInfo, "Creating new " + FatFileName);
  Report(elNote, "We use " + Game.Title + " FAT");
  // The records of an archive that could not be read stay as they were, in
  // their archive's place.
  std::vector<std::vector<TFatEntry>> kept(Bigs.size());
  const size_t count = std::min(FAT->Entries.size(), size_t(std::max(FAT->Count, 0)));
  for (size_t k = 0; k < count; ++k) {
    const TFatEntry& r = FAT->Entries[k];
    if (r.BigNo < Bigs.size() && !Bigs[r.BigNo]) kept[r.BigNo].push_back(r);
  }
  FAT->Clear();
  Report(elDetail, "Rewriting " + FatFileName);
  Section("create_fat");
  int32_t filled = 0;
  for (const auto& big : Bigs)
    if (big) ++filled;
  int32_t done = 0;
  for (size_t i = 0; i < Bigs.size(); ++i) {
    TfifaBIG* big = Bigs[i].get();
    if (!big) {
      for (const TFatEntry& r : kept[i]) FAT->AddEntry(uint8_t(i), r);
      continue;
    }
    // What MakeFatEntry gives for each entry, the data read only where its
    // facts are not known.
    std::vector<TFatEntry> entries = big->MakeFatEntries(false);
    for (size_t e = 0; e < entries.size(); ++e) {
      ApplyFatExceptions(big->Entries[e].Name, entries[e], big->Entries[e].Size);
      FAT->AddEntry(uint8_t(i), entries[e]);
    }
    Step(++done, filled);
  }
  if (Job)
    Job->Replace(FAT->SaveBeside(), FAT->FileName);
  else
    FAT->Save();
}

void TKVR::CreateBh() {
  if (!FSMounted) return;
  Report(elDetail, "Creating new .bh files");
  for (size_t i = 0; i < Bigs.size(); ++i) {
    if (!Bigs[i]) continue;
    const std::string& big_name = FAT->BigNames[i];
    const std::string name = BhName(i);
    if (name.empty()) {
      Report(elWarning, "Not writing a .bh file for " + big_name + ": its name '" +
                            ReplaceAll(big_name, ".big", ".bh") + "' is taken by the file system");
      continue;
    }
    Report(elNote, "Writing " + name + "...");
    if (Job)
      Job->Replace(Bigs[i]->WriteBhFileBeside(FSPath + name), FSPath + name);
    else
      Bigs[i]->WriteBhFile(FSPath + name);
  }
}

void TKVR::Commit() {
  if (!Job) return;
  for (const auto& big : Bigs) {
    if (!big) continue;
    if (!big->PendingFile().empty()) Job->Replace(big->PendingFile(), big->FileName);
    if (big->JournalPending()) Job->FinishJournal(big->FileName);
  }
  if (!Job->Empty()) {
    Report(elDetail, "Committing the changes to " + FSPath);
    // Nothing may hold a file that the job replaces.
    for (const auto& big : Bigs)
      if (big && (!big->PendingFile().empty() || big->JournalPending())) big->CloseForCommit();
  }
  auto committed = [this] {
    for (const auto& big : Bigs)
      if (big) big->PendingCommitted();
    Job.reset();
  };
  try {
    Job->Commit();
  } catch (...) {
    if (Job->Committed()) committed();
    throw;
  }
  committed();
}

}  // namespace kvr
