// Local-socket and WebSocket streams draw their ids from one process-wide
// counter: ids never repeat across the two kinds.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "support/loopback.h"
#include "wuk/capi/network_stream.hpp"
#include "wuk/local/stream.h"
#include "wuk/runtime/runtime.h"
#include "wuk/websocket/stream.h"

namespace {

using namespace wuk;

// Makes a local stream over a socket pair and closes the other end at once, since just the id is
// read. The stream is constructed inside the runtime's context. Returns null if the sockets cannot
// be made.
std::unique_ptr<local::UnixSocketStream> stream_ids_local_stream() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  ::close(fds[1]);
  auto g = rt::runtime().enter();
  return std::make_unique<local::UnixSocketStream>(fds[0], wire::Duration::from_secs(1), wire::DeliveryMetadata::Dropped);
}

// Reads the number out of the stream's debug text. std::stoull stops at the first character that
// is not a digit, so the closing braces do no harm. If the key is missing the result is the
// largest 64-bit value, which then fails the comparison with the later local id.
std::uint64_t stream_ids_websocket_id(WukNetworkStream *stream) {
  // "DynNetworkStream(WebSocketStream(WebSocketStream { stream_id: N }))"
  const std::string text = capi::network_stream_inner(stream).debug_text();
  const std::string key = "stream_id: ";
  const auto at = text.find(key);
  return at == std::string::npos ? ~0ULL : std::stoull(text.substr(at + key.size()));
}

TEST(StreamIds, LocalAndWebSocketStreamsShareOneCounter) {
  auto first_local = stream_ids_local_stream();
  ASSERT_TRUE(first_local);
  WukNetworkStream *client = nullptr;
  WukNetworkStream *server = nullptr;
  ASSERT_TRUE(wuk_test_websocket_pair(&client, &server));
  auto second_local = stream_ids_local_stream();
  ASSERT_TRUE(second_local);

  const std::uint64_t a = first_local->stream_id().value;
  const std::uint64_t b = stream_ids_websocket_id(client);
  const std::uint64_t c = stream_ids_websocket_id(server);
  const std::uint64_t d = second_local->stream_id().value;
  // The two WebSocket streams were drawn between the two local ones.
  EXPECT_LT(a, std::min(b, c));
  // Which end of the pair drew its id first is left open, hence the min and max around this check.
  EXPECT_NE(b, c);
  EXPECT_LT(std::max(b, c), d);
  // Four draws in a row: if a is 10, the WebSocket ends hold 11 and 12, d is 13 and the next id is
  // 14. This holds only while nothing else in the process draws an id in between.
  EXPECT_EQ(d, a + 3);
  EXPECT_EQ(transport::StreamId::next_id().value, d + 1);

  g_object_unref(client);
  g_object_unref(server);
  // The local streams are released inside the runtime's context, as they were created.
  auto g = rt::runtime().enter();
  first_local.reset();
  second_local.reset();
}

}  // namespace
