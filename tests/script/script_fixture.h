// A scnparser wired to an event sink that records every message.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/eventer.h"
#include "script/scnparser.h"

namespace kvr::test {

struct Message {
  uint8_t Level;
  std::string Text;
};

class ScriptTest : public ::testing::Test {
 protected:
  ScriptTest() {
    eventer.OnMessage = [this](const void*, uint8_t level, const std::string& text) {
      messages.push_back(Message{level, text});
    };
    parser.Eventer = &eventer;
  }

  void Run(std::vector<std::string> lines) { parser.RunScript(lines); }

  // Texts of the messages of one level, in order.
  std::vector<std::string> Texts(uint8_t level) const {
    std::vector<std::string> out;
    for (const Message& m : messages)
      if (m.Level == level) out.push_back(m.Text);
    return out;
  }
  bool Has(uint8_t level, const std::string& text) const {
    for (const Message& m : messages)
      if (m.Level == level && m.Text == text) return true;
    return false;
  }
  // Every message except the section start each RunScript sends.
  size_t CountWithout(uint8_t level) const {
    size_t n = 0;
    for (const Message& m : messages) n += m.Level != level;
    return n;
  }
  std::string Var(const std::string& name) const { return parser.ExpandVariables(name); }

  TEventer eventer;
  scnparser parser;
  std::vector<Message> messages;
};

// Points the registry at a private Wine prefix for the life of the object.
class FakeWinePrefix {
 public:
  explicit FakeWinePrefix(const std::string& dir);
  ~FakeWinePrefix();

 private:
  std::string old_;
  bool had_old_ = false;
};

}  // namespace kvr::test
