// An extension virtual channel's throughput on loopback, each row moving
// 64 MiB to the test server's custom half over a WebSocket/TLS pair:
//   relay/64MiB   a forked process writes the bytes into the relay's socket
//                 (after its token); the relay forwards each read of up to
//                 1024 bytes as one custom-channel message;
//   direct/64MiB  the same bytes sent straight as 1024-byte payloads on a
//                 custom channel.
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving
// to interleave the rows; the goal is relay at least 0.7 of direct.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <wuk/wuk-network-stream.h>
#include <zul/testing/custom_channel_server.hpp>
#include <zul/testing/data_channel_setup.hpp>

#include "support/loopback.h"
#include "support/temp_dir.h"
#include "zul/zul-custom-channel.h"
#include "zul/zul-extensions-virtual-channel.h"

namespace {

// A multiple of the chunk below: 64 MiB / 1024 is 65536 messages, so the direct row's loop sends
// exactly this total and can wait for the same count as the relay row.
constexpr std::size_t kRelayBenchBytes = 64u << 20;
constexpr std::size_t kRelayBenchChunk = 1024;

// Runs the default main context until the predicate holds. The predicate is tested first, so a
// condition already met returns true without an iteration. The blocking iteration sleeps in poll
// while nothing is ready, so waiting does not spin.
template <typename Pred>
bool relay_bench_until(Pred done, int seconds = 120) {
  const gint64 deadline = g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// A custom channel on a WebSocket/TLS pair with the server's half counting.
struct RelayBenchPair {
  WukNetworkStream *client = nullptr;
  WukNetworkStream *server_stream = nullptr;
  ZulCustomChannel *channel = nullptr;
  std::unique_ptr<zul::testing::CustomChannelServer> server;

  // Both ends live on this thread and its default main context. The init is only started here, and
  // its callback runs from the wait further down, so the server end's confirmation has to come
  // before that wait. A failed init leaves done false, which ends in a false return through the
  // time limit.
  bool open() {
    if (!wuk_test_websocket_pair(&client, &server_stream)) return false;
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client));
    ZulChannelName *name = zul_channel_name_new("ns.example", "bench");
    channel = ZUL_CUSTOM_CHANNEL(g_object_new(ZUL_TYPE_CUSTOM_CHANNEL, "stream", client, "id", 1u, "session-id", "s",
                                              "authentication-token", "t", "connection-id", 1u, "channel-name", name,
                                              "is-extension", TRUE, nullptr));
    zul_channel_name_unref(name);
    bool done = false;
    g_async_initable_init_async(G_ASYNC_INITABLE(channel), G_PRIORITY_DEFAULT, nullptr,
                                +[](GObject *s, GAsyncResult *r, gpointer d) {
                                  *static_cast<bool *>(d) = g_async_initable_init_finish(G_ASYNC_INITABLE(s), r, nullptr);
                                },
                                &done);
    zul::testing::confirm_data_channel_setup(WUK_STREAM(server_stream), 0);
    if (!relay_bench_until([&] { return done; }, 10)) return false;
    zul::testing::CustomChannelServer::Options options;
    options.record = false;
    server = std::make_unique<zul::testing::CustomChannelServer>(WUK_STREAM(server_stream), options);
    return true;
  }
  // Also runs after a failed open, hence the null check; g_clear_object accepts null itself. The
  // server half goes before the stream it was built on, and the non-blocking iterations let work
  // queued by the close run while both streams still exist.
  ~RelayBenchPair() {
    if (channel != nullptr) zul_channel_close(ZUL_CHANNEL(channel), ZUL_DISCONNECTION_REASON_NORMAL);
    g_clear_object(&channel);
    server.reset();
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    g_clear_object(&server_stream);
    g_clear_object(&client);
  }
};

void relay_bench_direct(benchmark::State &state) {
  std::vector<std::uint8_t> chunk(kRelayBenchChunk, 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that the teardown can happen at the reset below, with the clock stopped;
    // a plain local would be destroyed after the timing resumes.
    auto held = std::make_unique<RelayBenchPair>();
    RelayBenchPair &pair = *held;
    if (!pair.open()) {
      state.SkipWithError("no channel");
      return;
    }
    state.ResumeTiming();
    // g_bytes_new copies the chunk, so one buffer serves every message. The loop turns the main
    // context after messages 0, 64, 128 and so on: 1024 turns, one per 64 KiB.
    for (std::size_t sent = 0; sent < kRelayBenchBytes; sent += kRelayBenchChunk) {
      zul_custom_channel_send_message(pair.channel, g_bytes_new(chunk.data(), chunk.size()));
      // Keep the queue moving as a relay's reads would.
      if ((sent / kRelayBenchChunk) % 64 == 0) g_main_context_iteration(nullptr, FALSE);
    }
    // The clock runs until the server has counted the bytes; stopping after the last send would
    // leave out whatever is still queued.
    if (!relay_bench_until([&] { return pair.server->bytes_received() >= kRelayBenchBytes; })) {
      state.SkipWithError("transfer did not finish");
      return;
    }
    state.PauseTiming();
    held.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRelayBenchBytes));
}

