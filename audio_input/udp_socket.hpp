// The IPv4 UDP sockets the network sources receive on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/sender_list.hpp"

namespace halvora {

class UdpSocket {
 public:
  // Opens a socket with address reuse and arrival stamps and binds it; throws
  // std::runtime_error on failure.
  UdpSocket(const std::string& bind_address, int port);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Joins an IPv4 multicast group on the interface `interface_address` ("0.0.0.0": any).
  void join_multicast(const std::string& group, const std::string& interface_address);

  // Asks the system for a receive buffer of `bytes` (the room the system counts for the
  // datagrams waiting to be read, their bookkeeping included), beyond net.core.rmem_max when
  // the process may (CAP_NET_ADMIN). Returns what the system granted.
  std::size_t set_receive_buffer(std::size_t bytes);

  enum class Wait { Datagram, Timeout, Closed };
  // Waits up to `timeout_s` for one datagram and takes at most `capacity` bytes of it.
  // `received` is the datagram's whole length: more than `capacity` tells that the rest was
  // cut off; `from` is its source address and port; `arrival` the wall-clock time (seconds
  // since the epoch) at which the system received it, also when it waited long to be read.
  // Closed once shutdown() was called or on a socket error.
  Wait receive(double timeout_s, uint8_t* buffer, std::size_t capacity, std::size_t& received,
               SenderAddress& from, double& arrival);

  // True when a datagram waits to be read.
  bool pending() const;

  // Wakes a receive in progress and makes every later one return Closed.
  void shutdown();

  int port() const;

 private:
  int fd_ = -1;
};

}  // namespace halvora
