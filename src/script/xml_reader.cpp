/*
 * Wraps pugixml nodes and documents in small value types. TXmlElement holds a pugi node handle on
 * the heap, so copying an element copies the handle and not the XML, and elements stay usable only
 * while the TXmlDocument that parsed them lives. Parse loads a buffer and refuses DOCTYPE nodes
 * that declare entities; DocumentElement then gives the root, which the element readers walk.
 */
#include "script/xml_reader.h"

#include <pugixml.hpp>

namespace kvr {

// A default element holds an empty node, so IsNull is true and its readers find nothing.
TXmlElement::TXmlElement() : node_(std::make_unique<pugi::xml_node>()) {}
TXmlElement::TXmlElement(const pugi::xml_node& node) : node_(std::make_unique<pugi::xml_node>(node)) {}
TXmlElement::~TXmlElement() = default;
TXmlElement::TXmlElement(const TXmlElement& o) : node_(std::make_unique<pugi::xml_node>(*o.node_)) {}
// Copies the handle into this element's own allocation, so both elements then refer to the same
// node.
TXmlElement& TXmlElement::operator=(const TXmlElement& o) {
  *node_ = *o.node_;
  return *this;
}

bool TXmlElement::IsNull() const { return !*node_; }

TXmlElement TXmlElement::Child(const char* name) const { return TXmlElement(node_->child(name)); }

std::vector<TXmlElement> TXmlElement::Children(const char* name) const {
  std::vector<TXmlElement> out;
  for (pugi::xml_node n : node_->children(name))
    if (n.type() == pugi::node_element) out.emplace_back(n);
  return out;
}

// The default applies only when the child is missing: <size/> gives an empty string, which
// ReadConfigInt then rejects.
std::string TXmlElement::ChildText(const char* name, const std::string& def) const {
  pugi::xml_node child = node_->child(name);
  if (!child) return def;
  return child.text().get();
}

std::string TXmlElement::Text() const { return node_->text().get(); }

std::string TXmlElement::Attribute(const char* name, const std::string& def) const {
  pugi::xml_attribute a = node_->attribute(name);
  if (!a) return def;
  return a.value();
}

TXmlDocument::TXmlDocument() : doc_(std::make_unique<pugi::xml_document>()) {}
TXmlDocument::~TXmlDocument() = default;

namespace {

bool HasWideBom(std::string_view d) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  // FF FE and FE FF mark UTF-16, or little-endian UTF-32; 00 00 FE FF marks big-endian UTF-32.
  if (d.size() >= 2 && ((at(0) == 0xFF && at(1) == 0xFE) || (at(0) == 0xFE && at(1) == 0xFF))) return true;
  if (d.size() >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) return true;
  return false;
}

}  // namespace

bool TXmlDocument::Parse(std::string_view data) {
  // Without such a mark the data is read as UTF-8, so its bytes are kept as they are.
  const pugi::xml_encoding enc = HasWideBom(data) ? pugi::encoding_auto : pugi::encoding_utf8;
  // parse_doctype keeps the DOCTYPE node in the tree; without it the entity check below would
  // never see the declarations.
  pugi::xml_parse_result r =
      doc_->load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_doctype, enc);
  if (!r || !doc_->document_element()) return false;
  // Declared entities are never expanded here, so a document that relies on
  // them (or an entity bomb) would load silently with its references left as
  // text: such a document is refused instead.
  for (pugi::xml_node n = doc_->first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_doctype && std::string_view(n.value()).find("<!ENTITY") != std::string_view::npos)
      return false;
  return true;
}

TXmlElement TXmlDocument::DocumentElement() const { return TXmlElement(doc_->document_element()); }

}  // namespace kvr
