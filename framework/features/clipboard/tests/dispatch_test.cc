// What each server message does to the iteration state and which replies
// and signals it gives, on a stand-in channel; and the fuzz seeds replayed.
#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "protocol/clipboard_dispatch.h"
#include "protocol/clipboard_protocol.h"

// Drives the clipboard dispatcher with hand-encoded protobuf bodies and checks what comes out.
// Small builders nest length-delimited fields into a server envelope, the fixture decodes it with
// the real schema and hands it to on_message, and a recording host stores the resulting calls in
// order. The iteration state lives in the fixture, so messages within one test build on each other
// while each test starts afresh. The last test feeds corpus files to the fuzz entry point declared
// here, which has to be linked in from elsewhere.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace cb = zul::features::clipboard;
using namespace std::string_literals;

namespace {

class RecordingHost final : public cb::dispatch::DispatchHost {
 public:
  std::vector<cb::protocol::ClientMessage> sent;
  std::vector<bool> notifications;
  std::vector<std::vector<std::string>> updates;
  // Id and target only: neither the payload nor the error of a data message is recorded here.
  std::vector<std::pair<std::uint32_t, std::string>> requests, stores;
  std::vector<std::string> protocol_errors;

  void enqueue(cb::protocol::ClientMessage m) override { sent.push_back(std::move(m)); }
  void ready_changed(bool ready) override { notifications.push_back(ready); }
  void update_event(std::vector<std::string> targets) override { updates.push_back(std::move(targets)); }
  void request_data(std::uint32_t id, const std::string &target) override { requests.emplace_back(id, target); }
  void store_data(std::uint32_t id, const std::string &target) override { stores.emplace_back(id, target); }
  void protocol_error(const std::string &text) override { protocol_errors.push_back(text); }
  // A fixed text, because the protocol error expected below embeds it word for word.
  std::string remote_description() const override { return "127.0.0.1:1 (ws)"; }
};

// Protobuf bodies built by hand.
std::string clipboard_varint(std::uint64_t n) {
  // Seven bits per byte, lowest group first, with the top bit set while more follow: 300 gives AC
  // 02. The do-while makes zero come out as one 00 byte rather than nothing.
  std::string out;
  do {
    std::uint8_t b = n & 0x7F;
    n >>= 7;
    out += static_cast<char>(n ? (b | 0x80) : b);
  } while (n);
  return out;
}
// Wire type 2: key, byte count, bytes. The count precedes the payload, so nested messages are
// built from the inside out. Field 20 gives the key 20 * 8 + 2 = 162, encoded A2 01.
std::string clipboard_ld(std::uint32_t field, const std::string &payload) {
  return clipboard_varint((field << 3) | 2) + clipboard_varint(payload.size()) + payload;
}
std::string clipboard_u(std::uint32_t field, std::uint64_t v) { return clipboard_varint(field << 3) + clipboard_varint(v); }
// With both lists empty the result is still 52 00: field 10 is present with an empty body, which
// differs from an envelope without a member.
std::string targets_body(const std::vector<std::string> &reading, const std::vector<std::string> &writing) {
  std::string b;
  for (const auto &r : reading) b += clipboard_ld(1, r);
  for (const auto &w : writing) b += clipboard_ld(2, w);
  return clipboard_ld(10, b);
}
std::string handshake(std::uint64_t id) { return clipboard_ld(1, clipboard_u(1, id)); }
std::string update(const std::vector<std::string> &targets) {
  std::string b;
  for (const auto &t : targets) b += clipboard_ld(1, t);
  return clipboard_ld(20, b);
}

class ClipboardDispatch : public ::testing::Test {
 protected:
  void run(const std::string &body) {
    // The span only borrows the bytes of body, which a caller's temporary keeps alive until run
    // returns.
    auto decoded = cb::protocol::kSchema.decode_server_typed(
        std::span(reinterpret_cast<const std::uint8_t *>(body.data()), body.size()));
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(decoded.is_ok()) << decoded.error();
    cb::dispatch::on_message(state, *decoded.value(), host);
  }
  RecordingHost host;
  cb::dispatch::IterationState state;
};

TEST_F(ClipboardDispatch, IterationsAndReadyNotifications) {
  EXPECT_FALSE(state.ready);
  run(handshake(1));
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0], cb::protocol::ClientMessage(cb::protocol::client_supported_targets()));
  EXPECT_TRUE(host.notifications.empty());
  run(targets_body({"zul/text"}, {"zul/text"}));
  EXPECT_TRUE(state.ready);
  EXPECT_EQ(host.notifications, std::vector<bool>{true});
  // A further SupportedTargets while ready: silent with the same switches,
  // a "ready" again when they change (the server's policy changed
  // mid-session, which the person is told).
  run(targets_body({"zul/image", "zul/text"}, {"zul/text"}));
  EXPECT_EQ(host.notifications.size(), 1u);
  // Reading goes from on to off and raw mode from off to on, hence the second "ready". The call
  // before changed only the names in the reading list, and no switch.
  run(targets_body({}, {"zul/raw-windows"}));
  EXPECT_FALSE(state.server_reads);
  EXPECT_TRUE(state.raw_mode);
  EXPECT_EQ(host.notifications, (std::vector<bool>{true, true}));
  // Two HandshakeStarts in a row: two identical answers, one TRUE->FALSE.
  run(handshake(2));
  // The state is already not ready here, so the answer is sent again but no second false is
  // recorded.
  run(handshake(3));
  ASSERT_EQ(host.sent.size(), 3u);
  EXPECT_EQ(host.sent[1], host.sent[2]);
  EXPECT_EQ(host.sent[0], host.sent[2]);
  EXPECT_EQ(host.notifications, (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(state.ready);
}

TEST_F(ClipboardDispatch, WritingListSwitches) {
  struct Case {
    const char *name;
    std::vector<std::string> writing;
    bool paste, raw;
  };
  const Case cases[] = {
      {"text only", {"zul/text"}, true, false},
      {"raw marker alone", {"zul/raw-windows"}, true, true},
      {"letter case differs", {"ZUL/RAW-WINDOWS"}, true, false},
      {"trailing blank", {"zul/raw-windows "}, true, false},
      {"empty", {}, false, false},
  };
  // All cases share one state, so each message must also clear what the last one set: the third
  // has to turn raw mode off again, and the empty list has to turn paste off.
  for (const Case &c : cases) {
    run(targets_body({"zul/text"}, c.writing));
    EXPECT_EQ(state.paste_enabled, c.paste) << c.name;
    EXPECT_EQ(state.raw_mode, c.raw) << c.name;
  }
}

TEST_F(ClipboardDispatch, UpdateEventNeedsServerReading) {
  run(update({"zul/text"}));  // before any SupportedTargets
  run(targets_body({}, {"zul/text"}));
  run(update({"zul/text"}));  // reading list empty
  EXPECT_TRUE(host.updates.empty());
  run(targets_body({"zul/text"}, {}));
  run(update({"zul/html", "CF_HTML"}));
  // An empty target list is still an event and is passed on as an empty vector, not dropped.
  run(update({}));
  // Two, not four: the updates that came while reading was off are not kept and delivered later.
  ASSERT_EQ(host.updates.size(), 2u);
  EXPECT_EQ(host.updates[0], (std::vector<std::string>{"zul/html", "CF_HTML"}));
  EXPECT_TRUE(host.updates[1].empty());
}

TEST_F(ClipboardDispatch, RequestsAndDataWhateverTheState) {
  // No handshake or target list has gone before, so this runs on the initial state.
  run(clipboard_ld(30, clipboard_ld(1, "zul/rtf") + clipboard_u(2, 9)));
  EXPECT_EQ(host.requests, (std::vector<std::pair<std::uint32_t, std::string>>{{9, "zul/rtf"}}));
  // Error 7 is logged as GENERIC and the data still goes to the monitor;
  // error 2 without payload too.
  run(clipboard_ld(40, clipboard_ld(1, "zul/text") + clipboard_u(2, 7) + clipboard_u(3, 7)));
  run(clipboard_ld(40, clipboard_ld(1, "zul/image") + clipboard_u(2, 8) + clipboard_u(3, 2)));
  EXPECT_EQ(host.stores, (std::vector<std::pair<std::uint32_t, std::string>>{{7, "zul/text"}, {8, "zul/image"}}));
  EXPECT_TRUE(host.protocol_errors.empty());
}

TEST_F(ClipboardDispatch, EnvelopeWithoutMemberIsAProtocolError) {
  // The second body is key 400 (0x10 + 3 * 128), that is field 50 with wire type 0, and value 1.
  // Both bodies must decode without error for the dispatcher to report them.
  for (const std::string &body : {""s, "\x90\x03\x01"s}) run(body);
  EXPECT_EQ(host.protocol_errors,
            std::vector<std::string>(2, "Unexpected data on clipboard channel with server 127.0.0.1:1 (ws)"));
  EXPECT_TRUE(host.sent.empty());
}

// The fuzz target's properties hold on every seed.
TEST(ClipboardFuzzSeeds, Replay) {
  std::size_t seeds = 0;
  for (const auto &entry : std::filesystem::directory_iterator(ZUL_CHANNEL_KIT_CORPUS "/server_message")) {
    gchar *contents = nullptr;
    gsize length = 0;
    ASSERT_TRUE(g_file_get_contents(entry.path().c_str(), &contents, &length, nullptr));
    // The return value is ignored: a seed passes here when the call comes back.
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(contents), length);
    g_free(contents);
    ++seeds;
  }
  // Without this an empty corpus directory would let the test pass with nothing replayed.
  EXPECT_GT(seeds, 0u);
}

}  // namespace
