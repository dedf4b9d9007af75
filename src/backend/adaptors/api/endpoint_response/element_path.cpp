#include "backend/adaptors/api/endpoint_response/element_path.hpp"

#include <libxml/tree.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "backend/adaptors/xml_document.hpp"

namespace vx::adaptors::api {

namespace {

// A tag test: `*`, `{uri}local`, `{*}local`, `local` (no namespace).
struct TagTest {
  bool any = false;           // `*`
  bool any_namespace = false; // `{*}local`
  std::string ns;
  std::string local;

  [[nodiscard]] bool matches(const xmlNode* n) const {
    if (n->type != XML_ELEMENT_NODE) return false;
    if (any) return true;
    if (xml_local_name(n) != local) return false;
    return any_namespace || xml_namespace(n) == ns;
  }
};

enum class PredicateKind { HasAttribute, AttributeEquals, AttributeDiffers, HasChild, ChildTextEquals, SelfTextEquals, Position };

struct Predicate {
  PredicateKind kind = PredicateKind::Position;
  TagTest tag;             // child tests
  std::string attribute;   // local name, or `{uri}local`
  std::string value;
  bool from_last = false;  // last() - position
  std::int64_t position = 0;
};

}  // namespace

struct ElementPath::Step {
  enum class Axis { Child, Descendant, Self, Parent } axis = Axis::Child;
  TagTest tag;
  std::vector<Predicate> predicates;
};

namespace {

using Step = ElementPath::Step;

[[noreturn]] void fail(const std::string& why) { throw ElementPathError(why); }

TagTest parse_tag(std::string_view text) {
  TagTest t;
  if (text == "*") {
    t.any = true;
    return t;
  }
  if (!text.empty() && text.front() == '{') {
    const auto close = text.find('}');
    if (close == std::string_view::npos) fail("invalid path");
    const auto ns = text.substr(1, close - 1);
    t.local = std::string(text.substr(close + 1));
    if (ns == "*") t.any_namespace = true;
    else t.ns = std::string(ns);
    if (t.local == "*") {
      if (!t.any_namespace) fail("invalid tag");  // `{uri}*` is not supported here
      t.any = true;
    }
  } else {
    t.local = std::string(text);
  }
  if (t.local.empty() && !t.any) fail("invalid tag");
  return t;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> quoted(std::string_view s) {
  s = trim(s);
  if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front())
    return std::string(s.substr(1, s.size() - 2));
  return std::nullopt;
}

std::optional<std::int64_t> whole_number(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > 1'000'000'000) return std::nullopt;
  }
  return n;
}

Predicate parse_predicate(std::string_view body) {
  body = trim(body);
  Predicate p;
  if (body.empty()) fail("invalid predicate");
  if (auto n = whole_number(body)) {
    if (*n < 1) fail("XPath position >= 1 expected");
    p.kind = PredicateKind::Position;
    p.position = *n;
    return p;
  }
  if (body.rfind("last()", 0) == 0) {
    auto rest = trim(body.substr(6));
    p.kind = PredicateKind::Position;
    p.from_last = true;
    if (rest.empty()) return p;
    if (rest.front() != '-') fail("unsupported expression");
    auto n = whole_number(rest.substr(1));
    if (!n) fail("unsupported expression");
    p.position = *n;
    return p;
  }
  if (body.front() == '@') {
    const auto ne = body.find("!=");
    const auto eq = body.find('=');
    if (eq == std::string_view::npos) {
      p.kind = PredicateKind::HasAttribute;
      p.attribute = std::string(trim(body.substr(1)));
    } else {
      const bool differs = ne != std::string_view::npos && ne + 1 == eq;
      p.kind = differs ? PredicateKind::AttributeDiffers : PredicateKind::AttributeEquals;
      p.attribute = std::string(trim(body.substr(1, differs ? ne - 1 : eq - 1)));
      auto v = quoted(body.substr(eq + 1));
      if (!v) fail("invalid predicate");
      p.value = *v;
    }
    if (p.attribute.empty()) fail("invalid predicate");
    return p;
  }
  const auto eq = body.find('=');
  if (eq == std::string_view::npos) {
    p.kind = PredicateKind::HasChild;
    p.tag = parse_tag(body);
    return p;
  }
  auto v = quoted(body.substr(eq + 1));
  if (!v) fail("invalid predicate");
  p.value = *v;
  const auto name = trim(body.substr(0, eq));
  if (name == ".") {
    p.kind = PredicateKind::SelfTextEquals;
  } else {
    p.kind = PredicateKind::ChildTextEquals;
    p.tag = parse_tag(name);
  }
  return p;
}

std::vector<Step> parse(std::string_view text) {
  std::string path(trim(text));
  if (path.empty()) fail("empty path");
  if (path.front() == '/') fail("cannot use absolute path on element");
  // A trailing "/" asks for every child.
  if (path.back() == '/') path += '*';
  std::vector<Step> steps;
  std::size_t i = 0;
  bool descendant = false;
  while (i < path.size()) {
    if (path[i] == '/') {
      if (i + 1 < path.size() && path[i + 1] == '/') {
        descendant = true;
        i += 2;
      } else {
        ++i;
      }
      if (i >= path.size() || path[i] == '/') fail("invalid path");
      continue;
    }
    // One step: its name up to a "/" or "[" (braces may hold "/").
    const std::size_t start = i;
    if (path[i] == '{') {
      const auto close = path.find('}', i);
      if (close == std::string::npos) fail("invalid path");
      i = close + 1;
    }
    while (i < path.size() && path[i] != '/' && path[i] != '[') ++i;
    const std::string_view name = std::string_view(path).substr(start, i - start);
    Step step;
    if (name == ".") {
      step.axis = Step::Axis::Self;
    } else if (name == "..") {
      step.axis = Step::Axis::Parent;
    } else if (name.empty()) {
      if (steps.empty() && !descendant) fail("invalid path");
      // "a/[1]" is not a path; predicates need a step.
      fail("invalid path");
    } else {
      step.axis = descendant ? Step::Axis::Descendant : Step::Axis::Child;
      step.tag = parse_tag(name);
    }
    if (descendant && (step.axis == Step::Axis::Self || step.axis == Step::Axis::Parent)) fail("invalid descendant");
    descendant = false;
    while (i < path.size() && path[i] == '[') {
      std::size_t j = i + 1;
      char quote = 0;
      for (; j < path.size(); ++j) {
        if (quote) {
          if (path[j] == quote) quote = 0;
        } else if (path[j] == '\'' || path[j] == '"') {
          quote = path[j];
        } else if (path[j] == ']') {
          break;
        }
      }
      if (j >= path.size()) fail("invalid predicate");
      step.predicates.push_back(parse_predicate(std::string_view(path).substr(i + 1, j - i - 1)));
      i = j + 1;
    }
    if (i < path.size() && path[i] != '/') fail("invalid path");
    steps.push_back(std::move(step));
  }
  return steps;
}

std::optional<std::string> attribute_of(const xmlNode* n, const std::string& name) {
  std::string local = name;
  std::string ns;
  if (!name.empty() && name.front() == '{') {
    const auto close = name.find('}');
    if (close != std::string::npos) {
      ns = name.substr(1, close - 1);
      local = name.substr(close + 1);
    }
  }
  xmlChar* value = ns.empty() ? xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(local.c_str()))
                              : xmlGetNsProp(n, reinterpret_cast<const xmlChar*>(local.c_str()),
                                             reinterpret_cast<const xmlChar*>(ns.c_str()));
  if (!value) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

bool has_matching_child(const xmlNode* n, const Predicate& p) {
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (!p.tag.matches(c)) continue;
    if (p.kind == PredicateKind::HasChild || xml_all_text(c) == p.value) return true;
  }
  return false;
}

