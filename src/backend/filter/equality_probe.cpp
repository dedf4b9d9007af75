#include "backend/filter/equality_probe.hpp"

namespace vx::filter {

std::optional<EqualityProbe> equality_probe(const Query&, const Variables&) { return std::nullopt; }

EqualityIndex::EqualityIndex(std::string field, bool text_forms) : field_(std::move(field)), text_forms_(text_forms) {}

void EqualityIndex::add(std::size_t position, const Record&) { always_.push_back(position); }

std::vector<std::size_t> EqualityIndex::candidates(const EqualityProbe&) const { return always_; }

}  // namespace vx::filter
