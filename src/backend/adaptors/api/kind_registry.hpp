#pragma once
// A closed set of record kinds told apart by a tag key (`name` for
// endpoints, `type_name` for authentication schemes), read through the
// model kit as a union. Each kind's full reader is installed at start-up by
// tag; a known tag whose kind has none installed yet is read by the
// family's stand-in, which keeps the stored object and writes it back
// unchanged; any other tag (or none) is a validation error at the dotted
// location of the record. A family with an empty tag key has one kind.
//
//   KindRegistry<AdaptorEndpoint>& r = endpoint_kinds();
//   r.register_kind("Extract", [] { return std::make_shared<ExtractEndpoint>(); });
//
// Base must offer `bool read_json(const Value&, model::ReadContext&)`,
// `Value to_json() const` and `const model::SchemaBase& stored_schema() const`
// (the schema its read_json reads, for the family's JSON Schema).
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/model.hpp"

namespace vx::model::detail {
const Value* find_tag(const Value& v, const std::string& name, const std::string& tag_key, ReadContext& ctx);
void report_unknown_tag(const Value& tag, const std::string& tag_key, const std::vector<Value>& tags,
                        ReadContext& ctx);
}  // namespace vx::model::detail

namespace vx::adaptors::api {

template <class Base>
class KindRegistry final : public model::UnionBase<Base> {
 public:
  // An empty object of one kind, filled by its read_json.
  using Factory = std::function<std::shared_ptr<Base>()>;
  // The stand-in for a known tag without a factory.
  using StandIn = std::function<std::shared_ptr<Base>(const std::string& tag)>;

  KindRegistry(std::string name, std::string tag_key, std::vector<std::string> tags, StandIn stand_in)
      : name_(std::move(name)), tag_key_(std::move(tag_key)), stand_in_(std::move(stand_in)) {
    for (auto& t : tags) kinds_.emplace_back(std::move(t), nullptr);
  }

  // Installs the reader of one kind and returns the one it replaces (empty
  // when none); a tag outside the family is refused (ValueError).
  Factory register_kind(std::string_view tag, Factory factory) {
    std::lock_guard lock(mutex_);
    for (auto& [t, f] : kinds_) {
      if (t == tag) {
        std::swap(f, factory);
        return factory;
      }
    }
    throw ValueError("Unknown " + name_ + " kind '" + std::string(tag) + "'.");
  }
  [[nodiscard]] bool is_registered(std::string_view tag) const {
    std::lock_guard lock(mutex_);
    for (const auto& [t, f] : kinds_) {
      if (t == tag) return f != nullptr;
    }
    return false;
  }
  [[nodiscard]] std::vector<std::string> tags() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [t, f] : kinds_) out.push_back(t);
    return out;
  }

  [[nodiscard]] const std::string& name() const noexcept override { return name_; }
  [[nodiscard]] const std::string& tag_key() const noexcept { return tag_key_; }

  [[nodiscard]] std::shared_ptr<Base> read(const Value& v, model::ReadContext& ctx) const override {
    std::string tag;
    Factory factory;
    if (tag_key_.empty()) {
      std::lock_guard lock(mutex_);
      tag = kinds_.front().first;
      factory = kinds_.front().second;
    } else {
      const Value* found = model::detail::find_tag(v, name_, tag_key_, ctx);
      if (found == nullptr) return nullptr;
      bool known = false;
      {
        std::lock_guard lock(mutex_);
        for (const auto& [t, f] : kinds_) {
          if (found->is_string() && found->as_string() == t) {
            known = true;
            tag = t;
            factory = f;
            break;
          }
        }
      }
      if (!known) {
        std::vector<Value> all;
        for (const auto& t : tags()) all.emplace_back(t);
        model::detail::report_unknown_tag(*found, tag_key_, all, ctx);
        return nullptr;
      }
    }
    std::shared_ptr<Base> obj = factory ? factory() : stand_in_(tag);
    if (!obj->read_json(v, ctx)) return nullptr;
    return obj;
  }

  [[nodiscard]] Value write(const Base& obj) const override { return obj.to_json(); }

  [[nodiscard]] Value json_schema(model::JsonSchemaBuilder& b) const override {
    std::vector<std::pair<Value, Value>> tag_refs;
    for (const auto& t : tags()) {
      Factory factory;
      {
        std::lock_guard lock(mutex_);
        for (const auto& [known, f] : kinds_) {
          if (known == t) factory = f;
        }
      }
      std::shared_ptr<Base> obj = factory ? factory() : stand_in_(t);
      tag_refs.emplace_back(Value(t), b.ref(obj->stored_schema()));
    }
    if (tag_key_.empty()) return tag_refs.front().second;
    return model::detail::tagged_union_schema(b, tag_key_, tag_refs);
  }

 private:
  std::string name_;
  std::string tag_key_;
  StandIn stand_in_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Factory>> kinds_;
};

}  // namespace vx::adaptors::api
