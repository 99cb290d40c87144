#pragma once
// Counts the global operator new calls made by the current thread.
//
// Linking this file replaces the global operator new and delete of the test
// executable (they forward to malloc and free); counting happens only on a
// thread inside an AllocationCounter's scope, so other threads and other
// tests are unaffected.
//
//   zorvik::test::AllocationCounter counter;
//   buffer.read_into(out);
//   EXPECT_EQ(counter.count(), 0u);
#include <cstddef>

namespace zorvik::test {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Allocations by this thread since the counter was made.
  std::size_t count() const;

 private:
  std::size_t start_;
};

}  // namespace zorvik::test
