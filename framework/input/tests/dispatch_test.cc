// What each server message does, against a recording stand-in for the
// channel: statuses, the relative-mouse rule, the cursor payload walk,
// invalidations, layout notices, gamepad and security-key messages, and the
// fuzz seeds replayed.
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "input_test_support.hpp"
#include "protocol/dispatch.h"
#include "protocol/protocol.h"
#include "support/log_capture.hpp"

// The libFuzzer entry point, which FuzzSeedsReplay calls directly. The C linkage has to match that
// of its definition.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace d = zul::input::dispatch;
namespace proto = zul::input::protocol;
using zul::input::test::hex;

namespace {

// A host whose setters change what its getters report, so a status or flag set by one message
// affects how the next is handled. Most calls also append a line to events, which lets a test
// check order and absence together. The two pointer capabilities and queued control messages are
// kept in their own fields and add no line.
class RecordingHost final : public d::DispatchHost {
 public:
  std::optional<d::Version> version = d::Version{1, 8};
  // Zero-initialised, so every service starts as NotAvailable. Tests that need an active service
  // set its entry directly, which adds no event.
  d::Status statuses[d::kServiceCount] = {};
  bool client_pointer = false, server_pointer = false, relative = false, raw = false;
  std::vector<std::string> events;
  std::vector<std::vector<std::uint8_t>> cursor_pixels;
  std::vector<proto::ClientMessage> control;

  std::optional<d::Version> negotiated_version() const override { return version; }
  d::Status status(d::Service s) const override { return statuses[static_cast<int>(s)]; }
  // Records each call even when the value is unchanged, so a repeated status that leaves no second
  // event was filtered out by the dispatcher and not here.
  void set_status(d::Service s, d::Status v) override {
    statuses[static_cast<int>(s)] = v;
    events.push_back("status " + std::to_string(static_cast<int>(s)) + "=" + d::status_name(v));
  }
  void set_supports_client_pointer() override { client_pointer = true; }
  void set_supports_server_pointer() override { server_pointer = true; }
  bool supports_server_pointer() const override { return server_pointer; }
  bool supports_relative_mouse() const override { return relative; }
  void set_supports_relative_mouse(bool v) override {
    relative = v;
    events.push_back(std::string("relative ") + (v ? "on" : "off"));
  }
  bool raw_key_injection_enabled() const override { return raw; }
  void set_raw_key_injection_enabled(bool v) override {
    raw = v;
    events.push_back(std::string("raw ") + (v ? "on" : "off"));
  }
  void enqueue_control(proto::ClientMessage m) override { control.push_back(std::move(m)); }
  void on_motion_ack() override { events.push_back("ack"); }
  void protocol_error(const std::string &text) override { events.push_back("protocol error: " + text); }
  std::string remote_description() const override { return "server.test:443"; }
  void pointer_position_changed(std::int32_t x, std::int32_t y) override {
    events.push_back("position " + std::to_string(x) + "," + std::to_string(y));
  }
  void cursor_received(const d::CursorImageData &image) override {
    events.push_back("cursor " + std::to_string(image.id) + " hot " + std::to_string(image.hotspot_x) + "," +
                     std::to_string(image.hotspot_y));
    // Copied, so the pixels can be compared after the payload passed to deliver has gone.
    cursor_pixels.emplace_back(image.pixels.begin(), image.pixels.end());
  }
  void cursor_invalidated(std::uint64_t id) override { events.push_back("invalidated " + std::to_string(id)); }
  void cursor_update(std::uint64_t id, bool hidden) override {
    events.push_back("update " + std::to_string(id) + (hidden ? " hidden" : ""));
  }
  void gamepad_connection_response(std::uint32_t id, bool accepted) override {
    events.push_back("gamepad " + std::to_string(id) + (accepted ? " accepted" : " refused"));
  }
  void gamepad_disconnected(std::uint32_t id) override { events.push_back("gamepad gone " + std::to_string(id)); }
  void gamepad_vibration(std::uint32_t id, double a, double b) override {
    events.push_back("vibration " + std::to_string(id) + " " + std::to_string(a) + " " + std::to_string(b));
  }
  void webauthn_request(const char *id, const char *, int type) override {
    events.push_back(std::string("webauthn ") + id + " " + std::to_string(type));
  }
  void webauthn_cancel_request(const char *id) override { events.push_back(std::string("cancel ") + id); }
};

// Decodes the body (hex) and dispatches it with the payload.
void deliver(RecordingHost &host, const std::string &body_hex, const std::vector<std::uint8_t> *payload = nullptr,
             unsigned reliability = 0) {
  // A failed ASSERT leaves only this helper and the calling test goes on, so the body is printed
  // to show which message did not decode.
  auto decoded = proto::kSchema.decode_server_typed(hex(body_hex));
  ASSERT_TRUE(decoded.is_ok()) << body_hex << ": " << decoded.error();
  std::span<const std::uint8_t> span;
  if (payload != nullptr) span = *payload;
  // A null pointer means that no payload came at all, which is different from a span of length 0.
  // The span is a local, so it is valid only during this call.
  d::on_message(host, reliability, decoded.value().get(), payload != nullptr ? &span : nullptr);
}

// The bytes of a CursorImage list entry (key 0x52 within PointerCursors).
std::string image_hex(std::uint64_t id, std::uint32_t w, std::uint32_t h, std::uint32_t hx = 0) {
  std::vector<std::uint8_t> body;
  // Writes seven bits at a time, lowest first, with the top bit set while more follow. For example
  // 2000 becomes D0 0F.
  auto varint = [&body](std::uint64_t v) {
    do {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      body.push_back(v ? b | 0x80 : b);
    } while (v);
  };
  // Zero values are left out of the encoding, so image_hex(0, 1, 1) yields an entry with no id
  // field.
  if (id) body.push_back(0x08), varint(id);
  if (w) body.push_back(0x50), varint(w);
  if (h) body.push_back(0x58), varint(h);
  if (hx) body.push_back(0xA0), body.push_back(0x01), varint(hx);
  std::vector<std::uint8_t> out{0x52};
  std::uint64_t n = body.size();
  // The length is written as one byte, so the body must stay under 128 bytes. The longest entries
  // here have two five-byte sizes and fit easily.
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), body.begin(), body.end());
  return zul::input::test::to_hex(out);
}

