#include "app/kelvra_main.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "app/command_line.h"
#include "app/kelvra_log.h"
#include "app/run_outcome.h"
#include "app/shortcuts.h"
#include "app/startup.h"
#include "app/switches.h"
#include "base/error.h"
#include "base/kelvra_types.h"
#include "base/stop_request.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/random.h"
#include "script/scnparser.h"

namespace kvr {

namespace {

// One line of the usage text: the operands after the program's name, and
// what the line does, in a column of its own.
struct TUsageLine {
  const char* syntax;
  const char* what;
};

constexpr size_t kSyntaxWidth = 35;

constexpr TUsageLine kScriptLines[] = {
    {"<script file>", "execute script"},
};

constexpr TUsageLine kFSLines[] = {
    {"-a[:N] <FS dir> <filename> [-c]", "add file into zdata_N.big"},
    {"-r <FS dir> <filename> [-c]", "replace file in FS"},
    {"-ar[:N] <FS dir> <filename> [-c]", "add or replace in zdata_N.big"},
    {"-e <FS dir> <intname> <extname>", "export intname as extname"},
    {"-del <FS dir> <intname>", "delete intname from FS"},
    {"-fix <FS dir>", "rebuild FAT and zdata_xx.bh"},
    {"-createfs <FS dir> <filename>", "create new FS from filename"},
    {"-depackfs <FS dir> <path>", "extract all files from FS"},
    {"-l <FS dir> [listfile]", "get file list [into listfile]"},
    {"-ld <FS dir> [listfile]", "list files whose FAT record differs"},
    {"-history <FS dir>", "list the jobs kept for undo"},
    {"-undo <FS dir> [N]", "undo the latest job [back to job N]"},
    {"-forget <FS dir> [N]", "drop undo data [up to job N]"},
};

constexpr TUsageLine kBigLines[] = {
    {"-a <bigfile> <filename> [-c]", "add file into bigfile"},
    {"-r <bigfile> <filename> [-c]", "replace file in bigfile"},
    {"-ar <bigfile> <filename> [-c]", "add or replace files in bigfile"},
    {"-e <bigfile> <intname> <extname>", "export intname as extname"},
    {"-del <bigfile> <intname>", "delete intname from bigfile"},
    {"-createbig <bigfile> [filename]", "create new bigfile [with filename]"},
    {"-depackbig <bigfile> <path>", "extract all the files from bigfile"},
    {"-makeover <bigfile>", "rebuild big file"},
    {"-l <bigfile> [listfile]", "get file list [into listfile]"},
};

constexpr TUsageLine kMiscLines[] = {
    {"-compress <filename>", "compress file"},
    {"-decompress <filename>", "decompress file"},
    {"-info", "supported games, variables"},
    {"--help", "this text (also -h, -help, /?)"},
    {"--version", "version line (also -version)"},
};

// The switches, without the program's name.
constexpr TUsageLine kSwitchLines[] = {
    {"-c", "compress the files added or replaced"},
    {"-best", "smallest compressed output (slower): -c, -createfs, -compress"},
    {"-largefiles", "-compress: files over 16 MB (0x90 header)"},
    {"-gametype=xxx", "work as game xxx (codenames: -info)"},
    {"-fshhashing=mode", "FSH hashing mode of the textures added"},
    {"-config=file", "merge one more configuration file"},
    {"-threads=N", "at most N threads, 1 to 256 (default: one per core)"},
    {"-showprogress", "show the progress display"},
    {"-strict", "do the whole job or none of it"},
    {"-dryrun", "show what the job would do, change nothing"},
    {"-noundo", "keep no undo data for the job"},
    {"-historyjobs=N", "undo kept for the newest N jobs, 0 to 1000 (default 20)"},
    {"-historyshare=P", "undo data up to P% of the FS size, 0 to 100 (default 25)"},
};

constexpr TUsageLine kExitLines[] = {
    {"0", "everything asked was done"},
    {"1", "an error or a FATAL line; a job on a file system changed nothing"},
    {"2", "command line or script not understood; nothing was done"},
    {"3", "finished, but some tasks not done (each has a WARNING line)"},
    {"130", "stopped by the user"},
};

template <size_t N>
std::string UsageSection(const char* title, const TUsageLine (&lines)[N], const std::string& lead,
                         size_t width) {
  std::string text = std::string("\n") + title + "\n";
  for (const TUsageLine& line : lines) {
    std::string syntax = line.syntax;
    syntax.resize(std::max(width, syntax.size() + 1), ' ');
    text += " " + lead + syntax + line.what + "\n";
  }
  return text;
}

}  // namespace

std::string UsageText(const std::string& program) {
  const std::string lead = program + " ";
  std::string text = UsageSection("Usage", kScriptLines, lead, kSyntaxWidth);
  text += UsageSection("FS operations", kFSLines, lead, kSyntaxWidth);
  text += UsageSection("BIGs operations", kBigLines, lead, kSyntaxWidth);
  text += UsageSection("Misc stuff", kMiscLines, lead, kSyntaxWidth);
  text += UsageSection("Switches (anywhere after the operation)", kSwitchLines, "", 18);
  text += UsageSection("Exit codes", kExitLines, "", 5);
  text +=
      "\n"
      "Notes\n"
      " <FS dir> is the directory where FAT file and zdata_xx.big files are located.\n"
      " File names' can contain placeholders (*, ?); -a, -r, -ar, -createfs,\n"
      " -createbig, -compress and -decompress take several file names.\n"
      " A word beginning with \"-\" is an operation or a switch, never a file:\n"
      " write a file named -x as ./-x.\n"
      " Use predefined variables:\n"
      " $dir_fifa07$ - FIFA 07 installation directory\n"
      " $mydocumentsfolder$ (User's My Documents folder)\n";
  return text;
}

TKelvraRun::TKelvraRun() = default;
TKelvraRun::~TKelvraRun() = default;

const std::string& TKelvraRun::Arg(size_t n) const {
  static const std::string kNone;
  return n >= 1 && n <= Words.size() ? Words[n - 1] : kNone;
}

namespace {

// The end sequence of a run: the interpreter and the sink go, the log gets
// its statistics block; the exit code tells how the run went.
int EndRun(TKelvraRun& run) {
  const int code = RunExitCode(run.Eventer.get());
  run.Parser.reset();
  run.Eventer->Release();
  FinishLog();
  return code;
}

// The ends of a run that skip the statistics block: the sink and the
// interpreter go, and the log file is closed as it stands.
void EndWithoutStatistics(TKelvraRun& run) {
  if (run.Eventer) run.Eventer->Release();
  run.Parser.reset();
  CloseLog();
}

// The end of a run that the user stopped, once its job is undone or
// finished: what it leaves, said on the console even in a quiet script, and
// the statistics block.
int EndStopped(TKelvraRun& run, const std::string& message) {
  ConsoleEcho = true;
  if (run.Eventer)
    run.Eventer->Notify(nullptr, elInfo, message);
  else
    platform::ConsoleWriteLine(message);
  run.Parser.reset();
  if (run.Eventer) run.Eventer->Release();
  FinishLog();
  FlushLog();
  return kExitStopped;
}

std::string ArgumentLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) line += "[" + arg + "] ";
  return Trim(line);
}

