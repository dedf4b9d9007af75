/*
 * Parses an article body with libxml2's push HTML parser, then either reads images and links out
 * of it or replaces their addresses. A Document feeds the markup to the parser, whose SAX
 * callbacks reach a TreeBuilder through the parser context and grow a tree of nodes. Readers walk
 * that tree; the replacing path edits attribute values in place and writes the tree back as
 * markup. Nodes and attributes belong to the builder inside the Document, so pointers and views
 * into them are good only while it lives. The handler table and the parser's one-time set-up are
 * shared between calls.
 */
#include "backend/zendesk/content.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value.hpp"
#include "backend/core/markup_escape.hpp"

namespace vx::zendesk {

namespace {

// --- the tree -------------------------------------------------------------
//
// The parser's events build a small tree of our own, the way the usual
// Python soup builder builds its tree from the same libxml2 push parser:
// character data gathered between events, a run of ASCII blanks folded
// to one blank or line feed (outside pre and textarea), comments and
// processing instructions as nodes, and an end tag closing the nearest
// open element of its name (a stray one closes nothing).

enum class NodeKind : unsigned char { Document, Element, Text, Comment, Pi, Doctype };

// Text inside these elements (at any depth, the innermost deciding) is not
// link text.
enum class TextKind : unsigned char { Plain, Script, Style, Template, RubyText, RubyParen };

struct Attribute {
  std::string name;
  std::string value;  // for a token list, its text as written (split when read)
  // Set from the element and attribute names at the start tag. It decides whether readers see a
  // list's text form and whether the writer rejoins the words.
  bool is_list = false;
  // The value keeps what the markup declared, so reading still shows it; only writing puts utf-8
  // in its place.
  bool charset_substituted = false;  // a meta element's charset: written as utf-8
};

// Nodes and attributes live in the document's arenas: a node links to its
// first child and next sibling, and names its attributes by position, so
// building the tree allocates little beyond the texts.
struct Node {
  NodeKind kind = NodeKind::Element;
  // Settled when a text node is created, from the innermost special container open at that moment;
  // other nodes stay Plain.
  TextKind text_kind = TextKind::Plain;
  std::string name;  // element name
  std::string text;  // text, comment, processing instruction or doctype
  // Index into the builder's shared attribute vector. It stays right when that vector reallocates,
  // which a pointer would not.
  std::uint32_t attr_begin = 0;
  std::uint32_t attr_count = 0;
  Node* parent = nullptr;
  Node* first_child = nullptr;
  Node* last_child = nullptr;
  Node* next = nullptr;
};

// Resolves a node's index range afresh at each call. The spans and pointers it returns go stale
// when the vector grows, so they are for use between insertions or after parsing.
class Attributes {
 public:
  explicit Attributes(std::vector<Attribute>& all) : all_(&all) {}
  [[nodiscard]] std::span<Attribute> of(const Node& n) const { return {all_->data() + n.attr_begin, n.attr_count}; }
  // Null means the element lacks the attribute; a present but empty one still gives a pointer. The
  // result is writable, which is how rewrite changes an address in the tree.
  [[nodiscard]] Attribute* find(const Node& n, std::string_view key) const {
    for (auto& a : of(n))
      if (a.name == key) return &a;
    return nullptr;
  }

