#pragma once
// Socket I/O on the loop: the loop's io_context and executor, and the
// completion token `use_task` with which a Beast or Asio operation is
// awaited inside a loop task.
//
//   namespace net = boost::asio;
//   Task<> echo(net::ip::tcp::socket& sock) {
//     char buf[512];
//     std::size_t n = co_await sock.async_read_some(net::buffer(buf), loop::use_task);
//     co_await net::async_write(sock, net::buffer(buf, n), loop::use_task);
//   }
//   net::ip::tcp::socket sock(loop::executor(loop));
//
// The operation joins the awaiting task's cancellation: each await binds a
// cancellation slot of its own, and cancelling the task emits it, so the
// operation ends at once (operation_aborted) and the task sees `Cancelled`.
// An operation that ignores cancellation runs to its end, and the task sees
// `Cancelled` then. Errors come out as boost::system::system_error; wrap
// the token as `net::as_tuple(loop::use_task)` to get the error code in the
// result instead. The result is the completion's values after the error
// code: nothing, one value, or a tuple.
//
// Deadlines: prefer `loop::timeout(seconds, task)` over Beast's own
// expiry timers, so that virtual-time tests see them. In virtual time the
// next timer fires only once no bytes are on their way between sockets of
// the process (see Loop::Options::virtual_time).
//
// Objects created on the executor must be destroyed before the loop is.
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "zorvik/loop/loop.h"

namespace zorvik::loop {

using Executor = boost::asio::io_context::executor_type;

// The loop's io_context and its executor (for sockets, resolvers, signal sets).
boost::asio::io_context& io_context(Loop& loop) noexcept;
Executor executor(Loop& loop) noexcept;

struct UseTask {
  constexpr UseTask() noexcept = default;
};
inline constexpr UseTask use_task{};

namespace detail {

void io_started(Context* ctx) noexcept;
void io_finished(Context* ctx) noexcept;

template <class... Ts>
struct ResultOf {
  using type = std::tuple<Ts...>;
};
template <class T>
struct ResultOf<T> {
  using type = T;
};
template <>
struct ResultOf<> {
  using type = void;
};

template <class T>
inline constexpr bool is_error_code_v = std::is_same_v<std::decay_t<T>, boost::system::error_code>;

template <class Initiation, class Sig, class... InitArgs>
class IoAwaiter;

template <class Initiation, class R, class... Args, class... InitArgs>
class IoAwaiter<Initiation, R(Args...), InitArgs...> final : public Suspension {
 public:
  template <class I, class... A>
  explicit IoAwaiter(I&& init, A&&... args) : init_(std::forward<I>(init)), args_(std::forward<A>(args)...) {}
  IoAwaiter(IoAwaiter&&) = delete;
  ~IoAwaiter() {
    if (in_flight_) io_finished(ctx_);
  }

  bool await_ready() noexcept { return false; }

  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    ctx_ = h.promise().ctx;
    h_ = h;
    if (ctx_->cancel_pending) return false;
    in_flight_ = true;
    io_started(ctx_);
    ctx_->waiting = this;
    try {
      std::apply([this](auto&... a) { std::move(init_)(Handler{this}, std::move(a)...); }, args_);
    } catch (...) {
      ctx_->woken(this);
      in_flight_ = false;
      io_finished(ctx_);
      throw;
    }
    return true;
  }

  auto await_resume() {
    if (ctx_->take_cancel()) throw Cancelled();
    return unpack(std::move(*result_), std::index_sequence_for<Args...>{});
  }

  void cancel() noexcept override { signal_.emit(boost::asio::cancellation_type::all); }
  std::string describe() const override { return "socket I/O"; }

 private:
  using Stored = std::tuple<std::decay_t<Args>...>;

  struct Handler {
    IoAwaiter* self;
    using cancellation_slot_type = boost::asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return self->signal_.slot(); }
    using executor_type = Executor;
    executor_type get_executor() const noexcept;
    template <class... A>
    void operator()(A&&... a) {
      self->complete(std::forward<A>(a)...);
    }
  };

  template <class... A>
  void complete(A&&... a) {
    result_.emplace(std::forward<A>(a)...);
    in_flight_ = false;
    io_finished(ctx_);
    ctx_->woken(this);
    // Resume through the queue: safe even for an operation that completes
    // inside its initiation.
    schedule(ctx_->loop, h_);
  }

  template <std::size_t... I>
  auto unpack(Stored&& s, std::index_sequence<I...>) {
    if constexpr (sizeof...(Args) > 0) {
      using First = std::tuple_element_t<0, Stored>;
      if constexpr (is_error_code_v<First>) {
        if (std::get<0>(s)) throw boost::system::system_error(std::get<0>(s));
        return rest(std::move(s), std::make_index_sequence<sizeof...(Args) - 1>{});
      } else {
        return typename ResultOf<std::decay_t<Args>...>::type(std::move(std::get<I>(s))...);
      }
    } else {
      return;
    }
  }

  template <std::size_t... I>
  auto rest(Stored&& s, std::index_sequence<I...>) {
    using Out = typename ResultOf<std::tuple_element_t<I + 1, Stored>...>::type;
    if constexpr (std::is_void_v<Out>) {
      return;
    } else {
      return Out(std::move(std::get<I + 1>(s))...);
    }
  }

  Initiation init_;
  std::tuple<InitArgs...> args_;
  std::optional<Stored> result_;
  boost::asio::cancellation_signal signal_;
  Context* ctx_ = nullptr;
  std::coroutine_handle<> h_;
  bool in_flight_ = false;
};

template <class Initiation, class R, class... Args, class... InitArgs>
auto IoAwaiter<Initiation, R(Args...), InitArgs...>::Handler::get_executor() const noexcept -> executor_type {
  return executor(*self->ctx_->loop);
}

}  // namespace detail
}  // namespace zorvik::loop

template <class R, class... Args>
class boost::asio::async_result<zorvik::loop::UseTask, R(Args...)> {
 public:
  template <class Initiation, class... InitArgs>
  static auto initiate(Initiation&& init, zorvik::loop::UseTask, InitArgs&&... args) {
    return zorvik::loop::detail::IoAwaiter<std::decay_t<Initiation>, R(Args...), std::decay_t<InitArgs>...>(
        std::forward<Initiation>(init), std::forward<InitArgs>(args)...);
  }
};
