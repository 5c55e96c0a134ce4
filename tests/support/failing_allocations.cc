// Every allocation of the unit tests comes through here, so a test can make the large ones
// fail as they do when memory runs out (fake::allocations_fail_over). Linked into the unit
// tests only: a fuzzer's sanitizer runtime brings allocation functions of its own.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "fake_platform.h"

void* operator new(std::size_t size) {
  const std::size_t limit = omenix::fake::allocations_fail_over;
  if (limit != 0 && size > limit) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
