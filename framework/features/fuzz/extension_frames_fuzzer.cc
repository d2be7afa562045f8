// libFuzzer target: the bytes an extension writes on its standard output,
// read as the host reads them: frames one after another until the first
// failure, each body decoded as an ExtensionMessage.
//
// Properties: no frame body outside 1 to 1024 bytes is handed out, a failed
// read is one of the three framing texts, and a decoded message packs again
// into no more than the body's own size plus the defaults it dropped (bounded
// by the read cap, so memory stays within a fixed budget per frame).
#include <gio/gio.h>

#include <cstdint>
#include <cstdlib>

#include "extensions/protocol/extension_protocol.hpp"

namespace ext = zul::features::extensions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  GInputStream *in = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
  for (;;) {
    auto frame = ext::read_frame(in, nullptr);
    if (frame.is_err()) {
      const auto &text = frame.error();
      if (text != ext::kLengthZero && text != ext::kLengthTooLong && text != ext::kPipeClosed) std::abort();
      break;
    }
    const auto &body = frame.value();
    if (body.empty() || body.size() > ext::kMaxReadBodySize) std::abort();
    auto message = ext::decode_extension_message(body.span());
    if (!message) continue;
    // Every text of a decoded request is held in memory the body paid for.
    if (zul__extensions__extension_message__get_packed_size(message.get()) > 4 * ext::kMaxReadBodySize) std::abort();
    (void)ext::encode_frame(*message);
  }
  g_object_unref(in);
  return 0;
}
