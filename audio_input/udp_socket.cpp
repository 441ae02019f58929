/*
 * Wraps one bound IPv4 datagram socket and reports each datagram with its full length, source and
 * arrival time. receive waits in poll, then reads without blocking and searches the control data
 * for the system's timestamp. Errors during setup throw, while those during receiving come back as
 * Closed. shutdown ends the waiting from another thread, and the destructor alone closes a bound
 * descriptor.
 */
#include "audio_input/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace halvora {

namespace {
// Accepts dotted numeric addresses only, no host names; the result is in network byte order.
in_addr parse_address(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1)
    throw std::runtime_error("Invalid IPv4 address '" + text + "'");
  return address;
}

// Reads errno, so it must run before any other call that could change it.
std::runtime_error socket_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// The same wall clock that the system's datagram stamps use, so both kinds of arrival time can be
// compared.
double wall_seconds() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}
}  // namespace

UdpSocket::UdpSocket(const std::string& bind_address, int port) {
  // Address and port are checked before the descriptor exists, so these throws leave nothing to
  // close.
  const in_addr address = parse_address(bind_address.empty() ? "0.0.0.0" : bind_address);
  // Without the check, the 16-bit cast below would turn 65536 into 0. Port 0 itself is valid: the
  // system picks one, and port() tells which.
  if (port < 0 || port > 65535) throw std::runtime_error("Invalid port " + std::to_string(port));
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw socket_error("Cannot create a UDP socket");
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Every datagram carries the time it arrived (receive() falls back to the time it is read).
  setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr = address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // The message is built before close, which may overwrite errno. The close is needed here
    // because a constructor that throws never reaches the destructor.
    const auto error = socket_error("Cannot bind " + bind_address + ":" + std::to_string(port));
    ::close(fd_);
    fd_ = -1;
    throw error;
  }
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpSocket::join_multicast(const std::string& group, const std::string& interface_address) {
  ip_mreq request{};
  request.imr_multiaddr = parse_address(group);
  // With no particular interface named, the system chooses one.
  request.imr_interface.s_addr = htonl(INADDR_ANY);
  if (!interface_address.empty() && interface_address != "0.0.0.0")
    request.imr_interface = parse_address(interface_address);
  if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
    throw socket_error("Cannot join multicast group " + group);
}

std::size_t UdpSocket::set_receive_buffer(std::size_t bytes) {
  // The cap of 2^30 keeps the value within int. A request for 1048576 bytes asks for 524288, which
  // the system doubles back to 1048576.
  const int wanted = static_cast<int>(std::min<std::size_t>(bytes, 1U << 30));
  // The system doubles the value asked for (for its bookkeeping) and reports the doubled one.
  const int asked = wanted / 2;
#ifdef SO_RCVBUFFORCE
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0)
#endif
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
  int granted = 0;
  socklen_t length = sizeof granted;
  // Zero means the size could not be read, not that there is no buffer.
  if (getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0 || granted < 0) return 0;
  return static_cast<std::size_t>(granted);
}

bool UdpSocket::pending() const {
  // A zero timeout makes this a pure look: it neither blocks nor takes the datagram.
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

UdpSocket::Wait UdpSocket::receive(double timeout_s, uint8_t* buffer, std::size_t capacity,
                                   std::size_t& received, SenderAddress& from, double& arrival) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::lround(timeout_s * 1000.0)));
  // An interrupted wait counts as a timeout, which lets the caller look at its stop flag and call
  // again.
  if (ready < 0) return errno == EINTR ? Wait::Timeout : Wait::Closed;
  if (ready == 0) return Wait::Timeout;
  if (p.revents & (POLLERR | POLLNVAL)) return Wait::Closed;
  // MSG_TRUNC: the length of the whole datagram, even when only `capacity` bytes were taken.
  sockaddr_in source{};
  iovec data{buffer, capacity};
  // The system writes cmsghdr records into these bytes, so they need that type's alignment.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timeval))];
  msghdr message{};
  message.msg_name = &source;
  message.msg_namelen = sizeof source;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // poll can announce a datagram that is then discarded, for example for a bad checksum.
  // MSG_DONTWAIT turns that into a timeout instead of a read that blocks past timeout_s.
  const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Wait::Timeout;
    return Wait::Closed;
  }
  // A shut-down socket reads as an empty datagram with POLLHUP.
  if (n == 0 && (p.revents & POLLHUP)) return Wait::Closed;
  // Zero is a valid length here: an empty datagram without POLLHUP is still reported as a
  // datagram.
  received = static_cast<std::size_t>(n);
  arrival = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
        c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
      // Copied out because the control data need not be aligned for a timeval.
      timeval stamp{};
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      arrival = static_cast<double>(stamp.tv_sec) + static_cast<double>(stamp.tv_usec) / 1e6;
    }
  }
  if (arrival <= 0) arrival = wall_seconds();
  from.address = ntohl(source.sin_addr.s_addr);
  from.port = ntohs(source.sin_port);
  return Wait::Datagram;
}

// Leaves the descriptor open, so its number cannot be reused while a receive still works with it.
void UdpSocket::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

int UdpSocket::port() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  return ntohs(local.sin_port);
}

}  // namespace halvora
