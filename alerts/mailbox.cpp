/*
 * Sorts the entries of a recipient list into usable mailboxes and refused ones. checked_mailboxes
 * splits the list, asks mailbox_fault about each entry and keeps those without a fault; a refused
 * entry is logged through shown_safely and does not stop the others.
 */
#include "alerts/mailbox.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alerts/send_mail.hpp"
#include "core/logging.hpp"
#include "core/text_excerpt.hpp"

namespace halvora {

// The first fault found is the one reported, so the order matters: "a;b" is told it has no "@",
// while "a@b;c@d" is told it holds several addresses.
std::string mailbox_fault(const std::string& address) {
  if (address.empty()) return "is empty";
  // Taking the byte as unsigned keeps the bytes of UTF-8 letters, 0x80 and above, from comparing
  // as negative and passing for control characters.
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  if (std::any_of(address.begin(), address.end(), control)) return "holds a control character";
  if (address.find_first_of("<>") != std::string::npos) return "holds an angle bracket";
  if (address.find(' ') != std::string::npos) return "holds a blank";
  const auto at = address.find('@');
  if (at == std::string::npos) return "has no \"@\"";
  if (address.find_first_of(",;") != std::string::npos || address.find('@', at + 1) != std::string::npos) {
    return "holds more than one address (separate addresses with commas)";
  }
  if (at == 0) return "has no local part before the \"@\"";
  if (at + 1 == address.size()) return "has no domain after the \"@\"";
  return "";
}

std::string shown_safely(const std::string& text) {
  // A long entry is cut like any outside text in a log line; a byte sequence cut in the middle
  // shows as U+FFFD.
  const bool cut = text.size() > EXCERPT_BYTES;
  const nlohmann::json shown = cut ? text.substr(0, EXCERPT_BYTES) : text;
  // Without the replace handler, dump throws on invalid UTF-8, which both a foreign entry and the
  // cut above can produce. The size added is that of the whole text.
  return shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         (cut ? fmt::format("... ({} bytes)", text.size()) : "");
}

std::vector<std::string> checked_mailboxes(const std::string& list, const std::string& of) {
  std::vector<std::string> kept;
  for (const std::string& entry : mail_addresses(list)) {
    const std::string fault = mailbox_fault(entry);
    if (fault.empty()) {
      kept.push_back(entry);
    } else {
      HLV_ERROR("Refused e-mail address {}{}: {}", shown_safely(entry), of.empty() ? "" : " " + of, fault);
    }
  }
  return kept;
}

}  // namespace halvora