 private:
  std::vector<Attribute>* all_;
};

bool is_python_space(char32_t c) { return vx::py_isspace(c); }

// Decodes UTF-8 as it goes, so a multi-byte blank is seen whole. Leading, trailing and repeated
// blanks give no empty words: note and wide with three blanks between them give two tokens, and a
// value of blanks alone gives none.
std::vector<std::string> split_tokens(std::string_view text) {
  std::vector<std::string> out;
  const char* p = text.data();
  const char* end = p + text.size();
  std::string current;
  bool in_token = false;
  while (p < end) {
    const char* start = p;
    const char32_t c = utf8::decode(p, end);
    if (is_python_space(c)) {
      if (in_token) out.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before the next word
      // starts.
      current.clear();
      in_token = false;
    } else {
      // decode has moved p past the character, so its bytes are copied as written rather than
      // re-encoded.
      current.append(start, static_cast<std::size_t>(p - start));
      in_token = true;
    }
  }
  if (in_token) out.push_back(std::move(current));
  return out;
}

// The first three names count on any element, the others only on the elements given here: rel is a
// list on a, but plain text on img. The comparisons are case-sensitive and rely on libxml2
// reporting HTML names in lower case.
bool is_token_list(std::string_view element, std::string_view attr) {
  if (attr == "class" || attr == "accesskey" || attr == "dropzone") return true;
  if (element == "a" || element == "link") return attr == "rel" || attr == "rev";
  if (element == "td" || element == "th") return attr == "headers";
  if (element == "form") return attr == "accept-charset";
  if (element == "object") return attr == "archive";
  if (element == "area") return attr == "rel";
  if (element == "icon") return attr == "sizes";
  if (element == "iframe") return attr == "sandbox";
  if (element == "output") return attr == "for";
  return false;
}

TextKind text_kind_of(std::string_view element) {
  if (element == "script") return TextKind::Script;
  if (element == "style") return TextKind::Style;
  if (element == "template") return TextKind::Template;
  if (element == "rt") return TextKind::RubyText;
  if (element == "rp") return TextKind::RubyParen;
  return TextKind::Plain;
}

bool keeps_blanks(std::string_view element) { return element == "pre" || element == "textarea"; }

// Matters only for childless elements when writing: br closes within its own tag, whereas an empty
// p still gets an end tag.
bool is_void(std::string_view name) {
  static constexpr std::string_view names[] = {"area",  "base",    "br",     "col",     "embed",    "hr",
                                               "img",   "input",   "keygen", "link",    "menuitem", "meta",
                                               "param", "source",  "track",  "wbr",     "basefont", "bgsound",
                                               "command", "frame", "image",  "isindex", "nextid",   "spacer"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

std::string lower_ascii_copy(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Turns the parser's event stream into the tree. stack_ holds the open elements with the document
// node at the bottom, and new nodes hang under its top. Text is buffered until another kind of
// event arrives, so the other event methods flush it with end_data before they touch the stack;
// otherwise it would land under the wrong parent.
class TreeBuilder {
 public:
  TreeBuilder() {
    root_ = make(NodeKind::Document);
    stack_.push_back(root_);
  }

  [[nodiscard]] Node* root() const noexcept { return root_; }
  [[nodiscard]] std::vector<Attribute>& attributes() noexcept { return attrs_; }

  void start(const char* name, const char** attrs) {
    end_data();
    Node* element = make(NodeKind::Element);
    element->name = name;
    // One element's attributes are appended without interruption, so a start and a count are
    // enough to describe them.
    element->attr_begin = static_cast<std::uint32_t>(attrs_.size());
    if (attrs != nullptr) {
      for (const char** a = attrs; a[0] != nullptr; a += 2) {
        const std::string_view key = a[0];
        // An attribute written without a value arrives as null and is stored as an empty string.
        const char* value = a[1] != nullptr ? a[1] : "";
        // The search covers this element's own entries only. A repeated name keeps its first
        // position and takes the later value, so names stay unique within an element.
        auto existing = std::find_if(attrs_.begin() + element->attr_begin, attrs_.end(),
                                     [&](const Attribute& x) { return x.name == key; });
        if (existing != attrs_.end()) {
          existing->value = value;
          continue;
        }
        attrs_.push_back(Attribute{std::string(key), value, is_token_list(element->name, key), false});
      }
    }
    element->attr_count = static_cast<std::uint32_t>(attrs_.size() - element->attr_begin);
    // The look-up inside goes through attr_count, so this has to follow the assignment above.
    if (element->name == "meta") mark_charset(*element);
    append(element);
    stack_.push_back(element);
    // The two side stacks hold just the open elements that affect text, which spares end_data a
    // walk up the tree.
    if (keeps_blanks(element->name)) blank_keepers_.push_back(element);
    if (text_kind_of(element->name) != TextKind::Plain) text_containers_.push_back(element);
  }

  // The search stops at index 1, so the document node can't be closed. With p, b and i open, an
  // end tag for b pops i and b and leaves p; an end tag for u only flushes the pending text.
  void end(const char* name) {
    end_data();
    // The nearest open element of that name, and everything above it.
    for (std::size_t i = stack_.size(); i-- > 1;) {
      if (stack_[i]->name != name) continue;
      while (stack_.size() > i) pop();
      return;
    }
  }

  // The parser may deliver one stretch of text in several calls, so the pieces accumulate until
  // another event ends them.
  void data(const char* text, int length) {
    has_data_ = true;
    data_.append(text, static_cast<std::size_t>(length));
  }

  void comment(const char* text) {
    end_data();
    // The flag, not the buffer's length, says that a node is due, so an empty comment still yields
    // one.
    has_data_ = true;
    data_ = text != nullptr ? text : "";
    end_data(NodeKind::Comment);
  }

  void processing_instruction(const char* target, const char* content) {
    end_data();
    has_data_ = true;
    // The joining blank is present even when the content is null.
    data_ = std::string(target != nullptr ? target : "") + " " + (content != nullptr ? content : "");
    end_data(NodeKind::Pi);
  }

  // The text is assembled the way it is later written after the DOCTYPE keyword. The node bypasses
  // end_data, so blank folding doesn't apply to it.
  void doctype(const char* name, const char* public_id, const char* system_id) {
    end_data();
    Node* node = make(NodeKind::Doctype);
    node->text = name != nullptr ? name : "";
    if (public_id != nullptr) {
      node->text += " PUBLIC \"" + std::string(public_id) + "\"";
      if (system_id != nullptr) node->text += " \"" + std::string(system_id) + "\"";
    } else if (system_id != nullptr) {
      node->text += " SYSTEM \"" + std::string(system_id) + "\"";
    }
    append(node);
  }

  // Must run after the last event: it flushes trailing text and closes what the markup left open,
  // which empties both side stacks too.
  void finish() {
    end_data();
    while (stack_.size() > 1) pop();
  }

 private:
  // Nodes come from blocks of a few hundred, so a body of thousands of
  // nodes costs a handful of allocations.
  Node* make(NodeKind kind) {
    constexpr std::size_t kBlock = 256;
    if (blocks_.empty() || used_ == kBlock) {
      // Each block is its own heap array, so growing blocks_ moves the owning pointers but not the
      // nodes, and Node pointers stay good.
      blocks_.push_back(std::make_unique<Node[]>(kBlock));
      used_ = 0;
    }
    Node* node = &blocks_.back()[used_++];
    node->kind = kind;
    return node;
  }

  // Links the node as last child of the innermost open element. start calls this before pushing
  // the element, which would otherwise become its own parent.
  void append(Node* node) {
    Node* parent = stack_.back();
    node->parent = parent;
    if (parent->last_child != nullptr) parent->last_child->next = node;
    else parent->first_child = node;
    parent->last_child = node;
  }

  void pop() {
    Node* top = stack_.back();
    stack_.pop_back();
    // The side stacks keep the order of stack_, so comparing the tops is enough to hold them in
    // step.
    if (!blank_keepers_.empty() && blank_keepers_.back() == top) blank_keepers_.pop_back();
    if (!text_containers_.empty() && text_containers_.back() == top) text_containers_.pop_back();
  }

  void end_data(NodeKind kind = NodeKind::Text) {
    if (!has_data_) return;
    has_data_ = false;
    std::string text = std::move(data_);
    data_.clear();
    // Only a buffer made wholly of blanks is folded: a line feed followed by four blanks becomes
    // one line feed, two tabs become one blank, and text with any other character stays as it is.
    // An open pre or textarea at any depth turns this off.
    if (blank_keepers_.empty()) {
      const bool blank = std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r';
      });
      if (blank) text = text.find('\n') != std::string::npos ? "\n" : " ";
    }
    Node* node = make(kind);
    node->text = std::move(text);
    // The innermost container decides, so text in an rt inside a template is labelled RubyText.
    if (kind == NodeKind::Text && !text_containers_.empty()) node->text_kind = text_kind_of(text_containers_.back()->name);
    append(node);
  }

  // A meta element's declared charset is written as the output's own
  // (UTF-8), as the soup writer does.
  void mark_charset(Node& meta) {
    // A charset attribute takes precedence and is merely flagged, whereas a content attribute is
    // changed in the tree itself. The latter needs an http-equiv of content-type, compared without
    // regard to ASCII case.
    const Attributes attributes(attrs_);
    if (Attribute* charset = attributes.find(meta, "charset")) {
      charset->charset_substituted = true;
      return;
    }
    Attribute* content = attributes.find(meta, "content");
    const Attribute* http_equiv = attributes.find(meta, "http-equiv");
    if (content == nullptr || http_equiv == nullptr || lower_ascii_copy(http_equiv->value) != "content-type") return;
    content->value = substitute_content_charset(content->value);
  }

  // ((^|;)\s*charset=)([^;]*) with ^ at every line start: the charset
  // after each match becomes utf-8.
  static std::string substitute_content_charset(const std::string& value) {
    // For "text/html; charset=iso-8859-1" the scan copies through the semicolon, matches the blank
    // and "charset=" from index 10, and writes utf-8 in place of the rest, giving "text/html;
    // charset=utf-8".
    std::string out;
    std::size_t i = 0;
    while (i <= value.size()) {
      const bool at_start = i == 0 || value[i - 1] == '\n' || value[i - 1] == ';';
      if (at_start) {
        // j runs ahead over blanks while i stays put, so when no "charset=" follows, the blanks
        // are still copied below.
        std::size_t j = i;
        while (j < value.size()) {
          const char* p = value.data() + j;
          const char* q = p;
          if (!is_python_space(utf8::decode(q, value.data() + value.size()))) break;
          j += static_cast<std::size_t>(q - p);
        }
        if (value.compare(j, 8, "charset=") == 0) {
          out.append(value, i, j + 8 - i);
          std::size_t k = j + 8;
          while (k < value.size() && value[k] != ';') ++k;
          out += "utf-8";
          i = k;
          if (i == value.size()) break;
          // This copies the semicolon that ended the charset. The next round starts right after
          // it, where another match may begin.
          out += value[i];
          ++i;
          continue;
        }
      }
      if (i == value.size()) break;
      out += value[i];
      ++i;
    }
    return out;
  }

  std::vector<std::unique_ptr<Node[]>> blocks_;
  std::size_t used_ = 0;
  std::vector<Attribute> attrs_;
  Node* root_ = nullptr;
  std::vector<Node*> stack_;
  std::vector<Node*> blank_keepers_;
  std::vector<Node*> text_containers_;
  std::string data_;
  bool has_data_ = false;
};

// --- parsing --------------------------------------------------------------

TreeBuilder& builder_of(void* ctx) {
  // The callbacks receive the parser context itself, and its _private field carries the builder.
  // Document sets both before the first chunk is parsed.
  auto* parser = static_cast<xmlParserCtxtPtr>(ctx);
  return *static_cast<TreeBuilder*>(parser->_private);
}

void on_start(void* ctx, const xmlChar* name, const xmlChar** attrs) {
  builder_of(ctx).start(reinterpret_cast<const char*>(name), reinterpret_cast<const char**>(attrs));
}
void on_end(void* ctx, const xmlChar* name) { builder_of(ctx).end(reinterpret_cast<const char*>(name)); }
void on_characters(void* ctx, const xmlChar* text, int length) {
  builder_of(ctx).data(reinterpret_cast<const char*>(text), length);
}
void on_comment(void* ctx, const xmlChar* text) { builder_of(ctx).comment(reinterpret_cast<const char*>(text)); }
void on_pi(void* ctx, const xmlChar* target, const xmlChar* content) {
  builder_of(ctx).processing_instruction(reinterpret_cast<const char*>(target), reinterpret_cast<const char*>(content));
}
void on_doctype(void* ctx, const xmlChar* name, const xmlChar* public_id, const xmlChar* system_id) {
  builder_of(ctx).doctype(reinterpret_cast<const char*>(name), reinterpret_cast<const char*>(public_id),
                          reinterpret_cast<const char*>(system_id));
}
// Swallows the parser's diagnostics, which libxml2 would otherwise print to standard error.
void on_message(void*, const char*, ...) {}

const htmlSAXHandler& sax_handler() {
  static const htmlSAXHandler handler = [] {
    htmlSAXHandler h;
    std::memset(&h, 0, sizeof h);
    // The defaults go in first, since this call would overwrite the callbacks set below. Those
    // left in place still work on libxml2's own document.
    xmlSAX2InitHtmlDefaultSAXHandler(&h);
    h.startElement = on_start;
    h.endElement = on_end;
    h.characters = on_characters;
    // libxml2 reports script and style contents through this callback, so they reach the tree as
    // text nodes.
    h.cdataBlock = on_characters;
    h.comment = on_comment;
    h.processingInstruction = on_pi;
    h.internalSubset = on_doctype;
    h.warning = on_message;
    h.error = on_message;
    h.fatalError = on_message;
    return h;
  }();
  return handler;
}

// Parses in the constructor and owns the result. The libxml2 context is released when the
// constructor ends; the tree outlives it because the builder copies the strings it is handed.
class Document {
 public:
  explicit Document(std::string_view html) {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    // The push parser, told the text is UTF-8 (a meta charset in the
    // markup does not switch it), recovering from any markup, never
    // reaching the network.
    htmlSAXHandler sax = sax_handler();
    htmlParserCtxtPtr ctxt = htmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr, XML_CHAR_ENCODING_NONE);
    if (ctxt == nullptr) throw RuntimeError("Could not set up the HTML parser");
    // Freeing the context doesn't free the document that the default handlers may have created, so
    // that goes first. The guard also covers the throw below.
    std::unique_ptr<htmlParserCtxt, void (*)(htmlParserCtxtPtr)> guard(ctxt, [](htmlParserCtxtPtr c) {
      if (c->myDoc != nullptr) xmlFreeDoc(c->myDoc);
      c->myDoc = nullptr;
      htmlFreeParserCtxt(c);
    });
    if (xmlCtxtResetPush(ctxt, nullptr, 0, nullptr, "UTF-8") != 0) throw RuntimeError("Could not set up the HTML parser");
    ctxt->progressive = 1;
    ctxt->html = 1;
    htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                 HTML_PARSE_NODEFDTD | HTML_PARSE_COMPACT);
    ctxt->_private = &builder_;
    // Our callbacks and the remaining default ones expect the parser context as their user data.
    ctxt->userData = ctxt;
    const char* p = html.data();
    std::size_t left = html.size();
    // htmlParseChunk takes its length as an int, so longer input goes in pieces of at most
    // 1,073,741,824 bytes.
    constexpr std::size_t kMaxChunk = 1u << 30;
    while (left > 0) {
      const std::size_t n = std::min(left, kMaxChunk);
      htmlParseChunk(ctxt, p, static_cast<int>(n), 0);
      p += n;
      left -= n;
    }
    // The terminating call makes the parser deliver what it still holds, so finish has to come
    // after it.
    htmlParseChunk(ctxt, nullptr, 0, 1);
    builder_.finish();
  }