// A PointerCursors envelope with `current` and the images.
std::string cursors_hex(std::uint64_t current, const std::vector<std::string> &images) {
  // The current id and the length below are also single bytes, so both must be less than 128.
  std::vector<std::uint8_t> body{0x08, static_cast<std::uint8_t>(current)};
  for (const auto &i : images) {
    auto b = hex(i);
    body.insert(body.end(), b.begin(), b.end());
  }
  std::vector<std::uint8_t> out{0xC2, 0x02, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return zul::input::test::to_hex(out);
}

TEST(InputDispatch, CursorWalk) {
  RecordingHost host;
  host.statuses[static_cast<int>(d::Service::Pointer)] = d::Status::Active;
  // Twenty bytes are 16 for the 2x2 image and 4 for a 1x1 image. Each byte holds its own index, so
  // the recorded pixels show which offset they were cut from.
  std::vector<std::uint8_t> payload(20);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  deliver(host, cursors_hex(5, {image_hex(5, 2, 2, 7), image_hex(0, 1, 1), image_hex(6, 1, 1)}), &payload);
  // The entry without an id reports nothing and uses up no payload, since cursor 6 still starts at
  // byte 16. The update to the current cursor comes after the images.
  EXPECT_EQ(host.events, (std::vector<std::string>{"cursor 5 hot 1,0", "cursor 6 hot 0,0", "update 5"}));
  ASSERT_EQ(host.cursor_pixels.size(), 2u);
  EXPECT_EQ(host.cursor_pixels[0].front(), 0);
  EXPECT_EQ(host.cursor_pixels[0].back(), 15);
  EXPECT_EQ(host.cursor_pixels[1], (std::vector<std::uint8_t>{16, 17, 18, 19}));

  struct Case {
    const char *name;
    std::vector<std::string> images;
    std::optional<std::size_t> payload;
    std::vector<std::string> events;
  };
  // An image that the remaining payload cannot hold ends the walk, but the update is still sent.
  // In the third row the huge size stops it, so cursor 8 is not reported although its 4 bytes are
  // there. The capped image is different: its 2000 * 4 = 8000 bytes are skipped, and cursor 8
  // reads the last 4 of 8004. In the last row cursor 7 takes 4 of 6 bytes, leaving 2, too few for
  // cursor 8.
  const Case cases[] = {
      {"one byte short", {image_hex(7, 2, 2)}, 15, {"update 9"}},
      {"no payload", {image_hex(7, 1, 1)}, std::nullopt, {"update 9"}},
      {"sizes past 64 bits", {image_hex(7, 0xFFFFFFFF, 0xFFFFFFFF), image_hex(8, 1, 1)}, 4, {"update 9"}},
      {"wider than the cap: skipped, its bytes passed over", {image_hex(7, 2000, 1), image_hex(8, 1, 1)}, 8004,
       {"cursor 8 hot 0,0", "update 9"}},
      {"short after a good one", {image_hex(7, 1, 1), image_hex(8, 1, 1)}, 6, {"cursor 7 hot 0,0", "update 9"}},
  };
  for (const Case &c : cases) {
    RecordingHost h;
    h.statuses[static_cast<int>(d::Service::Pointer)] = d::Status::Active;
    std::vector<std::uint8_t> bytes(c.payload.value_or(0));
    // A missing size passes nullptr and not an empty vector, which is what the "no payload" row
    // depends on.
    deliver(h, cursors_hex(9, c.images), c.payload ? &bytes : nullptr);
    EXPECT_EQ(h.events, c.events) << c.name;
  }
  // The pointer service not active: nothing at all.
  RecordingHost idle;
  deliver(idle, cursors_hex(5, {image_hex(5, 1, 1)}), &payload);
  EXPECT_TRUE(idle.events.empty());
}

TEST(InputDispatch, StatusesRelativeMouseAndCapabilities) {
  RecordingHost host;
  zul::testing::LogCapture logs;
  // With no field 1 the service reads as 0, the keyboard; 10 02 is the new status, Active.
  deliver(host, "92 03 02 10 02");  // keyboard active
  deliver(host, "92 03 02 10 02");  // again: nothing
  deliver(host, "92 03 04 08 01 10 02");  // mouse active
  deliver(host, "92 03 04 08 03 10 02");  // pointer active
  // Relative mode turns on only here, although the mouse is already active: the server's pointer
  // support has to be known as well.
  deliver(host, "52 04 0A 02 00 01");     // capabilities: client and server pointer
  deliver(host, "92 03 04 08 01 10 03");  // mouse busy
  deliver(host, "92 03 04 08 15 10 02");  // unknown service 21
  deliver(host, "92 03 04 08 02 10 07");  // touch with status 7: not available, unchanged
  // Mouse busy turns relative mode off again, after the status change itself. The unknown service
  // adds no event, and neither does status 7 for touch, because it is read as NotAvailable and
  // touch already had that status.
  EXPECT_EQ(host.events, (std::vector<std::string>{"status 0=Active", "status 1=Active", "status 3=Active",
                                                   "relative on", "status 1=Busy", "relative off"}));
  // Relative mode goes on and then off, yet only one control message is queued over the whole
  // exchange.
  ASSERT_EQ(host.control.size(), 1u);
  EXPECT_EQ(zul::input::test::to_hex(proto::encode(host.control[0])), "52 04 08 01 50 01");
  const auto lines = logs.take_messages("ZUL:input");
  for (const char *line : {"Keyboard status changed from NotAvailable to Active", " - supports client pointer",
                           " - supports server pointer", "Mouse status changed from Active to Busy",
                           "Invalid input status: 7", "Unknown service status update: 21"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

TEST(InputDispatch, LayoutNoticesAreComparedAndLoggedEscaped) {
  // The current layout is shared by the whole process, so it is reset here and again at the end to
  // keep this test and others from affecting each other.
  d::reset_current_keyboard_layout();
  d::store_current_keyboard_layout({"com.apple.keylayout.German", "de", "", "", 2});
  // The handler's own lines (each message's trace line is the text form's).
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  RecordingHost at15;
  at15.version = d::Version{1, 5};
  // "macOS/a/b\n" with language "de" and country "AT".
  deliver(at15, "DA 02 14 12 0A 6D 61 63 4F 53 2F 61 2F 62 0A 1A 02 64 65 22 02 41 54");
  deliver(at15, "DA 02 07 12 05 6D 61 63 4F 53");  // no slash
  RecordingHost at16;
  // The 1.5 notices carry platform and identifier in one string, while this one has a separate
  // field for each platform. Both are filled in here, "us" and "mm", and "us" is used.
  at16.version = d::Version{1, 6};
  deliver(at16, "DA 02 0C 1A 02 65 6E 3A 02 75 73 42 02 6D 6D");  // linux and macos: read as linux
  const auto lines = logs.take_messages("ZUL:input");
  // The stored layout has language "de" and no country. The first notice counts as a match
  // although its identifier and country differ, while the one with "en" does not. The newline is
  // logged as \n, so a notice cannot split a log line.
  const std::vector<std::string> expected = {
      "Received keyboard layout update from server: native identifier = \"a/b\\n\" (macOS), language code = "
      "\"de\", country code = \"AT\", script tag = \"\", keyboard type = \"UNKNOWN\"",
      "Current keyboard layout matches server layout",
      "Received invalid keyboard layout update from server: no native layout identifier provided",
      "Received keyboard layout update from server: native identifier = \"us\" (Linux), language code = \"en\", "
      "country code = \"\", script tag = \"\", keyboard type = \"UNKNOWN\"",
      "Current keyboard layout does not match server layout",
  };
  // The whole list is compared, so the notice without a slash must log its error and no match line
  // after it.
  EXPECT_EQ(lines, expected);
  d::reset_current_keyboard_layout();
}

TEST(InputDispatch, GamepadSecurityKeyInjectionAndTheRest) {
  RecordingHost host;
  // Starts at 1.3 so that the same raw-injection message can be tried on both sides of 1.4, where
  // it begins to take effect.
  host.version = d::Version{1, 3};
  deliver(host, "E2 03 04 08 03 50 02");  // already connected: accepted
  deliver(host, "E2 03 04 08 04 50 03");  // type not supported
  deliver(host, "EA 03 02 08 04");
  deliver(host, "F2 03 0D 08 01 12 09 11 00 00 00 00 00 00 E0 3F");  // gamepad not active: dropped
  host.statuses[static_cast<int>(d::Service::Gamepad)] = d::Status::Active;
  // The last eight bytes are a little-endian double: 00 00 00 00 00 00 E0 3F is 0.5. Only one
  // motor is sent, and the other is reported as 0.
  deliver(host, "F2 03 0D 08 01 12 09 11 00 00 00 00 00 00 E0 3F");  // one motor 0.5
  deliver(host, "B2 04 05 0A 01 61 18 01");  // webauthn not active
  host.statuses[static_cast<int>(d::Service::Webauthn)] = d::Status::Active;
  deliver(host, "B2 04 05 0A 01 61 18 01");
  deliver(host, "BA 04 03 0A 01 61");
  deliver(host, "82 05 02 08 01");  // raw at 1.3: ignored
  host.version = d::Version{1, 4};
  deliver(host, "82 05 02 08 01");
  deliver(host, "82 05 02 08 01");  // already raw
  // An unknown mode does not leave the setting as it was: raw injection is on at this point and
  // gets switched off.
  deliver(host, "82 05 02 08 05");  // unknown mode: translation
  deliver(host, "F2 01 04 08 0A 10 14");
  deliver(host, "A2 01 00");
  deliver(host, "F2 01 02 08 01", nullptr, 4);  // lost datagram: dropped
  // An empty body still decodes, to an envelope with nothing set. It is therefore the dispatcher
  // that reports the protocol error, using the host's remote description.
  deliver(host, "");                            // no content
  // Messages that were dropped or changed nothing show up only as gaps: there is one vibration,
  // one webauthn request and one "raw on", though each was sent more than once.
  EXPECT_EQ(host.events,
            (std::vector<std::string>{"gamepad 3 accepted", "gamepad 4 refused", "gamepad gone 4",
                                      "vibration 1 0.500000 0.000000", "webauthn a 1", "cancel a", "raw on",
                                      "raw off", "position 10,20", "ack",
                                      "protocol error: Unexpected data on input channel with server server.test:443"}));
}

// The texts of what the peer and the channel layer number: the drop line
// names each reliability bit set (one without a name is left out), and a
// layout notice's keyboard type outside the five named ones reads UNKNOWN.
TEST(InputDispatch, ReliabilityFlagsAndKeyboardTypesInLogLines) {
  struct DropCase {
    unsigned flags;
    const char *line;  // nullptr: delivered, not dropped
  };
  // Being unreliable is no reason to drop a message; a lost or incomplete one is dropped. In the
  // last row the bit 8 has no name, so the line lists the other three and leaves it out.
  const DropCase drops[] = {
      {d::kUnreliable, nullptr},
      {d::kReceivedLost, "Dropped input message with flags : RECEIVED_LOST"},
      {d::kUnreliable | d::kReceivedIncomplete, "Dropped input message with flags : UNRELIABLE | RECEIVED_INCOMPLETE"},
      {d::kUnreliable | d::kReceivedIncomplete | d::kReceivedLost | 8,
       "Dropped input message with flags : UNRELIABLE | RECEIVED_INCOMPLETE | RECEIVED_LOST"},
  };
  for (const DropCase &c : drops) {
    zul::testing::LogCapture logs(zul::log::Level::Debug);
    RecordingHost host;
    // The same valid position message is used for every row, so the flags alone decide whether it
    // arrives.
    deliver(host, "F2 01 04 08 0A 10 14", nullptr, c.flags);  // a pointer position
    const auto lines = logs.take_messages("ZUL:input");
    if (c.line == nullptr) {
      EXPECT_EQ(host.events, std::vector<std::string>{"position 10,20"}) << c.flags;
    } else {
      EXPECT_TRUE(host.events.empty()) << c.flags;
      // Looks for the line anywhere in the output, since other debug lines may be captured as
      // well.
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    }
  }
  struct TypeCase {
    std::int32_t wire;
    const char *name;
  };
  // 0 and 6 lie just outside the named range and -1 is a negative wire value; all three must read
  // UNKNOWN.
  for (const TypeCase &c : {TypeCase{-1, "UNKNOWN"}, TypeCase{0, "UNKNOWN"}, TypeCase{1, "ANSI"}, TypeCase{2, "ISO"},
                            TypeCase{5, "ABNT"}, TypeCase{6, "UNKNOWN"}})
    EXPECT_STREQ(d::keyboard_type_name(c.wire), c.name) << c.wire;
}

TEST(InputDispatch, FuzzSeedsReplay) {
  GDir *dir = g_dir_open(ZUL_INPUT_FUZZ_CORPUS "/input_protocol", 0, nullptr);
  ASSERT_NE(dir, nullptr);
  int seeds = 0;
  // GLib owns the returned name, so only the path built from it is freed. A null name ends the
  // loop.
  while (const char *name = g_dir_read_name(dir)) {
    gchar *path = g_build_filename(ZUL_INPUT_FUZZ_CORPUS "/input_protocol", name, nullptr);
    gchar *data = nullptr;
    gsize size = 0;
    ASSERT_TRUE(g_file_get_contents(path, &data, &size, nullptr)) << path;
    // The return value is ignored. A seed passes if the call comes back without crashing or
    // failing a check inside it.
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(data), size);
    g_free(data);
    g_free(path);
    ++seeds;
  }
  g_dir_close(dir);
  // Without a minimum, an empty corpus directory would let the test pass having replayed nothing.
  EXPECT_GE(seeds, 20);
}

}  // namespace
