/*
 * Builds an Element tree from expat's callbacks and offers lookups on it, plus helpers that write
 * escaped reply text. ParseXml passes a Builder to the handlers as user data: OnStart attaches and
 * pushes an element, OnText adds to the innermost open one, and OnEnd cuts its raw content from
 * the document and pops it. The tree owns its nodes, so pointers from Child and Path last only as
 * long as the root.
 */
#include "xmldom.h"

#include <expat.h>

namespace trelmfs {
namespace {

// stack and content_start grow and shrink together, one entry for each open element. The stack's
// pointers don't own; root and the children lists do.
struct Builder {
  std::string_view doc;
  XML_Parser parser = nullptr;
  std::unique_ptr<Element> root;
  std::vector<Element*> stack;
  std::vector<size_t> content_start;
  std::string err;
};

void OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* b = static_cast<Builder*>(data);
  auto e = std::make_unique<Element>();
  e->name = name;
  // expat passes names and values alternately, ended by a null pointer.
  for (int i = 0; atts[i] != nullptr; i += 2) e->attrs[atts[i]] = atts[i + 1];
  // Taken before e is moved away. The node stays at its heap address even when the parent's
  // children vector grows.
  Element* raw = e.get();
  if (b->stack.empty()) {
    if (b->root) {
      b->err = "more than one root element";
      XML_StopParser(b->parser, XML_FALSE);
      return;
    }
    b->root = std::move(e);
  } else {
    b->stack.back()->children.push_back(std::move(e));
  }
  b->stack.push_back(raw);
  const auto at = static_cast<size_t>(XML_GetCurrentByteIndex(b->parser));
  // Content begins just past the start tag: a 3-byte tag at byte 0 gives 3. If the end tag is then
  // at byte 5, OnEnd copies bytes 3 and 4.
  b->content_start.push_back(at + static_cast<size_t>(XML_GetCurrentByteCount(b->parser)));
}

void OnEnd(void* data, const XML_Char*) {
  auto* b = static_cast<Builder*>(data);
  Element* e = b->stack.back();
  const size_t start = b->content_start.back();
  const auto end = static_cast<size_t>(XML_GetCurrentByteIndex(b->parser));
  if (end > start && end <= b->doc.size()) e->raw = std::string(b->doc.substr(start, end - start));
  b->stack.pop_back();
  b->content_start.pop_back();
}

void OnText(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(data);
  // expat may deliver one run of text in several calls, so the pieces are appended. Text before
  // and after a child element is joined too.
  if (!b->stack.empty()) b->stack.back()->text.append(s, static_cast<size_t>(len));
}

}  // namespace

const Element* Element::Child(std::string_view n) const {
  for (const auto& c : children) {
    if (c->name == n) return c.get();
  }
  return nullptr;
}

// For "a/b" the first turn finds child "a" and leaves "b"; the second finds no slash and empties
// the path. An empty path returns this element.
const Element* Element::Path(std::string_view path) const {
  const Element* e = this;
  while (e != nullptr && !path.empty()) {
    const size_t at = path.find('/');
    e = e->Child(path.substr(0, at));
    path = at == std::string_view::npos ? std::string_view() : path.substr(at + 1);
  }
  return e;
}

std::string Element::Attr(std::string_view n, std::string def) const {
  auto it = attrs.find(std::string(n));
  return it == attrs.end() ? def : it->second;
}

std::unique_ptr<Element> ParseXml(std::string_view doc, std::string& err) {
  Builder b;
  b.doc = doc;
  b.parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(b.parser, OnText);
  const auto st = XML_Parse(b.parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
  // A message already set by a handler is kept in preference to expat's own.
  if (st != XML_STATUS_OK && b.err.empty()) {
    b.err = std::string(XML_ErrorString(XML_GetErrorCode(b.parser))) + " at byte " +
            std::to_string(XML_GetCurrentByteIndex(b.parser));
  }
  XML_ParserFree(b.parser);
  if (!b.err.empty() || !b.root) {
    err = b.err.empty() ? "no element" : b.err;
    return nullptr;
  }
  return std::move(b.root);
}

std::string Esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Only the description is escaped; value goes in as given, so it must already be fit for an
// attribute.
std::string Result(const std::string& value, const std::string& description) {
  return "<result value=\"" + value + "\"><description>" + Esc(description) + "</description></result>";
}

}  // namespace trelmfs
