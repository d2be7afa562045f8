// libFuzzer target: server messages of the redirection channel, decoded and
// handed to a channel object's on_message.
//
// Input layout: records back to back, each two bytes of body length
// (little-endian) and the body; all run in order against one channel.
//
// Properties: every decode allocates through a counting allocator; nothing
// stays allocated once a message is freed and the peak of one decode is at
// most 4x the body plus 64 KiB; both service statuses always hold one of
// the four values the status table maps to.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "channel/redirection_channel_private.h"
#include "protocol/redirection_protocol.h"
#include "support/counting_allocator.hpp"

namespace {

bool redirection_server_fuzz_status_ok(ZulFeatureStatus s) {
  return s == ZUL_FEATURE_STATUS_NOT_AVAILABLE || s == ZUL_FEATURE_STATUS_AVAILABLE ||
         s == ZUL_FEATURE_STATUS_ACTIVE || s == ZUL_FEATURE_STATUS_BUSY;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  namespace rdc = zul::features::redirection_channel;
  namespace rdp = zul::features::redirection::protocol;
  auto *channel = ZUL_REDIRECTION_CHANNEL(g_object_new(ZUL_TYPE_REDIRECTION_CHANNEL, nullptr));
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    const std::size_t body_len = std::min<std::size_t>(in[0] | (std::size_t{in[1]} << 8), in.size() - 2);
    const auto body = in.subspan(2, body_len);
    in = in.subspan(2 + body_len);
    zul::test::CountingAllocator counter;
    std::string error;
    ProtobufCMessage *message = rdp::kSchema.decode_server_into(body.data(), body.size(), &counter.allocator, error);
    if (counter.peak > 4 * body.size() + 64 * 1024) std::abort();
    if (message == nullptr) {
      if (error.empty() || counter.live != 0) std::abort();
      continue;
    }
    rdc::on_message(channel, *reinterpret_cast<const Zul__Redirection__ServerMessage *>(message));
    protobuf_c_message_free_unpacked(message, &counter.allocator);
    if (counter.live != 0) std::abort();
    if (!redirection_server_fuzz_status_ok(rdc::printer_redirection_status(channel)) ||
        !redirection_server_fuzz_status_ok(rdc::battery_redirection_status(channel)))
      std::abort();
  }
  g_object_unref(channel);
  return 0;
}
