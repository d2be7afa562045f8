// The bridge between the relay socket of the "webrtc-signaling" channel and
// the page in the web view: the channel reader queues each socket chunk, the
// web view writer hands each chunk to the page as one script call carrying
// base64 text; the page's messages are decoded by the page-message handler
// and written to the socket by the channel writer. No framing is added in
// either direction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wuk/runtime/net.h>
#include <wuk/runtime/sync.h>
#include <wuk/runtime/task.h>

#include "webrtc_protocol_client.hpp"

namespace zul::webrtc {

// Largest payload in either direction; larger ones are dropped.
inline constexpr std::size_t kMaxBridgePayload = 1048576;
// One socket read, and so one page call, carries at most this much.
inline constexpr std::size_t kChannelReadChunk = 4096;

// The item of both queues: bytes to deliver, or the end of the consumer.
struct ChannelCommand {
  enum class Kind : std::uint8_t { Data, Stop };
  Kind kind = Kind::Stop;
  std::vector<std::uint8_t> bytes;
  static ChannelCommand data(std::vector<std::uint8_t> b) { return {Kind::Data, std::move(b)}; }
  static ChannelCommand stop() { return {Kind::Stop, {}}; }
};

using CommandSender = wuk::rt::UnboundedSender<ChannelCommand>;
using CommandReceiver = wuk::rt::Receiver<ChannelCommand>;

// What the bridge needs of the web view: an evaluation handed to the main
// thread (callable from any thread, returns at once), and the page-message
// callback under a script-message handler name (main thread).
class WebViewPort {
 public:
  virtual ~WebViewPort() = default;
  virtual void evaluate_javascript(const std::string &script) = 0;
  virtual void add_js_callback(const std::string &name, std::function<void(std::string)> callback) = 0;
};

// The sending end of the page-to-channel queue, shared by the page-message
// handler and the main task.
struct PageToChannel {
  explicit PageToChannel(CommandSender s) : sender(std::move(s)) {}
  CommandSender sender;
};

// "globalThis.zul_webview_ipc.onWebViewMessage({data:'<base64>'});"
std::string page_call_for(const std::vector<std::uint8_t> &bytes);

// Socket to channel-to-page queue; ends when the peer finishes sending or
// the web view writer has gone, then queues Stop.
wuk::rt::Task<void> start_virtual_channel_reader(wuk::rt::net::Stream read_half, CommandSender to_page);
// Page-to-channel queue to socket; ends on Stop, a closed queue or the
// first failed write (its error); finishes the socket's sending direction.
wuk::rt::Task<IoResult<wuk::Ok>> start_virtual_channel_writer(wuk::rt::net::Stream write_half,
                                                               CommandReceiver from_page);
// Channel-to-page queue to page calls; ends on Stop or a closed queue.
wuk::rt::Task<void> start_webview_writer(CommandReceiver from_channel, std::shared_ptr<WebViewPort> view);

// One message the page posted: a console line ("LOG...") to the log, any
// other text a base64 payload for the channel. Never waits.
void handle_page_message(PageToChannel &holder, std::string text);

}  // namespace zul::webrtc
