/*
 * Delivers events to one webhook address from a background thread, so that callers do not wait for
 * the network. send puts an event in a bounded queue; the thread takes events in order, signs and
 * posts each, and retries some failures after a pause. Sender and thread share one State object,
 * which lives until both have let go of it. Destroying the sender only marks the state as retired:
 * the thread works through the queue and then ends.
 */
#include "alerts/webhook_output.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/https_post.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"

namespace halvora {

namespace {

constexpr std::size_t MAX_REPLY_BYTES = 64 * 1024;
// Indexed by attempt - 1: 2 s after the first failure, 4 s after the second. It needs an entry for
// each attempt but the last, so it must grow along with WEBHOOK_ATTEMPTS.
constexpr int BACKOFF_SECONDS[] = {2, 4};

struct Event {
  std::string kind;
  std::string body;
};

// Request timeout, too many requests and server errors may pass with time. Other statuses, such as
// 404, end the delivery at once.
bool worth_retrying(long status) { return status == 408 || status == 429 || status >= 500; }

}  // namespace

std::string webhook_signature(const std::string& secret, const std::string& timestamp, const std::string& body) {
  // The timestamp is signed along with the body, so neither can be changed without breaking the
  // signature. For "1000" and {} the signed text is 1000.{}, and a receiver must rebuild it from
  // the exact bytes of the body.
  const std::string message = timestamp + "." + body;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  std::string hex = "sha256=";
  // Two digits per byte with a leading zero, so 10 becomes "0a"; the 32 bytes of SHA-256 give 64
  // digits after the prefix.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

struct WebhookSender::State {
  explicit State(WebhookTarget t) : target(std::move(t)) {}
  // Constant after construction, so it is read from both threads without the lock.
  const WebhookTarget target;
  std::mutex lock;  // guards queue and retired
  std::condition_variable changed;
  std::deque<Event> queue;
  bool retired = false;

  // One event, up to three attempts; logs the outcome.
  void deliver(const Event& event) const {
    std::string failure;
    for (int attempt = 1; attempt <= WEBHOOK_ATTEMPTS; ++attempt) {
      // Taken anew for each attempt, so a retry carries its own time and a signature to match.
      const std::string timestamp = std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
      std::vector<std::string> headers{"Content-Type: application/json",
                                       std::string("User-Agent: Halvora/") + VERSION,
                                       "X-Halvora-Event: " + event.kind, "X-Halvora-Timestamp: " + timestamp};
      if (!target.secret.empty())
        headers.push_back("X-Halvora-Signature: " + webhook_signature(target.secret, timestamp, event.body));
      try {
        const HttpsReply reply = https_post(target.url, headers, WEBHOOK_TIMEOUT_SECONDS, MAX_REPLY_BYTES,
                                            [&event](CURL* h) {
                                              // curl does not copy this data, so the event must
                                              // outlive the request; the explicit size below keeps
                                              // it from measuring the body up to a zero byte.
                                              curl_easy_setopt(h, CURLOPT_POSTFIELDS, event.body.data());
                                              curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                                               static_cast<curl_off_t>(event.body.size()));
                                            });
        if (reply.status >= 200 && reply.status < 300) {
          HLV_INFO("Webhook {}: {} event delivered (HTTP {}, attempt {})", target.name, event.kind, reply.status,
                   attempt);
          return;
        }
        failure = fmt::format("HTTP {}", reply.status);
        if (!worth_retrying(reply.status)) break;
      } catch (const std::exception& e) {
        // An exception from the request counts as a passing failure and uses up one attempt, like
        // a retryable status.
        failure = e.what();
      }
      if (attempt < WEBHOOK_ATTEMPTS) {
        HLV_WARNING("Webhook {}: {} event attempt {} failed ({}); trying again in {} s", target.name, event.kind,
                    attempt, failure, BACKOFF_SECONDS[attempt - 1]);
        // Sleeps without holding the lock, so send still works meanwhile. Later events wait behind
        // this one, which keeps their order.
        std::this_thread::sleep_for(std::chrono::seconds(BACKOFF_SECONDS[attempt - 1]));
      }
    }
    HLV_ERROR("Webhook {}: {} event not delivered: {}", target.name, event.kind, failure);
  }

  static void run(const std::shared_ptr<State>& self) {
    for (;;) {
      Event event;
      {
        std::unique_lock<std::mutex> guard(self->lock);
        self->changed.wait(guard, [&] { return self->retired || !self->queue.empty(); });
        if (self->queue.empty()) return;  // retired and nothing left
        // Moved out so that the lock is free during delivery, which can last for several timeouts
        // and pauses.
        event = std::move(self->queue.front());
        self->queue.pop_front();
      }
      // An exception leaving a thread would end the process. A signing failure also lands here,
      // since it is thrown outside deliver's own try; that event is given up without a retry.
      try {
        self->deliver(event);
      } catch (...) {
        HLV_EXCEPTION("Error delivering a webhook event");
      }
    }
  }
};

WebhookSender::WebhookSender(WebhookTarget target) : state_(std::make_shared<State>(std::move(target))) {
  // The thread holds its own reference to the state and never touches the sender, which may be
  // gone first. Being detached, it is not waited for when the process exits.
  std::thread([state = state_] { State::run(state); }).detach();
}

WebhookSender::~WebhookSender() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->retired = true;
  }
  state_->changed.notify_all();
}

const WebhookTarget& WebhookSender::target() const { return state_->target; }

void WebhookSender::send(const std::string& kind, std::string body) {
  bool full = false;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    // The newest event is the one dropped, and those already waiting keep their places. An event
    // being delivered has left the queue and does not count towards the limit.
    if (state_->queue.size() >= WEBHOOK_QUEUE_LIMIT) full = true;
    else state_->queue.push_back({kind, std::move(body)});
  }
  if (full) {
    HLV_WARNING("Webhook {}: {} events are waiting; this {} event is dropped", state_->target.name,
                WEBHOOK_QUEUE_LIMIT, kind);
    return;
  }
  state_->changed.notify_one();
}

}  // namespace halvora
