// Every allocation of the POSIX layer's tests comes through here, so a test can have those
// of some size fail, as they do when memory runs out.
#include <cstddef>
#include <cstdlib>
#include <new>

std::size_t allocations_fail_from = 0;

void* operator new(std::size_t size) {
  if (allocations_fail_from != 0 && size >= allocations_fail_from) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
