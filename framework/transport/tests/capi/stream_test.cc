// WukStream and WukNetworkStream over a real WebSocket/TLS connection on
// loopback between our connector and our acceptor.
#include <gtest/gtest.h>
#include <wuk/wuk-network-stream.h>

#include <string>
#include <vector>

#include "main_loop.h"
#include "support/loopback.h"
#include "wuk/capi/network_stream.hpp"
#include "wuk/capi/stream.hpp"
#include "wuk/datagram/stats.h"
#include "wuk/stream/unix_socket_stream.h"

namespace wuk::capi {
namespace {

using test::MainLoopFixture;

// Outcome of one asynchronous call. It lives on the caller's stack and its address is the
// callback's user data, so the loop has to run until called is true before it goes out of scope.
// The destructor drops the reference to the result.
struct Done {
  bool called = false;
  GAsyncResult *result = nullptr;
  ~Done() {
    if (result) g_object_unref(result);
  }
};

void store(GObject *, GAsyncResult *result, gpointer data) {
  auto *d = static_cast<Done *>(data);
  d->called = true;
  // The result is only lent during the callback; the extra reference lets the finish function run
  // after the main loop has returned.
  d->result = G_ASYNC_RESULT(g_object_ref(result));
}

// g_bytes_new copies the data, so passing a temporary string is fine.
GBytes *text_bytes(const std::string &s) { return g_bytes_new(s.data(), s.size()); }

// Takes over the caller's reference and drops it. g_bytes_get_data may return NULL for empty
// bytes, and a std::string must not be built from NULL, hence the fallback to "".
std::string text_of(GBytes *b) {
  gsize n = 0;
  const char *p = static_cast<const char *>(g_bytes_get_data(b, &n));
  std::string s(p ? p : "", n);
  g_bytes_unref(b);
  return s;
}

class NetworkStreamTest : public ::testing::Test, public MainLoopFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wuk_test_websocket_pair(&client_ns_, &server_ns_));
    // The same object seen through its interface. No reference is added, so TearDown releases only
    // the two WukNetworkStream pointers.
    client_ = WUK_STREAM(client_ns_);
    server_ = WUK_STREAM(server_ns_);
  }
  void TearDown() override {
    if (client_ns_) g_object_unref(client_ns_);
    if (server_ns_) g_object_unref(server_ns_);
  }

  // Starts a read, runs the main loop until it is done and returns a message the caller must
  // unref. If the loop gives up, the result is NULL and error is left as it was, so a NULL message
  // does not always come with an error.
  WukMessage *read(WukStream *s, GError **error) {
    Done d;
    wuk_stream_read_async(s, nullptr, store, &d);
    // The callback must come from the main loop and not from inside the call that starts the read.
    EXPECT_FALSE(d.called);
    EXPECT_TRUE(run_until([&] { return d.called; }));
    return d.called ? wuk_stream_read_finish(s, d.result, error) : nullptr;
  }
  bool write(WukStream *s, WukMessage *m, GError **error) {
    Done d;
    wuk_stream_write_async(s, m, nullptr, store, &d);
    EXPECT_TRUE(run_until([&] { return d.called; }));
    return d.called && wuk_stream_write_finish(s, d.result, error);
  }
  // Returns the reason the stream ended, owned by the caller. A GError here is the normal outcome
  // of a close, and NULL means that the callback did not come.
  GError *close(WukStream *s, int priority = 0) {
    Done d;
    wuk_stream_close_async(s, priority, nullptr, store, &d);
    EXPECT_TRUE(run_until([&] { return d.called; }));
    return d.called ? wuk_stream_close_finish(s, d.result) : nullptr;
  }
  void enable_control_messages(WukStream *s) {
    const guint32 endpoint[] = {4};
    wuk_stream_enable_features(s, wuk_features_decode(endpoint, 1, nullptr, 0));
  }

  WukNetworkStream *client_ns_ = nullptr;
  WukNetworkStream *server_ns_ = nullptr;
  WukStream *client_ = nullptr;
  WukStream *server_ = nullptr;
};

