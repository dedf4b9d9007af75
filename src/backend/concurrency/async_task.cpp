/*
 * Checks the pool's worker count and builds the text for its failure log lines; both text
 * functions rely on describe(), which rethrows the stored exception to learn its type.
 */
#include "backend/concurrency/async_task.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace vx::detail {

int checked_worker_count(std::optional<int> workers, const std::string& target_name) {
  // The pool's constructor passes its own target_name_ member, which must therefore stay declared
  // before workers_.
  const int count = workers.value_or(1);
  if (count <= 0) {
    throw ValueError("Invalid number of workers '" + std::to_string(count) + "' specified for async task " +
                     target_name + ".");
  }
  return count;
}

namespace {

std::string demangled(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

struct Described {
  std::string kind;
  std::string message;
};

// `error` must not be null, as rethrowing a null pointer is undefined. The first matching handler
// wins, so std::exception stays below the specific types.
Described describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return {e.kind(), e.what()};
  } catch (const ExecutionCancelled& e) {
    return {"ExecutionCancelled", e.what()};
  } catch (const std::exception& e) {
    // typeid on the reference yields the dynamic type: a thrown std::out_of_range is reported as
    // such, not as std::exception.
    return {demangled(typeid(e).name()), e.what()};
  } catch (...) {
    return {"unknown", "unknown error"};
  }
}

}  // namespace

std::string error_message(const std::exception_ptr& error) { return describe(error).message; }

std::string error_trace(const std::exception_ptr& error) {
  const Described d = describe(error);
  return d.kind + ": " + d.message;
}

}  // namespace vx::detail
