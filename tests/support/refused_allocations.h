// A program's allocations refused on request, to show how a call behaves when the system runs
// out of memory. The program that links refused_allocations.cpp replaces the global operator
// new: while a RefusedAllocations object lives, every allocation throws std::bad_alloc, as
// it does when memory is exhausted.
#pragma once

namespace drivertest {

class RefusedAllocations {
 public:
  RefusedAllocations();
  ~RefusedAllocations();
  RefusedAllocations(const RefusedAllocations&) = delete;
  RefusedAllocations& operator=(const RefusedAllocations&) = delete;
};

}  // namespace drivertest