  [[nodiscard]] Node* root() noexcept { return builder_.root(); }
  [[nodiscard]] Attributes attributes() noexcept { return Attributes(builder_.attributes()); }

 private:
  TreeBuilder builder_;
};

// Every element named `name`, in document order.
template <class Fn>
void each_element(Node* node, std::string_view name, Fn&& fn) {
  // An element is handed over before its descendants, and matches nested inside a match are
  // visited too. The starting node itself is not tested.
  for (Node* child = node->first_child; child != nullptr; child = child->next) {
    if (child->kind != NodeKind::Element) continue;
    if (child->name == name) fn(*child);
    // fn is passed on as an lvalue, not forwarded, because the next sibling needs it again.
    each_element(child, name, fn);
  }
}

Node* first_element(Node* node, std::string_view name) {
  for (Node* child = node->first_child; child != nullptr; child = child->next) {
    if (child->kind != NodeKind::Element) continue;
    if (child->name == name) return child;
    if (Node* found = first_element(child, name)) return found;
  }
  return nullptr;
}

// --- reading --------------------------------------------------------------

std::string value_text(const Attribute& a) {
  // Words are split only when read or written, so the stored value stays as the markup had it.
  if (!a.is_list) return a.value;
  std::vector<Value> items;
  for (auto& t : split_tokens(a.value)) items.emplace_back(std::move(t));
  return py_repr(Value::list(std::move(items)));
}

// A missing attribute and an empty plain one both come back as an empty string, so callers can't
// tell them apart.
std::string single_value(const Attributes& attributes, const Node& element, std::string_view name) {
  const Attribute* a = attributes.find(element, name);
  return a == nullptr ? std::string() : value_text(*a);
}

AttributeList other_attributes(const Attributes& attributes, const Node& element,
                               std::initializer_list<std::string_view> named) {
  AttributeList out;
  for (const auto& a : attributes.of(element)) {
    if (std::find(named.begin(), named.end(), a.name) != named.end()) continue;
    out.emplace_back(a.name, value_text(a));
  }
  return out;
}

// Strips each text node on its own and joins them without a separator: "Read " followed by a
// nested "more" gives "Readmore". Comments are passed over.
void link_text(const Node& node, std::string& out) {
  for (const Node* child = node.first_child; child != nullptr; child = child->next) {
    if (child->kind == NodeKind::Text) {
      if (child->text_kind == TextKind::Plain) out += py_strip(child->text);
    } else if (child->kind == NodeKind::Element) {
      link_text(*child, out);
    }
  }
}

// --- writing --------------------------------------------------------------

void escape_into(std::string& out, std::string_view text) { markup_escape_into(out, text, false); }

void write_attribute(std::string& out, const Attribute& a) {
  std::string value;
  if (a.charset_substituted) {
    value = "utf-8";
  } else if (a.is_list) {
    // Rejoining normalises the spacing: two blanks between words come out as one.
    const auto tokens = split_tokens(a.value);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) value += ' ';
      value += tokens[i];
    }
  } else {
    value = a.value;
  }
  std::string escaped;
  escape_into(escaped, value);
  char quote = '"';
  // The quote is chosen on the escaped text: double by default, single when it holds double quotes
  // only. When it holds both kinds, the double ones become entities inside double quotes.
  if (escaped.find('"') != std::string::npos) {
    if (escaped.find('\'') != std::string::npos) {
      std::string replaced;
      for (char c : escaped) {
        if (c == '"') replaced += "&quot;";
        else replaced += c;
      }
      escaped = std::move(replaced);
    } else {
      quote = '\'';
    }
  }
  out += ' ';
  out += a.name;
  out += '=';
  out += quote;
  out += escaped;
  out += quote;
}

