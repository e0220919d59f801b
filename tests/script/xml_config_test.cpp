// The XML configuration: the built-in tables, the merge rules, failures and
// the sources LoadConfiguration reads.
#include <filesystem>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "script/xml_reader.h"
#include "script_fixture.h"
#include "test_util.h"

namespace kvr::test {
namespace {

namespace fs = std::filesystem;

struct ExpectedGame {
  std::string title;
  std::string codename;
  std::string rootdir;
  std::string dir_variable;
  std::string registry_value;  // root key, key and value name, as reported
  std::vector<TFatException> rules;
};

// The games of the embedded configuration, read straight from its XML, with
// the values a rule leaves out as the configuration's rules give them: size
// 0, compression "nochange" (3), no actual size.
std::vector<ExpectedGame> EmbeddedGames() {
  TXmlDocument doc;
  EXPECT_TRUE(doc.Parse(BuiltinConfigXml()));
  std::vector<ExpectedGame> games;
  for (const TXmlElement& g : doc.DocumentElement().Child("games").Children("game")) {
    ExpectedGame e;
    e.title = g.ChildText("title");
    e.codename = g.ChildText("codename");
    e.rootdir = g.ChildText("rootdir");
    const TXmlElement variable = g.Child("variables").Child("variable");
    e.dir_variable = variable.ChildText("name");
    const TXmlElement value = variable.Child("value");
    e.registry_value = value.ChildText("rootkey") + "\\" + value.ChildText("path") + "\\" + value.ChildText("name");
    for (const TXmlElement& fe : g.Child("filesystem").Child("fatexceptions").Children("fatexception")) {
      const std::string compression = fe.ChildText("compression", "nochange");
      e.rules.push_back({fe.ChildText("match"), std::stoi(fe.ChildText("size", "0")),
                         uint8_t(compression == "off" ? 0 : compression == "on" ? 1 : 3),
                         fe.ChildText("actualsize") == "true"});
    }
    games.push_back(e);
  }
  return games;
}

class XmlConfigTest : public ScriptTest {
 protected:
  XmlConfigTest() : prefix_(dir.Path()) {}
  void Load(const std::string& xml) {
    TMemoryStream s(Bytes(xml));
    parser.LoadConfigStream(s);
  }
  const TGame* Game(const std::string& codename) const {
    for (const TGame& g : parser.Games)
      if (g.Codename == codename) return &g;
    return nullptr;
  }
  TempDir dir{true};
  FakeWinePrefix prefix_;
};

// A config.xml beside the test program, removed again at the end.
class BesideProgram {
 public:
  BesideProgram(const std::string& name, const std::string& text)
      : path_(platform::ExecutableDir() + platform::kPathDelim + name) {
    WriteFileText(path_, text);
  }
  ~BesideProgram() { fs::remove(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(XmlConfigTest, BuiltinConfigurationTables) {
  ASSERT_FALSE(fs::exists(platform::ExecutableDir() + platform::kPathDelim + "config.xml"));
  fs::create_directories(dir / "dosdevices");
  WriteFileText(dir / "system.reg",
                "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n"
                "[Software\\\\EA Sports\\\\FIFA 09] 1700000000\n\"Install Dir\"=\"D:\\\\Games\\\\FIFA 09\"\n");
  parser.LoadConfiguration();

  const std::vector<ExpectedGame> expected = EmbeddedGames();
  ASSERT_EQ(expected.size(), 18u);
  ASSERT_EQ(parser.Games.size(), 18u);
  for (size_t i = 0; i < 17; ++i) {
    const TGame& g = parser.Games[i];
    const ExpectedGame& e = expected[i];
    SCOPED_TRACE(e.codename);
    EXPECT_EQ(g.Title, e.title);
    EXPECT_EQ(g.Codename, e.codename);
    // "fm07" keeps its file name where it is not read; the default applies.
    EXPECT_EQ(g.FatFilename, "fifa.fat");
    EXPECT_EQ(g.RootDir, e.rootdir);
    ASSERT_EQ(g.FatExceptions.size(), e.rules.size());
    for (size_t r = 0; r < e.rules.size(); ++r) {
      EXPECT_EQ(g.FatExceptions[r].Match, e.rules[r].Match) << r;
      EXPECT_EQ(g.FatExceptions[r].Size, e.rules[r].Size) << r;
      EXPECT_EQ(g.FatExceptions[r].Compression, e.rules[r].Compression) << r;
      EXPECT_EQ(g.FatExceptions[r].ActualSize, e.rules[r].ActualSize) << r;
    }
  }
  // A few facts of the table itself, so that a configuration that lost its
  // rules is not read as the standard.
  struct Anchor {
    size_t game;
    const char* codename;
    size_t rules;
    const char* rootdir;
  };
  const Anchor kAnchors[] = {{0, "fifa2005", 7, ""},
                             {8, "fifa07", 11, "F:\\PC\\FIFA 07"},
                             {9, "uefa07", 16, "F:\\PC\\UEFA CL 06-07"},
                             {14, "fifa09", 15, "F:\\PC\\FIFA 09"}};
  for (const Anchor& a : kAnchors) {
    EXPECT_EQ(parser.Games[a.game].Codename, a.codename);
    EXPECT_EQ(parser.Games[a.game].FatExceptions.size(), a.rules) << a.codename;
    EXPECT_EQ(parser.Games[a.game].RootDir, a.rootdir) << a.codename;
  }
  const TFatException& m228 = parser.Games[14].FatExceptions[2];
  EXPECT_EQ(m228.Match, "m228__*.o");
  EXPECT_EQ(m228.Size, 564704);
  EXPECT_EQ(m228.Compression, 3);
  const TFatException& setplays = parser.Games[0].FatExceptions[6];
  EXPECT_EQ(setplays.Match, "setplays.big");
  EXPECT_EQ(setplays.Compression, 0);
  EXPECT_TRUE(setplays.ActualSize);
  const TGame& dummy = parser.Games[17];
  EXPECT_EQ(dummy.Title, "Dummy");
  EXPECT_EQ(dummy.Codename, "dummy");
  EXPECT_EQ(dummy.FatFilename, "");
  EXPECT_TRUE(dummy.FatExceptions.empty());

  // Variables: the top-level ones, one per game but "dummy", then the switch.
  ASSERT_EQ(parser.Variables.size(), 24u);
  const std::pair<const char*, const char*> kTop[] = {
      {"$mydocumentsfolder$", ""},       {"$kelvra_ver_major$", "5"},  {"$kelvra_ver_minor$", "2"},
      {"$kelvra_ver_build$", "41"},      {"$kelvra_ver_date$", "11/01/08"},
      {"$kelvra_ver_status$", "ALPHA"}};
  // The registry values are the fake prefix's only where the registry is the
  // Wine prefix's files; a Windows build reads the real registry.
  const bool fakeRegistry = platform::kPathDelim == '/';
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(parser.Variables[i].Name, kTop[i].first);
    if (i > 0 || fakeRegistry) {
      EXPECT_EQ(parser.Variables[i].Value, kTop[i].second);
    }
    EXPECT_EQ(parser.Variables[i].Constant, i > 0);
  }
  std::vector<std::string> emptyWarnings = {
      "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders\\Personal is empty"};
  for (size_t i = 0; i < 17; ++i) {
    const TVariable& v = parser.Variables[6 + i];
    EXPECT_EQ(v.Name, expected[i].dir_variable);
    EXPECT_EQ(v.Name, "$dir_" + expected[i].codename + "$");
    EXPECT_FALSE(v.Constant);
    if (!fakeRegistry) continue;
    if (expected[i].codename == "fifa09") {
      EXPECT_EQ(v.Value, "D:\\Games\\FIFA 09");
    } else {
      EXPECT_EQ(v.Value, "");
      emptyWarnings.push_back(expected[i].registry_value + " is empty");
    }
  }
  EXPECT_EQ(parser.Variables[23].Name, "$_SHOWPROGRESS$");
  EXPECT_EQ(parser.Variables[23].Value, "0");
  EXPECT_FALSE(parser.Variables[23].Constant);
  if (fakeRegistry) {
    EXPECT_EQ(Texts(elWarning), emptyWarnings);
    EXPECT_TRUE(Has(elNote, "HKEY_LOCAL_MACHINE\\Software\\EA Sports\\FIFA 09\\Install Dir: 'D:\\Games\\FIFA 09'"));
  }

  EXPECT_EQ(parser.DefaultGame, "fifa09");
  EXPECT_EQ(parser.GameType, "fifa09");
  EXPECT_EQ(parser.GetCurrentGame().Title, "FIFA 09");

  EXPECT_EQ(eventer.ProgressTitle, "KELVRA Working...");
  const std::tuple<const char*, int, const char*> kSections[] = {
      {"parse", 5, "Initalizing..."},           {"mount", 5, "Reading FIFA files..."},
      {"sort_tasks", 5, "Prepairing tasks..."}, {"load_files", 15, "Loading files..."},
      {"fsh_hash", 20, "Writing FSH hashes..."}, {"compress", 20, "Compressing files..."},
      {"big_work", 25, "Importing files..."},    {"create_fat", 5, "Rebuilding fifa.fat && .bh files..."}};
  ASSERT_EQ(eventer.Sections.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(eventer.Sections[i].Codename, std::get<0>(kSections[i]));
    EXPECT_EQ(eventer.Sections[i].Part, std::get<1>(kSections[i]));
    EXPECT_EQ(eventer.Sections[i].Text, std::get<2>(kSections[i]));
  }

  // Quiet first, resume last; nothing else reports a failure.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front().Level, elQuiet);
  EXPECT_EQ(messages.front().Text, "");
  EXPECT_EQ(messages[1].Level, elInfo);
  EXPECT_EQ(messages[1].Text, "Initalizing parser");
  EXPECT_EQ(messages.back().Level, elResume);
  EXPECT_EQ(messages.back().Text, "");
}

TEST_F(XmlConfigTest, BuiltinTextIsPlainAscii) {
  for (char c : BuiltinConfigXml()) ASSERT_LT(static_cast<unsigned char>(c), 0x80);
}

TEST_F(XmlConfigTest, LaterSourcesMergeOverEarlierOnes) {
  parser.LoadConfiguration();
  messages.clear();
  Load("<config><games><game><codename>fifa09</codename><title>New</title></game>"
       "<game><codename>fifa08</codename><filesystem><fatexceptions>"
       "<fatexception><match>M222__*.O</match><size>7</size><compression>On</compression></fatexception>"
       "<fatexception><match>new*.o</match><compression>yes</compression><actualsize>TRUE</actualsize></fatexception>"
       "</fatexceptions></filesystem></game>"
       "<game><codename>extra</codename><title>Extra</title></game></games>"
       "<variables><variable type=\"constant\"><name>$kelvra_ver_major$</name><value>9</value></variable>"
       "<variable><name>$_SHOWPROGRESS$</name><value>  x  </value></variable>"
       "<variable><name></name></variable>"
       "<variable><name>$hex$</name><value type=\"integer\">0x10</value></variable>"
       "<variable><name>$bad$</name><value type=\"integer\">abc</value></variable>"
       "<variable><name>$odd$</name><value type=\"other\">abc</value></variable>"
       "<variable><name>$brace$</name><value type=\"string\">a{b}</value></variable></variables>"
       "<defaultgame>nosuchgame</defaultgame></config>");
  EXPECT_EQ(Texts(elWarning), std::vector<std::string>{"abc is not a valid integer"});

  ASSERT_EQ(parser.Games.size(), 19u);
  const TGame* fifa09 = Game("fifa09");
  EXPECT_EQ(fifa09->Title, "New");
  EXPECT_EQ(fifa09->RootDir, "");
  EXPECT_EQ(fifa09->FatExceptions.size(), 15u);
  EXPECT_EQ(fifa09->FatFilename, "fifa.fat");

  const TGame* fifa08 = Game("fifa08");
  EXPECT_EQ(fifa08->Title, "");  // overwritten by the absent element
  EXPECT_EQ(fifa08->FatFilename, "fifa.fat");
  ASSERT_EQ(fifa08->FatExceptions.size(), 12u);
  EXPECT_EQ(fifa08->FatExceptions[0].Match, "M222__*.O");
  EXPECT_EQ(fifa08->FatExceptions[0].Size, 7);
  EXPECT_EQ(fifa08->FatExceptions[0].Compression, 1);
  EXPECT_EQ(fifa08->FatExceptions[11].Match, "new*.o");
  EXPECT_EQ(fifa08->FatExceptions[11].Compression, 0);
  EXPECT_TRUE(fifa08->FatExceptions[11].ActualSize);

  EXPECT_EQ(Game("extra")->FatFilename, "");
  EXPECT_EQ(Var("$kelvra_ver_major$"), "5");
  EXPECT_EQ(Var("$_SHOWPROGRESS$"), "x");
  EXPECT_EQ(Var("$hex$"), "16");
  EXPECT_EQ(Var("$bad$"), "0");
  EXPECT_EQ(Var("$odd$"), "");
  EXPECT_EQ(Var("$brace$"), "");
  EXPECT_EQ(parser.GameType, "nosuchgame");
  EXPECT_EQ(parser.GetCurrentGame().Title, "");
  EXPECT_EQ(parser.GetCurrentGame().FatFilename, "");
}

TEST_F(XmlConfigTest, ProgressBarElement) {
  Load("<c><progressbar><visible>1</visible><title>T</title><sections>"
       "<section><codename>a</codename><text>A &amp;&amp; B</text><part>60</part></section>"
       "<section><codename>a</codename><text>again</text><part> 40 </part></section></sections>"
       "</progressbar></c>");
  EXPECT_EQ(Var("$_SHOWPROGRESS$"), "1");
  EXPECT_EQ(eventer.ProgressTitle, "T");
  ASSERT_EQ(eventer.Sections.size(), 2u);
  EXPECT_EQ(eventer.Sections[0].Text, "A && B");
  EXPECT_EQ(eventer.Sections[1].Part, 40);

  Load("<c><progressbar><sections></sections></progressbar></c>");
  EXPECT_TRUE(eventer.Sections.empty());
  EXPECT_EQ(eventer.ProgressTitle, "");
  EXPECT_EQ(Var("$_SHOWPROGRESS$"), "0");

  Load("<c><progressbar><title>kept</title></progressbar></c>");
  EXPECT_EQ(eventer.ProgressTitle, "kept");
  EXPECT_TRUE(Texts(elWarning).empty());
}

TEST_F(XmlConfigTest, FailuresKeepWhatCameBefore) {
  struct Case {
    const char* xml;
    const char* check;  // codename that must have been merged, or empty
    const char* absent; // codename that must not have been merged
  };
  const Case kCases[] = {
      {"<config><games><game><codename>g1</codename></game>", "", "g1"},  // not well formed
      {"", "", ""},
      {"just text", "", ""},
      {"<config><games><game><codename>g2</codename></game><game><codename>g3</codename><filesystem>"
       "<fatexceptions><fatexception><match>x</match><size>12a</size></fatexception></fatexceptions>"
       "</filesystem></game><game><codename>g4</codename></game></games></config>", "g3", "g4"},
      {"<config><games><game><codename>g5</codename><variables><variable><name>$v$</name></variable>"
       "</variables></game><game><codename>g6</codename></game></games></config>", "g5", "g6"},
      {"<config><games><game><codename>g7</codename></game></games><progressbar><sections>"
       "<section><codename>s</codename><text>t</text></section></sections></progressbar>"
       "<defaultgame>g7</defaultgame></config>", "g7", ""},
  };
  for (const Case& c : kCases) {
    messages.clear();
    Load(c.xml);
    EXPECT_EQ(Texts(elWarning), std::vector<std::string>{"config.xml is not well formed"}) << c.xml;
    if (*c.check) {
      EXPECT_NE(Game(c.check), nullptr) << c.xml;
    }
    if (*c.absent) {
      EXPECT_EQ(Game(c.absent), nullptr) << c.xml;
    }
  }
  EXPECT_EQ(Game("g3")->FatExceptions.size(), 1u);  // appended before its size failed
  EXPECT_EQ(parser.GameType, "");                     // the section failure came first
  EXPECT_TRUE(eventer.Sections.empty());
}

TEST_F(XmlConfigTest, EntityDeclarationsAreRefused) {
  std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  xml += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n";
  for (int i = 2; i <= 9; ++i) {
    xml += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) xml += "&lol" + std::to_string(i - 1) + ";";
    xml += "\">\n";
  }
  xml += "]>\n<config><variables><variable><name>$bomb$</name><value>&lol9;</value></variable>"
         "</variables></config>";
  Load(xml);
  EXPECT_LT(Var("$bomb$").size(), 100u);
  const std::vector<std::string> warnings = Texts(elWarning);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "config.xml is not well formed"), warnings.end());

