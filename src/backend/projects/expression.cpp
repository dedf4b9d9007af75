#include "backend/projects/expression.hpp"

#include <mutex>

#include "backend/core/errors.hpp"

namespace vx::projects {

namespace {

struct FactorySlot {
  std::mutex mutex;
  std::shared_ptr<const ExpressionFactory> factory;
};

FactorySlot& slot() {
  static FactorySlot s;
  return s;
}

}  // namespace

void install_expression_factory(ExpressionFactory factory) {
  auto next = factory ? std::make_shared<const ExpressionFactory>(std::move(factory)) : nullptr;
  std::lock_guard lock(slot().mutex);
  slot().factory = std::move(next);
}

std::unique_ptr<Expression> make_expression(const std::string& expression_string) {
  std::shared_ptr<const ExpressionFactory> factory;
  {
    std::lock_guard lock(slot().mutex);
    factory = slot().factory;
  }
  if (!factory) throw RuntimeError("Formula evaluation is not available.");
  return (*factory)(expression_string);
}

}  // namespace vx::projects
