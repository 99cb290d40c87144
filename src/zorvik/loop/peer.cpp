#include "zorvik/loop/peer.h"

#include "zorvik/loop/in_flight.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

namespace zorvik::loop {

namespace {

struct PeerRegistry {
  std::mutex mu;
  std::atomic<std::uint64_t> busy{0};
  std::atomic<std::uint64_t> epoch{0};
};

// Never destroyed: peers on other threads may still let go of their marks
// while the process ends.
PeerRegistry& peer_registry() {
  static PeerRegistry* r = new PeerRegistry;
  return *r;
}

}  // namespace

// Both kinds of entry sit in one list each, under the registry's lock; the
// busy count and the epoch are atomics besides, so that an idle loop reads
// them without the lock.
struct PeerBusy::Entry {
  std::string what;
  Entry* prev = nullptr;
  Entry* next = nullptr;
};

struct PeerSocket::Entry {
  int fd = -1;
  std::string what;
  bool muted = false;
  Entry* prev = nullptr;
  Entry* next = nullptr;
};

namespace {

PeerBusy::Entry* peer_busy_head = nullptr;      // under peer_registry().mu
PeerSocket::Entry* peer_socket_head = nullptr;  // under peer_registry().mu

template <class E>
void link_entry(E*& head, E* e) {
  e->next = head;
  if (head) head->prev = e;
  head = e;
}

template <class E>
void unlink_entry(E*& head, E* e) {
  if (e->prev) e->prev->next = e->next;
  else head = e->next;
  if (e->next) e->next->prev = e->prev;
}

void bump_epoch() { peer_registry().epoch.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace

PeerBusy::PeerBusy(std::string what) : entry_(new Entry{std::move(what)}) {
  auto& r = peer_registry();
  std::lock_guard lock(r.mu);
  link_entry(peer_busy_head, entry_);
  // A mark is counted before the epoch moves and uncounted after it moved:
  // a reader that takes the epoch, then the count, looks at the sockets and
  // takes the epoch again saw no mark come or go when the two epochs match.
  r.busy.fetch_add(1, std::memory_order_acq_rel);
  bump_epoch();
}

PeerBusy::~PeerBusy() { release(); }

PeerBusy::PeerBusy(PeerBusy&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}

PeerBusy& PeerBusy::operator=(PeerBusy&& other) noexcept {
  if (this != &other) {
    release();
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

void PeerBusy::release() noexcept {
  Entry* e = std::exchange(entry_, nullptr);
  if (!e) return;
  auto& r = peer_registry();
  {
    std::lock_guard lock(r.mu);
    unlink_entry(peer_busy_head, e);
    bump_epoch();
    r.busy.fetch_sub(1, std::memory_order_acq_rel);
  }
  delete e;
}

PeerSocket::PeerSocket(int fd, std::string what) : entry_(new Entry{fd, std::move(what)}) {
  auto& r = peer_registry();
  std::lock_guard lock(r.mu);
  link_entry(peer_socket_head, entry_);
  bump_epoch();
}

PeerSocket::~PeerSocket() { reset(); }

PeerSocket::PeerSocket(PeerSocket&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}

PeerSocket& PeerSocket::operator=(PeerSocket&& other) noexcept {
  if (this != &other) {
    reset();
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

void PeerSocket::mute() noexcept {
  if (!entry_) return;
  auto& r = peer_registry();
  std::lock_guard lock(r.mu);
  entry_->muted = true;
  bump_epoch();
}

void PeerSocket::unmute() noexcept {
  if (!entry_) return;
  auto& r = peer_registry();
  std::lock_guard lock(r.mu);
  entry_->muted = false;
  bump_epoch();
}

void PeerSocket::reset() noexcept {
  Entry* e = std::exchange(entry_, nullptr);
  if (!e) return;
  auto& r = peer_registry();
  {
    std::lock_guard lock(r.mu);
    unlink_entry(peer_socket_head, e);
    bump_epoch();
  }
  delete e;
}

std::optional<PeerBusy> wait_readable(int fd, double timeout_s, std::string what) {
  using clock = std::chrono::steady_clock;
  const bool bounded = timeout_s >= 0;
  const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                                      bounded ? timeout_s : 0.0));
  for (;;) {
    int wait_ms = -1;
    if (bounded) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    const int n = ::poll(&p, 1, wait_ms);
    if (n > 0) return PeerBusy(std::move(what));
    if (n == 0) return std::nullopt;
    if (errno != EINTR) return PeerBusy(std::move(what));  // the read that follows reports the error
  }
}

PeerState peer_state() noexcept {
  auto& r = peer_registry();
  // The epoch first: a mark taken or given back after this read moves it.
  PeerState s;
  s.epoch = r.epoch.load(std::memory_order_acquire);
  s.busy = r.busy.load(std::memory_order_acquire);
  return s;
}

std::string peer_pending() {
  auto& r = peer_registry();
  std::lock_guard lock(r.mu);
  if (peer_busy_head) return peer_busy_head->what + " is at work";
  for (PeerSocket::Entry* e = peer_socket_head; e; e = e->next) {
    if (e->muted) continue;
    pollfd p{e->fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0)
      return e->what + " (descriptor " + std::to_string(e->fd) + ") has something to read";
  }
  return {};
}

namespace detail {

std::vector<int> muted_peer_sockets() {
  auto& r = peer_registry();
  std::lock_guard lock(r.mu);
  std::vector<int> fds;
  for (PeerSocket::Entry* e = peer_socket_head; e; e = e->next) {
    if (e->muted) fds.push_back(e->fd);
  }
  return fds;
}

}  // namespace detail

}  // namespace zorvik::loop
