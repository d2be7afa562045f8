// libFuzzer target: texts the page posts to the "ipc" handler, through the
// page-message handler (console lines to the limited log, base64 payloads
// to the channel queue).
//
// Properties: a text is either a console line (nothing queued) or queued
// at most once; what is queued is the strict base64 decoding of the text
// and never more than 1048576 bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <zul/core/base64.hpp>

#include "log_sanitize.hpp"
#include "webrtc_bridge.hpp"

namespace wr = zul::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool seams = [] {
    // Every console line admitted and sanitised, as at the most detailed level.
    wr::set_webview_log_seams_for_tests({std::optional<zul::log::Level>(zul::log::Level::Trace), std::nullopt});
    return true;
  }();
  (void)seams;
  auto [tx, rx] = wuk::rt::unbounded_channel<wr::ChannelCommand>();
  wr::PageToChannel holder(tx);
  const std::string text(reinterpret_cast<const char *>(data), size);
  wr::handle_page_message(holder, text);
  auto item = rx.try_recv();
  if (text.compare(0, 3, "LOG") == 0) {
    if (item.is_ok()) std::abort();
    return 0;
  }
  if (item.is_ok()) {
    const auto &bytes = item.value().bytes;
    if (bytes.size() > wr::kMaxBridgePayload) std::abort();
    auto decoded = zul::base64::decode(text);
    if (decoded.is_err() || decoded.value() != bytes) std::abort();
    if (rx.try_recv().is_ok()) std::abort();
  }
  return 0;
}
