// The user manual is tested: every marked example of docs/*.md and README.md
// runs against the real program in a fresh working folder and its shown
// results are compared; every sample script is run by some example; every
// message the log chapter quotes is a text of the program; the table of
// built-in games is the one the built-in configuration gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "base/stream.h"
#include "base/text.h"
#include "manual_blocks.h"
#include "program_under_test.h"
#include "script/scnparser.h"
#include "script/xml_reader.h"
#include "test_util.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using test::Quote;

const std::string kSource = KVR_SOURCE_DIR;

bool Updating() {
  const char* env = std::getenv("KVR_DOCS_UPDATE");
  return env && std::string(env) == "1";
}

// The files whose blocks are examples.
std::vector<std::string> ManualFiles() {
  std::vector<std::string> files = {kSource + "/README.md"};
  std::vector<std::string> docs;
  for (const auto& e : fs::directory_iterator(kSource + "/docs"))
    if (e.path().extension() == ".md") docs.push_back(e.path().string());
  std::sort(docs.begin(), docs.end());
  files.insert(files.end(), docs.begin(), docs.end());
  return files;
}

std::vector<docs::Block> AllBlocks() {
  std::vector<docs::Block> blocks;
  for (const std::string& file : ManualFiles()) {
    auto more = docs::ReadBlocks(test::ReadFileText(file), fs::path(file).lexically_relative(kSource).string());
    blocks.insert(blocks.end(), more.begin(), more.end());
  }
  return blocks;
}

std::vector<docs::Example> AllExamples() { return docs::GroupExamples(AllBlocks()); }

// The registry key of each game's installation folder, from the built-in
// configuration.
std::map<std::string, std::string> GameKeys() {
  std::map<std::string, std::string> keys;
  TXmlDocument doc;
  if (!doc.Parse(BuiltinConfigXml())) return keys;
  for (const TXmlElement& game : doc.DocumentElement().Child("games").Children("game")) {
    const std::string code = game.ChildText("codename");
    for (const TXmlElement& v : game.Child("variables").Children("variable"))
      if (v.ChildText("name") == "$dir_" + code + "$") keys[code] = v.Child("value").ChildText("path");
  }
  return keys;
}

std::string EscapeReg(const std::string& s) { return ReplaceAll(ReplaceAll(s, "\\", "\\\\"), "\"", "\\\""); }

class ManualExample : public ::testing::TestWithParam<docs::Example> {
 protected:
  std::string Work() const { return root_ / "mods"; }

  // The practice folders every example starts with: files/ and mod/ of the
  // samples.
  void MakeFolder() {
    fs::create_directory(Work());
    fs::copy(kSource + "/samples/files", Work() + "/files", fs::copy_options::recursive);
    fs::copy(kSource + "/samples/mod", Work() + "/mod", fs::copy_options::recursive);
  }

  // A Wine prefix whose registry says where the named games are installed.
  void Registry(const std::string& games) {
    env_.clear();
    if (games.empty()) return;
    const auto keys = GameKeys();
    std::string reg = "WINE REGISTRY Version 2\n\n";
    for (const std::string& entry : SplitList(games, ';')) {
      const size_t colon = entry.find(':');
      ASSERT_NE(colon, std::string::npos) << "game=CODE:DIR, not " << entry;
      const std::string code = entry.substr(0, colon);
      ASSERT_TRUE(keys.count(code)) << "no game " << code;
      reg += "[" + EscapeReg(keys.at(code)) + "] 1700000000\n\"Install Dir\"=\"" +
             EscapeReg(Work() + "/" + entry.substr(colon + 1)) + "\"\n\n";
    }
    fs::create_directories(root_ / "prefix");
    test::WriteFileText(root_ / "prefix/system.reg", reg);
    env_ = "WINEPREFIX=" + Quote(root_ / "prefix");
  }

