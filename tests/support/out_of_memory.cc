// Every allocation of the test program comes through here, so a test can have the large
// ones fail (out_of_memory.h).
#include "out_of_memory.h"

#include <cstdlib>
#include <new>

std::size_t omenix::allocations_fail_from = 0;

void* operator new(std::size_t size) {
  const std::size_t limit = omenix::allocations_fail_from;
  if (limit != 0 && size >= limit) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
