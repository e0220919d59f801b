// The XML configuration: the built-in copy, config.xml beside the program
// and in the current directory, and named files, merged in that order into
// the games, the variables, the default game and the progress sections.
#include "base/error.h"
#include "base/text.h"
#include "platform/file_stream.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "script/scnparser.h"
#include "script/xml_reader.h"

namespace kvr {

namespace {

// No configuration comes near this; a larger file is refused unread.
constexpr int64_t kMaxConfigSize = 16 << 20;

// The one warning for every failure to load a source, whether it cannot be opened, is too large,
// fails to parse or holds a value that cannot be read.
const char* const kNotWellFormed = "config.xml is not well formed";

// Integer fields of the configuration; a text that is no number ends the
// source.
int32_t ReadConfigInt(const std::string& text) {
  int32_t n = 0;
  // Spaces are trimmed first, so " 12 " reads as 12; the thrown KvrError drops the rest of this
  // source.
  if (!TryStrToInt(Trim(text), n)) throw KvrError("'" + text + "' is not a valid integer");
  return n;
}

}  // namespace

// Merges one parsed document; throws KvrError at the first value that
// cannot be read, leaving what was merged before it.
class TConfigLoader {
 public:
  // Writes straight into the parser with nothing staged, so a throw leaves earlier writes in
  // place.
  explicit TConfigLoader(scnparser& parser) : p_(parser) {}

  // Applies the top-level variables, then each game, the progress bar and the default game, so a
  // bad value in a game leaves the default game untouched.
  void Merge(const TXmlElement& root) {
    TXmlElement vars = root.Child("variables");
    if (!vars.IsNull()) LoadVariables(vars);
    TXmlElement games = root.Child("games");
    if (!games.IsNull())
      for (const TXmlElement& game : games.Children("game")) LoadGame(game);
    TXmlElement bar = root.Child("progressbar");
    if (!bar.IsNull()) LoadProgressBar(bar);
    const std::string def = root.ChildText("defaultgame");
    // An empty or missing defaultgame keeps an earlier source's choice; a named one also becomes
    // GameType, which GetCurrentGame looks up.
    if (!def.empty()) {
      p_.DefaultGame = def;
      p_.GameType = def;
    }
  }

 private:
  void LoadVariables(const TXmlElement& vars) {
    for (const TXmlElement& v : vars.Children("variable")) {
      const std::string name = v.ChildText("name");
      // A nameless variable is skipped, but a named one without a value element ends the source.
      if (name.empty()) continue;
      TXmlElement value = v.Child("value");
      if (value.IsNull()) throw KvrError("variable " + name + " has no value");
      p_.SetVariable(name, ReadConfigValue(value), v.Attribute("type") == "constant");
    }
  }

  // Builds a typed expression for the parser to evaluate: <value type="integer">42</value> becomes
  // integer{42}, and registry values join rootkey, path and name with colons; an unknown type
  // gives an empty string.
  std::string ReadConfigValue(const TXmlElement& value) {
    const std::string type = value.Attribute("type", "string");
    if (type == "registry")
      return p_.EvaluateValue(Format("registry{%s:%s:%s}", value.ChildText("rootkey").c_str(),
                                     value.ChildText("path").c_str(), value.ChildText("name").c_str()));
    if (type == "string") return p_.EvaluateValue("string{" + value.Text() + "}");
    if (type == "integer") return p_.EvaluateValue("integer{" + value.Text() + "}");
    return std::string();
  }

  void LoadGame(const TXmlElement& el) {
    const std::string codename = el.ChildText("codename");
    size_t idx = 0;
    while (idx < p_.Games.size() && p_.Games[idx].Codename != codename) ++idx;
    if (idx == p_.Games.size()) p_.Games.emplace_back();
    TGame& game = p_.Games[idx];
    // Title and RootDir are overwritten even when absent, leaving them empty.
    game.Title = el.ChildText("title");
    game.Codename = codename;
    game.RootDir = el.ChildText("rootdir");
    TXmlElement vars = el.Child("variables");
    if (!vars.IsNull()) LoadVariables(vars);
    TXmlElement fs = el.Child("filesystem");
    // Without a filesystem element the game keeps the FAT name and exceptions it already had.
    if (fs.IsNull()) return;
    game.FatFilename = fs.ChildText("fatFilename", "fifa.fat");
    TXmlElement exceptions = fs.Child("fatexceptions");
    if (!exceptions.IsNull()) LoadFatExceptions(game.FatExceptions, exceptions);
  }

