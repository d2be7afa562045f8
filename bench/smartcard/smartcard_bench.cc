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
// Counters (microseconds per round): ours_p50, ours_p99, direct_p50,
// direct_p99, added_p50 (median of ours minus direct, round by round) and
// added_p99. The goal: added_p50 at most 1000. Skipped without pcscd or the
// virtual reader driver (Debian: pcscd, vsmartcard-vpcd). run-smartcard-bench
// pins and repeats it.
#include <benchmark/benchmark.h>

#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <wuk/wuk-message.h>
#include <wuk/wuk-network-stream.h>
#include <zul/features/smartcard.hpp>
#include <zul/features/smartcard_channel.hpp>
#include <zul/setup.pb-c.h>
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

template <typename Pred>
bool sc_bench_iterate_until(Pred done, int seconds = 10) {
  const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// The client's end: the smartcard channel on one end of a loopback pair,
// confirmed at protocol 1.4 by a scripted setup reply, then the component;
// the server's end: the test server's smartcard half.
struct ScBenchSession {
  WukNetworkStream *client = nullptr, *server = nullptr;
  ZulSmartcardChannel *channel = nullptr;
  ZulSmartcard *component = nullptr;
  std::unique_ptr<SmartcardChannelServer> half;
  std::size_t replies = 0;
  std::optional<SmartcardClientRecord> last;
  std::string error;

  ~ScBenchSession() {
    if (component != nullptr) sccomp::set_smartcard_channel(component, nullptr);
    g_clear_object(&component);
    half.reset();
    g_clear_object(&channel);
    g_clear_object(&server);
    g_clear_object(&client);
    for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
  }

  bool start() {
    if (!wuk_test_websocket_pair(&client, &server)) return fail("no loopback WebSocket pair");
    channel = ZUL_SMARTCARD_CHANNEL(g_object_new(ZUL_TYPE_SMARTCARD_CHANNEL, "stream", client, "id", 3u, "session-id",
                                                 "s-1", "authentication-token", "tok", "connection-id", 7u, nullptr));
    bool init_done = false, init_ok = false;
    struct Init {
      bool *done, *ok;
    } init{&init_done, &init_ok};
    g_async_initable_init_async(G_ASYNC_INITABLE(channel), G_PRIORITY_DEFAULT, nullptr,
                                +[](GObject *source, GAsyncResult *result, gpointer data) {
                                  auto *i = static_cast<Init *>(data);
                                  *i->ok = g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, nullptr);
                                  *i->done = true;
                                },
                                &init);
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
    if (!sc_bench_iterate_until([&] { return init_done; }) || !init_ok) return fail("the channel's setup failed");
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(server));

    SmartcardChannelServer::Options o;
    o.on_message = [this](const SmartcardClientRecord &rec) {
      if (rec.field != 30) return;
      ++replies;
      last = rec;
    };
    half = std::make_unique<SmartcardChannelServer>(WUK_STREAM(server), std::move(o));
    component = ZUL_SMARTCARD(g_object_new(ZUL_TYPE_SMARTCARD, nullptr));
    sccomp::set_smartcard_channel(component, channel);
    half->send_status(1, false);
    if (!sc_bench_iterate_until([&] { return sccomp::status(component) == ZUL_FEATURE_STATUS_AVAILABLE; }))
      return fail("the service never became available");
    sccomp::attach(component);
    if (!sc_bench_iterate_until([&] { return !half->messages_of(10).empty(); })) return fail("no attach");
    half->send_status(2, false);
    if (!sc_bench_iterate_until([&] { return sccomp::status(component) == ZUL_FEATURE_STATUS_ACTIVE; }))
      return fail("never active");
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
  sct::VirtualCard virtual_card(kScBenchAtr, kScBenchAid, {0x90, 0x00});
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
  const auto ours_round = [&]() -> double {
    const std::size_t before = session.replies;
    const auto t0 = Clock::now();
    for (std::uint32_t i = 0; i < connections; ++i)
      session.half->send_request(remote[i].connection, kScBenchTransmit, kScBenchProcess, records[i]);
    if (!sc_bench_iterate_until([&] { return session.replies >= before + connections; })) failed = true;
    const double t = us(Clock::now() - t0);
    if (session.last) {
      auto reply = codec::read_reply(kScBenchTransmit, session.last->payload);
      if (!reply || reply->rv != 0 || reply->data != ScBytes{0x90, 0x00}) failed = true;
    }
    session.half->clear_messages();
    return t;
  };
  const auto direct_round = [&]() -> double {
    const auto t0 = Clock::now();
    for (const auto &d : direct) {
      const SCARD_IO_REQUEST *pci = d->protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
      BYTE received[258];
      DWORD length = sizeof received;
      if (SCardTransmit(d->card, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, received, &length) !=
              SCARD_S_SUCCESS ||
          length != 2 || received[0] != 0x90)
        failed = true;
    }
    return us(Clock::now() - t0);
  };
  // A few rounds of each before measuring (first-use costs: threads, pages).
  for (int i = 0; i < 20; ++i) {
    (void)ours_round();
    (void)direct_round();
  }
  std::vector<double> ours, bare, added;
  bool ours_first = true;
  for (auto _ : state) {
    double o = 0, d = 0;
    if (ours_first) {
      o = ours_round();
      d = direct_round();
    } else {
      d = direct_round();
      o = ours_round();
    }
    ours_first = !ours_first;
    state.SetIterationTime(o / 1e6);
    ours.push_back(o);
    bare.push_back(d);
    added.push_back(o - d);
    if (failed) return state.SkipWithError("a round trip failed");
  }
  state.counters["ours_p50"] = sc_bench_quantile(ours, 0.5);
  state.counters["ours_p99"] = sc_bench_quantile(ours, 0.99);
  state.counters["direct_p50"] = sc_bench_quantile(bare, 0.5);
  state.counters["direct_p99"] = sc_bench_quantile(bare, 0.99);
  state.counters["added_p50"] = sc_bench_quantile(added, 0.5);
  state.counters["added_p99"] = sc_bench_quantile(added, 0.99);
  state.counters["goal_met"] = sc_bench_quantile(added, 0.5) <= 1000.0 ? 1 : 0;
}

BENCHMARK(BM_SmartcardApduRoundTrip)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMicrosecond)
    ->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
