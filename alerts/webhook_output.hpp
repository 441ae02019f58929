// Delivery of events to one webhook: an HTTPS POST of the event's JSON, verified against the
// working folder's cacert.pem, with the headers
//   X-Halvora-Event: page | recording | health
//   X-Halvora-Timestamp: seconds since 1970 when the attempt was made
//   X-Halvora-Signature: sha256=<hex HMAC-SHA256 of "<timestamp>.<body>" keyed with the secret>
// (the signature only with a secret; a receiver rejects old timestamps against replays).
// Three attempts (10 s each) 2 s and 4 s apart; an answer 2xx is delivered, 408, 429 and 5xx
// or no answer are tried again, any other status is final. Each target has a thread of its own
// that sends its events in order, so a slow or dead target delays nothing else; at most
// WEBHOOK_QUEUE_LIMIT events wait for it.
#pragma once

#include <memory>
#include <string>

#include "alerts/outputs_config.hpp"

namespace halvora {

inline constexpr std::size_t WEBHOOK_QUEUE_LIMIT = 100;
inline constexpr int WEBHOOK_ATTEMPTS = 3;
inline constexpr long WEBHOOK_TIMEOUT_SECONDS = 10;

// "sha256=" and the lower-case hex HMAC-SHA256 of timestamp + "." + body.
std::string webhook_signature(const std::string& secret, const std::string& timestamp, const std::string& body);

class WebhookSender {
 public:
  explicit WebhookSender(WebhookTarget target);
  // Lets the thread end once the events waiting now are sent.
  ~WebhookSender();
  WebhookSender(const WebhookSender&) = delete;
  WebhookSender& operator=(const WebhookSender&) = delete;

  const WebhookTarget& target() const;
  // Queues the event (returns at once); a full queue drops it with a warning.
  void send(const std::string& kind, std::string body);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halvora
