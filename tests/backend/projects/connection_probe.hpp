#pragma once
// A connection for run tests: an in-memory connection whose test answer is
// set by the test, and which writes every enter, exit and test into a
// journal shared by the connections of one test.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/in_memory_connection.hpp"

namespace vx::test {

struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

class ProbeConnection : public InMemoryConnection {
 public:
  explicit ProbeConnection(std::string type = "DatabaseConnection") : InMemoryConnection(std::move(type)) {}
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::atomic<bool> reachable{true};
  std::atomic<int> tests{0};
  std::function<void()> on_enter;

  bool test_connection(const StopCheck& = {}) override {
    ++tests;
    return reachable.load();
  }
  void enter() override {
    journal->add("enter " + name);
    if (on_enter) on_enter();
  }
  void exit(std::exception_ptr failure) override { journal->add(std::string(failure ? "exit after error " : "exit ") + name); }

  // A connection of `adaptor` (registered in ADAPTORS by the caller).
  static std::shared_ptr<ProbeConnection> make(const InMemoryAdaptor& adaptor, const std::string& connection_name,
                                               std::int64_t max_threads, std::shared_ptr<Journal> journal) {
    auto c = std::make_shared<ProbeConnection>(InMemoryConnection::type_for(adaptor.type_name()));
    ValueMap fields;
    fields.set(Value("name"), Value(connection_name));
    fields.set(Value("adaptor_id"), Value(adaptor.id));
    fields.set(Value("max_threads"), Value(max_threads));
    fields.set(Value("connection_details"), Value::map());
    c->init(fields);
    c->journal = std::move(journal);
    return c;
  }
};

}  // namespace vx::test
