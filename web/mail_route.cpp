#include "web/mail_route.hpp"

#include <filesystem>
#include <string>

#include "alerts/mailbox.hpp"
#include "alerts/send_mail.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "web/file_answers.hpp"
#include "web/posted_values.hpp"

namespace halvora::web {

namespace {

HttpResponse error_answer(const std::string& message) {
  return HttpResponse::json(MailResult{"error", message}.to_json());
}

// A posted text member; absent gives `fallback`, anything but a string is refused.
std::string text_member(const ojson& body, const char* name, const char* fallback) {
  if (!body.contains(name)) return fallback;
  const ojson& value = body.at(name);
  if (!value.is_string()) throw BadRequest(std::string("\"") + name + "\" must be text");
  return value.get<std::string>();
}

}  // namespace

HttpResponse mail(const HttpRequest& request) {
  try {
    const ojson body = json_object_body(request);
    const std::string to = text_member(body, "to", "");
    const std::string subject = text_member(body, "subject", "");
    const std::string text = text_member(body, "body", "");
    const std::string attach = text_member(body, "attach", "");
    if (to.empty()) return error_answer("No recipient given");
    // Every address must be a mailbox; one that is not refuses the whole e-mail, sent to no one.
    for (const std::string& address : mail_addresses(to)) {
      if (const std::string fault = mailbox_fault(address); !fault.empty()) {
        return HttpResponse::json(
            MailResult{"error", "Not an e-mail address: " + shown_safely(address) + " " + fault}.to_json(), 400);
      }
    }
    std::string attach_path;
    if (!attach.empty()) {
      // Only a recording of the audio folder can be attached: a bare file name of a regular
      // file there.
      if (!is_plain_file_name(attach) || !is_regular_file_in(RECORDINGS_DIR, attach)) {
        return error_answer("The attachment must be a file of the audio folder");
      }
      attach_path = (std::filesystem::path(RECORDINGS_DIR) / attach).string();
    }
    return HttpResponse::json(send_mail(to, subject, text, attach_path).to_json());
  } catch (const std::exception& e) {
    HLV_ERROR("Error in mail route: {}", e.what());
    return error_answer(e.what());
  } catch (...) {
    HLV_EXCEPTION("Error in mail route");
    return error_answer("unexpected error");
  }
}

void register_mail_route() { add_route("POST", "/api/mail", mail); }

}  // namespace halvora::web
