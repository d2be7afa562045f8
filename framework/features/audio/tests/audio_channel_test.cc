// ZulAudioChannel over a real WebSocket/TLS connection on loopback: the
// channel on the client end, a scripted audio peer on the server end (setup
// handshake, then server messages in and client messages out).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wuk/wuk-network-stream.h>
#include <zul/features/audio_channel.hpp>
#include <zul/setup.pb-c.h>
#include <zul/testing/channel_init.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/zul-audio-channel.h>
#include <zul/zul-audio-enum-types.h>
#include <zul/zul-channel-utils.h>

#include "protocol/protocol.h"
#include "support/hex.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.h"

namespace {

namespace ac = zul::features::audio_channel;

// Copies the whole buffer, NUL bytes included. GLib may return null data for empty bytes, and a
// string must not be built from a null pointer.
std::string audio_bytes_text(GBytes *bytes) {
  gsize n = 0;
  const char *d = static_cast<const char *>(g_bytes_get_data(bytes, &n));
  return std::string(d != nullptr ? d : "", n);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; bad hex fails the
// test and yields an empty body.
std::string audio_server_body(const char *hex_bytes) {
  const auto bytes = zul::test::from_hex(hex_bytes);
  EXPECT_TRUE(bytes.has_value()) << hex_bytes;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Holds both ends of the connection and records what the channel emits. One main loop drives
// client and server, so every wait has to iterate it rather than block. By the time a test body
// starts, the handshake is done and payloads are allowed.
class AudioChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wuk_test_websocket_pair(&client_, &server_));
    channel_ = ZUL_AUDIO_CHANNEL(g_object_new(ZUL_TYPE_AUDIO_CHANNEL, "stream", client_, "id", 3u, "session-id",
                                              "s-1", "authentication-token", "tok", "connection-id", 7u, nullptr));
    // The unary plus turns the captureless lambda into a plain function pointer, which the
    // G_CALLBACK cast needs. State therefore travels through the data argument, here the address
    // of the vector.
    g_signal_connect(channel_, "disconnected", G_CALLBACK(+[](ZulChannel *, int reason, gpointer data) {
                       static_cast<std::vector<int> *>(data)->push_back(reason);
                     }),
                     &reasons_);
    g_signal_connect(channel_, "play-audio-packet", G_CALLBACK(+[](ZulAudioChannel *, ZulAudioPacket *p, gpointer data) {
                       // The packet is only lent for the duration of the signal, so the test takes
                       // a reference to look at it later; TearDown releases it.
                       static_cast<std::vector<ZulAudioPacket *> *>(data)->push_back(zul_audio_packet_ref(p));
                     }),
                     &packets_);
    g_signal_connect(channel_, "configure-audio",
                     G_CALLBACK(+[](ZulAudioChannel *, guint rate, guint playback, guint recording, guint inject,
                                    gpointer data) {
                       static_cast<std::vector<std::string> *>(data)->push_back(
                           "configure-audio " + std::to_string(rate) + " " + std::to_string(playback) + " " +
                           std::to_string(recording) + " " + std::to_string(inject));
                     }),
                     &events_);
    // Shares events_ with the handler above, so the vector also records the order in which the two
    // signals came.
    g_signal_connect(channel_, "notify::playback-status", G_CALLBACK(+[](GObject *, GParamSpec *, gpointer data) {
                       static_cast<std::vector<std::string> *>(data)->push_back("notify playback-status");
                     }),
                     &events_);
    // Comes last, so the handlers are connected before the server can send anything.
    handshake();
  }
  void TearDown() override {
    for (auto *p : packets_) zul_audio_packet_unref(p);
    // Disconnects by the vectors' addresses before the channel is released, so a signal raised
    // while it closes cannot add to them; a packet pushed now would keep its reference.
    g_signal_handlers_disconnect_by_data(channel_, &reasons_);
    g_signal_handlers_disconnect_by_data(channel_, &packets_);
    g_signal_handlers_disconnect_by_data(channel_, &events_);
    EXPECT_TRUE(zul::testing::release_until_freed(channel_, [&] {
      // The stream's tasks hold the channel until they see their end.
      g_clear_object(&server_);
    }))
        << "the channel outlived its test";
    g_clear_object(&client_);
  }

