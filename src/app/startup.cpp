#include "app/startup.h"

#include "app/run_frame.h"
#include "app/run_outcome.h"
#include "app/switches.h"
#include "base/error.h"
#include "base/kelvra_types.h"
#include "base/text.h"
#include "platform/console.h"
#include "script/scnparser.h"

namespace kvr {

namespace {

// Who made the program; printed under the version line.
constexpr char kMakerLines[] =
    "by the Kelvra developers\n"
    "bug reports: the Kelvra issue tracker\n";

// The version numbers are configuration text; the display wants integers,
// and a text that is none is an error nobody handles.
int32_t VersionNumber(const std::string& text) {
  int32_t value = 0;
  if (!TryStrToInt(text, value)) throw KvrError("'" + text + "' is not a valid integer value");
  return value;
}

}  // namespace

std::string VersionLine(const TKelvraRun& run) {
  const scnparser& parser = *run.Parser;
  std::string major = parser.ExpandVariables("$kelvra_ver_major$");
  std::string minor = parser.ExpandVariables("$kelvra_ver_minor$");
  std::string build = parser.ExpandVariables("$kelvra_ver_build$");
  std::string date = parser.ExpandVariables("$kelvra_ver_date$");
  std::string status = parser.ExpandVariables("$kelvra_ver_status$");
  return Format("Kelvra v.%s.%s.%s [%s] %s", major.c_str(), minor.c_str(), build.c_str(), date.c_str(),
                status.c_str());
}

void CreateInterpreter(TKelvraRun& run, bool banner) {
  run.Parser = std::make_unique<scnparser>();
  scnparser& parser = *run.Parser;
  TEventer& eventer = *run.Eventer;
  parser.Eventer = &eventer;
  parser.DryRun = IsDryRun(run);

  std::string config = GetSwitchValue(run.Args, "config");
  if (!config.empty()) parser.AddConfigFile(config);
  parser.LoadConfiguration();

  if (parser.ExpandVariables("$_SHOWPROGRESS$") == "1" && !eventer.ProgressActive)
    eventer.OpenProgressDisplay();

  // The banner goes to the console only, never into the log.
  if (banner) platform::ConsoleWriteLine(VersionLine(run) + "\n" + kMakerLines);

  if (eventer.ProgressActive) {
    const std::string status = parser.ExpandVariables("$kelvra_ver_status$");
    eventer.setVersion(VersionNumber(parser.ExpandVariables("$kelvra_ver_major$")),
                       VersionNumber(parser.ExpandVariables("$kelvra_ver_minor$")),
                       VersionNumber(parser.ExpandVariables("$kelvra_ver_build$")), status.c_str());
  }

  // A game without a FAT file name (an unknown default game, or a game entry
  // without its file-system element) would leave the name empty, and every
  // existing file would then pass for a file system; the usual name stays.
  const TGame game = parser.GetCurrentGame();
  if (!game.FatFilename.empty()) {
    FatFileName = game.FatFilename;
  } else {
    eventer.Notify(nullptr, elWarning,
                   "No FAT file name for game '" + parser.GameType + "'. Using " + FatFileName);
  }
}

void ShowInfo(const TKelvraRun& run) {
  const scnparser& parser = *run.Parser;
  std::string text = "Supported games:\n";
  for (const TGame& game : parser.Games) {
    // Games without FAT rules are placeholders, not supported games.
    if (game.FatExceptions.empty()) continue;
    text += (game.Codename == parser.GameType ? "* " : "  ") + game.Title + " (" + game.Codename + ")\n";
  }
  text += "\nPredefined variables:\n";
  for (const TVariable& var : parser.Variables) text += var.Name + " = " + var.Value + "\n";
  platform::ConsoleWriteLine(text);
}

bool RunScriptMode(TKelvraRun& run) {
  scnparser& parser = *run.Parser;
  std::string script = NormalizePath(parser.ExpandVariables(run.Arg(1)), false);
  parser.RunScriptFile(script);
  if (parser.Rejected) {
    NoteNotUnderstood();
    return true;
  }
  if (!parser.Tasks.empty())
    RunFrame(run);
  else
    RefuseStrictJob(run);  // every task of the job failed as the script queued it
  return parser.ExpandVariables("$ERROR$") != "1";
}

bool CheckGameSwitch(TKelvraRun& run) {
  const std::string game = GetSwitchValue(run.Args, "gametype");
  if (game.empty() || run.Parser->FindGame(game)) return true;
  run.Parser->RejectGameType(game);
  NoteNotUnderstood();
  return false;
}

}  // namespace kvr
