// The script interpreter: loads the XML configuration, holds the variables,
// runs scripts line by line and collects what they ask for (file system,
// single archives, queued tasks, hashing and compression modes, game type,
// .bh switch). It does no archive work itself; the front end hands the
// results to the engine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/kelvra_types.h"
#include "base/stream.h"
#include "events/eventer.h"

namespace kvr {

// What ExecuteLine hands back to RunScript for a control-flow command:
// ("goto", label), ("include", absolute path), ("if", "true"/"false"),
// ("else", ""), ("break", "").
struct Directive {
  std::string Word;
  std::string Arg;
};

// The first five fields of a SplitFields call, each trimmed; missing ones are
// empty.
using TFields = std::array<std::string, 5>;

// Limits that keep a script that includes itself (directly or through
// others) from growing without end: include nesting, includes in one
// RunScript, lines in the list.
constexpr size_t kMaxIncludeDepth = 100;
constexpr size_t kMaxIncludesPerRun = 10000;
constexpr size_t kMaxScriptLines = 1000000;
// Script files are read whole; anything larger is no script.
constexpr int64_t kMaxScriptFileSize = 64 << 20;

class scnparser {
 public:
  scnparser();
  ~scnparser();
  scnparser(const scnparser&) = delete;
  scnparser& operator=(const scnparser&) = delete;

  TTaskArray Tasks;
  TVariableArray Variables;
  std::string FSPath;              // with a trailing delimiter; empty = none
  TBigMountArray Mounts;
  std::vector<std::string> Script; // lines of the file loaded by RunScriptFile
  bool BhEnabled = true;
  // A dry run: the commands that would write (copy, mkdir, rmdir, write)
  // say what they would do instead.
  bool DryRun = false;
  uint8_t FshMode = fmRetrieveAndRandom;
  std::string FshHash;
  bool BestCompression = false;    // for the tasks queued from now on
  // The job is done whole or not at all: a task that cannot be done refuses
  // it before anything is written (the command strict).
  bool Strict = false;
  // The job keeps no undo data in the file system's history (the command
  // noundo).
  bool NoUndo = false;
  // The script was not understood (an unknown command word or game type):
  // it stops there, and nothing of it is carried out.
  bool Rejected = false;
  std::string GameType;
  std::string DefaultGame;
  TEventer* Eventer = nullptr;     // borrowed; set by the owner
  TGameArray Games;
  std::vector<std::string> ConfigFiles;

  // Configuration (XML): the built-in copy, config.xml beside the program
  // and in the current directory, then the files added here.
  void AddConfigFile(const std::string& name);
  void LoadConfiguration();
  // Parses one document and merges it; a failure is reported as
  // "config.xml is not well formed" and keeps what was merged before it.
  void LoadConfigStream(TStream& stream);
  TGame GetCurrentGame() const;
  // The game of a codename: the one written so, else the one written so but
  // for case; null when there is none.
  const TGame* FindGame(const std::string& codename) const;
  // Reports a game type that no game has, with the codenames there are, and
  // rejects the script.
  void RejectGameType(const std::string& codename);

  // Running scripts.
  void RunScriptFile(const std::string& fileName);
  void RunScript(std::vector<std::string>& lines);
  std::optional<Directive> ExecuteLine(const std::string& line);

  // Variables and values.
  void SetVariable(const std::string& name, const std::string& value, bool constant);
  std::string ExpandVariables(const std::string& text) const;
  // Evaluates a value form (registry{..}, string{..}, integer{..},
  // exists{..}) or returns the trimmed text; integers come back as decimal.
  std::string EvaluateValue(const std::string& text);
  static std::string BraceContent(const std::string& text);
  static TFields SplitFields(const std::string& text, char separator);

  // Task queue. TaskExists answers from an index that AddTask keeps up to
  // date; a change of Tasks' length made elsewhere has it rebuilt.
  void AddTask(TTask task);
  bool TaskExists(const std::string& fileName, uint8_t taskType) const;
  // Hands the queue over (to the engine) and frees its index.
  TTaskArray TakeTasks();

