// The few XML reading operations the configuration loader needs, kept
// behind a small adapter so the loader does not depend on the parser.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace kvr {

class TXmlElement {
 public:
  TXmlElement();
  explicit TXmlElement(const pugi::xml_node& node);
  ~TXmlElement();
  TXmlElement(const TXmlElement& o);
  TXmlElement& operator=(const TXmlElement& o);

  bool IsNull() const;
  // The first child element of that name (a null element when none).
  TXmlElement Child(const char* name) const;
  // All child elements of that name, in document order.
  std::vector<TXmlElement> Children(const char* name) const;
  // The text of the first child element of that name, or the default when
  // there is no such child.
  std::string ChildText(const char* name, const std::string& def = std::string()) const;
  std::string Text() const;
  std::string Attribute(const char* name, const std::string& def = std::string()) const;

 private:
  std::unique_ptr<pugi::xml_node> node_;
};

class TXmlDocument {
 public:
  TXmlDocument();
  ~TXmlDocument();
  // Parses a document held in memory; false when it is not well formed.
  // Bytes pass through as they are (the program's strings are ANSI byte
  // strings); only a UTF-16 or UTF-32 document is converted, to UTF-8.
  bool Parse(std::string_view data);
  TXmlElement DocumentElement() const;

 private:
  std::unique_ptr<pugi::xml_document> doc_;
};

}  // namespace kvr