// A command line not understood ends the run before anything is done: the
// reason, where to look, the statistics block, exit code 2.
int Refuse(TKelvraRun& run, const std::string& why) {
  run.Eventer->Notify(nullptr, elFatal, why);
  run.Eventer->Notify(nullptr, elInfo, "Run \"" + run.ProgramName + " --help\" for the list of operations");
  run.Parser.reset();
  run.Eventer->Release();
  FinishLog();
  return 2;
}

std::string ScriptPath(const TKelvraRun& run) {
  return NormalizePath(run.Parser->ExpandVariables(run.Arg(1)), false);
}

int Run(TKelvraRun& run) {
  platform::Randomize();
  FatFileName = "fifa.fat";
  try {
    OpenLog();
  } catch (const std::exception&) {
    // Nothing was done: not a run that did what it was asked.
    platform::ConsoleWriteLine("Failed opening log file!");
    return kExitFailed;
  }

  // The switches are taken apart from the operands once, here: they never
  // take an operand's place.
  TCommandLine line = ParseCommandLine(run.Args);
  run.Words = line.Words;
  run.Switches = line.Switches;

  run.Eventer = std::make_unique<TEventer>();
  if (HasSwitch(run.Switches, "showprogress")) run.Eventer->OpenProgressDisplay();
  run.Eventer->OnMessage = LogMessage;
  ConsoleEcho = true;

  CreateInterpreter(run, line.Operation != TOperation::kVersion);

  if (line.Operation == TOperation::kVersion || line.Operation == TOperation::kHelp) {
    platform::ConsoleWriteLine(line.Operation == TOperation::kVersion ? VersionLine(run) : UsageText(run.ProgramName));
    EndWithoutStatistics(run);
    return 0;
  }
  if (line.Operation == TOperation::kInfo && line.Error.empty()) {
    ShowInfo(run);
    EndWithoutStatistics(run);
    return 0;
  }
  if (!run.Args.empty())
    run.Eventer->Notify(nullptr, elNote, std::to_string(run.Args.size()) + ": " + ArgumentLine(run.Args));
  if (line.Operation == TOperation::kScript) {
    const std::string script = ScriptPath(run);
    CheckScriptFile(line, script, platform::FileExists(script));
  }
  if (!line.Error.empty()) return Refuse(run, line.Error);
  // A game type nobody knows would have the FAT written with another game's
  // rules: refused before anything is done.
  if (!CheckGameSwitch(run)) return EndRun(run);
  if (line.Operation == TOperation::kScript && !RunScriptMode(run)) {
    // The script reported failure through $ERROR$.
    EndWithoutStatistics(run);
    return kExitFailed;
  }
  if (NotUnderstood()) return EndRun(run);
  if (line.Operation == TOperation::kShortcut && RunShortcuts(run) == TShortcutEnd::kEnd) return EndRun(run);

  if (line.Operation == TOperation::kNone) {
    platform::ConsoleWriteLine("Please specify a script file");
    platform::ConsoleWriteLine(UsageText(run.ProgramName));
    EndWithoutStatistics(run);
    return kExitFailed;
  }
  return EndRun(run);
}

