#include "audio_input/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace halvora {

namespace {
in_addr parse_address(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1)
    throw std::runtime_error("Invalid IPv4 address '" + text + "'");
  return address;
}

std::runtime_error socket_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}
}  // namespace

UdpSocket::UdpSocket(const std::string& bind_address, int port) {
  const in_addr address = parse_address(bind_address.empty() ? "0.0.0.0" : bind_address);
  if (port < 0 || port > 65535) throw std::runtime_error("Invalid port " + std::to_string(port));
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw socket_error("Cannot create a UDP socket");
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Room for a burst of packets while the receive thread waits for the processor (the system
  // may grant less; that is no error).
  const int buffer_bytes = 1 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr = address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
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
  request.imr_interface.s_addr = htonl(INADDR_ANY);
  if (!interface_address.empty() && interface_address != "0.0.0.0")
    request.imr_interface = parse_address(interface_address);
  if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
    throw socket_error("Cannot join multicast group " + group);
}

UdpSocket::Wait UdpSocket::receive(double timeout_s, uint8_t* buffer, std::size_t capacity,
                                   std::size_t& received) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::lround(timeout_s * 1000.0)));
  if (ready < 0) return errno == EINTR ? Wait::Timeout : Wait::Closed;
  if (ready == 0) return Wait::Timeout;
  if (p.revents & (POLLERR | POLLNVAL)) return Wait::Closed;
  // MSG_TRUNC: the length of the whole datagram, even when only `capacity` bytes were taken.
  const ssize_t n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Wait::Timeout;
    return Wait::Closed;
  }
  // A shut-down socket reads as an empty datagram with POLLHUP.
  if (n == 0 && (p.revents & POLLHUP)) return Wait::Closed;
  received = static_cast<std::size_t>(n);
  return Wait::Datagram;
}

void UdpSocket::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

int UdpSocket::port() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  return ntohs(local.sin_port);
}

}  // namespace halvora
