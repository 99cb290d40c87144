/*
 * Replaces the global operator new and delete, and counts the allocations a thread makes while an
 * AllocationCounter is alive on it. The new forms count first and then take memory from malloc or
 * aligned_alloc; the delete forms give it back with free. Two thread-local variables link the
 * operators to the counters.
 */
#include "support/counting_allocator.h"

#include <cstdlib>
#include <new>

namespace {

// Plain thread-locals with constant initialisation: safe to touch from
// operator new at any point of a thread's life.
thread_local int t_depth = 0;
// Only ever grows; each counter subtracts the value it started from.
thread_local std::size_t t_count = 0;

void note_allocation() {
  if (t_depth > 0) ++t_count;
}

void* allocate(std::size_t size) {
  note_allocation();
  // malloc(0) may return null, which would look like a failure, so an empty request asks for one
  // byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  note_allocation();
  const auto a = static_cast<std::size_t>(align);
  // Rounds up to a multiple of the alignment for aligned_alloc: 100 bytes at 64 become 163 / 64 *
  // 64 = 128.
  const std::size_t rounded = ((size == 0 ? 1 : size) + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace zorvik::test {

// Counters can nest: if an inner one starts after 2 allocations and 3 follow, it reports 3 and the
// outer one 5. Create, read and destroy a counter on one thread.
AllocationCounter::AllocationCounter() : start_(t_count) { ++t_depth; }
AllocationCounter::~AllocationCounter() { --t_depth; }
std::size_t AllocationCounter::count() const { return t_count - start_; }

}  // namespace zorvik::test

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}

// free accepts memory from both malloc and aligned_alloc, so the size and alignment can be
// ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
