// libFuzzer target for what the display area reads from the server and from
// users: the ServerMessage decoder (with the debug text of whatever decodes
// and the conversion of received layouts), the layout text grammar and the
// renderer capability text form.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <zul/display/codec_info.hpp>
#include <zul/display/display_layout.hpp>
#include <zul/display/render_config.hpp>

#include "protocol/layout_conversion.h"
#include "protocol/protocol.h"

namespace proto = zul::display::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto decoded = proto::decode_server_message(std::span<const std::uint8_t>(data, size));
  if (decoded.is_ok()) {
    const auto &m = *decoded.value();
    (void)proto::debug_text(m);
    if (m.msg_case == ZUL__DISPLAY__SERVER_MESSAGE__MSG_DISPLAY_LAYOUT) {
      const auto layout = proto::layout_from_protocol(*m.display_layout);
      (void)layout.description();
      (void)layout.area();
      (void)layout.has_overlapped_heads();
      (void)layout.clamp(1080, 1920, 2);
    }
    if (m.msg_case == ZUL__DISPLAY__SERVER_MESSAGE__MSG_SERVER_CODECS) {
      for (std::size_t i = 0; i < m.server_codecs->n_codecs; ++i) {
        const auto *codec = m.server_codecs->codecs[i];
        std::vector<std::string_view> names(codec->capabilities, codec->capabilities + codec->n_capabilities);
        const zul::display::CodecInfo info(codec->name, 2, zul::display::CodecCapabilities::from_names(names));
        (void)info.text();
      }
    }
  }
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  if (auto layout = zul::display::DisplayLayout::parse(text); layout.is_ok()) (void)layout.value().description();
  (void)zul::display::RendererCaps::parse(text);
  return 0;
}
