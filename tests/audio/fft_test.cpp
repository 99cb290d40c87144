// The in-place real transforms against a direct evaluation of the sums, at
// lengths FFTW splits in different ways (a prime, odd, powers of two), and a
// buffer re-planned for a shorter length.
#include "zorvik/audio/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace zorvik::audio {
namespace {

std::vector<double> samples(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<double> x(n);
  for (auto& v : x) v = d(gen);
  return x;
}

// Evaluates one bin straight from the definition, as a reference that shares no code with the
// transform. Reducing i * j modulo the length leaves the phase unchanged and keeps the angle below
// one turn, where it loses less precision: at length 2640, i = 2639 and j = 1320 reduce to 1320,
// which is half a turn.
std::complex<double> direct_bin(const std::vector<double>& x, std::size_t j) {
  std::complex<double> sum{0.0, 0.0};
  const double n = static_cast<double>(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    sum += x[i] * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>((i * j) % x.size()) / n);
  }
  return sum;
}

void expect_transform(RealForward& fft, const std::vector<double>& x) {
  ASSERT_EQ(fft.size(), x.size());
  // The transform overwrites its own input, so the buffer is refilled before each run and the
  // reference sums are taken from x.
  std::copy(x.begin(), x.end(), fft.input().begin());
  fft.run();
  const auto out = fft.output();
  ASSERT_EQ(out.size(), x.size() / 2 + 1);
  for (std::size_t j = 0; j < out.size(); ++j) {
    const auto want = direct_bin(x, j);
    ASSERT_NEAR(out[j].real(), want.real(), 1e-9) << x.size() << " bin " << j;
    ASSERT_NEAR(out[j].imag(), want.imag(), 1e-9) << x.size() << " bin " << j;
  }
}

TEST(Fft, ForwardMatchesTheSumsAtEveryKindOfLength) {
  for (std::size_t n : {1u, 2u, 3u, 7u, 64u, 255u, 1009u, 2640u}) {
    RealForward fft(n);
    expect_transform(fft, samples(n, static_cast<unsigned>(n)));
  }
}

TEST(Fft, OneBufferReplannedForShorterLengths) {
  RealForward fft(3000);
  // A resize within the capacity must keep the same memory, also when the length grows again from
  // 1009 to 3000.
  const auto* before = fft.output().data();
  for (std::size_t n : {2640u, 1009u, 3000u, 7u}) {
    fft.resize(n);
    EXPECT_EQ(fft.output().data(), before) << n;
    expect_transform(fft, samples(n, 3));
  }
  // With one constructor argument the first length is also the capacity, so 3001 is one too many.
  EXPECT_THROW(fft.resize(3001), std::invalid_argument);
  EXPECT_THROW(fft.resize(0), std::invalid_argument);
  // A capacity above the first length leaves room for a longer plan later.
  RealForward roomy(16, 4096);
  roomy.resize(4096);
  expect_transform(roomy, samples(4096, 5));
}

TEST(Fft, InverseUndoesForward) {
  for (std::size_t n : {2u, 9u, 1009u, 4096u}) {
    const auto x = samples(n, 9);
    RealForward fwd(n);
    std::copy(x.begin(), x.end(), fwd.input().begin());
    fwd.run();
    // The length has to be given, because 4096 and 4097 samples both have 2049 bins. The round
    // trip must return x itself, not x times n as plain FFTW transforms would, so the scaling
    // belongs to these classes.
    RealInverse inv(n);
    std::copy(fwd.output().begin(), fwd.output().end(), inv.input().begin());
    inv.run();
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(inv.output()[i], x[i], 1e-12) << n << " at " << i;
  }
}

}  // namespace
}  // namespace zorvik::audio
