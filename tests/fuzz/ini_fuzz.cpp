// The INI dialect: any text either fails to parse with IniSyntaxError or parses into a document
// that the writer turns into text reading back as the same document (sections, keys and raw
// values, DEFAULT included), and every value reads or is refused with IniError.
#include <string>

#include "core/ini.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using halvora::IniDocument;
using halvora::IniError;

void check_same(const IniDocument& a, const IniDocument& b) {
  FUZZ_CHECK(a.sections() == b.sections());
  std::vector<std::string> names = a.sections();
  names.push_back(halvora::INI_DEFAULT_SECTION);
  for (const auto& section : names) {
    FUZZ_CHECK(a.keys(section) == b.keys(section));
    for (const auto& key : a.keys(section)) FUZZ_CHECK(a.raw(section, key) == b.raw(section, key));
  }
}

// Every typed read either gives a value or refuses with IniError (nothing else escapes).
void read_every_value(const IniDocument& doc) {
  std::vector<std::string> names = doc.sections();
  names.push_back(halvora::INI_DEFAULT_SECTION);
  for (const auto& section : names) {
    for (const auto& key : doc.keys(section)) {
      FUZZ_CHECK(doc.has_key(section, key));
      try {
        const std::string value = doc.get(section, key);
        FUZZ_CHECK(doc.get_or(section, key, "\x01") == value);
      } catch (const IniError&) {
      }
      (void)doc.get_int_or(section, key, 0);
      (void)doc.get_double_or(section, key, 0);
      (void)doc.get_bool_or(section, key, false);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text = halvora::fuzz::text_of(data, size);
  IniDocument doc;
  try {
    doc = IniDocument::parse(text);
  } catch (const halvora::IniSyntaxError&) {
    return 0;
  }
  const std::string written = doc.serialise();
  IniDocument again;
  try {
    again = IniDocument::parse(written);
  } catch (const halvora::IniSyntaxError& e) {
    std::fprintf(stderr, "written text does not parse: %s\n", e.what());
    FUZZ_CHECK(false);
  }
  check_same(doc, again);
  FUZZ_CHECK(again.serialise() == written);
  read_every_value(doc);
  return 0;
}
