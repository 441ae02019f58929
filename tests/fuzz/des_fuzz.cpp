// Encrypted tone files: decrypting any bytes under any key either refuses with DesError or gives
// bytes of the same length; encrypting and decrypting gives the text back. The tone-file page
// opens any file under any key without failing (a file of other sections is refused as no tone
// file), and a tone file saved encrypted opens again under its key.
#include <string>

#include <nlohmann/json.hpp>

#include "core/ini.hpp"
#include "fuzz/fuzz_support.hpp"
#include "recognition/des_cipher.hpp"
#include "recognition/tone_file.hpp"
#include "support/test_files.hpp"
#include "web/config_routes.hpp"
#include "web/http_server.hpp"

namespace {

using namespace halvora;

const test::TempDir& folder() {
  static const test::TempDir dir("des-fuzz");
  return dir;
}

// The query text of a parameter value.
std::string percent_encoded(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

nlohmann::json open_tone_file(const std::string& name, const std::string& key) {
  web::HttpRequest request;
  request.method = "GET";
  request.path = "/api/tones_json";
  request.query = "tonefile=" + name + "&key=" + percent_encoded(key);
  const web::HttpResponse response = web::dispatch_route(request);
  // A plain file that does not parse is answered as unreadable (with the line at fault); an
  // encrypted file that does not decrypt or parse answers no sections. A file that reads but
  // holds other sections than tone sets is refused as no tone file, under a key or not.
  if (key.empty() && response.status == 422 && response.body.find("Unreadable tone file") != std::string::npos)
    return nlohmann::json::object();
  if (response.status == 400 && response.body.find("Not a tone file") != std::string::npos)
    return nlohmann::json::object();
  FUZZ_CHECK(response.status == 200);
  const auto answer = nlohmann::json::parse(response.body);
  FUZZ_CHECK(answer.is_array() && answer.size() == 2 && answer[0].is_string());
  return nlohmann::json::parse(answer[0].get<std::string>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  web::ConfigRouteOptions options;
  options.folder = folder().path();
  options.update_tones = [] {};
  options.reload_tone_table = [] {};
  web::register_config_routes(options);
  return 0;
}

// Input: one byte with the key's length (the low 4 bits), the key, then the bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t key_length = std::min<std::size_t>(data[0] & 15, size - 1);
  const std::string key = fuzz::text_of(data + 1, key_length);
  const std::string bytes = fuzz::text_of(data + 1 + key_length, size - 1 - key_length);

  try {
    const std::string plain = des_ecb_decrypt(bytes, key);
    FUZZ_CHECK(plain.size() == bytes.size());
    FUZZ_CHECK(des_ecb_encrypt(plain, key) == bytes);
  } catch (const DesError&) {
    FUZZ_CHECK(key.size() != DES_BLOCK_SIZE || bytes.size() % DES_BLOCK_SIZE != 0);
  }

  std::string padded = bytes;
  padded.resize((bytes.size() + DES_BLOCK_SIZE - 1) / DES_BLOCK_SIZE * DES_BLOCK_SIZE, ';');
  if (key.size() == DES_BLOCK_SIZE) {
    const std::string cipher = des_ecb_encrypt(padded, key);
    FUZZ_CHECK(cipher.size() == padded.size());
    FUZZ_CHECK(des_ecb_decrypt(cipher, key) == padded);
  }

  // The page opens the bytes as an encrypted tone file: sections when they decrypt to a tone
  // file, none otherwise, never a failure.
  test::write_file(folder().file("fuzzed.cfg"), bytes);
  (void)open_tone_file("fuzzed.cfg", key);

  // The bytes as a tone file, saved encrypted and opened again: the same sections.
  if (key.size() != DES_BLOCK_SIZE || !is_valid_utf8(key)) return 0;
  IniDocument doc;
  try {
    doc = IniDocument::parse(bytes);
  } catch (const IniSyntaxError&) {
    return 0;
  }
  // Only a file of tone sets is a tone file: the page saves nothing else.
  if (!holds_only_tone_sets(doc)) return 0;
  if (!web::write_encrypted_tones_file(doc, folder().file("saved.cfg"), key)) return 0;
  const nlohmann::json sections = open_tone_file("saved.cfg", key);
  FUZZ_CHECK(sections.is_object() && sections.size() == doc.sections().size());
  for (const auto& name : doc.sections()) {
    FUZZ_CHECK(sections.contains(name));
    for (const auto& k : doc.keys(name))
      FUZZ_CHECK(sections[name].value(k, "") == *doc.raw(name, k));
  }
  return 0;
}