void write_node(std::string& out, const Attributes& attributes, const Node& node);

void write_children(std::string& out, const Attributes& attributes, const Node& node) {
  for (const Node* child = node.first_child; child != nullptr; child = child->next) write_node(out, attributes, *child);
}

void write_node(std::string& out, const Attributes& attributes, const Node& node) {
  switch (node.kind) {
    case NodeKind::Document: write_children(out, attributes, node); return;
    case NodeKind::Text:
      // This looks at the direct parent, not at text_kind. HTML parsers don't decode entities in
      // script and style, so escaping there would change the contents.
      if (node.parent != nullptr && node.parent->kind == NodeKind::Element &&
          (node.parent->name == "script" || node.parent->name == "style"))
        out += node.text;
      else
        escape_into(out, node.text);
      return;
    case NodeKind::Comment: out += "<!--" + node.text + "-->"; return;
    case NodeKind::Pi: out += "<?" + node.text + ">"; return;
    case NodeKind::Doctype: out += "<!DOCTYPE " + node.text + ">\n"; return;
    case NodeKind::Element: break;
  }
  out += '<';
  out += node.name;
  const auto own = attributes.of(node);
  // Attributes are written in name order, so src before alt in the source comes out as alt before
  // src. The check saves building a pointer list when they are already sorted; unique names make
  // the order fully determined.
  if (std::is_sorted(own.begin(), own.end(), [](const Attribute& x, const Attribute& y) { return x.name < y.name; })) {
    for (const Attribute& a : own) write_attribute(out, a);
  } else {
    std::vector<const Attribute*> sorted;
    sorted.reserve(own.size());
    for (const auto& a : own) sorted.push_back(&a);
    std::sort(sorted.begin(), sorted.end(), [](const Attribute* x, const Attribute* y) { return x->name < y->name; });
    for (const Attribute* a : sorted) write_attribute(out, *a);
  }
  // A void element that did get children is written in full, so they aren't lost.
  if (node.first_child == nullptr && is_void(node.name)) {
    out += "/>";
    return;
  }
  out += '>';
  write_children(out, attributes, node);
  out += "</";
  out += node.name;
  out += '>';
}

