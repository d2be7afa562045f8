// libFuzzer target: server messages of the usb channel, decoded and handed
// to a channel object's dispatch in order.
//
// Input layout: records back to back, each two bytes of body length
// (little-endian), one byte saying whether a payload goes with it, and the
// body (the payload is the body's bytes again).
//
// Properties: every decode allocates through a counting allocator; nothing
// stays allocated once a message is freed and the peak of one decode is at
// most 4x the body plus 64 KiB; after an Allowlist the channel holds exactly
// its entries; a data packet emits its payload's bytes once, and nothing when
// the payload is empty (as the stream hands over a message that had none).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <zul/features/usb_channel.hpp>

#include "channel/usb_channel_private.hpp"
#include "protocol/usb_protocol.h"
#include "support/counting_allocator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  namespace uc = zul::features::usb_channel;
  namespace up = zul::features::usb::protocol;
  auto *channel = ZUL_USB_CHANNEL(g_object_new(ZUL_TYPE_USB_CHANNEL, nullptr));
  int packets = 0;
  wuk::Bytes payload;
  uc::connect_data_packet(channel, [&](ZulUsbChannel *, std::int32_t, const wuk::Bytes &bytes) {
    if (bytes != payload) std::abort();
    ++packets;
  });
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 3) {
    const std::size_t body_len = std::min<std::size_t>(in[0] | (std::size_t{in[1]} << 8), in.size() - 3);
    const bool with_payload = (in[2] & 1) != 0;
    const auto body = in.subspan(3, body_len);
    in = in.subspan(3 + body_len);
    zul::test::CountingAllocator counter;
    std::string error;
    ProtobufCMessage *message = up::kSchema.decode_server_into(body.data(), body.size(), &counter.allocator, error);
    if (counter.peak > 4 * body.size() + 64 * 1024) std::abort();
    if (message == nullptr) {
      if (error.empty() || counter.live != 0) std::abort();
      continue;
    }
    const auto &envelope = *reinterpret_cast<const up::ServerMessageC *>(message);
    payload = with_payload ? wuk::Bytes::copy_from(body.data(), body.size()) : wuk::Bytes();
    const int before = packets;
    uc::on_message(channel, envelope, payload);
    if (envelope.msg_case == ZUL__USB__SERVER_MESSAGE__MSG_ALLOWLIST &&
        uc::allowlist(channel).size() != envelope.allowlist->n_device_info)
      std::abort();
    if (envelope.msg_case == ZUL__USB__SERVER_MESSAGE__MSG_DATA_PACKET && packets != before + (payload.empty() ? 0 : 1))
      std::abort();
    protobuf_c_message_free_unpacked(message, &counter.allocator);
    if (counter.live != 0) std::abort();
  }
  g_object_unref(channel);
  return 0;
}
