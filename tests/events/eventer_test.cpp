#include "events/eventer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "platform/process.h"
#include "test_util.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;

struct Received {
  const void* sender;
  uint8_t level;
  std::string text;
};

TEST(Eventer, MessagesGoToTheHandlerOrAreDropped) {
  TEventer ev;
  ev.Notify(nullptr, elWarning, "nobody listens");  // no handler: dropped
  ev.Progress(1, 2);                                // no display: nothing

  std::vector<Received> got;
  ev.OnMessage = [&](const void* s, uint8_t l, const std::string& t) { got.push_back({s, l, t}); };
  int sender = 0;
  ev.Notify(&sender, elFatal, "broken");
  // Without an active display a section start is an ordinary message.
  ev.Notify(nullptr, elSection, "mount");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].sender, &sender);
  EXPECT_EQ(got[0].level, elFatal);
  EXPECT_EQ(got[0].text, "broken");
  EXPECT_EQ(got[1].level, elSection);
  EXPECT_EQ(got[1].text, "mount");
}

// Puts one of the stand-in libraries beside the test program under the
// library's real name, and runs in a fresh directory where it records.
class EventerLibrary : public ::testing::Test {
 protected:
  void Place(const char* variant) {
    fs::remove(target_);
    fs::copy_file(variant, target_);
  }
  void TearDown() override { fs::remove(target_); }
  std::vector<std::string> Calls() {
    if (!fs::exists(dir_ / "fake_pbar.log")) return {};
    std::vector<std::string> lines;
    std::string text = test::ReadFileText(dir_ / "fake_pbar.log"), line;
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }

  test::TempDir dir_{true};
  fs::path target_ = fs::path(platform::ExecutableDir()) / platform::kProgressLibraryName;
};

TEST_F(EventerLibrary, CompleteLibraryDrivesTheDisplay) {
  Place(KVR_FAKE_PBAR_FULL);
  std::vector<std::string> messages;
  {
    TEventer ev;
    ev.OnMessage = [&](const void*, uint8_t, const std::string& t) { messages.push_back(t); };
    ev.ProgressTitle = "KELVRA Working...";
    ev.Sections = {{"mount", "Reading FIFA files...", 5},
                   {"parse", "Initalizing...", 5},
                   {"mount", "Again", 7}};
    ev.OpenProgressDisplay();
    ASSERT_TRUE(ev.ProgressActive);
    ASSERT_NE(ev.LibHandle, nullptr);
    ev.setVersion(5, 2, 41, "ALPHA");
    ev.Notify(nullptr, elSection, "mount");
    ev.Notify(nullptr, elSection, "Mount");    // codenames match with case
    ev.Notify(nullptr, elSection, "unknown");  // no such section: nothing
    ev.Progress(3, 10);
    ev.Notify(nullptr, elInfo, "plain");
    ev.Release();
    EXPECT_FALSE(ev.ProgressActive);
    EXPECT_EQ(ev.LibHandle, nullptr);
    ev.Release();  // a second release, and the destructor, do nothing more
  }
  std::vector<std::string> expected = {
      "full setTitle [KELVRA Working...]",
      "full setVersion 5 2 41 [ALPHA]",
      "full setTitle [KELVRA Working...]",
      "full setSection [Reading FIFA files...] 5 0",
      "full setTitle [KELVRA Working...]",
      "full setSection [Again] 7 0",
      "full setProgress 3 10",
      "full close",
  };
  EXPECT_EQ(Calls(), expected);
  // Sections went to the display, not to the handler.
  EXPECT_EQ(messages, std::vector<std::string>{"plain"});
}

TEST_F(EventerLibrary, LibraryWithoutCloseIsUsedAndOnlyUnloaded) {
  Place(KVR_FAKE_PBAR_NOCLOSE);
  {
    TEventer ev;
    ev.OpenProgressDisplay();
    EXPECT_TRUE(ev.ProgressActive);
    EXPECT_EQ(ev.close, nullptr);
    ev.Progress(1, 1);
    ev.Release();
  }
  // The first title is empty when no configuration has set one yet.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"noclose setTitle []", "noclose setProgress 1 1"}));
}

TEST_F(EventerLibrary, LibraryWithoutSetVersionIsNotUsed) {
  Place(KVR_FAKE_PBAR_NOVERSION);
  std::vector<std::string> messages;
  {
    TEventer ev;
    ev.OnMessage = [&](const void*, uint8_t, const std::string& t) { messages.push_back(t); };
    ev.Sections = {{"mount", "Reading", 5}};
    ev.OpenProgressDisplay();
    EXPECT_FALSE(ev.ProgressActive);
    EXPECT_NE(ev.LibHandle, nullptr);  // stays loaded until released
    ev.Notify(nullptr, elSection, "mount");
    ev.Progress(1, 2);
    // The destructor releases: close is called and the library unloaded.
  }
  EXPECT_EQ(messages, std::vector<std::string>{"mount"});
  EXPECT_EQ(Calls(), std::vector<std::string>{"noversion close"});
}

TEST_F(EventerLibrary, OpeningTwiceKeepsOneLibrary) {
  Place(KVR_FAKE_PBAR_NOVERSION);
  TEventer ev;
  ev.OpenProgressDisplay();
  ev.OpenProgressDisplay();
  EXPECT_FALSE(ev.ProgressActive);
  ev.Release();
  // The first copy is released before the second is loaded.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"noversion close", "noversion close"}));
}

TEST_F(EventerLibrary, NoLibraryAnywhereMeansNoDisplay) {
  TEventer ev;
  std::vector<std::string> messages;
  ev.OnMessage = [&](const void*, uint8_t, const std::string& t) { messages.push_back(t); };
  ev.OpenProgressDisplay();
  EXPECT_FALSE(ev.ProgressActive);
  EXPECT_EQ(ev.LibHandle, nullptr);
  ev.Notify(nullptr, elSection, "mount");
  EXPECT_EQ(messages, std::vector<std::string>{"mount"});
  ev.Release();
}

}  // namespace
}  // namespace kvr
