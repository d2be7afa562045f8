#include "webrtc_bridge.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <zul/core/base64.hpp>
#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>

#include "log_sanitize.hpp"

namespace zul::webrtc {

namespace {

constexpr const char *kChannelTarget = "ZUL:webrtc-virtual-channel";
constexpr const char *kWebviewWriterTarget = "ZUL:webrtc-webview-writer";
constexpr const char *kPageTarget = "ZUL:webrtc-page-message";

}  // namespace

std::string page_call_for(const std::vector<std::uint8_t> &bytes) {
  std::string call = "globalThis.zul_webview_ipc.onWebViewMessage({data:'";
  call += zul::base64::encode(bytes);
  call += "'});";
  return call;
}

wuk::rt::Task<void> start_virtual_channel_reader(wuk::rt::net::Stream read_half, CommandSender to_page) {
  ZUL_LOG_INFO(kChannelTarget, "Starting Virtual Channel reader from Unix Socket");
  std::vector<std::uint8_t> buf(kChannelReadChunk);
  for (;;) {
    auto read = read_half.read(std::span<std::uint8_t>(buf.data(), buf.size()));
    auto r = co_await std::move(read);
    if (r.is_err()) {
      if (r.error() == std::errc::operation_would_block || r.error() == std::errc::resource_unavailable_try_again)
        continue;
      ZUL_LOG_WARN(kChannelTarget, "Error reading stream.");
      continue;
    }
    const std::size_t n = r.value();
    if (n == 0) break;
    std::vector<std::uint8_t> chunk(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    ZUL_LOG_TRACE(kChannelTarget, "Received data, num of bytes: {}, bytes: [{}]", n, fmt::join(chunk, ", "));
    if (to_page.send(ChannelCommand::data(std::move(chunk))).is_err()) {
      ZUL_LOG_INFO(kChannelTarget, "Channel closed, stopping virtual channel reader");
      break;
    }
  }
  ZUL_LOG_INFO(kChannelTarget, "Virtual Channel data transfer over Unix Socket ended.");
  (void)to_page.send(ChannelCommand::stop());
  ZUL_LOG_INFO(kChannelTarget, "Virtual Channel reader ended.");
}

wuk::rt::Task<IoResult<wuk::Ok>> start_virtual_channel_writer(wuk::rt::net::Stream write_half,
                                                               CommandReceiver from_page) {
  ZUL_LOG_INFO(kChannelTarget, "Starting virtual channel writer.");
  // The far end reads the end of the stream once this task is over.
  struct FinishSending {
    wuk::rt::net::Stream &s;
    ~FinishSending() {
      if (s.valid()) (void)s.shutdown_write();
    }
  } finish{write_half};
  for (;;) {
    auto next = from_page.recv();
    std::optional<ChannelCommand> item = co_await std::move(next);
    if (!item) break;
    if (item->kind == ChannelCommand::Kind::Stop) {
      ZUL_LOG_INFO(kChannelTarget, "Received stop command in virtual channel writer");
      break;
    }
    if (item->bytes.empty()) continue;
    auto write = write_half.write_all(std::span<const std::uint8_t>(item->bytes.data(), item->bytes.size()));
    auto w = co_await std::move(write);
    if (w.is_err()) co_return wuk::err(IoError::from_errno(w.error().value()));
  }
  ZUL_LOG_INFO(kChannelTarget, "Virtual channel writer ended.");
  co_return wuk::ok;
}

wuk::rt::Task<void> start_webview_writer(CommandReceiver from_channel, std::shared_ptr<WebViewPort> view) {
  ZUL_LOG_INFO(kWebviewWriterTarget, "Starting webview writer.");
  for (;;) {
    auto next = from_channel.recv();
    std::optional<ChannelCommand> item = co_await std::move(next);
    if (!item) break;
    if (item->kind == ChannelCommand::Kind::Stop) {
      ZUL_LOG_INFO(kWebviewWriterTarget, "Received stop command in webview writer");
      break;
    }
    if (item->bytes.size() > kMaxBridgePayload) {
      ZUL_LOG_WARN(kWebviewWriterTarget, "Message too large: {} bytes, skipping", item->bytes.size());
      continue;
    }
    ZUL_LOG_TRACE(kWebviewWriterTarget, "Virtual channel received message: {} bytes", item->bytes.size());
    ZUL_LOG_TRACE(kWebviewWriterTarget, "Raw bytes: [{}]", fmt::join(item->bytes, ", "));
    const std::string call = page_call_for(item->bytes);
    ZUL_LOG_TRACE(kWebviewWriterTarget, "Sending JS to WebView: {} chars, base64 data: {} chars", call.size(),
                  zul::base64::encoded_size(item->bytes.size()));
    view->evaluate_javascript(call);
    ZUL_LOG_TRACE(kWebviewWriterTarget, "JS evaluation dispatched to WebView");
  }
  ZUL_LOG_INFO(kWebviewWriterTarget, "Webview writer ended.");
}

namespace {
// The page's console level words, exactly.
constexpr auto kConsoleLevelWords = zul::enum_texts<WebviewConsole>({
    {WebviewConsole::Info, "info"},
    {WebviewConsole::Debug, "debug"},
    {WebviewConsole::Warn, "warn"},
    {WebviewConsole::Error, "error"},
    {WebviewConsole::Trace, "trace"},
});
static_assert(kConsoleLevelWords.covers(WebviewConsole::Info, WebviewConsole::Trace));
}  // namespace

void handle_page_message(PageToChannel &holder, std::string text) {
  if (text.compare(0, 3, "LOG") == 0) {
    // Pieces at every "|": ignored, level word, text; the rest is ignored.
    std::vector<std::string_view> pieces;
    std::string_view rest = text;
    for (;;) {
      const auto bar = rest.find('|');
      pieces.push_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    std::optional<WebviewConsole> level;
    if (pieces.size() >= 2) level = kConsoleLevelWords.parse(pieces[1]);
    if (!level) {
      ZUL_LOG_INFO(kPageTarget, "Invalid logging level");
      return;
    }
    if (pieces.size() < 3) return;
    log_webview_msg(*level, pieces[2], "webview.console");
    return;
  }
  ZUL_LOG_TRACE(kPageTarget, "Received base64 message from JS: {} chars", text.size());
  ZUL_LOG_TRACE(kPageTarget, "Base64 content: {}", sanitize_log_msg(text));
  auto decoded = zul::base64::decode(text, zul::base64::DecodeRules{false, true});
  if (decoded.is_err()) {
    ZUL_LOG_ERROR(kPageTarget, "Failed to decode base64 message from JS");
    return;
  }
  std::vector<std::uint8_t> bytes = std::move(decoded).value();
  if (bytes.size() > kMaxBridgePayload) {
    ZUL_LOG_WARN(kPageTarget, "Outgoing message too large: {} bytes, skipping", bytes.size());
    return;
  }
  ZUL_LOG_TRACE(kPageTarget, "Decoded {} bytes, sending to virtual channel", bytes.size());
  if (holder.sender.send(ChannelCommand::data(std::move(bytes))).is_ok())
    ZUL_LOG_TRACE(kPageTarget, "Message sent to virtual channel");
}

}  // namespace zul::webrtc
