// libFuzzer target: one body of the "smartcard" channel from the server
// (byte 0 bit 0 clear) or from the client (set; the test server's half
// reads those), the rest the body, decoded through the checked walker with
// a counting allocator.
//
// Properties: nothing stays allocated; the peak stays within four times the
// input plus 64 KiB; a decoded message as a value re-encodes to a body that
// decodes to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/smartcard_protocol.h"
#include "support/counting_allocator.hpp"

namespace {

namespace scp = zul::features::smartcard::protocol;

void smartcard_protocol_fuzz_check(bool ok) {
  if (!ok) std::abort();
}

void smartcard_protocol_fuzz_server(const std::uint8_t *body, std::size_t size) {
  zul::test::CountingAllocator counts;
  std::string error;
  ProtobufCMessage *m = scp::kSchema.decode_server_into(body, size, &counts.allocator, error);
  if (m != nullptr) {
    const scp::ServerMessage value = scp::server_message_from(*reinterpret_cast<const scp::ServerMessageC *>(m));
    protobuf_c_message_free_unpacked(m, &counts.allocator);
    const auto again = scp::encode(value);
    auto decoded = scp::kSchema.decode_server(again);
    smartcard_protocol_fuzz_check(decoded.is_ok());
    const auto back = scp::server_message_from(*reinterpret_cast<const scp::ServerMessageC *>(decoded.value().get()));
    smartcard_protocol_fuzz_check(back.index() == value.index() && scp::encode(back) == again);
  } else {
    smartcard_protocol_fuzz_check(!error.empty());
  }
  smartcard_protocol_fuzz_check(counts.live == 0);
  smartcard_protocol_fuzz_check(counts.peak <= 4 * size + 65536);
}

void smartcard_protocol_fuzz_client(const std::uint8_t *body, std::size_t size) {
  zul::test::CountingAllocator counts;
  std::string error;
  ProtobufCMessage *m = scp::kSchema.decode_client_into(body, size, &counts.allocator, error);
  if (m != nullptr) {
    const auto value = scp::client_message_from(*reinterpret_cast<const scp::ClientMessageC *>(m));
    protobuf_c_message_free_unpacked(m, &counts.allocator);
    if (value) {
      const auto again = scp::encode(*value);
      auto decoded = scp::kSchema.decode_client(again);
      smartcard_protocol_fuzz_check(decoded.is_ok());
      const auto back = scp::client_message_from(*reinterpret_cast<const scp::ClientMessageC *>(decoded.value().get()));
      smartcard_protocol_fuzz_check(back.has_value() && back->index() == value->index() && scp::encode(*back) == again);
    }
  } else {
    smartcard_protocol_fuzz_check(!error.empty());
  }
  smartcard_protocol_fuzz_check(counts.live == 0);
  smartcard_protocol_fuzz_check(counts.peak <= 4 * size + 65536);
}

}  // namespace

// The seed replay calls this one; libFuzzer the entry below.
extern "C" int zul_smartcard_protocol_fuzz_one(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0)
    smartcard_protocol_fuzz_server(data + 1, size - 1);
  else
    smartcard_protocol_fuzz_client(data + 1, size - 1);
  return 0;
}

#ifndef ZUL_SMARTCARD_PROTOCOL_FUZZ_EMBEDDED
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return zul_smartcard_protocol_fuzz_one(data, size);
}
#endif
