// Messages written on one stream with many wuk_stream_write_async calls at
// once, none waiting for the earlier ones, reach the peer in the order of the
// calls, also when the writer's queue is full and the callers wait for room
// while the peer reads slowly: the channels' protocols rely on it (a stream's
// start before its tiles, a chunk after its request, an end after the last
// chunk). Over WebSocket/TLS and over QUIC, on loopback between our
// connector and our acceptor.
#include <gtest/gtest.h>
#include <wuk/wuk-message.h>
#include <wuk/wuk-network-stream.h>
#include <wuk/wuk-quic-acceptor.h>
#include <wuk/wuk-quic-connector.h>
#include <wuk/wuk-stream.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "main_loop.h"
#include "support/loopback.h"

namespace wuk::capi {
namespace {

using namespace std::chrono_literals;
using test::MainLoopFixture;

struct Pair {
  WukNetworkStream *client = nullptr;
  WukNetworkStream *server = nullptr;
  // QUIC only: what the streams live on.
  WukQuicAcceptor *acceptor = nullptr;
  WukQuicConnector *connector = nullptr;
  ~Pair() {
    if (client) g_object_unref(client);
    if (server) g_object_unref(server);
    if (connector) g_object_unref(connector);
    if (acceptor) g_object_unref(acceptor);
  }
};

struct Got {
  GAsyncResult *result = nullptr;
  static void done(GObject *, GAsyncResult *r, gpointer data) {
    static_cast<Got *>(data)->result = G_ASYNC_RESULT(g_object_ref(r));
  }
  ~Got() {
    if (result) g_object_unref(result);
  }
};

bool websocket_pair(MainLoopFixture &, Pair &p) { return wuk_test_websocket_pair(&p.client, &p.server); }

bool quic_pair(MainLoopFixture &loop, Pair &p) {
  static const char *const loopback[] = {"127.0.0.1:0", nullptr};
  GError *error = nullptr;
  WukQuicAcceptorConfig *config =
      wuk_quic_acceptor_config_new(loopback, wuk_identity_new_self_signed(1, &error), nullptr, nullptr, &error);
  if (!config) return false;
  Got made;
  wuk_quic_acceptor_new_async(config, nullptr, Got::done, &made);
  if (!loop.run_until([&] { return made.result != nullptr; }, 10s)) return false;
  p.acceptor = wuk_quic_acceptor_new_finish(made.result, &error);
  if (!p.acceptor) return false;
  GInetAddress *ip = g_inet_address_new_from_string("127.0.0.1");
  GSocketAddress *addr = g_inet_socket_address_new(ip, wuk_quic_acceptor_get_local_port(p.acceptor));
  WukQuicConnectorConfig *cc = wuk_quic_connector_config_new(G_INET_SOCKET_ADDRESS(addr), "localhost");
  g_object_unref(addr);
  g_object_unref(ip);
  g_object_set(cc, "no-server-verification", TRUE, nullptr);
  p.connector = wuk_quic_connector_new(cc, nullptr);
  Got connected, accepted;
  wuk_quic_connector_connect_async(p.connector, nullptr, Got::done, &connected);
  if (!loop.run_until([&] { return connected.result != nullptr; }, 10s)) return false;
  p.client = wuk_quic_connector_connect_finish(connected.result, &error);
  if (!p.client) return false;
  // The peer hears of a stream from its first bytes: the client says hello.
  if (!wuk_stream_try_write(WUK_STREAM(p.client),
                            wuk_message_new(g_bytes_new_static("hello", 5), nullptr, WUK_DELIVERY_STRATEGY_RELIABLE),
                            nullptr)) {
    return false;
  }
  wuk_quic_acceptor_accept_async(p.acceptor, nullptr, Got::done, &accepted);
  if (!loop.run_until([&] { return accepted.result != nullptr; }, 10s)) return false;
  p.server = wuk_quic_acceptor_accept_finish(p.acceptor, accepted.result, &error);
  if (!p.server) return false;
  Got hello;
  wuk_stream_read_async(WUK_STREAM(p.server), nullptr, Got::done, &hello);
  if (!loop.run_until([&] { return hello.result != nullptr; }, 10s)) return false;
  WukMessage *m = wuk_stream_read_finish(WUK_STREAM(p.server), hello.result, &error);
  if (!m) return false;
  g_object_unref(m);
  return true;
}

struct Transport {
  const char *name;
  bool (*connect)(MainLoopFixture &, Pair &);
};

class WriteOrderTest : public ::testing::TestWithParam<Transport>, public MainLoopFixture {};

// The writer's side: every call made at once, each message numbered in its
// body and given a payload large enough that the peer's buffers fill soon.
struct Writer {
  WukStream *stream;
  std::uint32_t next = 0;
  std::uint32_t completed = 0;
  std::uint32_t failed = 0;
  std::string payload = std::string(16384, 'p');

