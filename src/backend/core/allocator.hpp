#pragma once
// Process-wide heap policy for processes that move bulk data.
//
// The data plane builds and frees large trees of small objects chunk after
// chunk (a parsed JSON page, a chunk of records). With glibc's defaults the
// freed top of the heap goes back to the kernel and the next chunk faults
// every page in again, which costs more than the parsing itself. Entry
// points (server, execution worker, benchmarks) call this once, first thing.
namespace vx {

// Keeps up to 512 MB of freed heap for reuse and serves blocks below 64 MB
// from the heap instead of fresh mappings. Safe to call more than once.
void configure_allocator_for_bulk_data() noexcept;

}  // namespace vx