TEST_F(NetworkStreamTest, WriteThenReadAMessage) {
  wuk_stream_mark_peer_as_trusted(server_);
  GError *error = nullptr;
  ASSERT_TRUE(write(client_, wuk_message_new(text_bytes("hello"), text_bytes(std::string(100000, 'p')),
                                             WUK_DELIVERY_STRATEGY_RELIABLE),
                    &error));
  EXPECT_EQ(error, nullptr);
  WukMessage *m = read(server_, &error);
  ASSERT_NE(m, nullptr) << (error ? error->message : "");
  EXPECT_EQ(text_of(wuk_message_body(m)), "hello");
  // The whole payload of 100000 bytes must arrive, together with a delivery status of complete.
  EXPECT_EQ(text_of(wuk_message_payload(m)), std::string(100000, 'p'));
  EXPECT_EQ(wuk_message_delivery_status(m), WUK_DELIVERY_STATUS_COMPLETE);
  g_object_unref(m);
}

TEST_F(NetworkStreamTest, NamesAndCapacities) {
  EXPECT_EQ(wuk_stream_name(client_), nullptr);
  wuk_stream_set_name(client_, "x");
  char *a = wuk_stream_name(client_);
  char *b = wuk_stream_name(client_);
  EXPECT_STREQ(a, "x");
  // Each call returns a new string that the caller frees. Both are still allocated here, so equal
  // pointers would mean shared storage.
  EXPECT_NE(a, b);
  g_free(a);
  g_free(b);
  // Set through the C++ wrapper, which takes arbitrary bytes. The é (C3 A9) is valid UTF-8 and
  // stays, while the lone FF is not and comes back as the replacement character EF BF BD.
  WukStreamExt(client_).set_name("caf\xC3\xA9\xFF");
  char *lossy = wuk_stream_name(client_);
  EXPECT_STREQ(lossy, "caf\xC3\xA9\xEF\xBF\xBD");
  g_free(lossy);
  EXPECT_EQ(wuk_stream_max_write_capacity(client_), 1024u);
  // With nothing queued the free capacity equals the maximum.
  EXPECT_EQ(wuk_stream_write_capacity(client_), 1024u);
  WukCapabilities *caps = wuk_stream_capabilities(client_);
  EXPECT_FALSE(wuk_capabilities_is_unreliable_supported(caps));
  wuk_capabilities_free(caps);
}

TEST_F(NetworkStreamTest, WebSocketStreamsSupportNoFeatures) {
  WukFeatures *supported = wuk_stream_supported_features(client_);
  // Starts at 99 so that the zero below must have been written by the call. An empty feature list
  // is reported as a NULL array with a count of 0.
  gsize n = 99;
  EXPECT_EQ(wuk_features_encode_endpoint_features(supported, &n), nullptr);
  EXPECT_EQ(n, 0u);
  g_object_unref(supported);
  const guint32 endpoint[] = {4};
  const guint32 intermediate[] = {1, 2};
  // Asking for features the stream does not support is not an error: they are left out, and the
  // enabled set stays empty for both the endpoint and the intermediate features.
  wuk_stream_enable_features(client_, wuk_features_decode(endpoint, 1, intermediate, 2));
  WukFeatures *enabled = wuk_stream_enabled_features(client_);
  EXPECT_EQ(wuk_features_encode_endpoint_features(enabled, &n), nullptr);
  EXPECT_EQ(wuk_features_encode_intermediate_features(enabled, &n), nullptr);
  g_object_unref(enabled);
}