  // Matches rules case-insensitively and stores the latest spelling; a bad size throws after the
  // rule is already added or renamed.
  static void LoadFatExceptions(TFatExceptionTable& table, const TXmlElement& el) {
    for (const TXmlElement& fe : el.Children("fatexception")) {
      const std::string match = fe.ChildText("match");
      const std::string key = LowerCase(match);
      size_t idx = 0;
      while (idx < table.size() && LowerCase(table[idx].Match) != key) ++idx;
      if (idx == table.size()) table.emplace_back();
      TFatException& rule = table[idx];
      rule.Match = match;
      rule.Size = ReadConfigInt(fe.ChildText("size", "0"));
      rule.ActualSize = LowerCase(fe.ChildText("actualsize")) == "true";
      // Missing means nochange (3); any other word leaves Compression as it was.
      const std::string compression = LowerCase(fe.ChildText("compression", "nochange"));
      if (compression == "on")
        rule.Compression = 1;
      else if (compression == "off")
        rule.Compression = 0;
      else if (compression == "nochange")
        rule.Compression = 3;
    }
  }

  void LoadProgressBar(const TXmlElement& bar) {
    p_.SetVariable("$_SHOWPROGRESS$", bar.ChildText("visible", "0"), false);
    if (p_.Eventer) p_.Eventer->ProgressTitle = bar.ChildText("title");
    TXmlElement sections = bar.Child("sections");
    if (sections.IsNull()) return;
    TPBarSectionArr list;
    // Published once before the first section and again after each one, so an empty sections
    // element clears earlier sections, and sections A, B and a C without part leave A and B.
    auto publish = [&] {
      if (p_.Eventer) p_.Eventer->Sections = list;
    };
    publish();
    for (const TXmlElement& s : sections.Children("section")) {
      TXmlElement part = s.Child("part");
      if (part.IsNull()) throw KvrError("section without part");
      list.push_back(TPBarSection{s.ChildText("codename"), s.ChildText("text"), ReadConfigInt(part.Text())});
      publish();
    }
  }

  scnparser& p_;
};

// Read only by LoadConfiguration, so names must be added before it runs.
void scnparser::AddConfigFile(const std::string& name) { ConfigFiles.push_back(name); }

void scnparser::LoadConfigStream(TStream& stream) {
  try {
    const int64_t size = stream.Size();
    if (size > kMaxConfigSize) throw KvrError("configuration too large");
    std::string data(static_cast<size_t>(size), '\0');
    stream.Seek(0);
    stream.ReadBuffer(data.data(), data.size());
    TXmlDocument doc;
    if (!doc.Parse(data)) throw KvrError("not well formed");
    TConfigLoader(*this).Merge(doc.DocumentElement());
  } catch (const KvrError&) {
    Notify(elWarning, kNotWellFormed);
  }
}

void scnparser::LoadConfigFile(const std::string& path, const std::string& shownName) {
  Notify(elNote, "Loading " + shownName);
  std::unique_ptr<TFileStream> file;
  try {
    file = OpenForReading(path);
  } catch (const KvrError&) {
    Notify(elWarning, kNotWellFormed);
    return;
  }
  LoadConfigStream(*file);
}

// Later sources override earlier ones; when the current directory is the program's, each file
// there is loaded twice.
void scnparser::LoadConfiguration() {
  Notify(elQuiet, "");
  Notify(elInfo, "Initalizing parser");

  const std::string_view builtin = BuiltinConfigXml();
  if (builtin.empty()) {
    Notify(elFatal, "Internal config missing");
  } else {
    TMemoryStream mem(std::vector<uint8_t>(builtin.begin(), builtin.end()));
    LoadConfigStream(mem);
  }

  const std::string exeDir = platform::ExcludeTrailingDelimiter(platform::ExecutableDir());
  const std::string besideExe = exeDir + platform::kPathDelim + "config.xml";
  if (platform::FileExists(besideExe)) LoadConfigFile(besideExe, besideExe);
  if (platform::FileExists("config.xml")) LoadConfigFile("config.xml", "config.xml");
  for (const std::string& name : ConfigFiles) {
    const std::string path = exeDir + platform::kPathDelim + name;
    if (platform::FileExists(path)) LoadConfigFile(path, path);
  }
  for (const std::string& name : ConfigFiles)
    if (platform::FileExists(name)) LoadConfigFile(name, name);

  Notify(elResume, "");
}

// Returns a copy of the first exact codename match, or a default TGame when none matches.
TGame scnparser::GetCurrentGame() const {
  for (const TGame& g : Games)
    if (g.Codename == GameType) return g;
  return TGame();
}

}  // namespace kvr
