// What the connection asks of its main channel beyond GObject signals and
// properties. The defaults call the session's own main channel; tests put a
// scripted channel class in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <wuk/wuk-network-stream.h>
#include <zul/zul-channel.h>

namespace zul::session::detail {

struct MainChannelCalls {
  // The text of the token argument of "channel-notified" and
  // "resource-notified".
  std::function<std::string(gconstpointer token)> auth_token_text;
  // Whether the negotiated protocol version is at least major.minor.
  std::function<bool(ZulChannel *main_channel, std::uint32_t major, std::uint32_t minor)> version_at_least;
  std::function<void(ZulChannel *main_channel)> reset_idle_timeout;
  std::function<void(ZulChannel *main_channel, const std::vector<WukDatagramFlowStats> &records)> send_flow_stats;
  // The text form of the resource argument of "resource-notified".
  std::function<std::string(gconstpointer resource)> resource_text;
  // The main channel class opened by default.
  std::function<GType()> main_channel_type;
};

const MainChannelCalls &main_channel_calls();
// Replaces the calls (tests); returns the previous ones.
MainChannelCalls set_main_channel_calls(MainChannelCalls calls);

}  // namespace zul::session::detail
