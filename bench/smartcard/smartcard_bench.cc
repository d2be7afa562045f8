// APDU round trips: a SELECT sent by the test server's smartcard half over
// a WebSocket/TLS pair on loopback, run by the component on pcscd against a
// virtual card in the virtual reader's first slot, and its reply back at the
// server; beside SCardTransmit of the same APDU on the same card, called
// directly. Each iteration runs one round of each, in alternating order, so
// both see the same machine: with 1 connection one APDU, with 10 one APDU
// on each of 10 connections of one remote application (issued at once; the
// direct round sends the 10 on 10 handles back to back: the reader
// serialises them either way).
//
// With 10 connections the direct side also runs a third round: the 10
// APDUs at once, each handle from a thread of its own (the component's
// workers call in parallel too).
//
// Counters (microseconds per round): ours_p50, ours_p99, direct_p50,
// direct_p99 (back to back), direct_par_p50, direct_par_p99 (at once; the
// back-to-back round with 1 connection), added_p50 and added_p99 (ours minus
// back to back, round by round), added_par_p50 and added_par_p99 (ours minus
// at once). The goal: an added median at most 1000. Skipped without pcscd or the
// virtual reader driver (Debian: pcscd, vsmartcard-vpcd). run-smartcard-bench
// pins and repeats it.
#include <benchmark/benchmark.h>

#include <winscard.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wuk/wuk-message.h>
#include <wuk/wuk-network-stream.h>
#include <zul/features/smartcard.hpp>
#include <zul/features/smartcard_channel.hpp>
#include <zul/core/main-context.hpp>
#include <zul/setup.pb-c.h>
#include <zul/testing/channel_init.hpp>
#include <zul/testing/smartcard_channel_server.hpp>

#include "pcscd_peer.hpp"
#include "support/loopback.h"

namespace {

namespace sct = zul::features::smartcard::testing;
namespace sccomp = zul::features::smartcard_component;
namespace codec = zul::testing::smartcard_codec;
using zul::testing::SmartcardChannelServer;
using zul::testing::SmartcardClientRecord;
using ScBytes = std::vector<std::uint8_t>;

const ScBytes kScBenchAid = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00};
const ScBytes kScBenchAtr = {0x3B, 0x80, 0x80, 0x01, 0x01};
constexpr std::uint64_t kScBenchProcess = 4242;
constexpr std::uint32_t kScBenchTransmit = 9;

ScBytes sc_bench_select() {
  ScBytes apdu = {0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(kScBenchAid.size())};
  apdu.insert(apdu.end(), kScBenchAid.begin(), kScBenchAid.end());
  return apdu;
}

