// The udp_audio_allowed_senders setting: the senders the network input may take audio from,
// as IPv4 addresses, each with an optional source port ("192.168.1.20, 192.168.1.21:5004").
// Empty: any sender.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvora {

// Where a datagram came from: an IPv4 address and a UDP port, both in host byte order.
struct SenderAddress {
  std::uint32_t address = 0;
  std::uint16_t port = 0;

  bool operator==(const SenderAddress& other) const = default;
  auto operator<=>(const SenderAddress& other) const = default;
};

// "192.168.1.20:40000".
std::string sender_text(const SenderAddress& sender);
// "192.168.1.20".
std::string address_text(std::uint32_t address);

// One entry of the list: an address, and the source port when the entry names one.
struct AllowedSender {
  std::uint32_t address = 0;
  std::optional<std::uint16_t> port;

  bool matches(const SenderAddress& sender) const {
    return sender.address == address && (!port || *port == sender.port);
  }
};

struct SenderList {
  std::vector<AllowedSender> senders;
  std::vector<std::string> bad_entries;  // as written, in order
};

// Entries are separated by commas and/or blanks. An entry is a dotted IPv4 address, optionally
// followed by ":" and a port from 1 to 65535; any other entry goes to bad_entries.
SenderList parse_sender_list(const std::string& text);

// What a bad entry should read like, for messages.
inline constexpr const char* SENDER_ENTRY_FORM = "an IPv4 address with an optional :port";

}  // namespace halvora
