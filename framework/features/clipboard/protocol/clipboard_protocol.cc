/*
 * Builds the protobuf-c form of the client's messages, packs it to bytes and gives names for
 * messages and error values. with_envelope fills a C envelope on its stack whose pointers borrow
 * from the ClientMessage, then lends it to a callback; encode does its packing inside that
 * callback. Nothing reached through the envelope may be kept once the callback returns.
 */
#include "protocol/clipboard_protocol.h"

#include <zul/core/enum_text.hpp>
#include <zul/core/utf8.hpp>

namespace zul::features::clipboard::protocol {
namespace {


// protobuf-c takes mutable pointers for what it only reads while packing.
char *clipboard_text(const std::string &text) { return const_cast<char *>(text.c_str()); }

// The pointers borrow from the strings in `list`, which must stay alive and unchanged while the
// result is in use.
std::vector<char *> clipboard_texts(const std::vector<std::string> &list) {
  std::vector<char *> out;
  out.reserve(list.size());
  for (const std::string &s : list) out.push_back(clipboard_text(s));
  return out;
}

// The pack call is given no buffer length, so the vector is sized by get_packed_size first and the
// envelope must not change between the two calls.
std::vector<std::uint8_t> clipboard_pack(const Zul__Clipboard__ClientMessage &envelope) {
  std::vector<std::uint8_t> bytes(zul__clipboard__client_message__get_packed_size(&envelope));
  if (!bytes.empty()) zul__clipboard__client_message__pack(&envelope, bytes.data());
  return bytes;
}

constexpr auto kClipboardDataErrorTexts = zul::enum_texts<DataError>({
    {DataError::None, "NONE"},
    {DataError::Generic, "GENERIC"},
    {DataError::EmptyClipboard, "EMPTY_CLIPBOARD"},
    {DataError::ConversionError, "CONVERSION_ERROR"},
    {DataError::DataExceedsLimit, "DATA_EXCEEDS_LIMIT"},
});
// Checked at compile time. A value added to the enum after DataExceedsLimit lies outside this
// range, so the upper bound has to move with it.
static_assert(kClipboardDataErrorTexts.covers(DataError::None, DataError::DataExceedsLimit));

}  // namespace

// The client sends any integer: a value outside the table reads as GENERIC.
const char *data_error_name(std::int32_t value) noexcept {
  return kClipboardDataErrorTexts.c_str(static_cast<DataError>(value), "GENERIC");
}

bool data_error_known(std::int32_t value) noexcept {
  return kClipboardDataErrorTexts.contains(static_cast<DataError>(value));
}

// The same list is offered for both directions. Raw mode travels as one more entry among the
// targets, and on_message looks for it the same way in the server's writing list.
SupportedTargets client_supported_targets() {
  std::vector<std::string> list{std::string(kTargetText), std::string(kTargetImage), std::string(kTargetRtf),
                                std::string(kTargetHtml), std::string(kRawMode)};
  return SupportedTargets{list, list};
}

// Each branch calls `use` once, before its own locals go out of scope: the envelope points at `c`,
// and `c` at the vectors or strings. Moving the call behind std::visit would leave those pointers
// dangling.
void with_envelope(const ClientMessage &message, const std::function<void(const ProtobufCMessage *)> &use) {
  Zul__Clipboard__ClientMessage envelope = ZUL__CLIPBOARD__CLIENT_MESSAGE__INIT;
  std::visit(
      [&](const auto &m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, SupportedTargets>) {
          Zul__Clipboard__SupportedTargets c = ZUL__CLIPBOARD__SUPPORTED_TARGETS__INIT;
          // Named vectors, not temporaries, because `c` keeps only their data pointers and counts
          // until `use` has run.
          auto reading = clipboard_texts(m.reading), writing = clipboard_texts(m.writing);
          c.n_reading = reading.size();
          c.reading = reading.data();
          c.n_writing = writing.size();
          c.writing = writing.data();
          envelope.msg_case = ZUL__CLIPBOARD__CLIENT_MESSAGE__MSG_SUPPORTED_TARGETS;
          envelope.supported_targets = &c;
          use(&envelope.base);
        } else if constexpr (std::is_same_v<T, UpdateEvent>) {
          Zul__Clipboard__UpdateEvent c = ZUL__CLIPBOARD__UPDATE_EVENT__INIT;
          auto targets = clipboard_texts(m.targets);
          c.n_targets = targets.size();
          c.targets = targets.data();
          envelope.msg_case = ZUL__CLIPBOARD__CLIENT_MESSAGE__MSG_UPDATE_EVENT;
          envelope.update_event = &c;
          use(&envelope.base);
        } else if constexpr (std::is_same_v<T, RequestData>) {
          Zul__Clipboard__RequestData c = ZUL__CLIPBOARD__REQUEST_DATA__INIT;
          c.target = clipboard_text(m.target);
          c.id = m.id;
          envelope.msg_case = ZUL__CLIPBOARD__CLIENT_MESSAGE__MSG_REQUEST_DATA;
          envelope.request_data = &c;
          use(&envelope.base);
        } else {
          // Takes whatever alternative is left, today ClipboardData. A new alternative without its
          // own branch would land here too, and would compile if it had target, id and error.
          Zul__Clipboard__ClipboardData c = ZUL__CLIPBOARD__CLIPBOARD_DATA__INIT;
          c.target = clipboard_text(m.target);
          c.id = m.id;
          // Any integer goes out as it came: protobuf-c packs the enum's
          // storage as a varint.
          c.error = static_cast<Zul__Clipboard__ClipboardData__Error>(m.error);
          envelope.msg_case = ZUL__CLIPBOARD__CLIENT_MESSAGE__MSG_CLIPBOARD_DATA;
          envelope.clipboard_data = &c;
          use(&envelope.base);
        }
      },
      message);
}

std::vector<std::uint8_t> encode(const ClientMessage &message) {
  std::vector<std::uint8_t> bytes;
  with_envelope(message, [&](const ProtobufCMessage *envelope) {
    // The cast undoes the `&envelope.base` of with_envelope: base is the first member of the
    // generated struct, so both pointers have the same address.
    bytes = clipboard_pack(*reinterpret_cast<const Zul__Clipboard__ClientMessage *>(envelope));
  });
  return bytes;
}

const char *message_name(const ClientMessage &message) noexcept {
  // By the alternative's index in ClientMessage.
  static constexpr auto kClientMessageTexts = zul::enum_texts<std::size_t>({
      {0, "SupportedTargets"},
      {1, "UpdateEvent"},
      {2, "RequestData"},
      {3, "ClipboardData"},
  });
  // Catches an alternative added without a name, but not a changed order: swapping two
  // alternatives in ClientMessage would still build and give wrong names.
  static_assert(kClientMessageTexts.size() == std::variant_size_v<ClientMessage>);
  return kClientMessageTexts.c_str(message.index(), "ClipboardData");
}

}  // namespace zul::features::clipboard::protocol
