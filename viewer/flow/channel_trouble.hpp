// What the window says of a data channel the session needs that stopped or
// did not open: its name in plain words, what it means for the person and
// what they can do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zul::viewer {

// The framework's kinds of trouble (its "channel-trouble" numbers).
enum class ChannelTroubleKind : std::uint32_t { refused = 0, unavailable = 1, restored = 2 };

struct ChannelTroubleTexts {
  std::string title;
  std::string text;  // empty for restored
};

// `channel` is the channel's name text ("zul::input"); `detail` what the
// framework said (a protocol error, the last opening error), cut to a
// readable length here. A channel the table does not name is "A part of
// the session (NAME)".
ChannelTroubleTexts channel_trouble_texts(std::string_view channel, ChannelTroubleKind kind, std::string_view detail);

}  // namespace zul::viewer
