#include "zorvik/audio/fft.h"

#include <fftw3.h>
#include <sys/mman.h>

#include <cstdlib>

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

namespace zorvik::audio {

namespace fft_detail {

// Wraps the opaque plan pointer so the header needs no FFTW include.
struct PlanHandle {
  fftw_plan plan;
};

namespace {
// FFTW's planner and plan destruction share global state; every call into
// them from any thread of the process takes this lock.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// Room for `bins` complex values, aligned for FFTW's vector code. From a few
// megabytes on, the buffer is aligned to and advised for huge pages: a long
// transform otherwise spends much of its time faulting in 4 KiB pages.
std::complex<double>* allocate_bins(std::size_t bins) {
  std::size_t bytes = sizeof(std::complex<double>) * (bins == 0 ? 1 : bins);
  const bool huge = bytes >= HUGE_PAGE;
  const std::size_t align = huge ? HUGE_PAGE : 64;
  bytes = (bytes + align - 1) / align * align;
  void* p = std::aligned_alloc(align, bytes);
  if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  if (huge) ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
#endif
  return static_cast<std::complex<double>*>(p);
}
}  // namespace

void FreeBuffer::operator()(void* p) const noexcept { std::free(p); }

void DestroyPlan::operator()(PlanHandle* p) const noexcept {
  {
    const std::lock_guard lock(planner_mutex());
    fftw_destroy_plan(p->plan);
  }
  delete p;
}

template <class Make>
std::unique_ptr<PlanHandle, DestroyPlan> make_plan(Make make) {
  auto handle = std::make_unique<PlanHandle>();
  {
    const std::lock_guard lock(planner_mutex());
    handle->plan = make();
  }
  if (handle->plan == nullptr) throw std::runtime_error("fft plan could not be made");
  return std::unique_ptr<PlanHandle, DestroyPlan>(handle.release());
}

}  // namespace fft_detail

namespace {
void check_size(std::size_t size) {
  if (size == 0 || size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("fft length out of range");
  }
}
}  // namespace

RealForward::RealForward(std::size_t size, std::size_t capacity) : capacity_(std::max(size, capacity)) {
  check_size(capacity_);
  buf_.reset(fft_detail::allocate_bins(capacity_ / 2 + 1));
  resize(size);
}

void RealForward::resize(std::size_t size) {
  check_size(size);
  if (size > capacity_) throw std::invalid_argument("fft length beyond the buffer");
  plan_.reset();
  size_ = size;
  auto* bins = reinterpret_cast<fftw_complex*>(buf_.get());
  plan_ = fft_detail::make_plan(
      [&] { return fftw_plan_dft_r2c_1d(static_cast<int>(size_), reinterpret_cast<double*>(bins), bins, FFTW_ESTIMATE); });
}

void RealForward::run() { fftw_execute(plan_->plan); }

RealInverse::RealInverse(std::size_t size) : size_(size) {
  check_size(size);
  buf_.reset(fft_detail::allocate_bins(bins()));
  auto* bins = reinterpret_cast<fftw_complex*>(buf_.get());
  plan_ = fft_detail::make_plan(
      [&] { return fftw_plan_dft_c2r_1d(static_cast<int>(size_), bins, reinterpret_cast<double*>(bins), FFTW_ESTIMATE); });
}

void RealInverse::run() {
  fftw_execute(plan_->plan);
  double* out = reinterpret_cast<double*>(buf_.get());
  const double scale = 1.0 / static_cast<double>(size_);
  for (std::size_t i = 0; i < size_; ++i) out[i] *= scale;
}

}  // namespace zorvik::audio