std::string rewrite(std::string_view html, const UrlMap& url_map, std::string_view element_name,
                    std::string_view attribute) {
  // Nothing can match here, so the parse is skipped.
  if (html.empty() || url_map.empty()) return std::string(html);
  Document doc(html);
  const Attributes attributes = doc.attributes();
  bool modified = false;
  each_element(doc.root(), element_name, [&](Node& element) {
    Attribute* a = attributes.find(element, attribute);
    if (a == nullptr) return;
    const std::string current = value_text(*a);
    if (current.empty()) return;
    // Keys are compared with the parsed value, in which entities are already decoded: an address
    // whose ampersand is escaped in the markup is looked up with a plain one.
    auto it = url_map.find(current);
    if (it == url_map.end()) return;
    a->value = it->second;
    // With both flags cleared, the writer takes the mapped address as plain text.
    a->is_list = false;
    a->charset_substituted = false;
    // Set for each match, even when the mapped address equals the old one, so such input is
    // re-serialised as well.
    modified = true;
  });
  if (!modified) return std::string(html);
  std::string out;
  out.reserve(html.size() + html.size() / 8);
  // Writing only the body's children leaves out the html and body wrappers that the parser adds
  // around a fragment.
  if (Node* body = first_element(doc.root(), "body")) write_children(out, attributes, *body);
  else write_node(out, attributes, *doc.root());
  return out;
}

