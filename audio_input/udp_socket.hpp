// The IPv4 UDP sockets the network sources receive on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvora {

class UdpSocket {
 public:
  // Opens a socket with address reuse and binds it; throws std::runtime_error on failure.
  UdpSocket(const std::string& bind_address, int port);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Joins an IPv4 multicast group on the interface `interface_address` ("0.0.0.0": any).
  void join_multicast(const std::string& group, const std::string& interface_address);

  enum class Wait { Datagram, Timeout, Closed };
  // Waits up to `timeout_s` for one datagram and takes at most `capacity` bytes of it.
  // `received` is the datagram's whole length: more than `capacity` tells that the rest was
  // cut off. Closed once shutdown() was called or on a socket error.
  Wait receive(double timeout_s, uint8_t* buffer, std::size_t capacity, std::size_t& received);

  // Wakes a receive in progress and makes every later one return Closed.
  void shutdown();

  int port() const;

 private:
  int fd_ = -1;
};

}  // namespace halvora
