// "corvane.cfg", the deployment file of the dispatch service: any text either fails to parse
// (IniSyntaxError), is refused with IniValueError, or names a deployment. Each value goes into
// a request's address or into a header, so an accepted one is one line without control
// characters. The deployment written back as a file reads back as the same deployment.
#include <string>

#include "core/ini.hpp"
#include "corvane/service_client.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace halvora;

bool one_clean_line(const std::string& value) {
  for (const unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string written(const ServiceDeployment& d) {
  IniDocument document;
  document.add_section("Corvane");
  document.set("Corvane", "production_server", ini_literal(d.production_server));
  document.set("Corvane", "test_server", ini_literal(d.test_server));
  document.set("Corvane", "secret_key", ini_literal(d.secret_key));
  return document.serialise();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  IniDocument document;
  try {
    document = IniDocument::parse(fuzz::text_of(data, size), "corvane.cfg");
  } catch (const IniSyntaxError&) {
    return 0;
  }
  ServiceDeployment d;
  try {
    d = service_deployment_of(document);
  } catch (const IniValueError&) {
    return 0;
  }
  FUZZ_CHECK(one_clean_line(d.production_server));
  FUZZ_CHECK(one_clean_line(d.test_server));
  FUZZ_CHECK(one_clean_line(d.secret_key));

  const ServiceDeployment again = service_deployment_of(IniDocument::parse(written(d), "corvane.cfg"));
  FUZZ_CHECK(again.production_server == d.production_server);
  FUZZ_CHECK(again.test_server == d.test_server);
  FUZZ_CHECK(again.secret_key == d.secret_key);
  return 0;
}
