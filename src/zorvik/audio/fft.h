#pragma once
// Real-input discrete Fourier transforms in double precision for the batch
// analyses (wire test, echo). Each object owns one FFTW plan and the aligned
// buffers it was made for; making and destroying plans goes through one
// process-wide mutex, because FFTW's planner is not thread-safe while
// executing a finished plan is. Plans use FFTW_ESTIMATE, so making one never
// measures or touches the buffers' contents.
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
// unnormalised.
class RealForward {
 public:
  explicit RealForward(std::size_t size);
  std::span<double> input() { return {in_.get(), size_}; }
  std::span<const std::complex<double>> output() const { return {out_.get(), bins()}; }
  std::size_t size() const { return size_; }
  std::size_t bins() const { return size_ / 2 + 1; }
  void run();

 private:
  std::size_t size_;
  std::unique_ptr<double[], fft_detail::FreeBuffer> in_;
  std::unique_ptr<std::complex<double>[], fft_detail::FreeBuffer> out_;
  std::unique_ptr<fft_detail::PlanHandle, fft_detail::DestroyPlan> plan_;
};

// Inverse of RealForward: size / 2 + 1 bins into `size` real samples,
// normalised by 1 / size. run() consumes the input bins.
class RealInverse {
 public:
  explicit RealInverse(std::size_t size);
  std::span<std::complex<double>> input() { return {in_.get(), bins()}; }
  std::span<const double> output() const { return {out_.get(), size_}; }
  std::size_t size() const { return size_; }
  std::size_t bins() const { return size_ / 2 + 1; }
  void run();

 private:
  std::size_t size_;
  std::unique_ptr<std::complex<double>[], fft_detail::FreeBuffer> in_;
  std::unique_ptr<double[], fft_detail::FreeBuffer> out_;
  std::unique_ptr<fft_detail::PlanHandle, fft_detail::DestroyPlan> plan_;
};

}  // namespace zorvik::audio
