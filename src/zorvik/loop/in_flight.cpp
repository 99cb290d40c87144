#include "zorvik/loop/in_flight.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <unordered_map>

namespace zorvik::loop::detail {

namespace {

// An address and port, IPv4-mapped IPv6 addresses read as IPv4, so that
// the two ends of a connection find each other.
struct Endpoint {
  std::array<unsigned char, 16> addr{};
  bool v6 = false;
  unsigned port = 0;
  bool any = false;  // the wildcard address of a listener
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct EndpointHash {
  std::size_t operator()(const Endpoint& e) const noexcept {
    std::size_t h = e.port * 1000003u + (e.v6 ? 1 : 0);
    for (unsigned char c : e.addr) h = h * 131 + c;
    return h;
  }
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    std::memcpy(e.addr.data(), &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    e.any = in.sin_addr.s_addr == htonl(INADDR_ANY);
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    e.port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      std::memcpy(e.addr.data(), in6.sin6_addr.s6_addr + 12, 4);
      e.any = std::all_of(e.addr.begin(), e.addr.begin() + 4, [](unsigned char c) { return c == 0; });
    } else {
      std::memcpy(e.addr.data(), in6.sin6_addr.s6_addr, 16);
      e.v6 = true;
      e.any = IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr);
    }
    return e;
  }
  return std::nullopt;
}

std::string to_string(const Endpoint& e) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (e.v6) {
    ::inet_ntop(AF_INET6, e.addr.data(), buf, sizeof buf);
    return std::string("[") + buf + "]:" + std::to_string(e.port);
  }
  ::inet_ntop(AF_INET, e.addr.data(), buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(e.port);
}

struct TcpEnd {
  int fd = -1;
  Endpoint local;
  std::optional<Endpoint> remote;
  unsigned state = 0;     // TCP_ESTABLISHED, TCP_LISTEN, ... (netinet/tcp.h)
  unsigned backlog = 0;   // a listener's connections waiting to be accepted
  int unread = 0;         // bytes in the receive queue
  int unsent = 0;         // bytes in the send queue not yet acknowledged
  bool muted = false;
  bool polled = false;  // watched by the calling loop's epoll instance
};

std::optional<TcpEnd> read_tcp_end(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &v, &len) != 0 || v != IPPROTO_TCP) return std::nullopt;
  TcpEnd end;
  end.fd = fd;
  sockaddr_storage ss{};
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  auto local = endpoint_of(ss);
  if (!local) return std::nullopt;
  end.local = *local;
  tcp_info info{};
  len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  end.state = info.tcpi_state;
  if (end.state == TCP_LISTEN) {
    end.backlog = info.tcpi_unacked;  // for a listener: the accept queue's length
    return end;
  }
  ss = {};
  len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) end.remote = endpoint_of(ss);
  if (end.state != TCP_SYN_SENT && end.state != TCP_CLOSE) {
    if (::ioctl(fd, SIOCINQ, &end.unread) != 0) end.unread = 0;
    if (::ioctl(fd, SIOCOUTQ, &end.unsent) != 0) end.unsent = 0;
  }
  return end;
}

// The descriptors an epoll instance `epfd` watches, from its fdinfo, when
// `sentinel` is among them.
void add_watched(int epfd, int sentinel, std::vector<int>& out) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(epfd));
  std::string line;
  std::vector<int> fds;
  while (std::getline(info, line)) {
    if (line.rfind("tfd:", 0) != 0) continue;
    fds.push_back(std::atoi(line.c_str() + 4));
  }
  if (std::find(fds.begin(), fds.end(), sentinel) != fds.end()) out.insert(out.end(), fds.begin(), fds.end());
}

std::vector<TcpEnd> tcp_ends(int sentinel) {
  std::vector<TcpEnd> ends;
  std::vector<int> watched;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return ends;
  const int own = ::dirfd(dir);
  while (dirent* d = ::readdir(dir)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    const int fd = std::atoi(d->d_name);
    if (fd == own) continue;
    if (auto e = read_tcp_end(fd)) {
      ends.push_back(std::move(*e));
      continue;
    }
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + d->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::strcmp(target, "anon_inode:[eventpoll]") == 0) add_watched(fd, sentinel, watched);
  }
  ::closedir(dir);
  for (auto& e : ends) e.polled = std::find(watched.begin(), watched.end(), e.fd) != watched.end();
  return ends;
}

std::string describe(const TcpEnd& e) {
  std::string s = "descriptor " + std::to_string(e.fd) + " (" + to_string(e.local);
  if (e.remote) s += " -> " + to_string(*e.remote);
  return s + ")";
}

}  // namespace

std::string tcp_in_flight(int own_sentinel) {
  std::vector<TcpEnd> ends = tcp_ends(own_sentinel);
  if (ends.empty()) return {};
  const std::vector<int> muted = muted_peer_sockets();
  for (auto& e : ends) e.muted = std::find(muted.begin(), muted.end(), e.fd) != muted.end();

  std::unordered_map<Endpoint, const TcpEnd*, EndpointHash> by_local;
  std::vector<const TcpEnd*> listeners;
  for (const auto& e : ends) {
    if (e.state == TCP_LISTEN) {
      listeners.push_back(&e);
    } else {
      by_local.emplace(e.local, &e);
    }
  }
  auto listener_for = [&](const Endpoint& to) -> const TcpEnd* {
    for (const TcpEnd* l : listeners) {
      if (l->local.port != to.port) continue;
      if (l->local == to || (l->local.any && (l->local.v6 || !to.v6))) return l;
    }
    return nullptr;
  };

  // A socket that this loop watches is read as soon as the loop waits on
  // it, and its queue is empty now: unread bytes there wait for no one (or
  // have just come, and the look's last poll takes them). Those of other
  // threads, blocking or on loops of their own, are still to be read.
  for (const auto& e : ends) {
    if (e.muted) continue;
    if (e.state == TCP_LISTEN) {
      if (e.backlog > 0 && !e.polled) return "a connection waits in the backlog of listener " + describe(e);
      continue;
    }
    if (e.unread > 0 && !e.polled) return std::to_string(e.unread) + " unread bytes in " + describe(e);
    if (!e.remote) continue;
    if (e.state == TCP_SYN_SENT) {
      if (const TcpEnd* l = listener_for(*e.remote); l && !l->muted)
        return "a connection from " + describe(e) + " to listener " + describe(*l) + " is being set up";
      continue;
    }
    if (e.unsent > 0) {
      auto it = by_local.find(*e.remote);
      if (it != by_local.end() && !it->second->muted && !it->second->polled)
        return std::to_string(e.unsent) + " bytes on their way from " + describe(e) + " to " + describe(*it->second);
    }
  }
  return {};
}

}  // namespace zorvik::loop::detail
