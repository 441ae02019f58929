/*
 * Reads a station's own CA certificates from a PEM file and joins them to a public bundle behind a
 * marker line. read_local_cas cuts the file into blocks and passes each through OpenSSL, so only
 * text that OpenSSL wrote itself reaches the result. bundle_with_local_cas first strips an earlier
 * local section with public_part, so writing the bundle repeatedly replaces that section instead
 * of piling up copies.
 */
#include "core/local_cas.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/logging.hpp"

namespace halvora {

namespace {

constexpr std::string_view BEGIN_LINE = "-----BEGIN ";
constexpr std::string_view END_LINE = "-----END ";

// The certificate of one PEM block, written back out in PEM; empty when the block is not one.
std::string reencoded_certificate(const std::string& block) {
  // The memory BIO reads from block's own buffer without copying it, so block must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())),
                                               BIO_free);
  if (!in) return "";
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!cert) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return "";
  char* data = nullptr;
  // The data pointer belongs to the BIO, so the bytes are copied into the string before out is
  // freed.
  const long size = BIO_get_mem_data(out.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : "";
}

}  // namespace

LocalCas read_local_cas(const std::string& path) {
  LocalCas result;
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) return result;
  // The status follows symbolic links, so a link to a regular file passes, while a directory is
  // turned away here.
  if (!std::filesystem::is_regular_file(status)) {
    HLV_WARNING("{} is not a regular file: no local certificate authorities are added", path);
    return result;
  }
  const auto size = std::filesystem::file_size(path, error);
  // The bound is inclusive: a file of exactly 1,048,576 bytes is still read.
  if (error || size > MAX_LOCAL_CA_BYTES) {
    HLV_WARNING("{} is larger than {} bytes or cannot be read: no local certificate authorities are added",
                path, MAX_LOCAL_CA_BYTES);
    return result;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Tests the input stream, not text: an empty file sets the fail bit on text only, so it passes
  // and gives zero certificates without a warning.
  if (!in) {
    HLV_WARNING("{} cannot be read: no local certificate authorities are added", path);
    return result;
  }

  // Each block from a BEGIN line to the next END line is read on its own, so that one damaged
  // block costs only itself.
  const std::string content = text.str();
  std::size_t at = 0;
  while ((at = content.find(BEGIN_LINE, at)) != std::string::npos) {
    const std::size_t end = content.find(END_LINE, at + BEGIN_LINE.size());
    if (end == std::string::npos) {
      ++result.refused;
      break;
    }
    const std::size_t line_end = content.find('\n', end);
    // The block runs through the end of its END line. Without a final newline it runs to the end
    // of the content, and the next search from there finds nothing and ends the loop.
    const std::size_t stop = line_end == std::string::npos ? content.size() : line_end + 1;
    const std::string pem = reencoded_certificate(content.substr(at, stop - at));
    if (pem.empty()) {
      ++result.refused;
    } else {
      result.pem += pem;
      ++result.count;
    }
    at = stop;
  }
  if (result.refused > 0)
    HLV_WARNING("{}: {} block(s) are not certificates and are left out", path, result.refused);
  return result;
}

std::string public_part(const std::string& bundle) {
  const std::string marker = LOCAL_CAS_MARKER;
  std::size_t at = 0;
  while ((at = bundle.find(marker, at)) != std::string::npos) {
    // The marker counts only at the start of a line; elsewhere the search moves on past it. "A\n"
    // followed by the marker line and more text gives "A\n", and a marker at position 0 gives an
    // empty public part.
    if (at == 0 || bundle[at - 1] == '\n') return bundle.substr(0, at);
    at += marker.size();
  }
  return bundle;
}

std::string bundle_with_local_cas(const std::string& public_bundle, const std::string& local_pem) {
  std::string out = public_part(public_bundle);
  if (local_pem.empty()) return out;
  // public_part finds the marker only after a line end, so a bundle lacking its last newline gets
  // one here. Otherwise the next write would take the local section for public text and append
  // another.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += LOCAL_CAS_MARKER;
  out += '\n';
  out += local_pem;
  return out;
}

}  // namespace halvora
