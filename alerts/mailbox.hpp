// Recipient addresses checked before any mail server is contacted: each entry of an address
// list must be one mailbox "local-part@domain", so that no address can carry SMTP commands or
// a second recipient into the conversation with the server.
#pragma once

#include <string>
#include <vector>

namespace halvora {

// Why `address` (one entry of a comma-separated list, blanks around it already trimmed) is no
// mailbox, as a text for people ("holds a control character"), or "" when it is one. A mailbox
// holds no control character, no angle bracket, no blank, no second address (a further "@", a
// "," or a ";") and has a local part before its "@" and a domain after it.
std::string mailbox_fault(const std::string& address);

// `text` as a log line or a page may show it: in double quotes, with quotes, backslashes and
// control characters written as JSON escapes (a line break shows as \r\n and starts no line);
// a text longer than EXCERPT_BYTES is cut there and followed by "... (N bytes)".
std::string shown_safely(const std::string& text);

// The mailboxes of a comma-separated list (mail_addresses), in order. Each entry that is no
// mailbox is left out and logged as an ERROR "Refused e-mail address <shown_safely(entry)>
// <of>: <fault>"; `of` says whose list it is ("of tone set \"Station 1\""; may be empty).
std::vector<std::string> checked_mailboxes(const std::string& list, const std::string& of);

}  // namespace halvora
