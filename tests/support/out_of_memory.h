// Running out of memory on purpose: a test program linked with out_of_memory.cc has every
// allocation come through it, and can make those of some size fail as they do when memory
// runs out. Not for the fuzzers, whose sanitizer runtime brings allocation functions of
// its own.
#pragma once

#include <cstddef>

namespace omenix {

/// When not 0, every allocation of this many bytes or more fails with std::bad_alloc. A
/// plain global, 0 before any code runs: operator new reads it while static objects are
/// still being built.
extern std::size_t allocations_fail_from;

/// Allocations of `size` bytes or more fail while it lives, and none once it is gone,
/// whatever way the test leaves the scope.
class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t size) { allocations_fail_from = size; }
  ~FailingAllocations() { allocations_fail_from = 0; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace omenix
