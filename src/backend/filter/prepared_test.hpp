#pragma once
// Testing many records against one filter with one set of variables, with
// the same answers and the same errors at the same records as
// `record_passes_query`, but cheaper: a formula that calls no function or
// method is evaluated once (its value depends on the variables alone), a
// text value is decoded once per field type, and field names are resolved
// to slots once per record layout.
//
// A PreparedTest belongs to one thread at a time (it keeps what it learned);
// make one per thread. Take the GIL around a chunk when formulas call
// functions, so evaluating them per record does not take it every time.
#include <memory>
#include <vector>

#include "backend/data_model/record.hpp"
#include "backend/filter/query.hpp"

namespace vx::filter {

class PreparedTest {
 public:
  PreparedTest(std::shared_ptr<const Query> query, Variables variables);
  ~PreparedTest();
  PreparedTest(PreparedTest&&) noexcept;
  PreparedTest& operator=(PreparedTest&&) noexcept;

  // Tests with `variables` from now on, as a test made for them would (the
  // values and errors computed from the earlier ones are dropped; the query's
  // prepared form and the slots found are kept). The test refers to
  // `variables` without a copy: they must outlive its use.
  void rebind(const Variables& variables);

  // query->record_passes_query(record, variables), answer and errors alike.
  [[nodiscard]] bool passes(const Record& record);
  // The records that pass, in order, testing each as passes() does (the
  // first error stops). Reads ahead in the chunk, so records spread over
  // memory are fetched while earlier ones are tested.
  [[nodiscard]] std::vector<RecordPtr> select(const std::vector<RecordPtr>& records);

  struct Node;
  struct Binding;
  class Plan;

 private:
  std::shared_ptr<const Query> query_;
  std::unique_ptr<Binding> bound_;  // the nodes refer to it
  std::unique_ptr<Node> root_;
  bool per_record_ = false;  // whether a record's test may evaluate a formula
  // The slots of the referenced fields in the last layout read ahead.
  std::shared_ptr<const FieldLayout> ahead_layout_;
  std::vector<std::size_t> ahead_slots_;
  std::unique_ptr<Plan> plan_;
  bool plan_tried_ = false;
};

}  // namespace vx::filter
