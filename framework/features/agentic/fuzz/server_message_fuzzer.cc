// libFuzzer target: server messages of the agent channel, decoded and handed
// to a channel object's handle_message.
//
// Input layout: records back to back, each two bytes of body length
// (little-endian), one byte of flags (bit 0: the body travels as the
// payload too; bits 1-3: the reliability flags) and the body; all run in
// order against one channel with a pending request of each kind.
//
// Properties: every decode allocates through a counting allocator; nothing
// stays allocated once a message is freed and the peak of one decode is at
// most 4x the body plus 64 KiB; the permission properties always agree with
// the flags last reported.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "channel/agentic_channel_private.h"
#include "protocol/agentic_protocol.h"
#include "support/counting_allocator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  namespace agc = zul::features::agentic_channel;
  namespace agp = zul::features::agentic::protocol;
  auto *channel = ZUL_AGENTIC_CHANNEL(g_object_new(ZUL_TYPE_AGENTIC_CHANNEL, nullptr));
  guint reported = 0;
  agc::connect_permissions_received(channel, [&reported](ZulAgenticChannel *, ZulAgenticPermissions f) { reported = f; });
  for (std::uint32_t id = 0; id < 8; ++id) {
    agc::register_pending_request(channel, agc::RequestKind::Screenshot, agc::RequestKind::Screenshot, id, [](auto) {});
    agc::register_pending_request(channel, agc::RequestKind::Mcp, agc::RequestKind::Clipboard, id, [](auto) {});
    agc::register_pending_request(channel, agc::RequestKind::Clipboard, agc::RequestKind::Clipboard, id, [](auto) {});
  }
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 3) {
    const std::size_t body_len = std::min<std::size_t>(in[0] | (std::size_t{in[1]} << 8), in.size() - 3);
    const std::uint8_t flags = in[2];
    const auto body = in.subspan(3, body_len);
    in = in.subspan(3 + body_len);
    zul::test::CountingAllocator counter;
    std::string error;
    ProtobufCMessage *message = agp::kSchema.decode_server_into(body.data(), body.size(), &counter.allocator, error);
    if (counter.peak > 4 * body.size() + 64 * 1024) std::abort();
    if (message == nullptr) {
      if (error.empty() || counter.live != 0) std::abort();
      continue;
    }
    const wuk::Bytes payload = (flags & 1) != 0 ? wuk::Bytes::copy_from(body.data(), body.size()) : wuk::Bytes();
    agc::handle_message(channel, *reinterpret_cast<const Zul__Agentic__ServerMessage *>(message), payload,
                        static_cast<ZulReliabilityFlags>((flags >> 1) & 7));
    protobuf_c_message_free_unpacked(message, &counter.allocator);
    if (counter.live != 0) std::abort();
    const guint now = (agc::display_available(channel) ? 1u : 0u) | (agc::input_available(channel) ? 2u : 0u) |
                      (agc::mcp_available(channel) ? 4u : 0u) | (agc::clipboard_copy_available(channel) ? 8u : 0u) |
                      (agc::clipboard_paste_available(channel) ? 16u : 0u);
    if (now != reported) std::abort();
  }
  g_object_unref(channel);
  return 0;
}
