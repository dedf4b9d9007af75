#include "backend/filter/prepared_test.hpp"

namespace vx::filter {

struct PreparedTest::Node {};

PreparedTest::PreparedTest(std::shared_ptr<const Query> query, Variables variables)
    : query_(std::move(query)), variables_(std::move(variables)) {}
PreparedTest::~PreparedTest() = default;
PreparedTest::PreparedTest(PreparedTest&&) noexcept = default;
PreparedTest& PreparedTest::operator=(PreparedTest&&) noexcept = default;

bool PreparedTest::passes(const Record& record) { return query_->record_passes_query(record, variables_); }

}  // namespace vx::filter
