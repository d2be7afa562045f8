// libFuzzer target: server bodies decoded through the example channel's
// schema. A body that decodes re-encodes to one that decodes to the same
// bytes again, and nothing the decoder allocated outlives the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/example_protocol.hpp"
#include "support/counting_allocator.hpp"

namespace ep = zul::example::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  zul::test::CountingAllocator counter;
  std::string error;
  ProtobufCMessage *message = ep::kSchema.decode_server_into(data, size, &counter.allocator, error);
  if (message != nullptr) {
    std::vector<std::uint8_t> again(protobuf_c_message_get_packed_size(message));
    if (!again.empty()) protobuf_c_message_pack(message, again.data());
    protobuf_c_message_free_unpacked(message, &counter.allocator);
    auto redecoded = ep::kSchema.decode_server(again);
    if (redecoded.is_err()) std::abort();
    std::vector<std::uint8_t> third(protobuf_c_message_get_packed_size(redecoded.value().get()));
    if (!third.empty()) protobuf_c_message_pack(redecoded.value().get(), third.data());
    if (third != again) std::abort();
  } else if (error.empty()) {
    std::abort();  // a failure always says why
  }
  if (counter.live != 0) std::abort();
  return 0;
}