// An error's message as the user reads it: its text, without the type it
// was raised as.
std::string ErrorMessage(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "Out of memory";
  return e.what();
}

// The end of a run that an error stopped: the error as a fatal line, on the
// console and in the log, then the statistics block.
void EndWithError(TKelvraRun& run, const std::string& message) {
  const std::string text = EndingErrorText(message);
  ConsoleEcho = true;
  if (run.Eventer && run.Eventer->OnMessage) {
    run.Eventer->Notify(nullptr, elFatal, text);
  } else {
    platform::ConsoleWriteLine(text);
    LogUnhandledError(text);
    ++LevelCounts[elFatal];
  }
  if (run.Eventer) run.Eventer->Release();
  run.Parser.reset();
  FinishLog();
}

// Even an end that no handler sees writes out the log text held back.
[[noreturn]] void OnTerminate() {
  try {
    FlushLog();
  } catch (...) {
  }
  std::abort();
}

}  // namespace

int KelvraMain(int argc, char** argv) {
  std::set_terminate(OnTerminate);
  TKelvraRun run;
  for (int i = 1; i < argc; ++i) run.Args.emplace_back(argv[i]);
  run.ProgramName = platform::ExtractFileName(argc > 0 && argv[0] ? argv[0] : "");
  if (run.ProgramName.empty()) run.ProgramName = platform::ExtractFileName(platform::ExecutablePath());
  std::string error;
  try {
    const int code = Run(run);
    FlushLog();  // console text written after the log was closed
    return code;
  } catch (const KvrStopped& stopped) {
    return EndStopped(run, stopped.what());
  } catch (const std::exception& e) {
    error = ErrorMessage(e);
  } catch (...) {
    error = "An unknown error";
  }
  // An error that nothing handled ends the run at once; the log keeps what
  // was written so far, the error, and the statistics block.
  try {
    EndWithError(run, error);
  } catch (...) {
    CloseLog();
  }
  FlushLog();
  return kExitFailed;
}

}  // namespace kvr
