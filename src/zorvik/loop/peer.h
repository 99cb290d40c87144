#pragma once
// zorvik::loop peers: what a loop in virtual time must wait for before its
// clock may jump.
//
// A virtual clock jumps to the next timer as soon as nothing can happen
// first. Work on the loop itself shows in its queue; work elsewhere in the
// process does not: a fake service on a thread of its own that is reading a
// request, or pausing on purpose before it answers, is invisible to the
// loop, and a jump past the client's deadline would then fail a request
// that was about to be answered. Such a test peer says what it is doing:
//
//   PeerBusy     held while the peer works on something that will reach a
//                loop (it read a request and answers it; a scripted pause
//                before an answer). Any thread.
//   PeerSocket   a socket the peer reads: unread bytes in it (or a waiting
//                connection, for a listening socket) are work about to
//                start. A peer that stops reading on purpose (a silent or a
//                held peer) mutes the socket; one that has read the end of
//                the stream drops it.
//   wait_readable
//                for peers that block on their sockets: waits for bytes and
//                gives the busy mark before the caller reads them, so that
//                a request is always either in a socket or in a busy peer's
//                hands.
//
// Nothing here moves a clock: the loop reads `peer_state` and
// `peer_pending` when it is idle, and a real-time loop never looks. Only
// tests use it; the engine's own code never marks itself.
#include <cstdint>
#include <optional>
#include <string>

namespace zorvik::loop {

class PeerBusy {
 public:
  // `what` names the work in the loop's log when a clock waits on it long.
  explicit PeerBusy(std::string what = "a test peer");
  ~PeerBusy();
  PeerBusy(PeerBusy&& other) noexcept;
  PeerBusy& operator=(PeerBusy&& other) noexcept;
  PeerBusy(const PeerBusy&) = delete;
  PeerBusy& operator=(const PeerBusy&) = delete;
  // Ends the mark before the destructor would.
  void release() noexcept;

  struct Entry;  // the registry's record

 private:
  Entry* entry_ = nullptr;
};

class PeerSocket {
 public:
  PeerSocket() noexcept = default;
  // Does not own `fd`: drop the registration before the socket is closed.
  explicit PeerSocket(int fd, std::string what = "a test peer's socket");
  ~PeerSocket();
  PeerSocket(PeerSocket&& other) noexcept;
  PeerSocket& operator=(PeerSocket&& other) noexcept;
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  // A muted socket's unread bytes hold no clock (the peer is silent on
  // purpose); unmute when it reads again.
  void mute() noexcept;
  void unmute() noexcept;
  // Drops the registration (the peer read the end, or closes the socket).
  void reset() noexcept;
  bool registered() const noexcept { return entry_ != nullptr; }

  struct Entry;  // the registry's record

 private:
  Entry* entry_ = nullptr;
};

// Blocks until `fd` is readable (bytes, the end of the stream, an error or
// a waiting connection) and gives the busy mark to hold while the caller
// reads and answers; nothing when `timeout_s` (real seconds, < 0: none)
// passed first. Register the socket as a PeerSocket: while the caller waits
// here it is not busy, and only the socket shows what is about to arrive.
std::optional<PeerBusy> wait_readable(int fd, double timeout_s = -1.0, std::string what = "a test peer");

// The busy marks held now, and a count that moves on every change of a
// mark or a socket's registration: a reader that sees the same epoch before
// and after looking at the sockets saw no peer take up or finish work in
// between.
struct PeerState {
  std::uint64_t busy = 0;
  std::uint64_t epoch = 0;
  friend bool operator==(const PeerState&, const PeerState&) = default;
};
PeerState peer_state() noexcept;

// What a peer has pending now: the first busy mark or the first registered,
// unmuted socket with something to read, named; empty when there is none.
std::string peer_pending();

}  // namespace zorvik::loop
