// Rebuilding the FAT from the archives' directories, with the game's FAT
// rules, and writing a .bh header beside every archive.
#include <algorithm>

#include "base/error.h"
#include "base/stop_request.h"
#include "base/text.h"
#include "engine/kvr_engine.h"
#include "formats/fat_hash.h"
#include "formats/fifa_int.h"
#include "platform/file_stream.h"
#include "platform/fs.h"

namespace kvr {

namespace {

// FAT rule compression value that leaves the flag alone.
constexpr uint8_t kComprNoChange = 3;

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// The character every name a rule's mask matches starts with (see
// rule_heads_), or 0.
char RuleHead(const std::string& mask) {
  if (mask.empty() || mask.find('[') != std::string::npos || mask[0] == '*' || mask[0] == '?') return 0;
  return UpperAscii(mask[0]);
}

}  // namespace

const TFatException* TKVR::FirstFatRule(const std::string& name) const {
  const std::vector<TFatException>& rules = Game.FatExceptions;
  if (rule_heads_.size() != rules.size()) {
    rule_heads_.clear();
    for (const TFatException& rule : rules) rule_heads_.push_back(RuleHead(rule.Match));
  }
  const char first = name.empty() ? 0 : UpperAscii(name[0]);
  for (size_t k = 0; k < rules.size(); ++k) {
    // Most names start otherwise than most masks: those need no matching.
    if (rule_heads_[k] != 0 && rule_heads_[k] != first) continue;
    if (MatchesMask(name, rules[k].Match)) return &rules[k];
  }
  return nullptr;
}

TKVR::TNameFacts& TKVR::NameFactsOf(size_t slot, size_t entry) {
  if (name_facts_.size() <= slot) name_facts_.resize(slot + 1);
  std::vector<TNameFacts>& facts = name_facts_[slot];
  const size_t count = Bigs[slot]->Entries.size();
  if (facts.size() != count) facts.assign(count, TNameFacts());
  return facts[entry];
}

uint64_t TKVR::EntryHash(size_t slot, size_t entry) {
  TNameFacts& f = NameFactsOf(slot, entry);
  if (!f.HashKnown) {
    const TfifaBIG& big = *Bigs[slot];
    f.Hash = FatNameHash(big.Entries[entry].Name, FatRecordSize(big.GameName));
    f.HashKnown = true;
  }
  return f.Hash;
}

const TFatException* TKVR::EntryRule(size_t slot, size_t entry) {
  TNameFacts& f = NameFactsOf(slot, entry);
  if (f.Rule == -2) {
    // A mask that is no valid mask throws here, every time it is reached.
    const TFatException* rule = FirstFatRule(Bigs[slot]->Entries[entry].Name);
    f.Rule = rule ? int32_t(rule - Game.FatExceptions.data()) : -1;
  }
  return f.Rule < 0 ? nullptr : &Game.FatExceptions[size_t(f.Rule)];
}

void TKVR::ApplyFatExceptions(const std::string& name, TFatEntry& entry, int32_t stored_size) {
  ApplyFatRule(FirstFatRule(name), entry, stored_size);
}

void TKVR::ApplyFatRule(const TFatException* rule, TFatEntry& entry, int32_t stored_size) {
  if (!rule) return;
  if (rule->Size != 0) entry.Size = uint32_t(rule->Size);
  if (rule->Compression != kComprNoChange) entry.Compressed = rule->Compression;
  // After Size, so that the stored size wins.
  if (rule->ActualSize) entry.Size = uint32_t(stored_size);
}

void TKVR::CreateFAT() {
  if (!FSMounted || (ForMounts && !ArchivesChanged())) return;
  Report(elInfo, "Creating new " + FatFileName);
  Report(elNote, "We use " + Game.Title + " FAT");
  // The records of an archive that could not be read stay as they were, in
  // their archive's place.
  std::vector<std::vector<TFatEntry>> kept(Bigs.size());
  const size_t count = FAT->RecordCount();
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
    // -fix reads the data of every entry.
    StopPoint();
    TfifaBIG* big = Bigs[i].get();
    if (!big) {
      // A repair makes the FAT match the archives: records of an archive that
      // is not there at all go; those of one that cannot be read stay.
      const std::string& name = FAT->BigNames[i];
      if (DropMissingRecords && !kept[i].empty() && !refused_slots_[i] && !platform::FileExists(FSPath + name)) {
        Report(elWarning, Format("%zu records of %s dropped from %s: the archive does not exist", kept[i].size(),
                                 name.c_str(), FatFileName.c_str()));
        continue;
      }
      for (const TFatEntry& r : kept[i]) FAT->AddEntry(uint8_t(i), r);
      continue;
    }
    // What MakeFatEntry gives for each entry, the data read only where its
    // facts are not known.
    std::vector<uint64_t> hashes(big->Entries.size());
    for (size_t e = 0; e < hashes.size(); ++e) hashes[e] = EntryHash(i, e);
    std::vector<TFatEntry> entries = big->MakeFatEntries(false, &hashes);
    for (size_t e = 0; e < entries.size(); ++e) {
      ApplyFatRule(EntryRule(i, e), entries[e], big->Entries[e].Size);
      FAT->AddEntry(uint8_t(i), entries[e]);
    }
    Step(++done, filled);
  }
  if (DryRun) {
    TMemoryStream rebuilt;
    FAT->WriteStream(rebuilt);
    bool same = false;
    try {
      same = OpenForReading(FAT->FileName)->ReadAll() == rebuilt.Data();
    } catch (const KvrError&) {
    }
    Report(elInfo, same ? FatFileName + " would stay as it is"
                        : "Would write " + FatFileName + " anew: " + std::to_string(rebuilt.Size()) + " bytes");
    return;
  }
  if (Job) {
    TUnflushedFile file = FAT->SaveBeside();
    Job->Replace(std::move(file.Stream), file.Name, FAT->FileName);
  } else
    FAT->Save();
}