// Runs GLib's default context until `done` (checked after each iteration:
// whatever makes it true must wake the context).
template <typename Pred>
bool sc_bench_iterate_until(Pred done, int seconds = 10) {
  const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// The client's end runs on a thread of its own with its own main context
// (as the framework's SDK thread does): the smartcard channel on one end of a
// loopback pair, then the component, attached. The server's end runs on the
// bench's thread (GLib's default context): the channel's setup confirmed at
// protocol 1.4 by a scripted reply, then the test server's smartcard half.
struct ScBenchSession {
  WukNetworkStream *client = nullptr, *server = nullptr;
  GMainContext *client_context = g_main_context_new();
  GMainLoop *client_loop = g_main_loop_new(client_context, FALSE);
  std::thread client_thread;
  std::atomic<bool> client_ready{false}, client_failed{false};
  GSource *tick = nullptr;
  std::unique_ptr<SmartcardChannelServer> half;
  std::size_t replies = 0;
  std::optional<SmartcardClientRecord> last;
  std::string error;

  ~ScBenchSession() {
    if (client_thread.joinable()) {
      // Quit only once the loop runs (a quit before it would be lost).
      while (!client_ready && !client_failed) g_usleep(1000);
      g_main_loop_quit(client_loop);
      client_thread.join();
    }
    half.reset();
    g_clear_object(&server);
    g_clear_object(&client);
    for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
    if (tick != nullptr) {
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    zul::set_main_context(nullptr);
    g_main_loop_unref(client_loop);
    g_main_context_unref(client_context);
  }

  // The client's thread: channel, component, the user's attach, then its
  // loop until the session ends; everything it made is dropped there.
  void run_client() {
    g_main_context_push_thread_default(client_context);
    auto *channel = ZUL_SMARTCARD_CHANNEL(g_object_new(ZUL_TYPE_SMARTCARD_CHANNEL, "stream", client, "id", 3u,
                                                       "session-id", "s-1", "authentication-token", "tok",
                                                       "connection-id", 7u, nullptr));
    const bool init_ok =
        zul::testing::finish_channel_init(zul::testing::start_channel_init(channel), std::chrono::seconds(10),
                                          client_context);
    ZulSmartcard *component = nullptr;
    if (init_ok) {
      wuk_stream_mark_peer_as_trusted(WUK_STREAM(client));
      component = ZUL_SMARTCARD(g_object_new(ZUL_TYPE_SMARTCARD, nullptr));
      sccomp::set_smartcard_channel(component, channel);
      // Pending until the server reports the service available.
      sccomp::attach(component);
      client_ready = true;
      // The bench's thread may be blocked in an iteration of its context.
      g_main_context_wakeup(g_main_context_default());
      g_main_loop_run(client_loop);
      sccomp::set_smartcard_channel(component, nullptr);
    } else {
      client_failed = true;
      g_main_context_wakeup(g_main_context_default());
    }
    g_clear_object(&component);
    g_clear_object(&channel);
    for (int i = 0; i < 100; ++i) g_main_context_iteration(client_context, FALSE);
    g_main_context_pop_thread_default(client_context);
  }

  bool start() {
    // A tick on the default context, so a wait whose answer never comes
    // still sees its deadline.
    tick = g_timeout_source_new(200);
    g_source_set_callback(tick, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    if (!wuk_test_websocket_pair(&client, &server)) return fail("no loopback WebSocket pair");
    zul::set_main_context(client_context);
    client_thread = std::thread([this] { run_client(); });
    // The channel's setup request, answered with a confirm at 1.4.
    WukMessage *request = nullptr;
    bool read = false;
    struct Read {
      WukMessage **message;
      bool *done;
    } r{&request, &read};
    wuk_stream_read_async(WUK_STREAM(server), nullptr,
                          +[](GObject *source, GAsyncResult *result, gpointer data) {
                            auto *x = static_cast<Read *>(data);
                            *x->message = wuk_stream_read_finish(WUK_STREAM(source), result, nullptr);
                            *x->done = true;
                          },
                          &r);
    if (!sc_bench_iterate_until([&] { return read; }) || request == nullptr) return fail("no setup request");
    g_object_unref(request);
    Zul__Setup__ProtocolVersionNumber version = ZUL__SETUP__PROTOCOL_VERSION_NUMBER__INIT;
    version.major = 1;
    version.minor = 4;
    Zul__Setup__ChannelConnectionConfirm c = ZUL__SETUP__CHANNEL_CONNECTION_CONFIRM__INIT;
    c.channel_connection_id = 77;
    c.protocol_version = &version;
    Zul__Setup__ServerMessage m = ZUL__SETUP__SERVER_MESSAGE__INIT;
    m.msg_case = ZUL__SETUP__SERVER_MESSAGE__MSG_CHANNEL_CONNECTION_CONFIRM;
    m.channel_connection_confirm = &c;
    ScBytes out(zul__setup__server_message__get_packed_size(&m));
    zul__setup__server_message__pack(&m, out.data());
    WukMessage *confirm =
        wuk_message_new(g_bytes_new(out.data(), out.size()), nullptr, WUK_DELIVERY_STRATEGY_RELIABLE);
    wuk_stream_write_async(WUK_STREAM(server), confirm, nullptr,
                           +[](GObject *s, GAsyncResult *res, gpointer) {
                             wuk_stream_write_finish(WUK_STREAM(s), res, nullptr);
                           },
                           nullptr);
    if (!sc_bench_iterate_until([&] { return client_ready || client_failed; }) || client_failed)
      return fail("the channel's setup failed");

    SmartcardChannelServer::Options o;
    o.statuses = {{1, false}};  // available: the pending attach goes out
    o.on_message = [this](const SmartcardClientRecord &rec) {
      if (rec.field != 30) return;
      ++replies;
      last = rec;
    };
    half = std::make_unique<SmartcardChannelServer>(WUK_STREAM(server), std::move(o));
    if (!sc_bench_iterate_until([&] { return !half->messages_of(10).empty(); })) return fail("no attach");
    half->send_status(2, false);
    half->clear_messages();
    return true;
  }

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  // One call on `connection`, waited for: its reply.
  std::optional<codec::Reply> call(std::uint32_t connection, std::uint32_t command, const ScBytes &record) {
    const std::size_t before = replies;
    half->send_request(connection, command, kScBenchProcess, record);
    if (!sc_bench_iterate_until([&] { return replies > before; }) || !last) return std::nullopt;
    half->clear_messages();
    return codec::read_reply(command, last->payload);
  }
};

// The remote application's connections: each with its own context and card.
struct ScBenchRemoteCard {
  std::uint32_t connection = 0;
  std::int32_t card = 0;
  std::uint32_t protocol = 0;
};

// A direct pcsclite handle on the same reader.
struct ScBenchDirectCard {
  SCARDCONTEXT context = 0;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  ~ScBenchDirectCard() {
    if (card != 0) SCardDisconnect(card, SCARD_LEAVE_CARD);
    if (context != 0) SCardReleaseContext(context);
  }
};

double sc_bench_quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_SmartcardApduRoundTrip(benchmark::State &state) {
  const auto connections = static_cast<std::uint32_t>(state.range(0));
  sct::PcscdPeer peer;
  if (!peer.answers()) return state.SkipWithError("no pcscd (Debian: pcscd, vsmartcard-vpcd)");
  auto local = sct::sc::Context::establish(peer.api_, sct::sc::kScopeSystem);
  if (local.is_err()) return state.SkipWithError("no PC/SC context");
  auto readers = local.value().list_readers();
  if (readers.is_err() || readers.value().empty()) return state.SkipWithError("pcscd has no readers");
  const std::string reader = readers.value().front();
  sct::VirtualCard virtual_card(peer.slot_port(), kScBenchAtr, kScBenchAid, {0x90, 0x00});
  if (!virtual_card.inserted()) return state.SkipWithError("the virtual reader's slot does not answer");
  if (!sct::pcscd_test_slot(local.value(), reader, true)) return state.SkipWithError("no card in the slot");

  ScBenchSession session;
  if (!session.start()) return state.SkipWithError(session.error.c_str());
  std::vector<ScBenchRemoteCard> remote;
  for (std::uint32_t i = 1; i <= connections; ++i) {
    auto ctx = session.call(i, 1, codec::establish_context(2));
    if (!ctx || ctx->rv != 0) return state.SkipWithError("remote EstablishContext failed");
    auto card = session.call(i, 4, codec::connect(ctx->handle, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
    if (!card || card->rv != 0) return state.SkipWithError("remote Connect failed");
    remote.push_back({i, card->handle, card->protocol});
  }
  std::vector<std::unique_ptr<ScBenchDirectCard>> direct;
  for (std::uint32_t i = 0; i < connections; ++i) {
    auto d = std::make_unique<ScBenchDirectCard>();
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &d->context) != SCARD_S_SUCCESS ||
        SCardConnect(d->context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &d->card,
                     &d->protocol) != SCARD_S_SUCCESS)
      return state.SkipWithError("direct SCardConnect failed");
    direct.push_back(std::move(d));
  }
  const ScBytes apdu = sc_bench_select();
  std::vector<ScBytes> records;
  for (const auto &r : remote) records.push_back(codec::transmit(r.card, r.protocol, apdu, 0xFFFFFFFF, 258));

  using Clock = std::chrono::steady_clock;
  const auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  bool failed = false;
  std::string why = "no reply in 10 s";
  const auto ours_round = [&]() -> double {
    const std::size_t before = session.replies;
    const auto t0 = Clock::now();
    for (std::uint32_t i = 0; i < connections; ++i)
      session.half->send_request(remote[i].connection, kScBenchTransmit, kScBenchProcess, records[i]);
    if (!sc_bench_iterate_until([&] { return session.replies >= before + connections; })) failed = true;
    const double t = us(Clock::now() - t0);
    if (session.last) {
      auto reply = codec::read_reply(kScBenchTransmit, session.last->payload);
      if (!reply || reply->rv != 0 || reply->data != ScBytes{0x90, 0x00}) {
        failed = true;
        why = reply ? "a remote Transmit answered " + std::to_string(reply->rv) : "an undecodable Transmit reply";
      }
    }
    session.half->clear_messages();
    return t;
  };
  const auto direct_one = [&](const ScBenchDirectCard &d) {
    const SCARD_IO_REQUEST *pci = d.protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    BYTE received[258];
    DWORD length = sizeof received;
    const LONG rv = SCardTransmit(d.card, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, received,
                                  &length);
    if (rv != SCARD_S_SUCCESS || length != 2 || received[0] != 0x90) {
      failed = true;
      why = "a direct SCardTransmit answered " + std::to_string(rv);
    }
  };
  // Back to back on one thread.
  const auto direct_round = [&]() -> double {
    const auto t0 = Clock::now();
    for (const auto &d : direct) direct_one(*d);
    return us(Clock::now() - t0);
  };
  // At once, each handle from a thread of its own (as the component's
  // connection workers call), started together and waited for.
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t generation = 0;
  std::size_t running = 0;
  bool stopping = false;
  std::vector<std::jthread> threads;
  if (connections > 1) {
    for (std::uint32_t i = 0; i < connections; ++i) {
      threads.emplace_back([&, i] {
        std::uint64_t seen = 0;
        for (;;) {
          {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return stopping || generation != seen; });
            if (stopping) return;
            seen = generation;
          }
          direct_one(*direct[i]);
          std::lock_guard lock(m);
          if (--running == 0) cv.notify_all();
        }
      });
    }
  }
  const auto parallel_round = [&]() -> double {
    const auto t0 = Clock::now();
    std::unique_lock lock(m);
    running = connections;
    ++generation;
    cv.notify_all();
    cv.wait(lock, [&] { return running == 0; });
    return us(Clock::now() - t0);
  };
  struct StopThreads {
    std::mutex &m;
    std::condition_variable &cv;
    bool &stopping;
    ~StopThreads() {
      std::lock_guard lock(m);
      stopping = true;
      cv.notify_all();
    }
  };
  // Declared after the threads: the flag is set before they are joined.
  StopThreads stop{m, cv, stopping};
  // A few rounds of each before measuring (first-use costs: threads, pages).
  for (int i = 0; i < 20; ++i) {
    (void)ours_round();
    (void)direct_round();
    if (connections > 1) (void)parallel_round();
  }
  if (failed) return state.SkipWithError(why.c_str());
  std::vector<double> ours, bare, parallel, added, added_parallel;
  unsigned turn = 0;
  for (auto _ : state) {
    double o = 0, d = 0, p = 0;
    // The order turns every iteration, so none always runs first.
    for (unsigned k = 0; k < 3; ++k) {
      switch ((turn + k) % 3) {
        case 0: o = ours_round(); break;
        case 1: d = direct_round(); break;
        case 2: p = connections > 1 ? parallel_round() : d; break;
      }
    }
    if (connections == 1) p = d;
    ++turn;
    state.SetIterationTime(o / 1e6);
    ours.push_back(o);
    bare.push_back(d);
    parallel.push_back(p);
    added.push_back(o - d);
    added_parallel.push_back(o - p);
    if (failed) return state.SkipWithError(why.c_str());
  }
  state.counters["ours_p50"] = sc_bench_quantile(ours, 0.5);
  state.counters["ours_p99"] = sc_bench_quantile(ours, 0.99);
  state.counters["direct_p50"] = sc_bench_quantile(bare, 0.5);
  state.counters["direct_p99"] = sc_bench_quantile(bare, 0.99);
  state.counters["direct_par_p50"] = sc_bench_quantile(parallel, 0.5);
  state.counters["direct_par_p99"] = sc_bench_quantile(parallel, 0.99);
  state.counters["added_p50"] = sc_bench_quantile(added, 0.5);
  state.counters["added_p99"] = sc_bench_quantile(added, 0.99);
  state.counters["added_par_p50"] = sc_bench_quantile(added_parallel, 0.5);
  state.counters["added_par_p99"] = sc_bench_quantile(added_parallel, 0.99);
}

BENCHMARK(BM_SmartcardApduRoundTrip)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMicrosecond)
    ->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
