#include "app/shortcuts.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/job_history.h"
#include "app/kelvra_log.h"
#include "app/run_frame.h"
#include "app/run_outcome.h"
#include "app/switches.h"
#include "base/error.h"
#include "base/kelvra_types.h"
#include "base/stop_request.h"
#include "base/text.h"
#include "base/thread_budget.h"
#include "engine/kvr_engine.h"
#include "engine/worker_pool.h"
#include "formats/big_archive.h"
#include "formats/fat_index.h"
#include "formats/fifa_int.h"
#include "formats/refpack_files.h"
#include "platform/file_stream.h"
#include "platform/fs.h"
#include "script/scnparser.h"

namespace kvr {

namespace {

// The identifier generated scripts give the one archive they mount.
constexpr char kBigID[] = "big01";
// The modifier switch that lets "-compress" write files over 16 MB with the
// 0x90 0xFB header.
constexpr char kLargeFilesSwitch[] = "largefiles";
// The modifier switch that compresses with the slower encoder that writes
// smaller data: "-compress" and the shortcuts that compress on the way in.
constexpr char kBestSwitch[] = "best";
// A list file is written in blocks of about this size.
constexpr size_t kListBlockSize = size_t(1) << 20;

// One shortcut being carried out: the run and the pieces every shortcut
// reads from the command line.
class TShortcut {
 public:
  explicit TShortcut(TKelvraRun& run) : run_(run), parser_(*run.Parser), first_(run.Arg(1)) {}

  TShortcutEnd Run();

  TShortcutEnd DepackFS();
  TShortcutEnd DepackBig();
  TShortcutEnd CreateFS();
  TShortcutEnd Fix();
  TShortcutEnd List();
  TShortcutEnd ExtractOrDelete();
  TShortcutEnd AddOrReplace();
  TShortcutEnd CreateBig();
  TShortcutEnd MakeOver();
  TShortcutEnd Compress();
  TShortcutEnd ShowHistory();
  TShortcutEnd Undo();
  TShortcutEnd Forget();

 private:
  // The operands: variables expanded, then made absolute.
  std::string Operand(size_t n, bool as_directory) const {
    const std::string& arg = run_.Arg(n);
    if (arg.empty()) return "";
    return NormalizePath(parser_.ExpandVariables(arg), as_directory);
  }
  // The file operands from the n-th word on, each prepared as an operand:
  // one task (or one mask) each.
  std::vector<std::string> FileOperands(size_t n) const {
    std::vector<std::string> files;
    for (; n <= run_.Words.size(); ++n) files.push_back(Operand(n, false));
    return files;
  }
  // The first argument with ":" turned into "|", as task lines want the
  // target archive number.
  std::string TaskWord() const { return ReplaceAll(first_, ":", "|"); }
  std::string HashingLine() const {
    std::string mode = GetSwitchValue(run_.Args, "fshhashing");
    return "fshhashing " + (mode.empty() ? std::string("random_only") : mode);
  }
  void AddGameLine(std::vector<std::string>& lines) const {
    std::string game = GetSwitchValue(run_.Args, "gametype");
    if (!game.empty()) lines.push_back("gametype " + game);
  }
  // Before the task lines, which take the mode when they are queued.
  void AddBestLine(std::vector<std::string>& lines) const {
    if (HasSwitch(run_.Args, kBestSwitch)) lines.push_back("bestcompression on");
  }
  static bool IsFileSystem(const std::string& dir) { return platform::FileExists(dir + FatFileName); }

  void Notify(uint8_t level, const std::string& text) { run_.Eventer->Notify(nullptr, level, text); }
  // Creates a missing target directory with its parents, each shortcut in
  // its own words: the warning `trying` first, then the fatal `failed` when
  // it is still missing. How the shortcut ends when it cannot go on, or
  // nothing when the directory is there.
  std::optional<TShortcutEnd> MakeTarget(const std::string& dir, const std::string& trying, const std::string& failed,
                                         TShortcutEnd if_missing = TShortcutEnd::kEnd) {
    if (platform::DirectoryExists(dir)) return std::nullopt;
    Notify(elWarning, trying);
    try {
      platform::ForceDirectories(dir);
    } catch (const KvrError& e) {
      Notify(elFatal, "Error creating " + dir + ": " + e.what());
      return TShortcutEnd::kEnd;
    }
    if (platform::DirectoryExists(dir)) return std::nullopt;
    Notify(elFatal, failed);
    return if_missing;
  }