TEST_F(NetworkStreamTest, LocalCloseEndsTheWebSocketForThePeer) {
  Done server_end;
  // The wait for the end is registered before the close, so the peer's end is observed by an
  // operation that was already outstanding.
  wuk_stream_closed_async(server_, nullptr, store, &server_end);
  // The priority is ignored.
  GError *ended = close(client_, 7);
  ASSERT_NE(ended, nullptr);
  EXPECT_TRUE(g_error_matches(ended, wuk_stream_error_quark(), 0));
  EXPECT_STREQ(ended->message, "application closed the stream (origin: Local): application has been closed");
  g_error_free(ended);
  ASSERT_TRUE(run_until([&] { return server_end.called; }));
  GError *remote = wuk_stream_closed_finish(server_, server_end.result);
  ASSERT_NE(remote, nullptr);
  // The two ends see different errors. The closing side gets code 0 with origin Local, while the
  // peer gets code 2, an interruption, because all it learns is WebSocket close code 1000.
  EXPECT_TRUE(g_error_matches(remote, wuk_stream_error_quark(), 2));
  EXPECT_STREQ(remote->message, "stream has been interrupted by the peer: websocket connection closed: (code: 1000)");
  g_error_free(remote);
  // After the end: reads fail with the end reason, writes too, try-writes as ended.
  GError *error = nullptr;
  EXPECT_EQ(read(server_, &error), nullptr);
  EXPECT_TRUE(g_error_matches(error, wuk_stream_error_quark(), 2));
  g_clear_error(&error);
  // The same ended stream answers in two error domains: a try-write fails with "ended" (code 1) in
  // the try-write domain, while the asynchronous write below fails with the stream's own end
  // reason (code 0).
  EXPECT_FALSE(wuk_stream_try_write(client_, wuk_message_new(nullptr, nullptr, WUK_DELIVERY_STRATEGY_RELIABLE),
                                    &error));
  EXPECT_TRUE(g_error_matches(error, wuk_try_write_stream_error_quark(), 1));
  EXPECT_STREQ(error->message, "cannot write on stream: stream ended");
  g_clear_error(&error);
  EXPECT_FALSE(write(client_, wuk_message_new(nullptr, nullptr, WUK_DELIVERY_STRATEGY_RELIABLE), &error));
  EXPECT_TRUE(g_error_matches(error, wuk_stream_error_quark(), 0));
  g_clear_error(&error);
}

// Two network stream objects over a socket pair, whose streams support the
// ControlMessagesV2 feature, so that a close travels as a control message.
class FeatureStreamTest : public NetworkStreamTest {
 protected:
  // Replaces the base SetUp without calling it, so no WebSocket pair is made; the inherited
  // TearDown releases these two objects instead. The pair is created inside the runtime's context,
  // and the Unix socket streams are wrapped in the QUIC variant so that they can pass as network
  // streams.
  void SetUp() override {
    auto g = rt::runtime().enter();
    auto [a, b] = transport::UnixSocketStream::pair(transport::UnixSocketStreamConfig{});
    client_ns_ = network_stream_from(transport::DynNetworkStream::quic(std::move(a)), {});
    server_ns_ = network_stream_from(transport::DynNetworkStream::quic(std::move(b)), {});
    client_ = WUK_STREAM(client_ns_);
    server_ = WUK_STREAM(server_ns_);
  }
};

