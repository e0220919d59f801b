#include "app/shortcuts.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/kelvra_log.h"
#include "app/run_frame.h"
#include "app/switches.h"
#include "base/error.h"
#include "base/kelvra_types.h"
#include "base/stop_request.h"
#include "base/text.h"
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

 private:
  // The operands: variables expanded, then made absolute.
  std::string Operand(size_t n, bool as_directory) const {
    const std::string& arg = run_.Arg(n);
    if (arg.empty()) return "";
    return NormalizePath(parser_.ExpandVariables(arg), as_directory);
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
  // The threads that "-compress" and "-decompress" take for these files.
  int MaskThreads(const std::vector<std::string>& names);

  TKelvraRun& run_;
  scnparser& parser_;
  const std::string first_;
};

TShortcutEnd TShortcut::DepackFS() {
  std::string fs_dir = Operand(2, true);
  std::string target = Operand(3, true);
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
  if (!platform::FileExists(big_file)) {
    Notify(elFatal, big_file + " not found.");
    return TShortcutEnd::kEnd;
  }
  if (auto end = MakeTarget(target, target + " not found. Trying to create...", "Failed to create: " + target))
    return *end;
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
  std::string files = Operand(3, false);
  // A directory still missing ends with the statistics block all the same.
  if (auto end = MakeTarget(fs_dir, fs_dir + " does not exist. Trying to create",
                            "Failed to create directory: " + fs_dir, TShortcutEnd::kContinue))
    return *end;
  // No other run may work on the file system while its FAT is made anew,
  // nor until the files are in: the lock goes on to the engine.
  std::string why;
  std::unique_ptr<platform::DirLock> lock = LockFileSystem(fs_dir, platform::LockMode::kExclusive, &why);
  // The new FAT is for the default game: a gametype switch only reaches the
  // generated script.
  try {
    TfifaFAT fat(fs_dir + FatFileName, parser_.GetCurrentGame().Codename);
    fat.CreateNew();
  } catch (const KvrError& e) {
    Notify(elFatal, "Error creating " + FatFileName + ": " + e.what());
    return TShortcutEnd::kEnd;
  }
  Notify(elInfo, "Creating filelist");
  std::vector<std::string> lines = {"mountfs " + fs_dir, HashingLine()};
  AddGameLine(lines);
  AddBestLine(lines);
  lines.push_back("-a *|c," + files);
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
  std::string files = Operand(3, false);
  // "-c" counts in the fourth or fifth place only; in the third it is the
  // file name.
  bool compress = run_.Arg(4) == "-c" || run_.Arg(5) == "-c";
  std::string separator = compress ? "|c, " : ", ";
  std::vector<std::string> lines;
  if (IsFileSystem(path)) {
    lines.push_back("mountfs " + path);
    lines.push_back(HashingLine());
    AddGameLine(lines);
    AddBestLine(lines);
    lines.push_back(TaskWord() + " *" + separator + files);
  } else if (platform::FileExists(path)) {
    lines.push_back("mountbig " + path + ", " + kBigID);
    AddBestLine(lines);
    lines.push_back(TaskWord() + " *" + separator + files + ", " + kBigID);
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
  std::string files = Operand(3, false);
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
  if (run_.Arg(3).empty()) return TShortcutEnd::kContinue;
  std::vector<std::string> lines = {"mountbig " + big_file + ", " + kBigID,
                                    "-a *, " + files + ", " + kBigID};
  parser_.RunScript(lines);
  // No file system and no game: only the new archive is worked on.
  RunEngine(run_, "", false, esMountFS | esMountBigs | esProcessTasks | esBigWork);
  return TShortcutEnd::kContinue;
}

TShortcutEnd TShortcut::MakeOver() {
  std::string big_file = Operand(2, false);
  if (!platform::FileExists(big_file)) {
    Notify(elFatal, "File not found: " + big_file);
    return TShortcutEnd::kContinue;
  }
  TfifaBIG big(big_file, kSingleArchiveGame);
  big.Eventer = run_.Eventer.get();
  try {
    big.Open();
  } catch (const KvrError& e) {
    Notify(elFatal, e.what());
    return TShortcutEnd::kEnd;
  }
  big.Rebuild();
  return TShortcutEnd::kContinue;
}

int TShortcut::MaskThreads(const std::vector<std::string>& names) {
  const int32_t setting = ThreadsSetting(run_);
  // A file's new content is written beside it as "<name>.~tmp" first: when
  // the mask also takes in such a name, the files are done one after the
  // other, as the one might be the other's temporary file.
  std::unordered_set<std::string> lower;
  for (const std::string& name : names) lower.insert(LowerCase(name));
  for (const std::string& name : lower) {
    const size_t at = name.rfind(kTempSuffix);
    if (at != std::string::npos && lower.count(name.substr(0, at))) return 1;
  }
  return setting > 0 ? int(setting) : DefaultThreads();
}

TShortcutEnd TShortcut::Compress() {
  bool compress = first_ == "-compress";
  std::string pattern = Operand(2, false);
  std::string dir = platform::ExtractFilePath(pattern);
  const std::string verb = compress ? "Compressing " : "Decompressing ";
  // Files over 16 MB get the 4-byte size header only when asked: the games
  // may not read it.
  const bool wide = HasSwitch(run_.Args, kLargeFilesSwitch);
  const TComprMode mode = HasSwitch(run_.Args, kBestSwitch) ? TComprMode::kBest : TComprMode::kStandard;
  const std::vector<std::string> names = platform::FindFiles(pattern);
  // The files are done on the worker threads; each one's note, then its
  // warning if any, is given here in the order of the names.
  std::vector<std::string> warnings(names.size());
  auto work = [&](size_t i) {
    const std::string path = dir + names[i];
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
    if (!warnings[i].empty()) Notify(elWarning, warnings[i]);
  };
  RunInOrder(MaskThreads(names), names.size(), work, report);
  return TShortcutEnd::kContinue;
}

TShortcutEnd TShortcut::Run() {
  using Handler = TShortcutEnd (TShortcut::*)();
  // What a stop the user asks for leaves.
  enum TKind {
    kChanges,     // the job is undone, or past its commit point complete
    kReads,       // nothing was changed
    kWritesFiles  // file after file, each one whole: those done are kept
  };
  struct TEntry {
    bool (*matches)(const std::string& first);
    Handler handler;
    TKind kind = kChanges;
  };
  // Tried in this order; a shortcut that has finished does not stop the
  // later tests, which then fail on the same first argument.
  static const TEntry kShortcuts[] = {
      {[](const std::string& a) { return a == "-depackfs"; }, &TShortcut::DepackFS, kWritesFiles},
      {[](const std::string& a) { return a == "-depackbig"; }, &TShortcut::DepackBig, kWritesFiles},
      {[](const std::string& a) { return a == "-createfs"; }, &TShortcut::CreateFS},
      {[](const std::string& a) { return a == "-fix"; }, &TShortcut::Fix},
      {[](const std::string& a) { return a == "-l" || a == "-ld"; }, &TShortcut::List, kReads},
      {[](const std::string& a) { return a == "-e"; }, &TShortcut::ExtractOrDelete, kWritesFiles},
      {[](const std::string& a) { return a == "-del"; }, &TShortcut::ExtractOrDelete},
      {[](const std::string& a) { return StartsWith(a, "-r") || StartsWith(a, "-a"); }, &TShortcut::AddOrReplace},
      {[](const std::string& a) { return a == "-createbig"; }, &TShortcut::CreateBig},
      {[](const std::string& a) { return a == "-makeover"; }, &TShortcut::MakeOver},
      {[](const std::string& a) { return a == "-compress" || a == "-decompress"; }, &TShortcut::Compress,
       kWritesFiles},
  };
  for (const TEntry& entry : kShortcuts) {
    if (!entry.matches(first_)) continue;
    TShortcutEnd end;
    try {
      end = (this->*entry.handler)();
    } catch (const KvrStopped&) {
      if (entry.kind == kWritesFiles) throw KvrStopped(kStoppedFilesKept);
      throw;
    }
    // A stop asked for after the last safe point: the shortcut has done its
    // work, and says so.
    if (end == TShortcutEnd::kContinue && StopRequested()) {
      static constexpr const char* kDone[] = {kStoppedChangesComplete, kStoppedNothingChanged, kStoppedFilesKept};
      throw KvrStopped(kDone[entry.kind]);
    }
    if (end == TShortcutEnd::kEnd) return TShortcutEnd::kEnd;
  }
  return TShortcutEnd::kContinue;
}

}  // namespace

TShortcutEnd RunShortcuts(TKelvraRun& run) { return TShortcut(run).Run(); }

}  // namespace kvr
