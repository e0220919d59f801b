#include "app/kelvra_main.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "app/kelvra_log.h"
#include "app/shortcuts.h"
#include "app/startup.h"
#include "app/switches.h"
#include "base/error.h"
#include "base/kelvra_types.h"
#include "base/stop_request.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/random.h"
#include "script/scnparser.h"

namespace kvr {

const char kUsageText[] =
    "\n"
    "Usage\n"
    " Kelvra.exe <script file>                      execute script\n"
    "\n"
    "FS operations\n"
    " Kelvra.exe -a[:N] <FS dir> <filename> [-c]    add file into zdata_N.big\n"
    " Kelvra.exe -r <FS dir> <filename> [-c]        replace file in FS\n"
    " Kelvra.exe -ar[:N] <FS dir> <filename> [-c]   add or replace in zdata_N.big\n"
    " Kelvra.exe -e <FS dir> <intname> <extname>    export intname as extname\n"
    " Kelvra.exe -del <FS dir> <intname>            delete intname from FS \n"
    " Kelvra.exe -fix <FS dir>                      rebuild FAT and zdata_xx.bh\n"
    " Kelvra.exe -createfs <FS dir> <filename>      create new FS from filename\n"
    " Kelvra.exe -depackfs <FS dir> <path>          extract all files from FS\n"
    " Kelvra.exe -l <FS dir> [listfile]             get file list [into listfile]\n"
    "\n"
    "BIGs operations\n"
    " Kelvra.exe -a <bigfile> <filename> [-c]       add file into zdata_N.big\n"
    " Kelvra.exe -r <bigfile> <filename> [-c]       replace file in FS\n"
    " Kelvra.exe -ar <bigfile> <filename> [-c]      add or replace files\n"
    " Kelvra.exe -e <bigfile> <intname> <extname>   export intname as extname\n"
    " Kelvra.exe -del <bigfile> <intname>           delete intname from FS \n"
    " Kelvra.exe -createbig <bigfile> [filename]    create new bigfile\n"
    " Kelvra.exe -depackbig <bigfile> <path>        extract all the files from FS\n"
    " Kelvra.exe -makeover <bigfile>                rebuild big file\n"
    " Kelvra.exe -l <bigfile> [listfile]            get file list [into listfile]\n"
    "\n"
    "Misc stuff\n"
    " Kelvra.exe -compress <filename>               compress file\n"
    " Kelvra.exe -decompress <filename>             decompress file\n"
    " Kelvra.exe -info                              supported games, variables\n"
    "\n"
    "Notes\n"
    " <FS dir> is the directory where FAT file and zdata_xx.big files are located.\n"
    " File names' can contain placeholders (*, ?)\n"
    " Use \"-c\" to compress files.\n"
    " Use \"-gametype=xxx\" to specify game from command line.\n"
    " Use \"-largefiles\" with -compress for files over 16 MB (0x90 header).\n"
    " Use \"-best\" with -compress or -c for the smallest output (slower).\n"
    " Use predefined variables:\n"
    " $dir_fifa07$ - FIFA 07 installation directory\n"
    " $mydocumentsfolder$ (User's My Documents folder)\n";

TKelvraRun::TKelvraRun() = default;
TKelvraRun::~TKelvraRun() = default;

const std::string& TKelvraRun::Arg(size_t n) const {
  static const std::string kNone;
  return n >= 1 && n <= Args.size() ? Args[n - 1] : kNone;
}

namespace {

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

int Run(TKelvraRun& run) {
  platform::Randomize();
  FatFileName = "fifa.fat";
  try {
    OpenLog();
  } catch (const std::exception&) {
    platform::ConsoleWriteLine("Failed opening log file!");
    return 0;
  }

  run.Eventer = std::make_unique<TEventer>();
  if (HasSwitch(run.Args, "showprogress")) run.Eventer->OpenProgressDisplay();
  run.Eventer->OnMessage = LogMessage;
  ConsoleEcho = true;

  CreateInterpreter(run);

  const std::string& first = run.Arg(1);
  if (first == "-info") {
    ShowInfo(run);
    EndWithoutStatistics(run);
    return 0;
  }
  if (!run.Args.empty())
    run.Eventer->Notify(nullptr, elNote, std::to_string(run.Args.size()) + ": " + ArgumentLine(run.Args));
  if (run.Args.size() == 1 && !RunScriptMode(run)) {
    // The script reported failure through $ERROR$.
    EndWithoutStatistics(run);
    return 1;
  }
  if (RunShortcuts(run) == TShortcutEnd::kEnd) {
    EndWithoutStatistics(run);
    return 0;
  }

  if (first.empty()) {
    platform::ConsoleWriteLine("Please specify a script file");
    platform::ConsoleWriteLine(kUsageText);
    EndWithoutStatistics(run);
    return 1;
  }
  run.Parser.reset();
  run.Eventer->Release();
  FinishLog();
  return 0;
}

// Names the kind of an error nobody handled, for the console line.
const char* ErrorClass(const std::exception& e) {
  if (dynamic_cast<const KvrError*>(&e)) return "KvrError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "OutOfMemory";
  return "Exception";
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
  std::string error;
  try {
    const int code = Run(run);
    FlushLog();  // console text written after the log was closed
    return code;
  } catch (const KvrStopped& stopped) {
    return EndStopped(run, stopped.what());
  } catch (const std::exception& e) {
    error = std::string(ErrorClass(e)) + ": " + e.what();
  } catch (...) {
    error = "Exception: unknown error";
  }
  // An error that nothing handled ends the run at once; the log keeps what
  // was written so far and the error, without a statistics block.
  platform::ConsoleWriteLine(error);
  LogUnhandledError(error);
  CloseLog();
  return 1;
}

}  // namespace kvr
