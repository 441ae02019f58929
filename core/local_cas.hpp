// Certificate authorities of the station's own (a dispatch service, webhook receiver or broker
// with a private CA): kept in "local-ca.pem" and appended to "cacert.pem" each time the bundle
// is written, so that the refresh of the public bundle never drops them.
#pragma once

#include <string>

namespace halvora {

// The line that starts the appended local certificates in cacert.pem; everything before it is
// the public bundle.
inline constexpr const char* LOCAL_CAS_MARKER =
    "# Local certificate authorities from local-ca.pem (written at every start: edit local-ca.pem)";
// A local-ca.pem larger than this is not read.
inline constexpr std::size_t MAX_LOCAL_CA_BYTES = 1024 * 1024;

struct LocalCas {
  std::string pem;   // the certificates that parsed, in PEM, in file order
  int count = 0;     // how many
  int refused = 0;   // blocks between BEGIN and END lines that are not a certificate
};

// Reads the certificates of `path`. A missing file gives none, silently; a block that is not a
// certificate is left out with a WARNING naming the file; a file that cannot be read or is too
// large gives none, with a WARNING.
LocalCas read_local_cas(const std::string& path);

// The public part of a bundle as written by bundle_with_local_cas: its text before the marker line.
std::string public_part(const std::string& bundle);

// `public_bundle` (its own local section left out) followed by the marker and `local_pem`, or
// the public part alone when there are no local certificates.
std::string bundle_with_local_cas(const std::string& public_bundle, const std::string& local_pem);

}  // namespace halvora