void TKVR::CreateBh() {
  if (!FSMounted || (ForMounts && !ArchivesChanged())) return;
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
    // Only the archives that changed need a new one; a missing or stale file
    // is written as always.
    if (Bigs[i]->BhFileCurrent(FSPath + name)) continue;
    if (DryRun) {
      Report(elInfo, "Would write " + name + " anew");
      continue;
    }
    if (Job) {
      TUnflushedFile file = Bigs[i]->WriteBhFileBeside(FSPath + name);
      Job->Replace(std::move(file.Stream), file.Name, FSPath + name);
    } else
      Bigs[i]->WriteBhFile(FSPath + name);
  }
}

void TKVR::Commit() {
  if (!Job) return;
  for (const auto& big : Bigs) {
    if (!big) continue;
    if (!big->PendingFile().empty()) Job->Replace(big->PendingFile(), big->FileName);
    if (big->JournalPending()) Job->FinishJournal(big->FileName, big->JournalBefore);
  }
  if (!Job->Empty()) {
    HistoryEntry.Counts.Archives = 0;
    for (const auto& big : Bigs)
      if (big && (!big->PendingFile().empty() || big->JournalPending())) ++HistoryEntry.Counts.Archives;
    Job->KeepHistory(HistoryEntry);
    Report(elDetail, "Committing the changes to " + FSPath);
    // The disk starts on every file of the job before the first flush waits.
    Job->StartFlush();
    for (const auto& big : Bigs)
      if (big) big->StartCommitFlush();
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
  const uint32_t number = Job->HistoryNumber();
  committed();
  if (number != 0) TrimAfterJob();
}

void TKVR::TrimAfterJob() {
  // The undo data may take a share of the file system's own size.
  int64_t size = 0;
  auto add = [&size](const std::string& path) {
    try {
      if (platform::FileExists(path)) size += OpenForReading(path)->Size();
    } catch (const KvrError&) {
    }
  };
  add(FSPath + FatFileName);
  for (size_t i = 0; i < Bigs.size(); ++i) {
    if (!Bigs[i]) continue;
    // The run holds its archives open, and no one else may open them now:
    // their size comes from the stream it holds.
    if (Bigs[i]->Stream) {
      size += Bigs[i]->Stream->Size();
    } else {
      add(Bigs[i]->FileName);
    }
    if (const std::string bh = BhName(i); !bh.empty()) add(FSPath + bh);
  }
  try {
    for (const std::string& note :
         TrimHistory(FSPath, HistoryMaxJobs, size / 100 * int64_t(HistorySharePercent)))
      Report(elNote, note);
  } catch (const KvrError& e) {
    // The job stands; only the history is larger than it should be.
    Report(elWarning, std::string("Could not keep the history within its limits: ") + e.what());
  }
}

}  // namespace kvr
