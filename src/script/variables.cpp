// Variables, their expansion in script lines, and the value forms
// registry{..}, string{..}, integer{..} and exists{..}.
#include "base/error.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "script/scnparser.h"

namespace kvr {

namespace {

// A script can double a value with every `set`; no real line comes near this.
constexpr size_t kMaxExpandedLength = 16u << 20;

// Replaces every occurrence of `from` in `text`, refusing results that
// would grow past the limit.
void ReplaceBounded(std::string& text, const std::string& from, const std::string& to) {
  size_t count = 0;
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + from.size())) ++count;
  if (count == 0) return;
  if (to.size() > from.size() &&
      (to.size() - from.size()) > (kMaxExpandedLength - text.size()) / count)
    throw KvrError("Variable expansion too long: " + from);
  text = ReplaceAll(text, from, to);
}

}  // namespace

void scnparser::SetVariable(const std::string& name, const std::string& value, bool constant) {
  // An empty name would match every text; such a variable could never be used.
  if (name.empty()) return;
  for (TVariable& v : Variables) {
    if (v.Name == name) {
      if (!v.Constant) v.Value = value;
      return;
    }
  }
  Variables.push_back(TVariable{name, value, constant});
}

std::string scnparser::ExpandVariables(const std::string& text) const {
  std::string result = text;
  for (const TVariable& v : Variables) {
    if (v.Name.empty()) continue;
    ReplaceBounded(result, v.Name, v.Value);
  }
  return result;
}

TFields scnparser::SplitFields(const std::string& text, char separator) {
  TFields out;
  std::vector<std::string> list = SplitFieldList(text, std::string_view(&separator, 1), "", out.size());
  for (size_t i = 0; i < list.size(); ++i) out[i] = Trim(list[i]);
  return out;
}

std::string scnparser::BraceContent(const std::string& text) {
  std::vector<std::string> list = SplitFieldList(Trim(text), "{}", " \t\r\n", 3);
  if (list.size() != 2) return std::string();
  return Trim(list[1]);
}

std::string scnparser::RegistryValue(const std::string& content) {
  TFields f = SplitFields(content, ':');
  const std::string root = UpperCase(f[0]);
  const std::string& key = f[1];
  const std::string& name = f[2];
  std::string value;
  if (root == "HKEY_LOCAL_MACHINE" || root == "HKEY_CURRENT_USER") {
    try {
      value = platform::RegReadString(
          root == "HKEY_LOCAL_MACHINE" ? platform::RegRoot::kLocalMachine : platform::RegRoot::kCurrentUser,
          key, name);
    } catch (const KvrError& e) {
      // A value of another type: say why and go on as if it were empty.
      Notify(elWarning, e.what());
      value.clear();
    }
  }
  if (!value.empty())
    Notify(elNote, Format("%s\\%s\\%s: '%s'", root.c_str(), key.c_str(), name.c_str(), value.c_str()));
  else
    Notify(elWarning, Format("%s\\%s\\%s is empty", root.c_str(), key.c_str(), name.c_str()));
  return value;
}

std::string scnparser::EvaluateValue(const std::string& text) {
  if (text.empty()) return std::string();
  const std::string t = Trim(text);
  if (StartsWithNoCase(t, "registry")) return RegistryValue(BraceContent(t));
  if (StartsWithNoCase(t, "string")) return BraceContent(t);
  if (StartsWithNoCase(t, "integer")) {
    const std::string content = BraceContent(t);
    int32_t n = 0;
    if (!TryStrToInt(content, n)) {
      Notify(elWarning, Format("%s is not a valid integer", content.c_str()));
      n = 0;
    }
    return std::to_string(n);
  }
  if (StartsWithNoCase(t, "exists")) {
    const std::string content = BraceContent(t);
    bool found = !content.empty() &&
                 (platform::FileExists(content) || platform::DirectoryExists(content));
    return found ? "true" : "false";
  }
  return t;
}

void scnparser::DoSet(const std::string& arg) {
  TFields f = SplitFields(arg, ',');
  SetVariable(f[0], EvaluateValue(ExpandVariables(f[1])), false);
}

}  // namespace kvr
