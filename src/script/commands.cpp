// Script commands that act at once or change the interpreter's state:
// mounts, .bh switch, copy/mkdir/rmdir, hashing mode, game type, progress
// switch, compression mode and registry writes.
#include "base/error.h"
#include "base/text.h"
#include "formats/fsh_image.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "script/scnparser.h"

namespace kvr {

namespace {

// One name the FSH hashing command accepts, with the mode it sets.
struct TFshModeName {
  const char* Name;
  uint8_t Mode;
  bool GroupHash;  // the group modes draw a new group hash
};

// Searched in order by exact, case-sensitive name.
const TFshModeName kFshModes[] = {
    {"off", fmOff, false},
    {"retrieve_only", fmRetrieveOnly, false},
    {"retrieve_and_random", fmRetrieveAndRandom, false},
    {"random_only", fmRandomOnly, false},
    {"group_random_only", fmGroupRandomOnly, true},
    {"group_retrieve_and_random", fmGroupRetrieveAndRandom, true},
};

}  // namespace

std::optional<Directive> scnparser::CmdMountFS(const std::string& arg, int32_t) {
  // Only the first mount is kept; a later one is refused and the first path stays. The path is
  // taken as a directory, so it ends with a delimiter.
  if (FSPath.empty())
    FSPath = NormalizePath(UnquotePath(arg), true);
  else
    Refuse("FS already mounted");
  return std::nullopt;
}

// Shared by mountbig and createbig once the path is known: both the path and
// the ID must be new.
static bool MountIsNew(const TBigMountArray& mounts, const std::string& path, const std::string& bigID,
                       TEventer* eventer, const void* sender) {
  // Both loops run even after the first refuses, so a clash on both path and ID reports both.
  bool isNew = true;
  for (const TBigMount& m : mounts) {
    if (m.Path == path) {
      RefuseIf(eventer, sender, path + " was mounted earlier as " + m.BigID);
      isNew = false;
      break;
    }
  }
  for (const TBigMount& m : mounts) {
    if (m.BigID == bigID) {
      RefuseIf(eventer, sender, "BigID '" + bigID + "' was used earlier for " + m.Path);
      isNew = false;
      break;
    }
  }
  return isNew;
}

std::optional<Directive> scnparser::CmdMountBig(const std::string& arg, int32_t) {
  TFields f = SplitFields(arg, ',');
  // f[0] is the archive path and f[1] its ID; the archive must already exist.
  const std::string path = NormalizePath(UnquotePath(f[0]), false);
  if (path.empty() || !platform::FileExists(path)) {
    Refuse(path + " not found");
    return std::nullopt;
  }
  // The last field is false here and true in CmdCreateBig.
  if (MountIsNew(Mounts, path, f[1], Eventer, this)) Mounts.push_back(TBigMount{path, f[1], false});
  return std::nullopt;
}

std::optional<Directive> scnparser::CmdCreateBig(const std::string& arg, int32_t) {
  TFields f = SplitFields(arg, ',');
  // Only made absolute: the new archive is a file, never a directory.
  const std::string given = UnquotePath(f[0]);
  // An empty path stays empty and is not refused here, unlike in mountbig; MountIsNew still checks
  // it against earlier mounts.
  const std::string path = given.empty() ? std::string() : platform::ExpandFileName(given);
  // A directory of that name cannot become an archive either.
  if (!path.empty() && (platform::FileExists(path) || platform::DirectoryExists(path))) {
    Refuse(path + " already exists");
    return std::nullopt;
  }
  if (MountIsNew(Mounts, path, f[1], Eventer, this)) Mounts.push_back(TBigMount{path, f[1], true});
  return std::nullopt;
}

std::optional<Directive> scnparser::CmdDisableBh(const std::string&, int32_t) {
  BhEnabled = false;
  Notify(elNote, ".bh files disabled");
  return std::nullopt;
}

std::optional<Directive> scnparser::CmdCopy(const std::string& arg, int32_t) {
  TFields f = SplitFields(arg, ',');
  const std::string source = NormalizePath(UnquotePath(f[0]), false);
  std::string target = NormalizePath(UnquotePath(f[1]), false);
  // A target with wildcards is cut down by ExtractFilePath before use.
  if (HasWildcards(target)) target = platform::ExtractFilePath(target);
  // An empty source or target ends the command without any message.
  if (source.empty() || target.empty()) return std::nullopt;
  const std::string targetDir = platform::ExtractFilePath(target);

  if (DryRun) {
    Notify(elInfo, "Would copy " + source + " to " + target);
    return std::nullopt;
  }
  Notify(elDetail, "Copying " + source + " to " + target);
  // A failure to create the directory is only a warning; the copy is still tried, and its own
  // failure refuses the command.
  if (!platform::DirectoryExists(targetDir)) {
    Notify(elNote, targetDir + " does not exist. Creating...");
    try {
      platform::ForceDirectories(targetDir);
    } catch (const KvrError& e) {
      Notify(elWarning, "Failed creating " + targetDir + ": " + e.what());
    }
  }
  bool ok = false;
  try {
    ok = platform::CopyFiles(source, target);
  } catch (const KvrError&) {
    ok = false;
  }
  if (ok)
    Notify(elNote, "Copying successed");
  else
    Refuse("Copying failed");
  return std::nullopt;
}

std::optional<Directive> scnparser::CmdMkDir(const std::string& arg, int32_t) {
  const std::string dir = NormalizePath(UnquotePath(arg), true);
  if (DryRun) {
    Notify(elInfo, "Would create " + dir);
    return std::nullopt;
  }
  try {
    platform::ForceDirectories(dir);
  } catch (const KvrError& e) {
    Notify(elWarning, "Failed creating " + dir + ": " + e.what());
  }
  // Success is judged by whether the directory exists afterwards, so one that already existed
  // succeeds even if ForceDirectories threw.
  if (!dir.empty() && platform::DirectoryExists(dir))
    Notify(elNote, dir + " successfully created");
  else
    Refuse("Error creating " + dir);
  return std::nullopt;
}

std::optional<Directive> scnparser::CmdRmDir(const std::string& arg, int32_t) {
  const std::string dir = NormalizePath(UnquotePath(arg), true);
  if (DryRun) {
    Notify(elInfo, "Would delete " + dir);
    return std::nullopt;
  }
  bool ok = false;
  // An empty path never reaches DeleteTree; it is refused.
  if (!dir.empty()) {
    try {
      ok = platform::DeleteTree(dir);
    } catch (const KvrError&) {
      ok = false;
    }
  }
  if (ok)
    Notify(elNote, dir + " successfully deleted");
  else
    Refuse("Error deleting " + dir);
  return std::nullopt;
}

std::optional<Directive> scnparser::CmdFshHashing(const std::string& arg, int32_t) {
  // Randomize runs whether or not the name matches; an unknown name leaves FshMode and FshHash as
  // they were.
  platform::Randomize();
  for (const TFshModeName& m : kFshModes) {
    if (arg == m.Name) {
      FshMode = m.Mode;
      // Only the group modes draw a new hash; the others keep whatever FshHash holds, which
      // CmdFshHash can set.
      if (m.GroupHash) FshHash = RandomFshHash();
      break;
    }
  }
  return std::nullopt;
}

std::optional<Directive> scnparser::CmdFshHash(const std::string& arg, int32_t) {
  FshHash = arg;
  return std::nullopt;
}

std::optional<Directive> scnparser::CmdGameType(const std::string& arg, int32_t) {
  const TGame* game = FindGame(arg);
  if (!game) {
    // Another game's FAT rules would be written: nothing of the script runs.
    RejectGameType(arg);
    // RejectGameType has already set Rejected when this directive is returned.
    return Directive{"break", ""};
  }
  GameType = game->Codename;
  Notify(elNote, "Game type is set to " + game->Title);
  return std::nullopt;
}

const TGame* scnparser::FindGame(const std::string& codename) const {
  // Only a game with a title is one (a configuration may name a codename
  // without describing the game).
  for (const TGame& g : Games)
    if (g.Codename == codename && !g.Title.empty()) return &g;
  // An exact match wins over a case-insensitive one: with titled codenames "ts" and "TS", asking
  // for "TS" finds the second.
  for (const TGame& g : Games)
    if (!g.Title.empty() && LowerCase(g.Codename) == LowerCase(codename)) return &g;
  return nullptr;
}

void scnparser::RejectGameType(const std::string& codename) {
  // The games -info lists: those with FAT rules.
  std::string known;
  // Only games with FAT exceptions are named, comma-separated; the list can be empty.
  for (const TGame& g : Games)
    if (!g.FatExceptions.empty()) known += (known.empty() ? "" : ", ") + g.Codename;
  Notify(elFatal, "Unknown game type \"" + codename + "\"; the known game types are " + known);
  Rejected = true;
}

std::optional<Directive> scnparser::CmdStrict(const std::string&, int32_t) {
  Strict = true;
  Notify(elNote, "Strict: the job is refused as a whole if any of its tasks cannot be done");
  return std::nullopt;
}

std::optional<Directive> scnparser::CmdNoUndo(const std::string&, int32_t) {
  NoUndo = true;
  Notify(elNote, "No undo: the job keeps no undo data in the history");
  return std::nullopt;
}

std::optional<Directive> scnparser::CmdProgressBar(const std::string& arg, int32_t) {
  // Only "1" and "on" turn it on; any other word, "ON" included, turns it off.
  const bool on = arg == "1" || arg == "on";
  // The setting is kept as the variable $_SHOWPROGRESS$, "1" or "0".
  SetVariable("$_SHOWPROGRESS$", on ? "1" : "0", false);
  Notify(elNote, on ? "Progress bar turned on" : "Progress bar turned off");
  return std::nullopt;
}

std::optional<Directive> scnparser::CmdBestCompression(const std::string& arg, int32_t) {
  // Same rule as the progress bar: only "1" or "on" enables it.
  BestCompression = arg == "1" || arg == "on";
  Notify(elNote, BestCompression ? "Best compression turned on" : "Best compression turned off");
  return std::nullopt;
}

std::optional<Directive> scnparser::CmdWrite(const std::string& arg, int32_t) {
  // f[0] is the value expression and f[1] the target, whose content splits at ':' into root, key
  // and value name.
  TFields f = SplitFields(arg, ',');
  // The target word is lower case only, unlike the value forms.
  if (!StartsWith(f[1], "registry")) return std::nullopt;
  TFields target = SplitFields(BraceContent(f[1]), ':');
  // The root is compared in upper case, so hkey_current_user is accepted too; any other root ends
  // the command without writing.
  const std::string root = UpperCase(target[0]);
  platform::RegRoot regRoot;
  if (root == "HKEY_LOCAL_MACHINE")
    regRoot = platform::RegRoot::kLocalMachine;
  else if (root == "HKEY_CURRENT_USER")
    regRoot = platform::RegRoot::kCurrentUser;
  else
    return std::nullopt;
  if (DryRun) {
    Notify(elInfo, "Would write the registry value " + target[1] + "\\" + target[2]);
    return std::nullopt;
  }
  // Failures of the write itself reach the caller of RunScript.
  platform::RegWriteString(regRoot, target[1], target[2], EvaluateValue(f[0]));
  return std::nullopt;
}

}  // namespace kvr