  static std::vector<std::string> SplitList(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, sep))
      if (!item.empty()) out.push_back(item);
    return out;
  }

  int Run(const std::vector<std::string>& args) {
    std::string cmd = "cd " + Quote(Work()) + " && timeout -k 10 300 " +
                      test::ProgramCommand(test::ProgramFile(), root_.Path(), env_);
    for (const std::string& a : args) cmd += " " + Quote(a);
    cmd += " >" + Quote(root_ / "console") + " 2>&1 </dev/null";
    int code = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int status = std::system(cmd.c_str());
      code = (status >> 8) & 0xff;
      if (!test::WineFailedToStart(code, test::ReadFileText(root_ / "console"))) break;
    }
    ran_ = true;
    return code;
  }

  std::string Shown(const std::string& text) const {
    return docs::Normalize(text, Work(), test::HostPath(Work()));
  }

  std::string Listing(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Work() + "/" + dir))
      names.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += n + "\n";
    return out;
  }

  test::TempDir root_;
  std::string env_;
  bool ran_ = false;
};

TEST_P(ManualExample, Runs) {
  const docs::Example& ex = GetParam();
  if (!ex.Attr("game").empty() && test::UnderWine())
    GTEST_SKIP() << "the registry of a running Wine prefix is not made up by the test";
  MakeFolder();
  Registry(ex.Attr("game"));
  // Sample files keep their place below samples/, as the practice folders do.
  for (const std::string& file : SplitList(ex.Attr("copy"), ';')) {
    const std::string to = Work() + "/" + (file.rfind("samples/", 0) == 0 ? file.substr(8) : file);
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(kSource + "/" + file, to, fs::copy_options::overwrite_existing);
  }
  if (ex.Attr("setup") == "fs") {
    ASSERT_EQ(Run({"-createfs", "fs", "files/*", "-fshhashing=off"}), 0) << test::ReadFileText(root_ / "console");
    fs::remove(Work() + "/kelvra0.log");
  }
  for (const docs::Block& b : ex.blocks) {
    SCOPED_TRACE(b.where);
    const int want = b.attrs.count("exit") ? std::stoi(b.attrs.at("exit")) : 0;
    if (b.kind == "kvr-script" || b.kind == "kvr-input") {
      const std::string file = b.attrs.count("file") ? b.attrs.at("file") : ex.name + ".kvr";
      fs::create_directories(fs::path(Work() + "/" + file).parent_path());
      test::WriteFileText(Work() + "/" + file, b.text);
      if (b.kind == "kvr-input" || (b.attrs.count("run") && b.attrs.at("run") == "no")) continue;
      EXPECT_EQ(Run({file}), want) << test::ReadFileText(root_ / "console");
    } else if (b.kind == "kvr-cmd") {
      std::istringstream lines(b.text);
      std::string line;
      while (std::getline(lines, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> args = docs::SplitCommand(line);
        ASSERT_FALSE(args.empty());
        ASSERT_EQ(args[0], "kelvra") << "a command line of the manual starts with kelvra: " << line;
        args.erase(args.begin());
        EXPECT_EQ(Run(args), want) << line << "\n" << test::ReadFileText(root_ / "console");
      }
    } else if (b.kind == "kvr-log") {
      const std::string log = Shown(test::ReadFileText(Work() + "/kelvra0.log"));
      EXPECT_TRUE(docs::LinesMatch(b.text, log)) << "the manual shows:\n" << b.text << "\nthe run wrote:\n" << log;
    } else if (b.kind == "kvr-files") {
      const std::string listing = Listing(b.attrs.count("dir") ? b.attrs.at("dir") : ".");
      EXPECT_TRUE(docs::LinesMatch(b.text, listing)) << "the manual shows:\n" << b.text << "\nthe folder holds:\n"
                                                     << listing;
    } else if (b.kind == "kvr-file") {
      ASSERT_TRUE(b.attrs.count("path"));
      const std::string text = Shown(test::ReadFileText(Work() + "/" + b.attrs.at("path")));
      EXPECT_TRUE(docs::LinesMatch(b.text, text)) << "the manual shows:\n" << b.text << "\nthe file holds:\n" << text;
    }
  }
  EXPECT_TRUE(ran_) << "an example that runs nothing";
}

std::string ExampleName(const ::testing::TestParamInfo<docs::Example>& info) {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name.empty() ? "unnamed" : name;
}

INSTANTIATE_TEST_SUITE_P(Manual, ManualExample, ::testing::ValuesIn(AllExamples()), ExampleName);

// The runner's own pieces, on cases where a slip would let a wrong manual
// pass.
TEST(ManualRunner, ComparesLinesWithGaps) {
  struct Case {
    const char* expected;
    const char* actual;
    bool match;
  } cases[] = {
      {"a\n...\nc\n", "a\nb\nb\nc\n", true},
      {"a\n...\nc\n", "a\nc\n", true},
      {"a\n...\nc\n", "a\nb\n", false},
      {"a\n", "a\nb\n", false},  // an unshown tail is a difference
      {"...\nb\n...\n", "a\nb\nc\n", true},
      {"b\n", "B\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(docs::LinesMatch(c.expected, c.actual), c.match) << c.expected;
}

TEST(ManualRunner, ShowsPathsAndTimesAsTheManualDoes) {
  const std::string log =
      "Mounting FS at '/tmp/x/mods/fs/'\r\n(Z:\\tmp\\x\\mods\\a.kvr)\r\nEXECUTION TIME: 12,34 sec\r\n"
      "[01/02/2027 23:59]\r\n/tmp/x/modsextra\r\nJob 12, 2027-01-02 23:59:58, a.kvr: added 1\r\n"
      "Job 3: 2027-01-02 23:59:58\r\n";
  EXPECT_EQ(docs::Normalize(log, "/tmp/x/mods", "Z:\\tmp\\x\\mods"),
            "Mounting FS at 'C:\\mods\\fs\\'\n(C:\\mods\\a.kvr)\nEXECUTION TIME: 0.05 sec\n"
            "[24/12/2026 17:05]\nC:\\modsextra\nJob 12, 2026-12-24 17:05:00, a.kvr: added 1\n"
            "Job 3: 2027-01-02 23:59:58\n");
}

TEST(ManualRunner, ReadsTheProgramsStringLiterals) {
  const std::string src =
      "f(\"Undid \" // why\n  \"this\\n\", 'x', '\"', \"a\\\"b\\\\\");\n"
      "/* \"not this\" */ g(\"\\x41\");\n";
  const std::vector<std::string> want = {"Undid this\n", "a\"b\\", "A"};
  EXPECT_EQ(docs::StringLiterals(src), want);
}

TEST(Manual, EveryMarkedBlockBelongsToANamedExample) {
  std::set<std::string> names;
  for (const docs::Block& b : AllBlocks()) {
    EXPECT_TRUE(b.attrs.count("test") && !b.attrs.at("test").empty()) << b.where << ": a block without test=";
    names.insert(b.attrs.count("test") ? b.attrs.at("test") : "");
  }
  EXPECT_GT(names.size(), 10u);
}

TEST(Manual, EverySampleScriptIsRun) {
  std::set<std::string> copied;
  for (const docs::Example& ex : AllExamples()) {
    for (const docs::Block& b : ex.blocks) {
      auto it = b.attrs.find("copy");
      if (it == b.attrs.end()) continue;
      std::stringstream in(it->second);
      std::string item;
      while (std::getline(in, item, ';')) copied.insert(item);
    }
  }
  size_t samples = 0;
  for (const auto& e : fs::directory_iterator(kSource + "/samples/scripts")) {
    const std::string rel = "samples/scripts/" + e.path().filename().string();
    ++samples;
    EXPECT_TRUE(copied.count(rel)) << rel << " is run by no example of the manual";
  }
  EXPECT_GE(samples, 3u);
}

// Messages of the log chapter: the first cell of the table rows of its
// message section, in backticks, with <...> standing for the parts that vary. Every fixed part
// must be a piece of one string literal of the program's sources, so a
// changed message text fails here until the manual follows it.
TEST(Manual, LogChapterQuotesTheProgramsMessages) {
  std::vector<std::string> literals;
  for (const auto& e : fs::recursive_directory_iterator(kSource + "/src")) {
    if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
    auto more = docs::StringLiterals(test::ReadFileText(e.path().string()));
    literals.insert(literals.end(), more.begin(), more.end());
  }
  std::istringstream in(test::ReadFileText(kSource + "/docs/log.md"));
  std::string line;
  size_t messages = 0;
  bool in_messages = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) in_messages = line == "## Messages, by where they come from";
    if (!in_messages || line.rfind("| `", 0) != 0) continue;
    const size_t end = line.find('`', 3);
    ASSERT_NE(end, std::string::npos) << line;
    const std::string message = line.substr(3, end - 3);
    ++messages;
    // The fixed parts between the placeholders.
    std::vector<std::string> parts;
    std::string part;
    for (size_t i = 0; i < message.size(); ++i) {
      if (message[i] == '<') {
        const size_t close = message.find('>', i);
        if (close != std::string::npos) {
          parts.push_back(part);
          part.clear();
          i = close;
          continue;
        }
      }
      part += message[i];
    }
    parts.push_back(part);
    for (const std::string& p : parts) {
      if (Trim(p).size() < 3) continue;  // "; ", ": " and the like say nothing
      const bool found = std::any_of(literals.begin(), literals.end(),
                                     [&](const std::string& lit) { return lit.find(p) != std::string::npos; });
      EXPECT_TRUE(found) << "docs/log.md quotes \"" << message << "\", but no text of the program holds \"" << p
                         << "\"";
    }
  }
  EXPECT_GT(messages, 40u);
}

// The table of built-in games and their FAT rules in docs/configuration.md,
// between its two marker comments, as the built-in configuration gives it.
std::string GamesTable() {
  scnparser parser;
  TMemoryStream mem(std::vector<uint8_t>(BuiltinConfigXml().begin(), BuiltinConfigXml().end()));
  parser.LoadConfigStream(mem);
  const auto keys = GameKeys();
  std::string out =
      "| Codename | Title | Variable | Registry key (under HKEY_LOCAL_MACHINE) | FAT file | FAT rules |\n"
      "|---|---|---|---|---|---|\n";
  for (const TGame& g : parser.Games) {
    const bool listed = !g.FatExceptions.empty();
    out += "| `" + g.Codename + "` | " + g.Title + " | " +
           (keys.count(g.Codename) ? "`$dir_" + g.Codename + "$`" : "none") + " | " +
           (keys.count(g.Codename) ? "`" + keys.at(g.Codename) + "`" : "none") + " | " +
           (g.FatFilename.empty() ? "none" : "`" + g.FatFilename + "`") + " | " +
           (listed ? std::to_string(g.FatExceptions.size()) : "none (a placeholder, not listed by `-info`)") + " |\n";
  }
  out += "\nThe FAT rules of each game, in the order in which they are tried:\n\n";
  for (const TGame& g : parser.Games) {
    if (g.FatExceptions.empty()) continue;
    out += "- `" + g.Codename + "`:";
    const char* sep = " ";
    for (const TFatException& e : g.FatExceptions) {
      std::string what;
      if (e.Size != 0) what = "size " + std::to_string(e.Size);
      if (e.Compression != 3)
        what += std::string(what.empty() ? "" : ", ") + (e.Compression ? "compression on" : "compression off");
      if (e.ActualSize) what += std::string(what.empty() ? "" : ", ") + "actual size";
      if (what.empty()) what = "nothing set: only stops the search";
      out += sep + ("`" + e.Match + "` (" + what + ")");
      sep = "; ";
    }
    out += ".\n";
  }
  return out;
}

TEST(Manual, GamesTableIsTheBuiltInConfiguration) {
  const std::string file = kSource + "/docs/configuration.md";
  const std::string begin = "<!-- games table: made by tests/docs, do not edit -->\n";
  const std::string end = "<!-- end of games table -->\n";
  std::string text = test::ReadFileText(file);
  const size_t b = text.find(begin);
  const size_t e = text.find(end);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(e, std::string::npos);
  const std::string shown = text.substr(b + begin.size(), e - b - begin.size());
  const std::string made = "\n" + GamesTable() + "\n";
  if (shown != made && Updating()) {
    test::WriteFileText(file, text.replace(b + begin.size(), e - b - begin.size(), made));
    return;
  }
  EXPECT_EQ(shown, made) << "run the test with KVR_DOCS_UPDATE=1 to rewrite the table";
}

}  // namespace
}  // namespace kvr
