// The replaced global operator new behind RefusedAllocations. Only the throwing forms are
// replaced: the standard library's other forms call them.
#include "refused_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> refusing{false};

void* Allocate(std::size_t size) {
  if (refusing.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

namespace drivertest {

RefusedAllocations::RefusedAllocations() { refusing = true; }
RefusedAllocations::~RefusedAllocations() { refusing = false; }

}  // namespace drivertest

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
