#pragma once
// ElementPath, the small path language of XML replies: tags (`{uri}tag` for
// a namespaced one, `{*}tag` for any namespace), `*`, `.`, `..`, `//`, and
// the predicates `[@attr]`, `[@attr='v']`, `[@attr!='v']`, `[tag]`,
// `[tag='text']`, `[.='text']`, `[n]`, `[last()]` and `[last()-n]`. A path
// starts at an element and names its children, never the element itself.
//
//   auto path = ElementPath::compile("items/item[@kind='a']");
//   for (_xmlNode* e : path->find_all(document.root())) ...
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/errors.hpp"

struct _xmlNode;

namespace vx::adaptors::api {

// A path the language refuses.
VX_DECLARE_ERROR(ElementPathError, ValueError);

class ElementPath {
 public:
  struct Step;
  ~ElementPath();
  ElementPath(const ElementPath&) = delete;
  ElementPath& operator=(const ElementPath&) = delete;

  // Parses once per distinct text (a bounded cache shared by all threads).
  // Throws ElementPathError.
  [[nodiscard]] static std::shared_ptr<const ElementPath> compile(std::string_view text);

  // Every match below `start`, in document order.
  [[nodiscard]] std::vector<_xmlNode*> find_all(_xmlNode* start) const;
  // The first match, or null.
  [[nodiscard]] _xmlNode* find(_xmlNode* start) const;

  explicit ElementPath(std::vector<Step> steps);

 private:
  std::vector<Step> steps_;
};

}  // namespace vx::adaptors::api
