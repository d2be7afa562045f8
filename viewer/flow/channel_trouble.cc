/*
 * Turns a channel's name, the kind of trouble and the raw detail into a translated heading and
 * text. The words come from a fixed table, with general ones for a channel it lacks, and whatever
 * came from outside is flattened and shortened before it joins a sentence. Nothing is kept between
 * calls.
 */
#include "flow/channel_trouble.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/helpers.hpp"
#include "platform/i18n.hpp"

namespace zul::viewer {
namespace {

// Holds the untranslated English; `tr` is applied at each lookup, since the table is a
// compile-time constant.
struct ChannelWords {
  std::string_view channel;
  const char *name;     // title case, for the banner's heading
  const char *without;  // what does not work while it is missing
};

constexpr std::array<ChannelWords, 8> kChannelWords{{
    {"zul::input", "Keyboard and Mouse", "What you type and click does not reach the remote desktop."},
    {"zul::display", "Remote Screen", "The remote desktop's picture no longer changes."},
    {"zul::clipboard", "Copy and Paste", "Copying between this computer and the remote desktop does not work."},
    {"zul::audio", "Sound", "The remote desktop's sound is not played here and the microphone is not shared."},
    {"zul::filestorage", "File Sharing", "Files cannot be moved between this computer and the remote desktop."},
    {"zul::smartcard", "Smart Cards", "Smart cards of this computer are not shared with the remote desktop."},
    {"zul::usb", "USB Sharing", "USB devices of this computer are not shared with the remote desktop."},
    {"zul::redirection", "Links and Printing", "Links and print jobs of the remote desktop do not reach this computer."},
}};

// What the framework said can hold the server's values: one line, a
// bounded length.
std::string shown_detail(std::string_view detail) {
  std::string line;
  // Without the cast, bytes of a UTF-8 character could be negative where `char` is signed and
  // would be blanked as control characters. Each control character becomes one space, so a CR LF
  // pair leaves two.
  for (const char c : detail) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
  return bounded_text(line, 240);
}

}  // namespace

ChannelTroubleTexts channel_trouble_texts(std::string_view channel, ChannelTroubleKind kind, std::string_view detail) {
  std::string name = tr("A Part of the Session");
  std::string without = tr("Some of the session does not work.");
  bool known = false;
  for (const auto &words : kChannelWords) {
    if (words.channel != channel) continue;
    name = tr(words.name);
    without = tr(words.without);
    known = true;
  }
  // The unknown name is cleaned like the detail: "zul::x" gives "A Part of the Session (zul::x)".
  if (!known) name += " (" + shown_detail(channel) + ")";
  const std::string cause = shown_detail(detail);
  switch (kind) {
    case ChannelTroubleKind::refused:
      // For "zul::audio" with the detail "bad length" the untranslated title is "Sound Stopped",
      // and "(bad length)." closes the middle sentence. An empty detail leaves just the full stop.
      return {fmt::format("{} {}", name, tr("Stopped")),
              fmt::format("{} {}{} {}", without, tr("The server sent what this viewer does not accept"),
                          cause.empty() ? "." : " (" + cause + ").",
                          tr("Disconnect and connect again; if it happens again, tell the server's administrator."))};
    case ChannelTroubleKind::unavailable:
      return {fmt::format("{} {}", name, tr("Not Available")),
              fmt::format("{} {}{} {}", without, tr("It could not be opened"),
                          cause.empty() ? "." : " (" + cause + ").",
                          tr("The viewer keeps trying; if this goes on, close the viewer's other sessions or "
                             "disconnect and connect again."))};
    // A number outside the enum also ends at the return below and reads as restored.
    case ChannelTroubleKind::restored:
      break;
  }
  return {fmt::format("{} {}", name, tr("Working Again")), {}};
}

}  // namespace zul::viewer
