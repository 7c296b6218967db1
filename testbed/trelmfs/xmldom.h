// A small element tree over expat for the emulator's request parsing. Each
// element keeps its decoded text and the raw bytes of its content, so that
// script bodies can be stored exactly as the client wrote them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trelmfs {

struct Element {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::vector<std::unique_ptr<Element>> children;
  std::string text;  // character data directly inside, entities decoded
  std::string raw;   // the content between the start and end tags, as written

  // The first child with this name, or nullptr.
  const Element* Child(std::string_view n) const;
  // Follows a path of child names ("a/b/c"); nullptr when a step is missing.
  const Element* Path(std::string_view path) const;
  // The attribute's value, or `def`.
  std::string Attr(std::string_view n, std::string def = "") const;
  bool HasAttr(std::string_view n) const { return attrs.count(std::string(n)) != 0; }
};

// Parses a complete document. On failure returns nullptr and sets `err`.
std::unique_ptr<Element> ParseXml(std::string_view doc, std::string& err);

// Text escaped for element content and attribute values.
std::string Esc(std::string_view s);

// A management reply's <result> element: its value and escaped description.
std::string Result(const std::string& value, const std::string& description);

}  // namespace trelmfs