 private:
  using CommandFn = std::optional<Directive> (scnparser::*)(const std::string& arg, int32_t bigNo);
  struct TCommand {
    const char* Word;
    CommandFn Fn;
  };
  static const TCommand kCommands[];

  void Notify(uint8_t level, const std::string& text);
  void Refuse(const std::string& text);
  // Finds command words that no command has on lines that are no labels
  // (see the definition); reports the first and rejects the script. The
  // lines from `from` on are checked, against the goto lines of all of them.
  bool CheckCommandWords(const std::vector<std::string>& lines, size_t from, size_t to,
                         const std::string& file);
  int32_t ReadBigNumber(const std::string& text);
  void DoSet(const std::string& arg);
  std::optional<Directive> EvaluateCondition(const std::string& arg);
  size_t SkipBlock(const std::vector<std::string>& lines, size_t start) const;
  void InsertInclude(std::vector<std::string>& lines, std::vector<uint32_t>& depth, size_t at,
                     const std::string& path, size_t& includes);
  void LoadConfigFile(const std::string& path, const std::string& shownName);
  std::string RegistryValue(const std::string& content);

  // Control flow.
  std::optional<Directive> CmdGoto(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdInclude(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdIf(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdElse(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdBreak(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdTrace(const std::string& arg, int32_t bigNo);
  // Commands that act at once.
  std::optional<Directive> CmdSet(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdMountFS(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdMountBig(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdCreateBig(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdDisableBh(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdCopy(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdMkDir(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdRmDir(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdFshHashing(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdFshHash(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdGameType(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdProgressBar(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdBestCompression(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdStrict(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdNoUndo(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdWrite(const std::string& arg, int32_t bigNo);
  // Task lines.
  std::optional<Directive> CmdReplace(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdAdd(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdAddOrReplace(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdExtract(const std::string& arg, int32_t bigNo);
  std::optional<Directive> CmdDelete(const std::string& arg, int32_t bigNo);
  void QueueAddKind(uint8_t taskType, const std::string& arg, int32_t bigNo);
  bool CheckMounted(const std::string& bigID);
  bool BigIDMounted(const std::string& bigID) const;
  // An empty identifier, or one of a mounted archive; any other is reported
  // ("Invalid ID"), as a task dropped in silence would hide a typo.
  bool CheckBigID(const std::string& bigID);

  // Type code and name of every replace, add and add-or-replace task, for
  // TaskExists: a job that queues thousands of files looks each one up.
  mutable std::unordered_set<std::string> task_keys_;
  mutable size_t task_keys_count_ = 0;
  void SyncTaskKeys() const;

  // Loader helpers (xml_config.cpp); the reader types stay out of this header.
  friend class TConfigLoader;
};

// A path argument of a script without the double quotes around it, which
// the command line needs for a path with blanks and a script may keep.
std::string UnquotePath(const std::string& path);
// Absolute path; a trailing delimiter when asDirectory is set or the path
// names an existing directory. Empty in, empty out.
std::string NormalizePath(const std::string& path, bool asDirectory);
// Field splitting: fields end at a separator, CR, LF or the end; skipped
// characters (and CR, LF) are passed over at the start of a field; quotes
// (' or ") keep separators inside and stay in the field; empty fields are
// dropped. At most maxFields fields are cut.
std::vector<std::string> SplitFieldList(std::string_view text, std::string_view separators,
                                        std::string_view skipped, size_t maxFields = SIZE_MAX);
// Lines of a text; a line ends at CR, LF or CR LF.
std::vector<std::string> SplitLines(std::string_view text);
// The lines of a script file; throws KvrError when it cannot be read.
std::vector<std::string> ReadScriptLines(const std::string& path);

// The built-in configuration carried in the program (empty if missing).
std::string_view BuiltinConfigXml();

}  // namespace kvr