  // A DOCTYPE without entity declarations is harmless and still read.
  Load("<?xml version=\"1.0\"?>\n<!DOCTYPE config>\n<config><games><game><codename>dt</codename>"
       "</game></games></config>");
  EXPECT_NE(Game("dt"), nullptr);
}

TEST_F(XmlConfigTest, BytesPassThroughAndWideDocumentsAreRead) {
  Load("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><c><games><game><codename>e</codename>"
       "<title>Caf\xE9</title></game></games></c>");
  ASSERT_NE(Game("e"), nullptr);
  EXPECT_EQ(Game("e")->Title, "Caf\xE9");

  Load("\xEF\xBB\xBF<c><games><game><codename>bom</codename></game></games></c>");
  EXPECT_NE(Game("bom"), nullptr);

  const std::string text = "<c><games><game><codename>w</codename><title>Wide</title></game></games></c>";
  std::string wide = "\xFF\xFE";
  for (char ch : text) wide += std::string{ch, '\0'};
  Load(wide);
  ASSERT_NE(Game("w"), nullptr);
  EXPECT_EQ(Game("w")->Title, "Wide");
  EXPECT_TRUE(Texts(elWarning).empty());
}

TEST_F(XmlConfigTest, SourcesAndTheirOrder) {
  WriteFileText(dir / "config.xml", "<c><games><game><codename>cwd</codename><title>1</title></game></games></c>");
  WriteFileText(dir / "named.xml", "<c><games><game><codename>cwd</codename><title>3</title></game></games></c>");
  WriteFileText(dir / "broken.xml", "<c>");
  BesideProgram beside("config.xml", "<c><games><game><codename>exe</codename></game></games></c>");
  BesideProgram besideNamed("kvr_script_test_named.xml",
                            "<c><games><game><codename>cwd</codename><title>2</title></game></games></c>");
  parser.AddConfigFile("kvr_script_test_named.xml");
  parser.AddConfigFile("named.xml");
  parser.AddConfigFile("broken.xml");
  parser.AddConfigFile("missing.xml");
  parser.LoadConfiguration();

  std::vector<std::string> loading;
  for (const std::string& t : Texts(elNote))
    if (StartsWith(t, "Loading ")) loading.push_back(t);
  EXPECT_EQ(loading, (std::vector<std::string>{"Loading " + beside.Path(), "Loading config.xml",
                                               "Loading " + besideNamed.Path(), "Loading named.xml",
                                               "Loading broken.xml"}));
  EXPECT_NE(Game("exe"), nullptr);
  EXPECT_EQ(Game("cwd")->Title, "3");
  EXPECT_TRUE(Has(elWarning, "config.xml is not well formed"));
  EXPECT_EQ(parser.Games.size(), 20u);
}

}  // namespace
}  // namespace kvr::test