TEST_F(FeatureStreamTest, EnableWhatIsSupportedThenCloseWithCodes) {
  WukFeatures *supported = wuk_stream_supported_features(client_);
  gsize n = 0;
  guint32 *codes = wuk_features_encode_endpoint_features(supported, &n);
  // Fatal because the next line reads codes[0], and the array is NULL when the count is 0.
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(codes[0], 4u);
  g_free(codes);
  g_object_unref(supported);
  WukFeatures *enabled = wuk_stream_enabled_features(client_);
  EXPECT_EQ(wuk_features_encode_endpoint_features(enabled, &n), nullptr);
  g_object_unref(enabled);
  // ForcedBasicAlpn is not supported here: it stays off, the rest is enabled.
  const guint32 endpoint[] = {4};
  const guint32 intermediate[] = {1};
  wuk_stream_enable_features(client_, wuk_features_decode(endpoint, 1, intermediate, 1));
  // Enabled on the server as well, through the C++ wrapper, so both ends have the feature before
  // the close is sent.
  WukStreamExt(server_).enable_features(wuk_features_decode(endpoint, 1, nullptr, 0));
  enabled = wuk_stream_enabled_features(client_);
  codes = wuk_features_encode_endpoint_features(enabled, &n);
  EXPECT_EQ(n, 1u);
  g_free(codes);
  EXPECT_FALSE(wuk_features_contains_intermediate_forced_basic_alpn(enabled));
  g_object_unref(enabled);

  Done server_end;
  wuk_stream_closed_async(server_, nullptr, store, &server_end);
  GError *ended = close(client_);
  EXPECT_TRUE(g_error_matches(ended, wuk_stream_error_quark(), 0));
  g_error_free(ended);
  ASSERT_TRUE(run_until([&] { return server_end.called; }));
  GError *remote = wuk_stream_closed_finish(server_, server_end.result);
  EXPECT_TRUE(g_error_matches(remote, wuk_stream_error_quark(), 0));
  // With control messages the peer learns that the application closed the stream: code 0 and
  // origin Remote, where a plain WebSocket peer sees an interruption with code 2.
  EXPECT_STREQ(remote->message, "application closed the stream (origin: Remote): application has been closed");
  g_error_free(remote);
}

TEST_F(FeatureStreamTest, CancelledCloseGivesTheCancelledError) {
  GCancellable *cancellable = g_cancellable_new();
  // Cancelled before the close starts, so the close must not take effect at all. The write and
  // read at the end of the test prove that the stream still works in both of its ends.
  g_cancellable_cancel(cancellable);
  Done d;
  wuk_stream_close_async(client_, 0, cancellable, store, &d);
  ASSERT_TRUE(run_until([&] { return d.called; }));
  GError *e = wuk_stream_close_finish(client_, d.result);
  EXPECT_TRUE(g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  g_error_free(e);
  g_object_unref(cancellable);
  // The stream is still open.
  GError *error = nullptr;
  EXPECT_TRUE(write(client_, wuk_message_new(nullptr, nullptr, WUK_DELIVERY_STRATEGY_RELIABLE), &error));
  WukMessage *m = read(server_, &error);
  ASSERT_NE(m, nullptr);
  g_object_unref(m);
}

TEST_F(NetworkStreamTest, TryWriteFillsTheQueueThenReportsFull) {
  // Nobody reads on the server: the socket buffers fill, then the queue.
  GBytes *body = text_bytes(std::string(60000, 'b'));
  GError *error = nullptr;
  int queued = 0;
  // The bound ends the loop if the queue is never reported as full; error is then still NULL and
  // the assertion below fails.
  while (queued < 100000) {
    // Each message is given its own reference to the one body, so thousands of 60000-byte messages
    // share a single buffer on this side.
    if (!wuk_stream_try_write(client_, wuk_message_new(g_bytes_ref(body), nullptr, WUK_DELIVERY_STRATEGY_RELIABLE),
                              &error)) {
      break;
    }
    ++queued;
  }
  g_bytes_unref(body);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, wuk_try_write_stream_error_quark(), 0));
  EXPECT_STREQ(error->message, "cannot write on stream: full");
  g_error_free(error);
  // At least the 1024 messages the queue holds must have been accepted; more are possible, because
  // the writer moves some of them on into the socket buffers.
  EXPECT_GE(queued, 1024);
  // Full: the writer may have taken one more since, never many.
  EXPECT_LT(wuk_stream_write_capacity(client_), 1024u);
}