// The element's place among its parent's children of the same tag.
bool at_position(xmlNode* n, const Predicate& p) {
  const xmlNode* parent = n->parent;
  if (!parent || parent->type != XML_ELEMENT_NODE) return false;
  std::vector<xmlNode*> same;
  for (xmlNode* c = parent->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && xml_local_name(c) == xml_local_name(n) && xml_namespace(c) == xml_namespace(n))
      same.push_back(c);
  }
  std::int64_t index = p.from_last ? static_cast<std::int64_t>(same.size()) - 1 - p.position : p.position - 1;
  return index >= 0 && index < static_cast<std::int64_t>(same.size()) && same[static_cast<std::size_t>(index)] == n;
}

bool passes(xmlNode* n, const Predicate& p) {
  switch (p.kind) {
    case PredicateKind::HasAttribute: return attribute_of(n, p.attribute).has_value();
    case PredicateKind::AttributeEquals: return attribute_of(n, p.attribute) == p.value;
    case PredicateKind::AttributeDiffers: {
      auto v = attribute_of(n, p.attribute);
      return v && *v != p.value;
    }
    case PredicateKind::HasChild:
    case PredicateKind::ChildTextEquals: return has_matching_child(n, p);
    case PredicateKind::SelfTextEquals: return xml_all_text(n) == p.value;
    case PredicateKind::Position: return at_position(n, p);
  }
  return false;
}

void descendants(xmlNode* n, const TagTest& tag, std::vector<xmlNode*>& out) {
  for (xmlNode* c = n->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (tag.matches(c)) out.push_back(c);
    descendants(c, tag, out);
  }
}

}  // namespace

ElementPath::ElementPath(std::vector<Step> steps) : steps_(std::move(steps)) {}
ElementPath::~ElementPath() = default;

std::shared_ptr<const ElementPath> ElementPath::compile(std::string_view text) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const ElementPath>, std::less<>> cache;
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(text); it != cache.end()) return it->second;
  }
  auto compiled = std::make_shared<const ElementPath>(parse(text));
  std::lock_guard lock(mutex);
  if (cache.size() >= 1024) cache.clear();
  cache.emplace(std::string(text), compiled);
  return compiled;
}

std::vector<_xmlNode*> ElementPath::find_all(_xmlNode* start) const {
  std::vector<xmlNode*> current{start};
  for (const Step& step : steps_) {
    std::vector<xmlNode*> next;
    std::set<xmlNode*> seen;  // ".." may reach one parent from several children
    auto keep = [&](xmlNode* n) {
      if (seen.insert(n).second) next.push_back(n);
    };
    for (xmlNode* n : current) {
      switch (step.axis) {
        case Step::Axis::Self: keep(n); break;
        case Step::Axis::Parent:
          if (n->parent && n->parent->type == XML_ELEMENT_NODE) keep(n->parent);
          break;
        case Step::Axis::Child:
          for (xmlNode* c = n->children; c; c = c->next) {
            if (step.tag.matches(c)) keep(c);
          }
          break;
        case Step::Axis::Descendant: {
          std::vector<xmlNode*> found;
          descendants(n, step.tag, found);
          for (xmlNode* f : found) keep(f);
          break;
        }
      }
    }
    for (const Predicate& p : step.predicates) {
      std::vector<xmlNode*> kept;
      for (xmlNode* n : next) {
        if (passes(n, p)) kept.push_back(n);
      }
      next = std::move(kept);
    }
    current = std::move(next);
    if (current.empty()) break;
  }
  return current;
}

_xmlNode* ElementPath::find(_xmlNode* start) const {
  auto all = find_all(start);
  return all.empty() ? nullptr : all.front();
}

}  // namespace vx::adaptors::api
