#include "app/switches.h"

#include <gtest/gtest.h>

namespace kvr {
namespace {

TEST(Switches, ValueOfTheFirstMatchIgnoringCase) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    const char* value;
  };
  const Case kCases[] = {
      {{"-fix", "dir", "-gametype=fifa07"}, "gametype", "fifa07"},
      {{"-CONFIG=extra.xml"}, "config", "extra.xml"},
      {{"-config=a.xml", "-config=b.xml"}, "config", "a.xml"},  // only the first counts
      {{"-config="}, "config", ""},
      {{"-config", "a.xml"}, "config", ""},                     // needs the "="
      {{"x-config=a.xml"}, "config", ""},                       // must begin the argument
      {{}, "config", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(GetSwitchValue(c.args, c.name), c.value) << c.args.size();
}

TEST(Switches, PresenceByPrefixIgnoringCase) {
  struct Case {
    std::vector<std::string> args;
    bool present;
  };
  const Case kCases[] = {
      {{"script.txt", "-showprogress"}, true},
      {{"-SHOWPROGRESS"}, true},
      {{"-showprogressXYZ"}, true},  // anything may follow the name
      {{"-showprog"}, false},
      {{"showprogress"}, false},
      {{}, false},
  };
  for (const Case& c : kCases) EXPECT_EQ(HasSwitch(c.args, "showprogress"), c.present);
}

}  // namespace
}  // namespace kvr