// The lists are taken by value, so sorting them leaves the compared records untouched.
bool same_attributes(AttributeList a, AttributeList b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace

bool operator==(const EmbeddedImage& a, const EmbeddedImage& b) {
  return a.src == b.src && a.alt == b.alt && a.title == b.title && same_attributes(a.attrs, b.attrs);
}

bool operator==(const EmbeddedUrl& a, const EmbeddedUrl& b) {
  return a.href == b.href && a.text == b.text && a.title == b.title && same_attributes(a.attrs, b.attrs);
}

std::vector<EmbeddedImage> extract_images(std::string_view html) {
  std::vector<EmbeddedImage> out;
  if (html.empty()) return out;
  Document doc(html);
  const Attributes attributes = doc.attributes();
  each_element(doc.root(), "img", [&](const Node& img) {
    std::string src = single_value(attributes, img, "src");
    if (src.empty()) return;
    out.push_back(EmbeddedImage{std::move(src), single_value(attributes, img, "alt"),
                                single_value(attributes, img, "title"),
                                other_attributes(attributes, img, {"src", "alt", "title"})});
  });
  return out;
}

std::vector<EmbeddedUrl> extract_urls(std::string_view html) {
  std::vector<EmbeddedUrl> out;
  if (html.empty()) return out;
  Document doc(html);
  const Attributes attributes = doc.attributes();
  each_element(doc.root(), "a", [&](const Node& a) {
    std::string href = single_value(attributes, a, "href");
    if (href.empty()) return;
    std::string text;
    link_text(a, text);
    // Only href and title are held back from attrs, so an attribute that happens to be named text
    // stays there beside the gathered link text.
    out.push_back(EmbeddedUrl{std::move(href), std::move(text), single_value(attributes, a, "title"),
                              other_attributes(attributes, a, {"href", "title"})});
  });
  return out;
}

std::string replace_image_urls(std::string_view html, const UrlMap& url_map) {
  return rewrite(html, url_map, "img", "src");
}

std::string replace_urls(std::string_view html, const UrlMap& url_map) { return rewrite(html, url_map, "a", "href"); }

}  // namespace vx::zendesk