TEST_F(NetworkStreamTest, CancelledReadsTakeNoMessageAndLeaveTheStreamOpen) {
  GError *error = nullptr;
  GCancellable *cancellable = g_cancellable_new();
  // A read cancelled while it waits.
  Done waiting;
  wuk_stream_read_async(server_, cancellable, store, &waiting);
  // Running the loop for 50 ms without a result shows that the read is really waiting, so the
  // cancellation below hits an outstanding read and not one yet to start.
  EXPECT_FALSE(run_until([&] { return waiting.called; }, std::chrono::milliseconds(50)));
  g_cancellable_cancel(cancellable);
  ASSERT_TRUE(run_until([&] { return waiting.called; }));
  EXPECT_EQ(wuk_stream_read_finish(server_, waiting.result, &error), nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  g_clear_error(&error);
  // A message waits; a read with a cancelled cancellable does not take it.
  ASSERT_TRUE(write(client_, wuk_message_new(text_bytes("kept"), nullptr, WUK_DELIVERY_STRATEGY_RELIABLE), &error));
  Done cancelled;
  // The cancellable is still cancelled from before, so this read is cancelled from the start
  // although a message is on its way.
  wuk_stream_read_async(server_, cancellable, store, &cancelled);
  ASSERT_TRUE(run_until([&] { return cancelled.called; }));
  EXPECT_EQ(wuk_stream_read_finish(server_, cancelled.result, &error), nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  g_clear_error(&error);
  WukMessage *m = read(server_, &error);
  ASSERT_NE(m, nullptr);
  // Neither cancelled read may have consumed the message; the next ordinary read gets it.
  EXPECT_EQ(text_of(wuk_message_body(m)), "kept");
  g_object_unref(m);
  g_object_unref(cancellable);
}

TEST_F(NetworkStreamTest, AnOutstandingReadKeepsTheStreamAlive) {
  Done d;
  wuk_stream_read_async(server_, nullptr, store, &d);
  // Drops the test's only reference while the read is outstanding, so the operation has to hold
  // one of its own. The pointer is cleared so that TearDown does not release the object again.
  g_object_unref(server_ns_);
  server_ns_ = nullptr;
  GError *error = nullptr;
  ASSERT_TRUE(write(client_, wuk_message_new(text_bytes("late"), nullptr, WUK_DELIVERY_STRATEGY_RELIABLE), &error));
  ASSERT_TRUE(run_until([&] { return d.called; }));
  // The stream argument is NULL because the test no longer has a pointer to it; the result alone
  // is enough to finish the read.
  WukMessage *m = wuk_stream_read_finish(nullptr, d.result, &error);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(text_of(wuk_message_body(m)), "late");
  g_object_unref(m);
}

TEST_F(NetworkStreamTest, ExtOperationsCanBePolledInProcess) {
  WukStreamExt client(client_), server(server_);
  PendingOperationPtr write = client.write_message(
      wuk_message_new(text_bytes("direct"), nullptr, WUK_DELIVERY_STRATEGY_UNRELIABLE));
  // Drives the operation directly on the runtime, without the GLib main loop or a GAsyncResult.
  // The lambda may capture write by reference because block_on returns only after the operation
  // has finished.
  TaskOutcome wrote = rt::runtime().block_on(rt::poll_fn([&](rt::Context &cx) { return write->poll(cx); }));
  EXPECT_EQ(wrote.kind(), TaskOutcome::Kind::Boolean);
  EXPECT_TRUE(wrote.boolean());
  PendingOperationPtr read = server.read_message();
  TaskOutcome got = rt::runtime().block_on(rt::poll_fn([&](rt::Context &cx) { return read->poll(cx); }));
  ASSERT_EQ(got.kind(), TaskOutcome::Kind::Object);
  // take_object passes ownership out of the outcome, so the message is released with
  // g_object_unref below.
  auto *m = static_cast<WukMessage *>(got.take_object());
  EXPECT_EQ(text_of(wuk_message_body(m)), "direct");
  g_object_unref(m);
  // The C++ try-write returns the error itself, so NULL means that the message was queued.
  EXPECT_EQ(client.try_write_message(wuk_message_new(nullptr, nullptr, WUK_DELIVERY_STRATEGY_RELIABLE)), nullptr);
}

TEST_F(NetworkStreamTest, ConnectionFacts) {
  GInetSocketAddress *client_peer = wuk_network_stream_peer_address(client_ns_);
  GInetSocketAddress *server_local = wuk_network_stream_local_address(server_ns_);
  ASSERT_NE(client_peer, nullptr);
  ASSERT_NE(server_local, nullptr);
  // Both sides describe the same connection: the port the client connected to is the one the
  // server is bound to.
  EXPECT_EQ(g_inet_socket_address_get_port(client_peer), g_inet_socket_address_get_port(server_local));
  char *text = g_inet_address_to_string(g_inet_socket_address_get_address(client_peer));
  EXPECT_STREQ(text, "127.0.0.1");
  g_free(text);
  g_object_unref(client_peer);
  g_object_unref(server_local);
  EXPECT_EQ(wuk_network_stream_client_origin(client_ns_), nullptr);
  EXPECT_EQ(wuk_network_stream_client_origin(server_ns_), nullptr);

  // The client saw the server's self-signed certificate; the server saw none.
  GTlsCertificate *cert = wuk_network_stream_peer_end_entity_certificate(client_ns_);
  ASSERT_NE(cert, nullptr);
  g_object_unref(cert);
  EXPECT_EQ(wuk_network_stream_peer_intermediates_certificates(client_ns_), nullptr);
  // The server asked for no client certificate that it could report, so the getter returns NULL on
  // that side.
  EXPECT_EQ(wuk_network_stream_peer_end_entity_certificate(server_ns_), nullptr);

  guint64 rtt = 12345;
  EXPECT_EQ(wuk_network_stream_end_to_end_rtt(client_ns_, &rtt), WUK_END_TO_END_RTT_UNDETERMINED);
  // An undetermined round-trip time leaves the caller's variable as it was.
  EXPECT_EQ(rtt, 12345u);
  // 65536 is one more than a 16-bit hop count can hold. It is refused with FALSE and changes
  // nothing, so the round-trip time stays undetermined until the valid count of 0 is set.
  EXPECT_FALSE(wuk_network_stream_set_num_intermediate_hops(client_ns_, 65536));
  EXPECT_EQ(wuk_network_stream_end_to_end_rtt(client_ns_, &rtt), WUK_END_TO_END_RTT_UNDETERMINED);
  EXPECT_TRUE(wuk_network_stream_set_num_intermediate_hops(client_ns_, 0));
  EXPECT_EQ(wuk_network_stream_end_to_end_rtt(client_ns_, &rtt), WUK_END_TO_END_RTT_AVAILABLE);
  // The value is in milliseconds, and a loopback round trip is expected to take well under a
  // second.
  EXPECT_LT(rtt, 1000u);
  // A refused second count still reports TRUE.
  EXPECT_TRUE(wuk_network_stream_set_num_intermediate_hops(client_ns_, 17));

  WukDatagramFlowStats stats[4];
  EXPECT_EQ(wuk_network_stream_get_dgram_flow_stats(client_ns_, stats, 4), 0);
  // A NULL buffer is an error only when the caller claims room in it; with a length of 0 it is
  // accepted and gives 0.
  EXPECT_EQ(wuk_network_stream_get_dgram_flow_stats(client_ns_, nullptr, 4), -1);
  EXPECT_EQ(wuk_network_stream_get_dgram_flow_stats(client_ns_, nullptr, 0), 0);
}

// The datagram statistics drain over a stream that has a reader's queue.
TEST(NetworkStreamStats, DrainKeepsTheNewestOldestFirst) {
  // Shared by the test and the stream's facts: the test plays the part of the reader that adds
  // entries, and the C getter drains them.
  auto queue = std::make_shared<wuk::datagram::FlowStatsQueue>();
  WukNetworkStream *s = nullptr;
  {
    auto g = rt::runtime().enter();
    auto [a, b] = transport::UnixSocketStream::pair(transport::UnixSocketStreamConfig{});
    NetworkStreamFacts facts;
    facts.dgram_flow_stats = queue;
    s = network_stream_from(transport::DynNetworkStream::quic(std::move(a)), std::move(facts));
  }
  // Adds entries numbered from 0, each received one microsecond after it was sent, and drops the
  // oldest when the queue exceeds its limit. It takes the queue's mutex, so it must not be called
  // while the test holds it.
  auto fill = [&](int n) {
    std::lock_guard lock(queue->mutex);
    for (int i = 0; i < n; ++i) {
      queue->entries.push_back({std::uint64_t(i), std::uint64_t(i) + 1, std::uint64_t(i), 0, std::uint16_t(i % 1500)});
      if (queue->entries.size() > wuk::datagram::kFlowStatsKept) queue->entries.pop_front();
    }
  };
  fill(1500);
  WukDatagramFlowStats out[10];
  // Entries 0 to 1499 were added and there is room for 10, so the newest ten come back, oldest
  // first: out[0] was sent at 1490 and out[9] at 1499.
  ASSERT_EQ(wuk_network_stream_get_dgram_flow_stats(s, out, 10), 10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(out[i].sent_timestamp_usec, 1490u + i);
    EXPECT_EQ(out[i].received_timestamp_usec, 1491u + i);
    EXPECT_EQ(out[i].packet_size, 1490 % 1500 + i);
  }
  // The first drain removed the older entries too, not just the ten it returned.
  EXPECT_EQ(wuk_network_stream_get_dgram_flow_stats(s, out, 10), 0);
  fill(5);
  // A drain with no room still empties the queue: the five entries are gone, and the next call
  // with room for ten finds none.
  EXPECT_EQ(wuk_network_stream_get_dgram_flow_stats(s, out, 0), 0);
  EXPECT_EQ(wuk_network_stream_get_dgram_flow_stats(s, out, 10), 0);
  // A busy queue is left as it is.
  fill(3);
  {
    std::lock_guard lock(queue->mutex);
    // This thread already holds the mutex, so the getter must try the lock and give up; waiting
    // for it here would not end. It reports 0 and keeps the entries, which the call after the
    // block then returns.
    EXPECT_EQ(wuk_network_stream_get_dgram_flow_stats(s, out, 10), 0);
  }
  EXPECT_EQ(wuk_network_stream_get_dgram_flow_stats(s, out, 10), 3);
  g_object_unref(s);
}

using StreamDeathTest = test::ThreadsafeDeathTest;

TEST_F(StreamDeathTest, CallerErrorsStopTheProcess) {
  EXPECT_DEATH(wuk_stream_write_capacity(nullptr), "assertion failed: !stream.is_null\\(\\)");
  GObject *plain = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  // The object is real but lacks the interface. reinterpret_cast goes around the check in
  // WUK_STREAM(), so it is the function itself that has to notice.
  EXPECT_DEATH(wuk_stream_name(reinterpret_cast<WukStream *>(plain)), "the instance implements WukStream");
  EXPECT_DEATH(wuk_stream_read_async(reinterpret_cast<WukStream *>(plain), nullptr, nullptr, nullptr),
               "implements WukStream");
  g_object_unref(plain);
  WukNetworkStream *c = nullptr;
  WukNetworkStream *s = nullptr;
  // Real streams are needed so that the stream argument passes its check and the NULL message or
  // output pointer is what stops the process. That happens in a child process, so both streams
  // remain usable here and are released below.
  ASSERT_TRUE(wuk_test_websocket_pair(&c, &s));
  EXPECT_DEATH(wuk_stream_try_write(WUK_STREAM(c), nullptr, nullptr), "assertion failed: !message.is_null\\(\\)");
  guint64 *none = nullptr;
  EXPECT_DEATH(wuk_network_stream_end_to_end_rtt(c, none), "assertion failed: !rtt_msec.is_null\\(\\)");
  g_object_unref(c);
  g_object_unref(s);
}

}  // namespace
}  // namespace wuk::capi