  // An engine on the file system of a history operation, for the current
  // game; null, with the fatal line said, when `fs_dir` holds none.
  std::unique_ptr<TKVR> HistoryEngine(const std::string& fs_dir);
  // The job number after the file system, or 0 without one (the command
  // line was checked before).
  uint32_t JobNumber() const {
    uint32_t number = 0;
    return ParseJobNumber(run_.Arg(3), number) ? number : 0;
  }

  // The threads that "-compress" and "-decompress" take for these files
  // (their full paths).
  int MaskThreads(const std::vector<std::string>& paths);
  // In a dry run: says what the shortcut would do and true, for the
  // shortcuts that make no plan of their own.
  bool DryRunOnly(const std::string& what);

  TKelvraRun& run_;
  scnparser& parser_;
  const std::string first_;
};

bool TShortcut::DryRunOnly(const std::string& what) {
  if (!IsDryRun(run_)) return false;
  Notify(elInfo, "Would " + what);
  Notify(elInfo, kDryRunDone);
  return true;
}

TShortcutEnd TShortcut::DepackFS() {
  std::string fs_dir = Operand(2, true);
  std::string target = Operand(3, true);
  if (DryRunOnly("extract every file of " + fs_dir + " into " + target)) return TShortcutEnd::kContinue;
  if (!IsFileSystem(fs_dir)) {
    Notify(elFatal, fs_dir + FatFileName + " not found");
    return TShortcutEnd::kEnd;
  }
  if (auto end = MakeTarget(target, "Directory " + target + " does not exist. Trying to create",
                            "Failed creating " + target))
    return *end;
  // Files are written as stored: compressed ones stay compressed.
  auto engine = std::make_unique<TKVR>(fs_dir);
  engine->Eventer = run_.Eventer.get();
  engine->ReadOnly = true;
  engine->MountFS();
  engine->UnpackFS(target, false);
  return TShortcutEnd::kContinue;
}

TShortcutEnd TShortcut::DepackBig() {
  std::string big_file = Operand(2, false);
  std::string target = Operand(3, true);
  if (DryRunOnly("extract every file of " + big_file + " into " + target)) return TShortcutEnd::kContinue;
  if (!platform::FileExists(big_file)) {
    Notify(elFatal, big_file + " not found.");
    return TShortcutEnd::kEnd;
  }
  if (auto end = MakeTarget(target, target + " not found. Trying to create...", "Failed to create: " + target))
    return *end;
  // Not read while a run changes its file system.
  std::unique_ptr<platform::DirLock> shared = ShareArchiveFileSystem(run_, big_file);
  TfifaBIG big(big_file, kSingleArchiveGame);
  try {
    big.Open(true);
  } catch (const KvrError& e) {
    Notify(elFatal, e.what());
    return TShortcutEnd::kEnd;
  }
  // An entry that cannot be extracted is a warning in the log.
  big.Eventer = run_.Eventer.get();
  big.ExtractAll(target, false);
  return TShortcutEnd::kContinue;
}

TShortcutEnd TShortcut::CreateFS() {
  std::string fs_dir = Operand(2, true);
  const std::vector<std::string> files = FileOperands(3);
  if (IsDryRun(run_)) {
    size_t count = 0;
    for (const std::string& mask : files) count += platform::FindFiles(mask).size();
    DryRunOnly(Format("create a file system at %s of %zu files", fs_dir.c_str(), count));
    return TShortcutEnd::kContinue;
  }
  // A directory still missing ends with the statistics block all the same.
  if (auto end = MakeTarget(fs_dir, fs_dir + " does not exist. Trying to create",
                            "Failed to create directory: " + fs_dir, TShortcutEnd::kContinue))
    return *end;
  // No other run may work on the file system while its FAT is made anew,
  // nor until the files are in: the lock goes on to the engine.
  std::string why;
  std::unique_ptr<platform::DirLock> lock = LockFileSystem(fs_dir, platform::LockMode::kExclusive, &why,
                                                           [this](const std::string& text) { Notify(elInfo, text); });
  // The new FAT is for the default game: a gametype switch only reaches the
  // generated script.
  try {
    TfifaFAT fat(fs_dir + FatFileName, parser_.GetCurrentGame().Codename);
    fat.CreateNew();
  } catch (const KvrError& e) {
    Notify(elFatal, "Error creating " + FatFileName + ": " + e.what());
    return TShortcutEnd::kEnd;
  }
  // A file system made from nothing keeps no undo data: deleting the folder
  // takes it back.
  parser_.NoUndo = true;
  Notify(elInfo, "Creating filelist");
  std::vector<std::string> lines = {"mountfs " + fs_dir, HashingLine()};
  AddGameLine(lines);
  AddBestLine(lines);
  for (const std::string& file : files) lines.push_back("-a *|c," + file);
  parser_.RunScript(lines);
  if (parser_.FSPath != fs_dir) lock.reset();  // the engine locks what it mounts
  RunEngine(run_, parser_.FSPath, true, esMountFS | esProcessTasks | esBigWork | esCreateFAT | esCreateBh,
            std::move(lock));
  return TShortcutEnd::kContinue;
}

TShortcutEnd TShortcut::Fix() {
  std::string fs_dir = Operand(2, true);
  if (!IsFileSystem(fs_dir)) {
    Notify(elFatal, fs_dir + ": " + FatFileName + " not found");
    return TShortcutEnd::kEnd;
  }
  std::vector<std::string> lines;
  AddGameLine(lines);
  parser_.RunScript(lines);
  // A FAT out of step with its archives is what this repairs: none of it is
  // believed.
  RunEngine(run_, fs_dir, true, esMountFS | esCreateFAT | esCreateBh | esFullScan);
  return TShortcutEnd::kContinue;
}

TShortcutEnd TShortcut::List() {
  std::string path = Operand(2, false);
  std::string list_file = Operand(3, false);
  std::vector<std::string> lines;
  AddGameLine(lines);
  parser_.RunScript(lines);

  std::vector<std::string> result;
  if (IsFileSystem(path)) {
    auto engine = std::make_unique<TKVR>(path);
    engine->Eventer = run_.Eventer.get();
    engine->Game = parser_.GetCurrentGame();
    // The list shows what the data holds, read from it.
    engine->SeedFatFacts = false;
    engine->ReadOnly = true;
    engine->MountFS();
    // "-ld" keeps only the files whose archive entry and FAT record differ.
    result = engine->FileList(first_ == "-l");
  }
  if (platform::FileExists(path)) {
    std::unique_ptr<platform::DirLock> shared = ShareArchiveFileSystem(run_, path);
    TfifaBIG big(path, kSingleArchiveGame);
    try {
      big.Open(true);
    } catch (const KvrError& e) {
      Notify(elFatal, e.what());
      return TShortcutEnd::kEnd;
    }
    for (const TBigEntry& entry : big.Entries) result.push_back(entry.Name);
  }
  if (result.empty()) {
    Notify(elFatal, "Nothing found at " + path);
    return TShortcutEnd::kEnd;
  }
  if (list_file.empty()) {
    for (const std::string& line : result) LogLine(line);
    return TShortcutEnd::kContinue;
  }
  // Gathered into large blocks: one write per block, not per line. A write
  // that fails raises its error as before.
  auto out = CreateFileStream(list_file);
  std::string block;
  block.reserve(kListBlockSize + 4096);
  for (const std::string& line : result) {
    block += line;
    block += "\r\n";
    if (block.size() >= kListBlockSize) {
      out->Write(block.data(), block.size());
      block.clear();
    }
  }
  if (!block.empty()) out->Write(block.data(), block.size());
  return TShortcutEnd::kContinue;
}

TShortcutEnd TShortcut::ExtractOrDelete() {
  bool extract = first_ == "-e";
  std::string path = Operand(2, false);
  const std::string& internal = run_.Arg(3);
  const std::string& external = run_.Arg(4);
  std::vector<std::string> lines = {HashingLine()};
  AddGameLine(lines);
  if (IsFileSystem(path)) {
    lines.push_back("mountfs " + path);
    lines.push_back(TaskWord() + " " + internal + (extract ? "," + external : ""));
  } else if (platform::FileExists(path)) {
    lines.push_back("mountbig " + path + ", " + kBigID);
    lines.push_back(TaskWord() + " " + internal + (extract ? "," + external + "," + kBigID : std::string(", ") + kBigID));
  } else {
    Notify(elFatal, "Nothing found at " + path);
    return TShortcutEnd::kEnd;
  }
  parser_.RunScript(lines);
  unsigned steps = esMountFS | esMountBigs | esProcessTasks | esBigWork;
  steps |= extract ? esReadOnly : esCreateFAT | esCreateBh;
  RunEngine(run_, parser_.FSPath, true, steps);
  return TShortcutEnd::kContinue;
}

TShortcutEnd TShortcut::AddOrReplace() {
  std::string path = Operand(2, false);
  const std::vector<std::string> files = FileOperands(3);
  const bool compress = HasSwitch(run_.Switches, "c");
  std::string separator = compress ? "|c, " : ", ";
  std::vector<std::string> lines;
  if (IsFileSystem(path)) {
    lines.push_back("mountfs " + path);
    lines.push_back(HashingLine());
    AddGameLine(lines);
    AddBestLine(lines);
    for (const std::string& file : files) lines.push_back(TaskWord() + " *" + separator + file);
  } else if (platform::FileExists(path)) {
    lines.push_back("mountbig " + path + ", " + kBigID);
    // An archive of a file system gets its FAT rebuilt for the game.
    if (!FileSystemOfArchive(path).empty()) AddGameLine(lines);
    AddBestLine(lines);
    for (const std::string& file : files) lines.push_back(TaskWord() + " *" + separator + file + ", " + kBigID);
  }
  if (lines.empty()) {
    Notify(elFatal, "Nothing found at " + path);
    return TShortcutEnd::kEnd;
  }
  parser_.RunScript(lines);
  RunEngine(run_, parser_.FSPath, true,
            esMountFS | esMountBigs | esProcessTasks | esBigWork | esCreateFAT | esCreateBh);
  return TShortcutEnd::kContinue;
}

TShortcutEnd TShortcut::CreateBig() {
  std::string big_file = Operand(2, false);
  const std::vector<std::string> files = FileOperands(3);
  if (IsDryRun(run_)) {
    Notify(elInfo, "Would create " + big_file);
    // The new archive is held in memory while the plan is made.
    parser_.Mounts.push_back(TBigMount{big_file, kBigID, true});
    std::vector<std::string> lines;
    if (run_.Words.size() >= 3 && !(files.size() == 1 && run_.Arg(3).empty()))
      for (const std::string& file : files) lines.push_back("-a *, " + file + ", " + kBigID);
    parser_.RunScript(lines);
    RunEngine(run_, "", false, esMountFS | esMountBigs | esProcessTasks | esBigWork);
    return TShortcutEnd::kContinue;
  }
  {
    TfifaBIG big(big_file, kSingleArchiveGame);
    try {
      big.CreateEmpty();
    } catch (const KvrError& e) {
      Notify(elFatal, e.what());
      return TShortcutEnd::kEnd;
    }
    big.WriteDirectory(true);
  }
  NoteChangesMade();
  if (run_.Words.size() < 3 || (files.size() == 1 && run_.Arg(3).empty())) return TShortcutEnd::kContinue;
  std::vector<std::string> lines = {"mountbig " + big_file + ", " + kBigID};
  for (const std::string& file : files) lines.push_back("-a *, " + file + ", " + kBigID);
  parser_.RunScript(lines);
  // No file system and no game: only the new archive is worked on, unless
  // it is an archive of a file system, whose FAT and .bh files then follow.
  RunEngine(run_, "", false, esMountFS | esMountBigs | esProcessTasks | esBigWork | esCreateFAT | esCreateBh);
  return TShortcutEnd::kContinue;
}

TShortcutEnd TShortcut::MakeOver() {
  std::string big_file = Operand(2, false);
  if (!platform::FileExists(big_file)) {
    Notify(elFatal, "File not found: " + big_file);
    return TShortcutEnd::kContinue;
  }
  const bool in_fs = !FileSystemOfArchive(big_file).empty();
  if (in_fs && !IsDryRun(run_)) {
    // The data moves: the archive is rebuilt as a job of its file system,
    // with the FAT and .bh files that record where the data lies.
    std::vector<std::string> lines;
    AddGameLine(lines);
    lines.push_back("mountbig " + big_file + ", " + kBigID);
    parser_.RunScript(lines);
    RunEngine(run_, "", true, esMountFS | esMountBigs | esRebuildMounts | esCreateFAT | esCreateBh);
    return TShortcutEnd::kContinue;
  }
  TfifaBIG big(big_file, kSingleArchiveGame);
  big.Eventer = run_.Eventer.get();
  try {
    big.Open(IsDryRun(run_));
  } catch (const KvrError& e) {
    Notify(elFatal, e.what());
    return TShortcutEnd::kEnd;
  }
  if (IsDryRun(run_)) {
    Notify(elInfo, Format("Would rebuild %s: %lld bytes now, %lld bytes after", big_file.c_str(),
                          static_cast<long long>(big.Stream->Size()), static_cast<long long>(big.RebuiltSize())));
    if (in_fs) Notify(elInfo, "Would write " + FatFileName + " and the .bh files of the archives changed");
    Notify(elInfo, kDryRunDone);
    return TShortcutEnd::kContinue;
  }
  big.Rebuild();
  NoteChangesMade();
  return TShortcutEnd::kContinue;
}

int TShortcut::MaskThreads(const std::vector<std::string>& paths) {
  const int32_t setting = ThreadsSetting(run_);
  SetThreadLimit(setting);
  // A file's new content is written beside it as "<name>.~tmp" first: when
  // the masks also take in such a name, the files are done one after the
  // other, as the one might be the other's temporary file.
  std::unordered_set<std::string> lower;
  for (const std::string& path : paths) lower.insert(LowerCase(path));
  for (const std::string& name : lower) {
    const size_t at = name.rfind(kTempSuffix);
    if (at != std::string::npos && lower.count(name.substr(0, at))) return 1;
  }
  return setting > 0 ? int(setting) : DefaultThreads();
}

TShortcutEnd TShortcut::Compress() {
  bool compress = first_ == "-compress";
  if (DryRunOnly(std::string(compress ? "compress " : "decompress ") + run_.Arg(2))) return TShortcutEnd::kContinue;
  const std::string verb = compress ? "Compressing " : "Decompressing ";
  // Files over 16 MB get the 4-byte size header only when asked: the games
  // may not read it.
  const bool wide = HasSwitch(run_.Args, kLargeFilesSwitch);
  const TComprMode mode = HasSwitch(run_.Args, kBestSwitch) ? TComprMode::kBest : TComprMode::kStandard;
  // Each operand is a mask, its files in the order of their names. A file
  // that two masks take in is done once: twice would compress it twice.
  std::vector<std::string> names, paths;
  std::unordered_set<std::string> taken;
  for (const std::string& pattern : FileOperands(2)) {
    const std::string dir = platform::ExtractFilePath(pattern);
    for (const std::string& name : platform::FindFiles(pattern)) {
      if (!taken.insert(dir + name).second) continue;
      names.push_back(name);
      paths.push_back(dir + name);
    }
  }
  // The files are done on the worker threads; each one's note, then its
  // warning if any, is given here in the order of the names.
  std::vector<std::string> warnings(names.size());
  auto work = [&](size_t i) {
    const std::string& path = paths[i];
    // One bad file is reported and left as it was; the others still get
    // their turn.
    try {
      if (compress)
        CompressFile(path, wide, mode);
      else if (DecompressFile(path) == TDecompressed::kNotRefPack)
        warnings[i] = verb + path + " skipped: " + kNotRefPackReason;
    } catch (const KvrError& e) {
      warnings[i] = verb + path + " failed: " + e.what();
    }
  };
  auto report = [&](size_t i) {
    Notify(elNote, verb + names[i]);
    if (!warnings[i].empty())
      run_.Eventer->Refuse(nullptr, warnings[i]);
    else
      NoteChangesMade();
  };
  RunInOrder(MaskThreads(paths), names.size(), work, report);
  return TShortcutEnd::kContinue;
}

std::unique_ptr<TKVR> TShortcut::HistoryEngine(const std::string& fs_dir) {
  if (!IsFileSystem(fs_dir)) {
    Notify(elFatal, fs_dir + ": " + FatFileName + " not found");
    return nullptr;
  }
  std::vector<std::string> lines;
  AddGameLine(lines);
  parser_.RunScript(lines);
  auto engine = std::make_unique<TKVR>(fs_dir);
  engine->Eventer = run_.Eventer.get();
  engine->Game = parser_.GetCurrentGame();
  return engine;
}

TShortcutEnd TShortcut::ShowHistory() {
  const std::string fs_dir = Operand(2, true);
  auto engine = HistoryEngine(fs_dir);
  if (!engine) return TShortcutEnd::kEnd;
  std::vector<THistoryJob> jobs;
  try {
    jobs = engine->History();
  } catch (const KvrError& e) {
    Notify(elFatal, EndingErrorText(e.what()));
    return TShortcutEnd::kEnd;
  }
  Notify(elInfo, HistoryHeading(jobs.size(), fs_dir));
  for (const THistoryJob& job : jobs) LogLine(HistoryLine(job));
  return TShortcutEnd::kContinue;
}

TShortcutEnd TShortcut::Undo() {
  const std::string fs_dir = Operand(2, true);
  const uint32_t number = JobNumber();
  if (DryRunOnly(number ? "undo the jobs of " + fs_dir + " back to job " + std::to_string(number)
                        : "undo the latest job of " + fs_dir))
    return TShortcutEnd::kContinue;
  auto engine = HistoryEngine(fs_dir);
  if (!engine) return TShortcutEnd::kEnd;
  TUndoReport report;
  try {
    report = engine->Undo(number);
  } catch (const KvrError& e) {
    // Refused, or stopped before its commit point: the file system is as it
    // was. Past the commit point the message says that the next run
    // finishes the undo.
    Notify(elFatal, EndingErrorText(e.what()));
    return TShortcutEnd::kEnd;
  }
  if (!report.Jobs.empty()) NoteChangesMade();
  for (const std::string& line : UndoLines(report, fs_dir)) Notify(elInfo, line);
  return TShortcutEnd::kContinue;
}

TShortcutEnd TShortcut::Forget() {
  const std::string fs_dir = Operand(2, true);
  const uint32_t number = JobNumber();
  if (DryRunOnly(number ? "drop the undo data of the jobs of " + fs_dir + " up to job " + std::to_string(number)
                        : "drop the undo data of every job of " + fs_dir))
    return TShortcutEnd::kContinue;
  auto engine = HistoryEngine(fs_dir);
  if (!engine) return TShortcutEnd::kEnd;
  int dropped = 0;
  std::string failed;
  try {
    dropped = engine->Forget(number, &failed);
  } catch (const KvrError& e) {
    Notify(elFatal, EndingErrorText(e.what()));
    return TShortcutEnd::kEnd;
  }
  if (dropped > 0) NoteChangesMade();
  Notify(elInfo, ForgetLine(dropped, fs_dir));
  // The jobs dropped before it stay dropped, and the ending says so.
  if (!failed.empty()) {
    Notify(elFatal, EndingErrorText(failed));
    return TShortcutEnd::kEnd;
  }
  return TShortcutEnd::kContinue;
}

// "-a", "-r" and "-ar"; "-a" and "-ar" may name the target archive after a
// colon, a number from 0 to 99 ("-a:7").
bool IsAddOrReplace(const std::string& word) {
  if (word == "-r") return true;
  const size_t colon = word.find(':');
  const std::string op = word.substr(0, colon);
  if (op != "-a" && op != "-ar") return false;
  if (colon == std::string::npos) return true;
  const std::string number = word.substr(colon + 1);
  if (number.empty() || number.size() > 2) return false;
  for (char c : number)
    if (c < '0' || c > '9') return false;
  return true;
}

// What a stop the user asks for leaves.
enum TStopKind {
  kChanges,     // the job is undone, or past its commit point complete
  kReads,       // nothing was changed
  kWritesFiles  // file after file, each one whole: those done are kept
};

struct TShortcutEntry {
  bool (*matches)(const std::string& word);
  TShortcutForm form;
  TShortcutEnd (TShortcut::*handler)();
  TStopKind stop = kChanges;
};

// The shortcuts by their word, and the operands each takes.
const TShortcutEntry kShortcuts[] = {
    {[](const std::string& a) { return a == "-depackfs"; }, {2, 2, "<FS dir> <path>"}, &TShortcut::DepackFS,
     kWritesFiles},
    {[](const std::string& a) { return a == "-depackbig"; }, {2, 2, "<bigfile> <path>"}, &TShortcut::DepackBig,
     kWritesFiles},
    {[](const std::string& a) { return a == "-createfs"; }, {2, kAnyNumber, "<FS dir> <filename>..."},
     &TShortcut::CreateFS},
    {[](const std::string& a) { return a == "-fix"; }, {1, 1, "<FS dir>"}, &TShortcut::Fix},
    {[](const std::string& a) { return a == "-l" || a == "-ld"; }, {1, 2, "<FS dir or bigfile> [listfile]"},
     &TShortcut::List, kReads},
    {[](const std::string& a) { return a == "-e"; }, {3, 3, "<FS dir or bigfile> <intname> <extname>"},
     &TShortcut::ExtractOrDelete, kWritesFiles},
    {[](const std::string& a) { return a == "-del"; }, {2, 2, "<FS dir or bigfile> <intname>"},
     &TShortcut::ExtractOrDelete},
    {IsAddOrReplace, {2, kAnyNumber, "<FS dir or bigfile> <filename>... [-c]"}, &TShortcut::AddOrReplace},
    {[](const std::string& a) { return a == "-createbig"; }, {1, kAnyNumber, "<bigfile> [filename...]"},
     &TShortcut::CreateBig},
    {[](const std::string& a) { return a == "-makeover"; }, {1, 1, "<bigfile>"}, &TShortcut::MakeOver},
    {[](const std::string& a) { return a == "-compress" || a == "-decompress"; }, {1, kAnyNumber, "<filename>..."},
     &TShortcut::Compress, kWritesFiles},
    {[](const std::string& a) { return a == "-history"; }, {1, 1, "<FS dir>"}, &TShortcut::ShowHistory, kReads},
    {[](const std::string& a) { return a == "-undo"; }, {1, 2, "<FS dir> [N]"}, &TShortcut::Undo},
    {[](const std::string& a) { return a == "-forget"; }, {1, 2, "<FS dir> [N]"}, &TShortcut::Forget},
};

const TShortcutEntry* FindEntry(const std::string& word) {
  for (const TShortcutEntry& entry : kShortcuts)
    if (entry.matches(word)) return &entry;
  return nullptr;
}

TShortcutEnd TShortcut::Run() {
  const TShortcutEntry* entry = FindEntry(first_);
  if (!entry) return TShortcutEnd::kContinue;
  TShortcutEnd end;
  try {
    end = (this->*entry->handler)();
  } catch (const KvrStopped&) {
    if (entry->stop == kWritesFiles) throw KvrStopped(kStoppedFilesKept);
    throw;
  }
  // A stop asked for after the last safe point: the shortcut has done its
  // work, and says so.
  if (end == TShortcutEnd::kContinue && StopRequested()) {
    static constexpr const char* kDone[] = {kStoppedChangesComplete, kStoppedNothingChanged, kStoppedFilesKept};
    throw KvrStopped(kDone[entry->stop]);
  }
  return end;
}

}  // namespace

const TShortcutForm* FindShortcut(const std::string& word) {
  const TShortcutEntry* entry = FindEntry(word);
  return entry ? &entry->form : nullptr;
}

bool TakesJobNumber(const std::string& word) { return word == "-undo" || word == "-forget"; }

TShortcutEnd RunShortcuts(TKelvraRun& run) { return TShortcut(run).Run(); }

}  // namespace kvr
