// libFuzzer target: server messages of the file-storage channel, decoded
// and handed to a channel object whose tables hold stand-in entries (a
// listing, a one-shot command, a download, an upload waiting for READY and
// one transferring).
//
// Input layout: records back to back, each two bytes of body length
// (little-endian) and the body; all run in order against one channel, so
// what one message changes in the tables reaches the next.
//
// Properties: every decode allocates through a counting allocator; nothing
// stays allocated once a message is freed and the peak of one decode is at
// most 4x the body plus 64 KiB; a listing never holds more than the cap of
// entries however many batches come; the upload interval stays within its
// bounds.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "channel/filestorage_channel_private.h"
#include "protocol/filestorage_protocol.h"
#include "support/counting_allocator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  namespace fsc = zul::features::filestorage_channel;
  namespace fsp = zul::features::filestorage::protocol;
  auto *channel = ZUL_FILESTORAGE_CHANNEL(g_object_new(ZUL_TYPE_FILESTORAGE_CHANNEL, nullptr));
  auto held = fsc::install_stand_ins(channel);
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    const std::size_t body_len = std::min<std::size_t>(in[0] | (std::size_t{in[1]} << 8), in.size() - 2);
    const auto body = in.subspan(2, body_len);
    in = in.subspan(2 + body_len);
    zul::test::CountingAllocator counter;
    std::string error;
    ProtobufCMessage *message = fsp::decode_server_into(body.data(), body.size(), &counter.allocator, error);
    if (counter.peak > 4 * body.size() + 64 * 1024) std::abort();
    if (message == nullptr) {
      if (error.empty() || counter.live != 0) std::abort();
      continue;
    }
    fsc::on_message(channel, *reinterpret_cast<const Zul__Filestorage__ServerMessage *>(message));
    protobuf_c_message_free_unpacked(message, &counter.allocator);
    if (counter.live != 0) std::abort();
    if (fsc::listing_entries(channel, 1) > 1000000) std::abort();
    const std::uint32_t interval = fsc::upload_interval_ms(channel);
    if (interval < 10 || interval > 1000) std::abort();
  }
  fsc::cleanup_pending_uploads(channel);
  held.reset();
  g_object_unref(channel);
  return 0;
}
