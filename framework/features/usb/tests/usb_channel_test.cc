// The usb channel on the client end of a real WebSocket/TLS pair on
// loopback, the test server's usb half on the other: allow-lists, data
// packets both ways, virtual-device requests and answers, an envelope
// without a member.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wuk/wuk-network-stream.h>
#include <zul/features/usb_channel.hpp>
#include <zul/testing/channel_reader.hpp>
#include <zul/testing/data_channel_setup.hpp>
#include <zul/testing/channel_init.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/usb_channel_server.hpp>

#include "support/log_capture.hpp"
#include "support/loopback.h"

namespace {

namespace uc = zul::features::usb_channel;
using Server = zul::testing::UsbChannelServer;
using Info = zul::features::usb::UsbDeviceInfo;
using Bytes = std::vector<std::uint8_t>;

// One answer to an add or remove request as the signal delivered it. The defaulted comparison lets
// the tests match whole vectors of answers, order included.
struct UsbAnswer {
  std::int32_t id, result;
  std::string error;
  friend bool operator==(const UsbAnswer &, const UsbAnswer &) = default;
};

// Drives both ends from the test's thread: start() sets up the channel and the server's half, the
// signal handlers record what arrives in the members below, and the tests run the main loop until
// the expected state is reached.
class UsbChannelTest : public ::testing::Test {
 protected:
  // The handlers are connected before the channel is initialised so that no early signal slips by.
  // The server's half is created last, because the setup request has to be read from the same
  // stream first.
  void start(Server::Options options = {}) {
    ASSERT_TRUE(wuk_test_websocket_pair(&client_, &server_stream_));
    channel_ = ZUL_USB_CHANNEL(g_object_new(ZUL_TYPE_USB_CHANNEL, "stream", client_, "id", 3u, "session-id", "s-1",
                                            "authentication-token", "tok", "connection-id", 7u, nullptr));
    // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    // Such a lambda cannot capture, so the fixture travels as user data.
    g_signal_connect(channel_, "disconnected", G_CALLBACK(+[](ZulChannel *, int reason, gpointer data) {
                       static_cast<UsbChannelTest *>(data)->reasons_.push_back(reason);
                     }),
                     this);
    uc::connect_allowlist_updated(channel_, [this](ZulUsbChannel *) { ++allowlists_; });
    uc::connect_data_packet(channel_, [this](ZulUsbChannel *, std::int32_t id, const wuk::Bytes &p) {
      // The bytes are copied, as the tests look at them after the callback has returned.
      packets_.emplace_back(id, Bytes(p.data(), p.data() + p.size()));
    });
    uc::connect_add_virtual_device_response(channel_, [this](ZulUsbChannel *, std::int32_t id, std::int32_t r,
                                                              const std::string &e) { added_.push_back({id, r, e}); });
    uc::connect_remove_virtual_device_response(
        channel_, [this](ZulUsbChannel *, std::int32_t id, std::int32_t r, const std::string &e) {
          removed_.push_back({id, r, e});
        });
    // Initialisation is split into a start and a finish because the server's confirmation has to
    // be given in between, on this same thread.
    const auto init = zul::testing::start_channel_init(channel_);
    const std::string request = zul::testing::confirm_data_channel_setup(WUK_STREAM(server_stream_), 1);
    EXPECT_NE(request.find("usb"), std::string::npos);
    ASSERT_TRUE(zul::testing::finish_channel_init(init));
    // Request blocks travel in payloads, which a stream carries only for a
    // trusted peer (the server's half marks its own end).
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client_));
    server_ = std::make_unique<Server>(WUK_STREAM(server_stream_), std::move(options));
  }

  // Runs after a failed start() as well, so the pointers may still be null. The server's half and
  // its stream are released from the callback, and the test fails if some reference keeps the
  // channel alive after that.
  void TearDown() override {
    if (channel_ != nullptr) {
      // Matches handlers by their user data, so the "disconnected" handler goes first and taking
      // down the server's end does not add to reasons_.
      g_signal_handlers_disconnect_by_data(channel_, this);
      EXPECT_TRUE(zul::testing::release_until_freed(channel_, [&] {
        server_.reset();
        g_clear_object(&server_stream_);
      }))
          << "the channel outlived its test";
    }
    // Has no effect when the callback above has already cleared the pointer; it is needed when no
    // channel was created.
    g_clear_object(&server_stream_);
    g_clear_object(&client_);
  }

  // A HandshakeStart after the messages under test, and its record awaited.
  void settle() {
    // Static, so the number differs from call to call across the tests of one run and the text can
    // match one record only: the first call sends 1001, the next 1002. The stream keeps its order,
    // so once this record shows up the server's earlier messages have been handled too. It says
    // nothing about client messages still on their way to the server.
    static std::uint64_t marker = 1000;
    const std::string text = "Received Handshake Start " + std::to_string(++marker) + ", begin new protocol iteration";
    server_->send_handshake_start(marker);
    const bool seen = zul::testing::iterate_until([&] { return count(zul::log::Level::Info, text) == 1; });
    // On a timeout the records collected so far are reported, since a missing marker alone does
    // not tell what happened instead.
    if (!seen)
      for (const auto &r : records_) ADD_FAILURE() << r.target << ": " << r.message;
    ASSERT_TRUE(seen);
  }

  // Moves newly captured records into records_ and then counts over the whole history. Counts are
  // therefore totals since the test began, and a record drained while looking for one text is
  // still there for the next. Level and text must match exactly, and the target must be the usb
  // channel's.
  std::size_t count(zul::log::Level level, const std::string &text) {
    for (auto &r : logs_.take()) records_.push_back(r);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const auto &r) {
      return r.target == "ZUL:usb" && r.level == level && r.message == text;
    }));
  }

  // Compares with >= so that a message beyond the expected number does not turn into a timeout. A
  // test that needs the exact number has to check it afterwards.
  void wait_messages(std::size_t n) {
    ASSERT_TRUE(zul::testing::iterate_until([&] { return server_->messages().size() >= n; }));
  }

  // Captures from Debug up, because the allow-list entries and the device answers are logged at
  // that level.
  zul::testing::LogCapture logs_{zul::log::Level::Debug};
  std::vector<zul::testing::CapturedRecord> records_;
  WukNetworkStream *client_ = nullptr;
  WukNetworkStream *server_stream_ = nullptr;
  ZulUsbChannel *channel_ = nullptr;
  std::unique_ptr<Server> server_;
  std::vector<int> reasons_;
  int allowlists_ = 0;
  std::vector<std::pair<std::int32_t, Bytes>> packets_;
  std::vector<UsbAnswer> added_, removed_;
};

