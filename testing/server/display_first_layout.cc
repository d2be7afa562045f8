/*
 * Brings a display channel up to its first layout by alternating waits on the main loop with
 * server sends, giving up at the first wait that fails.
 */
#include "zul/testing/display_first_layout.hpp"

namespace zul::testing {

// Each of the four waits gets the full limit: 500 ms can add up to about 2 s.
bool serve_first_layout(MainLoop &loop, SessionServer &session, const std::unique_ptr<DisplayChannelServer> &display,
                        std::chrono::milliseconds limit) {
  if (!loop.run_until([&] { return session.main_channel() != nullptr; }, limit)) return false;
  session.main_channel()->send(channel_notification({{"display", "display-token", "zul"}}));
  // The reference to the caller's pointer lets this wait see it filled while the loop runs.
  if (!loop.run_until([&] { return display != nullptr; }, limit)) return false;
  display->send(display::handshake_start(11));
  if (!loop.run_until([&] { return display->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS) == 1; }, limit))
    return false;
  display->send(display::server_codecs({{1, "lz4", {"codec_lossless", "codec_tiles", "colorspace_rgb"}}}));
  if (!loop.run_until([&] { return display->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SETTINGS) == 1; }, limit))
    return false;
  display->send(display::display_layout({{"head-0", {0, 0, 1920, 1080}}}));
  return true;
}

}  // namespace zul::testing
