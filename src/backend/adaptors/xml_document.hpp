#pragma once
// The one way this code base reads XML from outside: libxml2 with no
// network access, no DTD loading and no entity substitution, and a document
// that declares a document type at all refused, so a reply or an old
// connection file can neither reach out nor expand into gigabytes.
#include <memory>
#include <string>
#include <string_view>

#include "backend/core/errors.hpp"

struct _xmlDoc;
struct _xmlNode;

namespace vx {

// A document the reader refuses: malformed, or declaring a document type.
VX_DECLARE_ERROR(XmlSyntaxError, ValueError);
// The refusal of a document that declares a document type.
VX_DECLARE_ERROR(XmlDoctypeError, XmlSyntaxError);

class XmlDocument {
 public:
  // Parses `bytes`; an encoding declared in the document decides how they
  // read (UTF-8 without one). Throws XmlSyntaxError with libxml2's message,
  // or XmlDoctypeError "Document type declarations are not allowed."
  // for a DTD.
  [[nodiscard]] static XmlDocument parse(std::string_view bytes);

  XmlDocument(XmlDocument&&) noexcept = default;
  XmlDocument& operator=(XmlDocument&&) noexcept = default;
  ~XmlDocument();

  // Never null: a document without a root element does not parse.
  [[nodiscard]] _xmlNode* root() const noexcept;

  // The document as an indented text: `<?xml version="1.0" ?>` on the first
  // line, then each element on a line of its own, indented `indent` blanks
  // per level; an element whose only child is text on one line with it, an
  // element without children as a self-closing tag. Whitespace between
  // elements is dropped.
  [[nodiscard]] std::string pretty(int indent = 1) const;

 private:
  struct Free {
    void operator()(_xmlDoc* doc) const noexcept;
  };
  explicit XmlDocument(_xmlDoc* doc) : doc_(doc) {}
  std::unique_ptr<_xmlDoc, Free> doc_;
};

// The character data directly inside `element` before its first child node
// (lxml's `.text`); empty when there is none.
[[nodiscard]] std::string xml_leading_text(const _xmlNode* element);
// Every character data inside `element`, nested ones included.
[[nodiscard]] std::string xml_all_text(const _xmlNode* element);
// The element's namespace URI, or empty.
[[nodiscard]] std::string_view xml_namespace(const _xmlNode* element) noexcept;
[[nodiscard]] std::string_view xml_local_name(const _xmlNode* element) noexcept;

}  // namespace vx
