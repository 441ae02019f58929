// "redundant.cfg": any text either fails to parse (IniSyntaxError), is refused with IniError or
// std::invalid_argument (nothing else escapes), or gives settings an instance can run with.
// Those settings, written back as a file of the same dialect, read back as the same settings.
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/ini.hpp"
#include "core/number_text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "redundancy/redundancy_config.hpp"

namespace {

using namespace halvora;

// Both kinds of refusal become nullopt, so the caller can treat them alike; an exception of an
// unrelated type passes through and ends the run as a crash.
std::optional<RedundancyConfig> parsed(const IniDocument& document) {
  try {
    return parse_redundancy_config(document);
  } catch (const IniError&) {
  } catch (const std::invalid_argument&) {
  }
  return std::nullopt;
}

void check_usable(const RedundancyConfig& c) {
  FUZZ_CHECK(c.redundant);
  FUZZ_CHECK(c.redundant_delay >= 0);
  // Infinity would pass the comparison with 0, so finiteness is tested as well.
  FUZZ_CHECK(std::isfinite(c.redundant_down_alert_time) && c.redundant_down_alert_time > 0);
  FUZZ_CHECK(c.ftp_port >= 1 && c.ftp_port <= 65535);
  FUZZ_CHECK(c.uses_file_server() == (c.file_access == "ftp"));
  FUZZ_CHECK(c.uses_local_file() == (c.file_access == "local"));
  // Without "ftp" the server fields must hold their defaults, port 21 included. written() relies
  // on this when it leaves them out.
  if (c.file_access != "ftp") {
    FUZZ_CHECK(c.ftp_server.empty() && c.ftp_username.empty() && c.ftp_password.empty());
    FUZZ_CHECK(c.HLV_tracking_file.empty() && c.redundant_admin_email.empty() && c.ftp_port == 21);
  }
}

// The settings as a file: every key, each value as the dialect reads it back literally.
std::string written(const RedundancyConfig& c) {
  IniDocument document;
  const std::string section = "redundancy";
  document.add_section(section);
  // Reading expands "%" ("%%" gives one "%"), so each value goes through ini_literal; a password
  // holding "%" could otherwise come back changed.
  const auto put = [&](const std::string& key, const std::string& value) {
    document.set(section, key, ini_literal(value));
  };
  put("file_access", c.file_access);
  put("tone_tracking_file", c.tone_tracking_file);
  put("redundant_delay", std::to_string(c.redundant_delay));
  // same() compares this double exactly. std::to_string keeps six decimals and would turn
  // 0.0000001 into "0.000000", which reads back as 0.
  put("redundant_down_alert_time", format_decimal(c.redundant_down_alert_time));
  put("redundant_instance_alias", c.redundant_instance_alias);
  if (c.file_access == "ftp") {
    put("ftp_server", c.ftp_server);
    put("ftp_port", std::to_string(c.ftp_port));
    put("ftp_username", c.ftp_username);
    put("ftp_password", c.ftp_password);
    put("hlv_tracking_file", c.HLV_tracking_file);
    put("redundant_admin_email", c.redundant_admin_email);
  }
  return document.serialise();
}

// A field added to RedundancyConfig belongs here and in written(), or its loss in the round trip
// goes unnoticed. The exact == on the alert time works because check_usable has already ruled out
// NaN, which never equals itself.
bool same(const RedundancyConfig& a, const RedundancyConfig& b) {
  return a.redundant == b.redundant && a.file_access == b.file_access &&
         a.tone_tracking_file == b.tone_tracking_file && a.redundant_delay == b.redundant_delay &&
         a.redundant_down_alert_time == b.redundant_down_alert_time &&
         a.redundant_instance_alias == b.redundant_instance_alias && a.ftp_server == b.ftp_server &&
         a.ftp_port == b.ftp_port && a.ftp_username == b.ftp_username && a.ftp_password == b.ftp_password &&
         a.HLV_tracking_file == b.HLV_tracking_file && a.redundant_admin_email == b.redundant_admin_email;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  IniDocument document;
  try {
    document = IniDocument::parse(fuzz::text_of(data, size), REDUNDANCY_FILE);
  } catch (const IniSyntaxError&) {
    return 0;
  }
  const std::optional<RedundancyConfig> config = parsed(document);
  // A refusal is a valid outcome for arbitrary text, so the input passes.
  if (!config) return 0;
  check_usable(*config);

  const std::string text = written(*config);
  std::optional<RedundancyConfig> again;
  try {
    // A refusal of the written text leaves this empty and fails the has_value check below, while a
    // syntax error is caught here so that its message is printed before the abort.
    again = parsed(IniDocument::parse(text, REDUNDANCY_FILE));
  } catch (const IniSyntaxError& e) {
    std::fprintf(stderr, "written text does not parse: %s\n", e.what());
    FUZZ_CHECK(false);
  }
  // Must come before the comparison, which dereferences the optional.
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same(*again, *config));
  return 0;
}
