/*
 * Splits text at commas and white space into IPv4 senders with an optional port, and turns senders
 * back into text. Addresses are held in host byte order and swapped only around the inet_* calls.
 * An entry that does not parse is collected as text and the rest is still read.
 */
#include "core/sender_list.hpp"

#include <arpa/inet.h>

#include <cctype>

namespace halvora {

std::string address_text(std::uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string sender_text(const SenderAddress& sender) {
  return address_text(sender.address) + ":" + std::to_string(sender.port);
}

namespace {

std::optional<AllowedSender> parse_entry(const std::string& entry) {
  const std::size_t colon = entry.find(':');
  const std::string address = entry.substr(0, colon);
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
  AllowedSender sender;
  sender.address = ntohl(a.s_addr);
  // Without a colon the entry is an address alone and the port keeps its default.
  if (colon == std::string::npos) return sender;
  const std::string digits = entry.substr(colon + 1);
  // Five digits are enough for 65535 and keep std::stol within range; "00080" is read as 80.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  for (const char c : digits)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  const long port = std::stol(digits);
  if (port < 1 || port > 65535) return std::nullopt;
  sender.port = static_cast<std::uint16_t>(port);
  return sender;
}

}  // namespace

SenderList parse_sender_list(const std::string& text) {
  SenderList list;
  std::string entry;
  const auto take = [&] {
    // Neighbouring separators, such as a comma and a space, leave an empty entry between them.
    if (entry.empty()) return;
    if (const auto sender = parse_entry(entry))
      list.senders.push_back(*sender);
    else
      list.bad_entries.push_back(entry);
    entry.clear();
  };
  for (const char c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c)))
      take();
    else
      entry += c;
  }
  // The last entry has no separator after it to trigger this.
  take();
  return list;
}

}  // namespace halvora
