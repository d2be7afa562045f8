// Lost wake-ups: short exchanges repeated many times under a watchdog of
// its own thread (support/watchdog.hpp), so that an exchange that freezes
// ends the test within seconds with the exchange it froze in, the
// scheduler's state and every thread's stack, instead of leaving it frozen;
// the runtime's own timers are not used for it, as a timer armed and
// dropped around each wait turns the reactor over and can hide a wake-up
// that went missing. The exchanges are the ones that froze once: a reader
// task on one end of a framed socket pair, taking what its stream holds in
// batches, while a `block_on` caller writes the messages (itself while the
// stream's writer is idle, else through its queue) and then waits for the
// reader's join handle; the stream's read-ahead bound (2 MiB) and the
// socket's buffer both fill with the larger messages, so the reader, the
// writer and the caller stop and are woken again many times per exchange.
// And the runtime's own sockets: a task reading a socket pair that a
// `block_on` caller writes, the caller then waiting for the task's join
// handle. Run it in a loop on one and two CPUs (taskset) and under
// ThreadSanitizer (scripts/test-tsan) as well; ZUL_STRESS_EXCHANGES sets
// how many megabyte exchanges the last test makes (16 by default).
#include "helpers.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "support/watchdog.hpp"

#include "wuk/runtime/net.h"
#include "wuk/stream/unix_socket_stream.h"

using namespace wt;

namespace {

using wuk::Bytes;
using wuk::transport::MessageBatch;
using wuk::transport::NoEvent;
using wuk::transport::UnixSocketStream;

// Long enough for a loaded two-CPU machine (and ThreadSanitizer's pace); a
// hang waits for it only once.
constexpr auto kWatchdog = std::chrono::seconds(10);

Task<int> read_batches(const UnixSocketStream &s, int n) {
  MessageBatch<NoEvent> batch;
  for (int i = 0; i < n; ++i) {
    if (batch.empty()) {
      auto f = s.read_messages();
      auto r = co_await f;
      if (!r.is_ok()) co_return i;
      batch = std::move(r).value();
    }
    (void)batch.take();
  }
  co_return n;
}

Task<int> write_messages(const UnixSocketStream &s, int n, Bytes body, Bytes payload) {
  for (int i = 0; i < n; ++i) {
    auto f = s.write_message(
        wuk::wire::ApplicationMessage({}, wuk::MemoryChunks::single(body), wuk::MemoryChunks::single(payload)));
    auto r = co_await f;
    if (!r.is_ok()) co_return i;
  }
  co_return n;
}

Task<std::size_t> read_bytes(wuk::rt::net::UnixStream s, std::size_t want) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t got = 0;
  while (got < want) {
    auto r = s.read(buf);
    auto n = co_await std::move(r);
    if (n.is_err() || n.value() == 0) break;
    got += n.value();
  }
  co_return got;
}

}  // namespace

TEST(Stress, ThousandExchangesLoseNoWakeUp) {
  struct Size {
    std::size_t bytes;  // of each message
    int messages;       // per exchange
  };
  // Small messages (many hand-offs), and messages large enough to fill the
  // read-ahead bound and the socket within one exchange.
  const Size sizes[] = {{64, 64}, {4096, 32}, {64 * 1024, 16}, {1024 * 1024, 4}};
  constexpr int kExchanges = 1000;
  auto pair = UnixSocketStream::pair({});
  pair.first->mark_peer_as_trusted();
  pair.second->mark_peer_as_trusted();
  auto &rt = runtime();
  support::Watchdog dog(kWatchdog, "a framed exchange", [&rt] { return rt.debug_state(); });
  for (int i = 0; i < kExchanges; ++i) {
    const Size &sz = sizes[i % std::size(sizes)];
    const std::size_t body_len = std::min<std::size_t>(32, sz.bytes);
    const Bytes body = Bytes::from_vector(std::vector<std::uint8_t>(body_len, 1));
    const Bytes payload = Bytes::from_vector(std::vector<std::uint8_t>(sz.bytes - body_len, 2));
    const std::string at = "exchange " + std::to_string(i) + " (" + std::to_string(sz.bytes) + "-byte messages)";
    auto reader = rt.spawn(read_batches(*pair.second, sz.messages));
    dog.progress(at + ", writing");
    ASSERT_EQ(rt.block_on(write_messages(*pair.first, sz.messages, body, payload)), sz.messages);
    dog.progress(at + ", waiting for the reader");
    ASSERT_EQ(rt.block_on(std::move(reader)), sz.messages);
  }
}

TEST(Stress, ThousandSocketHandOffsLoseNoWakeUp) {
  constexpr int kExchanges = 1000;
  const std::size_t sizes[] = {1, 4096, 256 * 1024};
  auto &rt = runtime();
  support::Watchdog dog(kWatchdog, "a socket hand-off", [&rt] { return rt.debug_state(); });
  for (int i = 0; i < kExchanges; ++i) {
    const std::size_t size = sizes[i % std::size(sizes)];
    auto pair = wuk::rt::net::UnixStream::pair();
    ASSERT_TRUE(pair.is_ok());
    auto [a, b] = std::move(pair).value();
    const std::string at = "hand-off " + std::to_string(i) + " (" + std::to_string(size) + " bytes)";
    auto reader = rt.spawn(read_bytes(std::move(b), size));
    std::vector<std::uint8_t> data(size, 7);
    dog.progress(at + ", writing");
    ASSERT_TRUE(rt.block_on(a.write_all(data)).is_ok());
    dog.progress(at + ", waiting for the reader");
    ASSERT_EQ(rt.block_on(std::move(reader)), size);
  }
}

// The benchmark's exchange as it is (BM_SocketpairStream/1048576): 64
// messages of 1 MiB written by a block_on caller, read in batches by a
// task, the caller then waiting for the task's join handle; a new stream
// pair every 8 exchanges, the old one closing while the new one starts.
TEST(Stress, MegabyteExchangesUnderAnOutsideWatchdog) {
  const char *env = std::getenv("ZUL_STRESS_EXCHANGES");
  const int exchanges = env ? std::atoi(env) : 16;
  constexpr int kMessages = 64;
  constexpr std::size_t kSize = 1024 * 1024;
  auto &rt = runtime();
  support::Watchdog dog(kWatchdog, "a megabyte exchange", [&rt] { return rt.debug_state(); });
  const Bytes body = Bytes::from_vector(std::vector<std::uint8_t>(32, 1));
  const Bytes payload = Bytes::from_vector(std::vector<std::uint8_t>(kSize - 32, 2));
  std::pair<std::unique_ptr<UnixSocketStream>, std::unique_ptr<UnixSocketStream>> pair;
  for (int i = 0; i < exchanges; ++i) {
    if (i % 8 == 0) {
      pair = UnixSocketStream::pair({});
      pair.first->mark_peer_as_trusted();
      pair.second->mark_peer_as_trusted();
    }
    dog.progress("exchange " + std::to_string(i) + ", writing");
    auto reader = rt.spawn(read_batches(*pair.second, kMessages));
    ASSERT_EQ(rt.block_on(write_messages(*pair.first, kMessages, body, payload)), kMessages);
    dog.progress("exchange " + std::to_string(i) + ", waiting for the reader");
    ASSERT_EQ(rt.block_on(std::move(reader)), kMessages);
  }
}
