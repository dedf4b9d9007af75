/*
 * Parses XML with libxml2 and offers the tree as indented text or as plain strings. `parse` is the
 * way in: it reads the bytes, takes ownership of the tree and then refuses document types and
 * missing roots. `pretty` walks the tree recursively and escapes text and attribute values again,
 * since the parser has decoded them. The free functions at the end work on nodes of a live
 * document and own nothing.
 */
#include "backend/adaptors/xml_document.hpp"
#include "backend/core/markup_escape.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>

namespace vx {
namespace {

// CDATA sections count as text everywhere here, so `pretty` writes them as ordinary escaped text.
bool is_text(const xmlNode* n) noexcept { return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE; }

// libxml2 uses null for absent strings, and building a string_view from a null pointer is
// undefined, so null becomes an empty view.
std::string_view chars(const xmlChar* s) noexcept {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

bool blank(std::string_view s) noexcept {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string_view stripped(std::string_view s) noexcept {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

void escape_into(std::string& out, std::string_view s, bool attribute) { markup_escape_into(out, s, attribute); }

std::string qualified_name(const xmlNode* n) {
  std::string name;
  if (n->ns && n->ns->prefix) name.append(chars(n->ns->prefix)).push_back(':');
  name.append(chars(n->name));
  return name;
}

void write_open_tag(std::string& out, const xmlNode* n) {
  out += '<';
  out += qualified_name(n);
  // libxml2 keeps namespace declarations in `nsDef`, apart from `properties`. Without this loop
  // the prefixes in the output would be undeclared.
  for (const xmlNs* ns = n->nsDef; ns; ns = ns->next) {
    out += ns->prefix ? " xmlns:" + std::string(chars(ns->prefix)) : std::string(" xmlns");
    out += "=\"";
    escape_into(out, chars(ns->href), true);
    out += '"';
  }
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    out += ' ';
    if (a->ns && a->ns->prefix) out.append(chars(a->ns->prefix)).push_back(':');
    out.append(chars(a->name));
    out += "=\"";
    // Joins the attribute's child nodes into one newly allocated string that must be released with
    // `xmlFree`. It can be null, which is written as an empty value.
    xmlChar* value = xmlNodeListGetString(n->doc, a->children, 1);
    escape_into(out, chars(value), true);
    if (value) xmlFree(value);
    out += '"';
  }
}

void write_pretty(std::string& out, const xmlNode* n, int depth, int width) {
  const std::string indent(static_cast<std::size_t>(depth * width), ' ');
  if (is_text(n)) {
    const auto text = stripped(chars(n->content));
    if (text.empty()) return;
    out += indent;
    escape_into(out, text, false);
    out += '\n';
    return;
  }
  if (n->type == XML_COMMENT_NODE) {
    out += indent + "<!--" + std::string(chars(n->content)) + "-->\n";
    return;
  }
  // Other node kinds, such as processing instructions, are left out of the text.
  if (n->type != XML_ELEMENT_NODE) return;
  out += indent;
  write_open_tag(out, n);
  // Skips leading whitespace-only text. If nothing else is left, the element is written
  // self-closing, so `<a>  </a>` becomes `<a/>`.
  const xmlNode* first = n->children;
  while (first && is_text(first) && blank(chars(first->content))) first = first->next;
  if (!first) {
    out += "/>\n";
    return;
  }
  // Text that is the only child keeps its surrounding blanks: `<a> x </a>` stays as it is. In `<a>
  // x <b/></a>` the text gets a line of its own and is stripped to `x`.
  const bool lone_text = is_text(n->children) && n->children->next == nullptr;
  if (lone_text) {
    out += '>';
    escape_into(out, chars(n->children->content), false);
    out += "</" + qualified_name(n) + ">\n";
    return;
  }
  out += ">\n";
  for (const xmlNode* c = n->children; c; c = c->next) write_pretty(out, c, depth + 1, width);
  out += indent + "</" + qualified_name(n) + ">\n";
}

}  // namespace

void XmlDocument::Free::operator()(_xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }

XmlDocument::~XmlDocument() = default;

XmlDocument XmlDocument::parse(std::string_view bytes) {
  // `xmlReadMemory` takes the length as an int, so a larger size would not survive the cast.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw XmlSyntaxError("Document is too large.");
  // Clears any error left by an earlier parse, so the message read below belongs to this document.
  xmlResetLastError();
  xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) {
    const xmlError* err = xmlGetLastError();
    std::string message = err && err->message ? std::string(stripped(err->message)) : "Document is not valid XML.";
    throw XmlSyntaxError(message);
  }
  // Ownership is taken before the checks below, so the tree is freed when one of them throws.
  XmlDocument parsed(doc);
  if (doc->intSubset || doc->extSubset) throw XmlDoctypeError("Document type declarations are not allowed.");
  if (!xmlDocGetRootElement(doc)) throw XmlSyntaxError("Document has no root element.");
  return parsed;
}

_xmlNode* XmlDocument::root() const noexcept { return xmlDocGetRootElement(doc_.get()); }

std::string XmlDocument::pretty(int indent) const {
  std::string out = "<?xml version=\"1.0\" ?>\n";
  write_pretty(out, root(), 0, indent);
  return out;
}

// Stops at the first child that is not text, comments included. For `<a>x<b>y</b>z</a>` this gives
// `x`, while `xml_all_text` gives `xyz`.
std::string xml_leading_text(const _xmlNode* element) {
  std::string text;
  for (const xmlNode* c = element->children; c && is_text(c); c = c->next) text.append(chars(c->content));
  return text;
}

std::string xml_all_text(const _xmlNode* element) {
  std::string text;
  for (const xmlNode* c = element->children; c; c = c->next) {
    if (is_text(c)) text.append(chars(c->content));
    else if (c->type == XML_ELEMENT_NODE) text += xml_all_text(c);
  }
  return text;
}

// The view points into the document's own memory and must not outlive it; the same holds for
// `xml_local_name`.
std::string_view xml_namespace(const _xmlNode* element) noexcept {
  return element->ns ? chars(element->ns->href) : std::string_view();
}

std::string_view xml_local_name(const _xmlNode* element) noexcept { return chars(element->name); }

}  // namespace vx
