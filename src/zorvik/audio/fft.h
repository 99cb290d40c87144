#pragma once
// Real-input discrete Fourier transforms in double precision for the batch
// analyses (wire test, echo). Each object owns one FFTW plan and the aligned
// buffer it was made for; making and destroying plans goes through one
// process-wide mutex, because FFTW's planner is not thread-safe while
// executing a finished plan is. Plans use FFTW_ESTIMATE, so making one never
// measures or touches the buffer's contents.
//
// The transforms run in place: the samples and the bins share one buffer, so
// a transform touches half the fresh memory two buffers would (first touches
// of fresh pages are a large share of a long transform's cost). A buffer of
// a few megabytes asks the system for huge pages for the same reason.
//
// Not for audio callbacks: constructing a transform allocates and locks.
#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace zorvik::audio {

namespace fft_detail {
struct FreeBuffer {
  void operator()(void* p) const noexcept;
};
struct PlanHandle;
struct DestroyPlan {
  void operator()(PlanHandle* p) const noexcept;
};
}  // namespace fft_detail

// Forward transform of `size` real samples into size / 2 + 1 bins,
// unnormalised. run() overwrites the samples with the bins.
class RealForward {
 public:
  // A buffer for transforms of up to max(size, capacity) samples, planned
  // for `size`.
  explicit RealForward(std::size_t size, std::size_t capacity = 0);
  // Plans for `size` samples on the same buffer (no new memory); throws
  // std::invalid_argument beyond the capacity.
  void resize(std::size_t size);
  std::span<double> input() { return {reinterpret_cast<double*>(buf_.get()), size_}; }
  std::span<const std::complex<double>> output() const { return {buf_.get(), bins()}; }
  std::size_t size() const { return size_; }
  std::size_t bins() const { return size_ / 2 + 1; }
  void run();

 private:
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::unique_ptr<std::complex<double>[], fft_detail::FreeBuffer> buf_;
  std::unique_ptr<fft_detail::PlanHandle, fft_detail::DestroyPlan> plan_;
};

// Inverse of RealForward: size / 2 + 1 bins into `size` real samples,
// normalised by 1 / size. run() overwrites the bins with the samples.
class RealInverse {
 public:
  explicit RealInverse(std::size_t size);
  std::span<std::complex<double>> input() { return {buf_.get(), bins()}; }
  std::span<const double> output() const { return {reinterpret_cast<const double*>(buf_.get()), size_}; }
  std::size_t size() const { return size_; }
  std::size_t bins() const { return size_ / 2 + 1; }
  void run();

 private:
  std::size_t size_;
  std::unique_ptr<std::complex<double>[], fft_detail::FreeBuffer> buf_;
  std::unique_ptr<fft_detail::PlanHandle, fft_detail::DestroyPlan> plan_;
};

}  // namespace zorvik::audio