TEST_F(UsbChannelTest, AllowlistsAreStoredAndReplaced) {
  const Info cam{"Cam", 14, 1, 0, 1133, 0xffffffffu, true, false};
  const Info any{"", 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, false, true};
  Server::Options options;
  options.allowlist = std::vector<Info>{cam, any};
  start(std::move(options));
  settle();
  EXPECT_EQ(allowlists_, 1);
  // The stored list keeps the server's order and leaves the 0xffffffff patterns as they are.
  EXPECT_EQ(uc::allowlist(channel_), (std::vector<Info>{cam, any}));
  EXPECT_EQ(count(zul::log::Level::Info, "Received allowlist with 2 device(s)"), 1u);
  // The log prints class numbers in decimal, so the pattern 0xffffffff appears as 4294967295 in
  // the next check, while ids are hexadecimal with at least four digits: 1133 becomes 0x046d.
  EXPECT_EQ(count(zul::log::Level::Debug,
                  "  allowlist entry: 'Cam' class=14/1/0 vid=0x046d pid=0xffffffff autoshare=true skip_reset=false"),
            1u);
  EXPECT_EQ(count(zul::log::Level::Debug,
                  "  allowlist entry: '' class=4294967295/4294967295/4294967295 vid=0xffffffff pid=0xffffffff "
                  "autoshare=false skip_reset=true"),
            1u);
  // An empty list replaces it and is announced as well.
  server_->send_allowlist({});
  settle();
  EXPECT_EQ(allowlists_, 2);
  EXPECT_TRUE(uc::allowlist(channel_).empty());
  EXPECT_EQ(count(zul::log::Level::Info, "Received allowlist with 0 device(s)"), 1u);
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(UsbChannelTest, DataPacketsBothWays) {
  start();
  const Bytes urb(200, 0x5a);
  server_->send_data_packet(0, &urb);
  // A null payload sends the envelope alone. The channel logs a warning with the id and raises no
  // signal.
  server_->send_data_packet(9, nullptr);
  const Bytes empty;
  server_->send_data_packet(10, &empty);  // carries no URB either
  settle();
  // Three packets were sent, but only the one with bytes raised the signal. This is an ASSERT
  // because the element is indexed next.
  ASSERT_EQ(packets_.size(), 1u);
  EXPECT_EQ(packets_[0].first, 0);
  EXPECT_EQ(packets_[0].second, urb);
  EXPECT_EQ(count(zul::log::Level::Warn, "Received data packet with no payload (id 9)"), 1u);
  EXPECT_EQ(count(zul::log::Level::Warn, "Received data packet with no payload (id 10)"), 1u);

  // Sends a negative id and half of the buffer: the server must see -4 with its sign and exactly
  // 100 bytes.
  uc::send_data_packet(channel_, -4, wuk::Bytes::copy_from(urb.data(), 100));
  wait_messages(1);
  const auto &m = server_->messages()[0];
  // 2 is the envelope field of a data packet, the number inside its tag 0x12 (2 << 3 | 2).
  EXPECT_EQ(m.field, 2u);
  EXPECT_EQ(m.id, -4);
  EXPECT_EQ(m.payload, Bytes(urb.begin(), urb.begin() + 100));
  EXPECT_TRUE(m.error.empty()) << m.error;
}

TEST_F(UsbChannelTest, VirtualDevicesAcceptedOrRefused) {
  Server::Options options;
  // Vendor 1133 gets result 0 and any other vendor result 1 with a text, so the two add requests
  // below can be told apart by their answers.
  options.decide = [](const zul::testing::UsbClientRecord &r) -> std::optional<std::pair<std::int32_t, std::string>> {
    if (r.vendor_id == 1133) return std::pair<std::int32_t, std::string>{0, ""};
    return std::pair<std::int32_t, std::string>{1, "not on the allow-list"};
  };
  start(std::move(options));
  uc::add_virtual_device(channel_, 3, Info{"Cam", 14, 1, 0, 1133, 0, true, true});
  uc::add_virtual_device(channel_, 4, Info{"Disk", 8, 6, 80, 2385, 5734});
  uc::remove_virtual_device(channel_, 7);
  // Add and remove answers arrive through separate signals, so both counts are awaited before
  // either vector is compared.
  ASSERT_TRUE(zul::testing::iterate_until([&] { return added_.size() == 2 && removed_.size() == 1; }));
  EXPECT_EQ(added_, (std::vector<UsbAnswer>{{3, 0, ""}, {4, 1, "not on the allow-list"}}));
  EXPECT_EQ(removed_, (std::vector<UsbAnswer>{{7, 0, ""}}));
  EXPECT_EQ(count(zul::log::Level::Debug, "Add virtual device response (id 4, result 1, error 'not on the allow-list')"),
            1u);
  EXPECT_EQ(count(zul::log::Level::Debug, "Remove virtual device response (id 7, result 0, error '')"), 1u);
  // Messages are picked by envelope field: 3 is an add request, 4 a removal.
  const auto adds = server_->messages_of(3);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].device_name, "Cam");
  EXPECT_EQ(adds[0].vendor_id, 1133u);
  // A product id of 0 is not written by the client, so the server reads back the default.
  EXPECT_EQ(adds[0].product_id, 0u);
  EXPECT_EQ(adds[0].base_class, 14u);
  EXPECT_EQ(adds[0].sub_class, 1u);
  EXPECT_EQ(adds[1].protocol, 80u);
  const auto removes = server_->messages_of(4);
  ASSERT_EQ(removes.size(), 1u);
  // The id is the whole content of a removal: tag of field 4, length 2, then field 1 = 7.
  EXPECT_EQ(removes[0].body, (Bytes{0x22, 0x02, 0x08, 0x07}));
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(UsbChannelTest, HandshakeOnlyLogs) {
  start();
  settle();
  // settle() has seen the log record of its handshake start by now, so these checks show that the
  // message raised none of the other signals.
  EXPECT_EQ(allowlists_, 0);
  EXPECT_TRUE(packets_.empty() && added_.empty() && removed_.empty());
  EXPECT_TRUE(server_->messages().empty());
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(UsbChannelTest, EnvelopeWithoutMemberClosesTheChannel) {
  start();
  // Field 6 alone: unknown, so no member.
  server_->send_body(Bytes{0x30, 0x01});
  ASSERT_TRUE(zul::testing::iterate_until([&] { return !reasons_.empty(); }));
  bool logged = false;
  // Searched by hand rather than with count(), which wants the full text: this message goes on
  // after "with server ".
  for (auto &r : logs_.take()) records_.push_back(r);
  for (const auto &r : records_)
    if (r.message.find("Unexpected data on usb channel with server ") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

}  // namespace

namespace {

// The test server's channel reader (under every usb half) holds one
// reference to its stream and one to its cancellable while it reads, and
// gives both back when the stream is cancelled.
// The setup handshake runs on the thread-default main context: a connect
// from a thread that neither owns it nor can take it (the main thread holds
// it) is refused at once, and nothing is written to the server.
TEST(UsbChannelConnect, RefusedOnAThreadThatDoesNotOwnTheContext) {
  WukNetworkStream *client = nullptr, *server = nullptr;
  ASSERT_TRUE(wuk_test_websocket_pair(&client, &server));
  auto *channel = ZUL_USB_CHANNEL(g_object_new(ZUL_TYPE_USB_CHANNEL, "stream", client, "id", 3u, "session-id", "s-1",
                                               "authentication-token", "tok", "connection-id", 7u, nullptr));
  GMainContext *context = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(context));
  struct Outcome {
    bool done = false;
    std::string error;
  } outcome;
  // Joined at once, so the main thread touches neither the channel nor outcome while the worker
  // makes its request. The completion writes through the pointer to outcome, which has to stay
  // alive until the wait below has seen done.
  std::thread([&] {
    g_async_initable_init_async(G_ASYNC_INITABLE(channel), G_PRIORITY_DEFAULT, nullptr,
                                +[](GObject *source, GAsyncResult *result, gpointer data) {
                                  auto *o = static_cast<Outcome *>(data);
                                  GError *error = nullptr;
                                  EXPECT_FALSE(g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, &error));
                                  // The text is copied here because the error is freed on the next
                                  // line.
                                  if (error != nullptr) o->error = error->message;
                                  g_clear_error(&error);
                                  o->done = true;
                                },
                                &outcome);
  }).join();
  // Balances the acquire above before the main thread waits for the completion.
  g_main_context_release(context);
  EXPECT_TRUE(zul::testing::iterate_until([&] { return outcome.done; }));
  EXPECT_EQ(outcome.error, "Async operations only allowed if the thread is owning the MainContext");
  g_object_unref(channel);
  g_object_unref(server);
  g_object_unref(client);
}

TEST(UsbChannelServerReader, HoldsOneReferenceOfEachWhileItReads) {
  WukNetworkStream *client = nullptr, *server = nullptr;
  ASSERT_TRUE(wuk_test_websocket_pair(&client, &server));
  GCancellable *cancellable = g_cancellable_new();
  // A baseline rather than a fixed number, because the stream may already be referenced by more
  // than this test.
  const guint stream_refs = G_OBJECT(server)->ref_count;
  bool ended = false;
  zul::testing::read_channel_messages(
      WUK_STREAM(server), cancellable, [](std::string, std::optional<std::string>) { return true; },
      [&] { ended = true; });
  EXPECT_EQ(G_OBJECT(cancellable)->ref_count, 3u);  // ours, the reader's, the pending read's
  EXPECT_GT(G_OBJECT(server)->ref_count, stream_refs);
  // Cancelling only begins the end. The reader lets go of its references while the main loop runs,
  // so the counts are compared after the end callback has come.
  g_cancellable_cancel(cancellable);
  ASSERT_TRUE(zul::testing::iterate_until([&] { return ended; }));
  EXPECT_EQ(G_OBJECT(cancellable)->ref_count, 1u);
  // Must equal the baseline exactly: a higher count would mean a leaked reference, a lower one a
  // reference given back twice.
  EXPECT_EQ(G_OBJECT(server)->ref_count, stream_refs);
  g_object_unref(cancellable);
  g_object_unref(server);
  g_object_unref(client);
}

}  // namespace
