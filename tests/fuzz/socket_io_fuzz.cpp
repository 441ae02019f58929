// The Engine.IO / Socket.IO codec: any text either is refused or decodes into a packet that
// encodes back into text decoding to the same packet; a polling payload splits into packets
// that join back into the same payload.
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "web/socket_io.hpp"

namespace {

using namespace halvora::web;

void check_engine_packet(const std::string& text) {
  const auto packet = decode_engine_packet(text);
  if (!packet) return;
  FUZZ_CHECK(encode_engine_packet(*packet) == text);
  if (packet->type == EnginePacketType::Message) {
    const auto socket = decode_socket_packet(packet->data);
    if (!socket) return;
    const std::string encoded = encode_socket_packet(*socket);
    const auto again = decode_socket_packet(encoded);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *socket);
    FUZZ_CHECK(encode_socket_packet(*again) == encoded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvora::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string payload = halvora::fuzz::text_of(data, size);
  const std::vector<std::string> packets = split_payload(payload);
  FUZZ_CHECK(encode_payload(packets) == payload);
  for (const auto& text : packets) {
    FUZZ_CHECK(text.find(RECORD_SEPARATOR) == std::string::npos);
    check_engine_packet(text);
  }
  // The whole input as the data of one message, as a WebSocket frame carries it.
  check_engine_packet("4" + payload);
  return 0;
}
