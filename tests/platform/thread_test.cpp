/*
 * Runs small lambdas on threads from start_named_thread and joins each before checking what it
 * wrote, so nothing is read early; an exception thrown inside one thread must leave the process
 * able to start another.
 */
#include "zorvik/platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>

namespace zorvik {
namespace {

TEST(NamedThread, CarriesItsName) {
  char name[32] = {};
  auto t = start_named_thread("zorvik-test", [&] { pthread_getname_np(pthread_self(), name, sizeof name); });
  t.join();
  EXPECT_STREQ(name, "zorvik-test");
}

TEST(NamedThread, ExceptionIsContainedAndProcessLives) {
  std::atomic<bool> after{false};
  auto t = start_named_thread("zorvik-throw", [] { throw std::runtime_error("boom"); });
  t.join();
  auto u = start_named_thread("zorvik-after", [&] { after = true; });
  u.join();
  EXPECT_TRUE(after.load());
}

}  // namespace
}  // namespace zorvik