  // Reads one message at the server end. The caller owns the returned body and, if it asked for
  // one, the payload; both may be null, the body when the read failed.
  GBytes *peer_read(GBytes **payload = nullptr) {
    WukMessage *message = nullptr;
    // Separate from message, because a failed read also completes and leaves message null.
    bool done = false;
    // The callback cannot capture, so it gets pointers to these locals; they stay valid because
    // the function waits for done before it returns.
    struct Ctx {
      WukMessage **message;
      bool *done;
    } ctx{&message, &done};
    wuk_stream_read_async(WUK_STREAM(server_), nullptr,
                          +[](GObject *source, GAsyncResult *result, gpointer data) {
                            auto *c = static_cast<Ctx *>(data);
                            *c->message = wuk_stream_read_finish(WUK_STREAM(source), result, nullptr);
                            *c->done = true;
                          },
                          &ctx);
    EXPECT_TRUE(zul::testing::iterate_until([&] { return done; }));
    if (message == nullptr) return nullptr;
    GBytes *body = wuk_message_body(message);
    if (payload != nullptr) {
      *payload = wuk_message_payload(message);
    }
    g_object_unref(message);
    return body;
  }
  // Gives the body as spaced hex for comparison with literals. A failed read gives "(none)", which
  // can never equal a hex string, so the mismatch shows in the test's output.
  std::string peer_read_hex(std::string *payload_text = nullptr) {
    GBytes *payload = nullptr;
    GBytes *body = peer_read(payload_text ? &payload : nullptr);
    if (body == nullptr) return "(none)";
    const std::string text = audio_bytes_text(body);
    g_bytes_unref(body);
    if (payload_text != nullptr) {
      *payload_text = payload ? audio_bytes_text(payload) : "";
      if (payload) g_bytes_unref(payload);
    }
    return zul::test::to_hex(text.data(), text.size(), " ", true);
  }
  // Sends one message from the server end and returns once the write has completed, not once the
  // client has handled it; tests wait separately for the effect.
  void peer_write(const std::string &body, const std::string &payload = "") {
    WukMessage *message = wuk_message_new(g_bytes_new(body.data(), body.size()),
                                          payload.empty() ? nullptr : g_bytes_new(payload.data(), payload.size()),
                                          WUK_DELIVERY_STRATEGY_RELIABLE);
    bool done = false;
    wuk_stream_write_async(WUK_STREAM(server_), message, nullptr,
                           +[](GObject *source, GAsyncResult *result, gpointer data) {
                             EXPECT_TRUE(wuk_stream_write_finish(WUK_STREAM(source), result, nullptr));
                             *static_cast<bool *>(data) = true;
                           },
                           &done);
    EXPECT_TRUE(zul::testing::iterate_until([&] { return done; }));
  }
  void handshake() {
    // Started without waiting: the channel's request has to be read and answered below, on this
    // same loop, before the initialisation can finish.
    const auto init = zul::testing::start_channel_init(channel_);
    GBytes *request = peer_read();
    ASSERT_NE(request, nullptr);
    const std::string text = audio_bytes_text(request);
    g_bytes_unref(request);
    // The request names the channel and offers 1.4.
    EXPECT_NE(text.find("audio"), std::string::npos);
    // These structs live on the stack and point at each other, so they must be packed before the
    // function returns.
    Zul__Setup__ProtocolVersionNumber version = ZUL__SETUP__PROTOCOL_VERSION_NUMBER__INIT;
    version.major = 1;
    version.minor = 4;
    Zul__Setup__ChannelConnectionConfirm c = ZUL__SETUP__CHANNEL_CONNECTION_CONFIRM__INIT;
    c.channel_connection_id = 77;
    c.protocol_version = &version;
    Zul__Setup__ServerMessage m = ZUL__SETUP__SERVER_MESSAGE__INIT;
    // Selects the union member that the next line fills; packing looks at the case to find it.
    m.msg_case = ZUL__SETUP__SERVER_MESSAGE__MSG_CHANNEL_CONNECTION_CONFIRM;
    m.channel_connection_confirm = &c;
    std::string out(zul__setup__server_message__get_packed_size(&m), '\0');
    zul__setup__server_message__pack(&m, reinterpret_cast<uint8_t *>(out.data()));
    peer_write(out);
    // ASSERT in a helper leaves only the helper. It ends the handshake early but does not by
    // itself stop the code that called it.
    ASSERT_TRUE(zul::testing::finish_channel_init(init));
    // Payloads travel only between authenticated peers.
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client_));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(server_));
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  zul::testing::LogCapture logs_{zul::log::Level::Debug};
  WukNetworkStream *client_ = nullptr;
  WukNetworkStream *server_ = nullptr;
  ZulAudioChannel *channel_ = nullptr;
  std::vector<int> reasons_;
  std::vector<ZulAudioPacket *> packets_;
  std::vector<std::string> events_;
};