  static void written(GObject *source, GAsyncResult *result, gpointer data) {
    auto *w = static_cast<Writer *>(data);
    GError *error = nullptr;
    if (!wuk_stream_write_finish(WUK_STREAM(source), result, &error)) {
      ++w->failed;
      g_clear_error(&error);
    }
    ++w->completed;
  }
  void write(std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t n = next++;
      wuk_stream_write_async(stream,
                             wuk_message_new(g_bytes_new(&n, sizeof n), g_bytes_new(payload.data(), payload.size()),
                                             WUK_DELIVERY_STRATEGY_RELIABLE),
                             nullptr, written, this);
    }
  }
};

// One read of the client: its message's number is kept at the read's place
// (the stream answers reads in the order they were asked).
struct Reads {
  std::vector<std::int64_t> got;
  std::uint32_t asked = 0, done = 0;
  std::string error;
  struct One {
    Reads *reads;
    std::uint32_t index;
  };
  static void on_read(GObject *source, GAsyncResult *result, gpointer data) {
    auto *one = static_cast<One *>(data);
    Reads &r = *one->reads;
    GError *e = nullptr;
    if (WukMessage *m = wuk_stream_read_finish(WUK_STREAM(source), result, &e)) {
      gsize size = 0;
      const void *body = g_bytes_get_data(wuk_message_body(m), &size);
      std::uint32_t n = 0;
      if (size == sizeof n) std::memcpy(&n, body, sizeof n);
      if (one->index >= r.got.size()) r.got.resize(one->index + 1, -1);
      r.got[one->index] = size == sizeof n ? std::int64_t{n} : -2;
      g_object_unref(m);
    } else if (r.error.empty()) {
      r.error = e->message;
    }
    g_clear_error(&e);
    ++r.done;
    delete one;
  }
  // Keeps 256 reads asked ahead, as a channel does, up to `until` messages.
  void ask(WukStream *client, std::uint32_t until) {
    while (asked < until && asked - done < 256) wuk_stream_read_async(client, nullptr, on_read, new One{this, asked++});
  }
};

TEST_P(WriteOrderTest, ConcurrentWritesArriveInTheOrderOfTheCalls) {
  Pair pair;
  ASSERT_TRUE(GetParam().connect(*this, pair));
  WukStream *server = WUK_STREAM(pair.server);
  WukStream *client = WUK_STREAM(pair.client);
  // The messages carry payloads, which a stream reads only from a trusted peer.
  wuk_stream_mark_peer_as_trusted(client);
  Writer writer{server};
  Reads reads;
  // Rounds of two phases. The client stops reading while the server writes
  // until the peer's buffers and the writer's queue (1024) are full, so that
  // later calls wait for room. Then the client reads as a channel does while
  // the server keeps making bursts of calls: the line of waiting calls
  // empties and fills again, and new calls come while the writer is giving
  // room to those that waited.
  for (int round = 0; round < 3; ++round) {
    while (reads.done < reads.asked) ASSERT_TRUE(run_until([&] { return reads.done == reads.asked; }, 20s));
    while (wuk_stream_write_capacity(server) > 0 && writer.next < reads.done + 40000) {
      writer.write(256);
      run_until([&] { return wuk_stream_write_capacity(server) == 0; }, 100ms);
    }
    ASSERT_EQ(wuk_stream_write_capacity(server), 0u) << "the writer's queue never filled";
    const std::uint32_t total = writer.next + 6000;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (reads.done < total && reads.error.empty() && std::chrono::steady_clock::now() < end) {
      reads.ask(client, total);
      if (writer.next < total) writer.write(std::min<std::uint32_t>(64, total - writer.next));
      g_main_context_iteration(context(), FALSE);
    }
    ASSERT_EQ(reads.error, "");
    ASSERT_EQ(reads.done, total) << "messages read in time in round " << round;
  }
  ASSERT_TRUE(run_until([&] { return writer.completed == writer.next; }, 10s));
  EXPECT_EQ(writer.failed, 0u);
  // The first message out of place, with what came around it.
  const auto &got = reads.got;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != static_cast<std::int64_t>(i)) {
      std::string around;
      for (std::size_t j = i >= 3 ? i - 3 : 0; j < std::min(got.size(), i + 4); ++j) around += " " + std::to_string(got[j]);
      FAIL() << "message " << i << " was the writer's " << got[i] << " (received around it:" << around << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, WriteOrderTest,
                         ::testing::Values(Transport{"WebSocket", websocket_pair}, Transport{"QUIC", quic_pair}),
                         [](const ::testing::TestParamInfo<Transport> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wuk::capi
