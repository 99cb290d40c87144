#include "zorvik/audio/fft.h"

#include <fftw3.h>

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

template <class T>
T* allocate(std::size_t count) {
  void* p = fftw_malloc(sizeof(T) * (count == 0 ? 1 : count));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}
}  // namespace

void FreeBuffer::operator()(void* p) const noexcept { fftw_free(p); }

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

RealForward::RealForward(std::size_t size) : size_(size) {
  check_size(size);
  in_.reset(fft_detail::allocate<double>(size));
  out_.reset(fft_detail::allocate<std::complex<double>>(bins()));
  plan_ = fft_detail::make_plan([&] {
    return fftw_plan_dft_r2c_1d(static_cast<int>(size_), in_.get(),
                                reinterpret_cast<fftw_complex*>(out_.get()), FFTW_ESTIMATE);
  });
}

void RealForward::run() { fftw_execute(plan_->plan); }

RealInverse::RealInverse(std::size_t size) : size_(size) {
  check_size(size);
  in_.reset(fft_detail::allocate<std::complex<double>>(bins()));
  out_.reset(fft_detail::allocate<double>(size));
  plan_ = fft_detail::make_plan([&] {
    return fftw_plan_dft_c2r_1d(static_cast<int>(size_), reinterpret_cast<fftw_complex*>(in_.get()),
                                out_.get(), FFTW_ESTIMATE);
  });
}

void RealInverse::run() {
  fftw_execute(plan_->plan);
  const double scale = 1.0 / static_cast<double>(size_);
  for (std::size_t i = 0; i < size_; ++i) out_[i] *= scale;
}

}  // namespace zorvik::audio