void relay_bench_relay(benchmark::State &state) {
  zul::test::TempDir dir;
  g_setenv("XDG_RUNTIME_DIR", dir.path().c_str(), TRUE);
  for (auto _ : state) {
    state.PauseTiming();
    auto held = std::make_unique<RelayBenchPair>();
    RelayBenchPair &pair = *held;
    if (!pair.open()) {
      state.SkipWithError("no channel");
      return;
    }
    // The relay's constructor takes the child's pid, so the fork comes first and the path and
    // token, not yet known, reach the child through this pipe.
    int go[2];
    if (::pipe(go) != 0) std::abort();
    const pid_t child = ::fork();
    if (child == 0) {
      // The extension's side: wait for the path and token, then write.
      ::close(go[1]);
      // Holds the path, a NUL, then the token. The read loop ends at end of file, which needs the
      // write end closed in both processes, the child's own copy included.
      char buf[512];
      std::size_t have = 0;
      ssize_t n;
      while ((n = ::read(go[0], buf + have, sizeof buf - have)) > 0) have += std::size_t(n);
      // Stops at the NUL the parent inserted: with a 40-character path, the token starts at offset
      // 41.
      const std::size_t path_len = std::strlen(buf);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The path and its NUL must fit sun_path, 108 bytes on Linux.
      std::memcpy(addr.sun_path, buf, path_len + 1);
      if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) ::_exit(1);
      (void)!::write(fd, buf + path_len + 1, 32);
      std::vector<std::uint8_t> block(65536, 0x5a);
      // Advances by what write accepted, so short writes are made up, and the last block is capped
      // to end exactly on the total.
      for (std::size_t sent = 0; sent < kRelayBenchBytes;) {
        const ssize_t w = ::write(fd, block.data(), std::min(block.size(), kRelayBenchBytes - sent));
        if (w <= 0) ::_exit(2);
        sent += std::size_t(w);
      }
      // Keeps the socket open after the last block until the relay closes it or the parent kills
      // this process.
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(go[0]);
    ZulChannelName *name = zul_channel_name_new("ns.example", "bench");
    ZulExtensionsVirtualChannel *relay = zul_extensions_virtual_channel_new(name, 1, 1, child, nullptr, nullptr);
    zul_channel_name_unref(name);
    bool requested = false;
    g_signal_connect(relay, "request-channel", G_CALLBACK(+[](GObject *, guint, guint, ZulChannelName *, gpointer d) {
                       *static_cast<bool *>(d) = true;
                     }),
                     &requested);
    std::string message = zul_extensions_virtual_channel_get_relay_path(relay);
    message.push_back('\0');
    gsize token_size = 0;
    const char *token =
        static_cast<const char *>(g_bytes_get_data(zul_extensions_virtual_channel_get_auth_token(relay), &token_size));
    // Appended by length, since a token may contain NUL bytes. The child forwards exactly 32 bytes
    // of it.
    message.append(token, token_size);
    // The child's connect, its token and the channel request are therefore timed; the fork and the
    // pair's setup are not.
    state.ResumeTiming();
    (void)!::write(go[1], message.data(), message.size());
    ::close(go[1]);
    if (!relay_bench_until([&] { return requested; }, 10)) {
      state.SkipWithError("the extension did not connect");
      return;
    }
    // The child does not wait for this step: it starts writing right after its token.
    zul_extensions_virtual_channel_add_custom_channel(relay, G_OBJECT(pair.channel));
    if (!relay_bench_until([&] { return pair.server->bytes_received() >= kRelayBenchBytes; })) {
      state.SkipWithError("transfer did not finish");
      return;
    }
    state.PauseTiming();
    // The relay is released before the pair whose channel it was given. SIGKILL ends the child
    // even if it is blocked on the socket, and waitpid reaps it, so no zombies pile up over the
    // passes.
    g_object_unref(relay);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    held.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRelayBenchBytes));
}

}  // namespace

// Wall time, because this process's CPU time would miss the child's work and the sleeps in poll.
BENCHMARK(relay_bench_relay)->Name("relay/64MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(relay_bench_direct)->Name("direct/64MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