TEST_F(AudioChannelTest, HandshakeStatusConfigurationAndPackets) {
  ac::set_playback_channels(channel_, 6);
  ac::set_datagrams_enabled(channel_, true);
  // HandshakeStart {negotiation_id 5}: Capabilities with 5.1 then stereo.
  peer_write(audio_server_body("0A 02 08 05"));
  // The first inner length, 16 hex or 22, covers the codec: 6 bytes for "opus", 9 for "generic"
  // and 7 for "voice", each with tag and length. The preferred types add 4, and with the codec's
  // own 2 bytes the total is 28, or 1C. The two types are enumeration values, not channel counts.
  EXPECT_EQ(peer_read_hex(), "52 1C 0A 16 0A 04 6F 70 75 73 12 07 67 65 6E 65 72 69 63 12 05 76 6F 69 63 65 52 02 06 01");
  // Speakers available: attach, and the property notifies.
  peer_write(audio_server_body("A2 01 04 0A 02 10 01"));
  // An attach for service 0: the default is left out, so only field 20's tag and a length of 0
  // remain.
  EXPECT_EQ(peer_read_hex(), "A2 01 00");
  EXPECT_EQ(zul_audio_channel_get_playback_status(channel_), ZUL_FEATURE_STATUS_AVAILABLE);
  // Configuration {type Stereo, inject 20, codec opus}.
  peer_write(audio_server_body("52 0C 10 14 18 01 52 06 0A 04 6F 70 75 73"));
  // AudioPacket {timestamp 1000, index 1} with its payload.
  peer_write(audio_server_body("92 03 05 08 E8 07 10 01"), "opus-frame");
  // Messages arrive in order, so once the packet is here the status and the configuration have
  // been handled too.
  ASSERT_TRUE(zul::testing::iterate_until([&] { return packets_.size() == 1; }));
  // Compares the whole list, so order and number count: one status change, then one configuration
  // with rate 48000, two playback channels, two recording channels and inject length 20.
  EXPECT_EQ(events_, (std::vector<std::string>{"notify playback-status", "configure-audio 48000 2 2 20"}));
  EXPECT_EQ(zul_audio_packet_get_timestamp(packets_[0]), 1000);
  EXPECT_EQ(zul_audio_packet_get_index(packets_[0]), 1);
  GBytes *bytes = zul_audio_packet_get_bytes(packets_[0]);
  EXPECT_EQ(audio_bytes_text(bytes), "opus-frame");
  g_bytes_unref(bytes);
  // A grabbed packet goes out with its bytes as the payload.
  GBytes *frame = g_bytes_new("mic", 3);
  // The packet takes its own reference to the frame, which is why the local one can be dropped on
  // the next line.
  ZulAudioPacket *packet = zul_audio_packet_new(frame, 1000, 9, -1.0f);
  g_bytes_unref(frame);
  ac::send_audio_packet(channel_, packet);
  // Released before the peer reads, so the outgoing message must not depend on the caller's
  // reference.
  zul_audio_packet_unref(packet);
  std::string payload;
  // The index 9 given above is absent: the 8 bytes hold only the timestamp (1000 as E8 07) and the
  // strength (-1.0 as a little-endian float, 00 00 80 BF).
  EXPECT_EQ(peer_read_hex(&payload), "C2 02 08 08 E8 07 55 00 00 80 BF");
  EXPECT_EQ(payload, "mic");
  // The channel must not have reported a disconnection during the whole exchange.
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(AudioChannelTest, EmptyEnvelopeIsAProtocolError) {
  // The bytes 98 06 are the varint 24 + 6 * 128 = 792, which is 99 * 8 + 0: field 99 holding a
  // varint, here 1.
  peer_write(audio_server_body("98 06 01"));  // an unknown field only
  ASSERT_TRUE(zul::testing::iterate_until([&] { return !reasons_.empty(); }));
  // Comparing the whole vector also requires that the signal has fired only once so far.
  EXPECT_EQ(reasons_, std::vector<int>{ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR});
}

// A caller names a device redirection failure by its enum nick (a binding,
// a log): each code of the domain has the nick of its name.
TEST(SharedDeviceError, CodesAreAnEnumTypeWithTheirNicks) {
  struct Case {
    int code;
    const char *nick;
  };
  const Case cases[] = {{ZUL_SHARED_DEVICE_ERROR_GENERIC, "generic"},
                        {ZUL_SHARED_DEVICE_ERROR_NOT_AVAILABLE, "not-available"},
                        {ZUL_SHARED_DEVICE_ERROR_ATTACHED_TO_OTHER_CONNECTION, "attached-to-other-connection"},
                        {ZUL_SHARED_DEVICE_ERROR_DEVICE_NOT_FOUND, "device-not-found"},
                        {ZUL_SHARED_DEVICE_ERROR_SHARED_DEVICE_IN_USE, "shared-device-in-use"},
                        {ZUL_SHARED_DEVICE_ERROR_TIMEOUT, "timeout"}};
  const GType type = zul_shared_device_error_get_type();
  EXPECT_STREQ(g_type_name(type), "ZulSharedDeviceError");
  // Returns a reference to the class, which keeps it loaded while the values are looked up; it is
  // given back after the loop.
  auto *klass = static_cast<GEnumClass *>(g_type_class_ref(type));
  // Ties the table to the type in both directions: a code added to the enumeration without a row
  // here fails on the count, and a row without a code fails in the lookup.
  EXPECT_EQ(klass->n_values, G_N_ELEMENTS(cases));
  for (const Case &c : cases) {
    const GEnumValue *v = g_enum_get_value(klass, c.code);
    // ASSERT rather than EXPECT, since the next line dereferences the value.
    ASSERT_NE(v, nullptr) << c.nick;
    EXPECT_STREQ(v->value_nick, c.nick);
  }
  g_type_class_unref(klass);
  // The error domain's quark string is separate from the type name and is checked on its own.
  EXPECT_STREQ(g_quark_to_string(ZUL_SHARED_DEVICE_ERROR), "zul-shared-device-error");
}

}  // namespace
