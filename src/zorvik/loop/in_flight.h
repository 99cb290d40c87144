#pragma once
// What a loop in virtual time looks at before its clock may jump: the TCP
// sockets of the whole process. Loop-private; the tests reach it only
// through the loop.
#include <string>
#include <vector>

namespace zorvik::loop::detail {

// Names the first TCP exchange of this process that is still under way, or
// gives nothing when there is none:
//  - unread bytes (or a connection waiting in a listener's backlog) in a
//    socket that the calling loop does not watch (its own are read as soon
//    as it waits on them; `own_sentinel` is a descriptor only its epoll
//    instance watches) and that a test peer has not muted;
//  - bytes not yet taken up by the other end, when both ends are ours and
//    that end is such a socket;
//  - a connection being set up towards a listener of ours.
// Walks /proc/self/fd: costly, so only for a loop that would otherwise
// jump. Descriptors that other threads open or close meanwhile are read as
// they are found; the caller looks again when a peer's state moved.
std::string tcp_in_flight(int own_sentinel);

// The descriptors that test peers registered and muted (peer.cpp): their
// unread bytes wait on purpose.
std::vector<int> muted_peer_sockets();

}  // namespace zorvik::loop::detail
