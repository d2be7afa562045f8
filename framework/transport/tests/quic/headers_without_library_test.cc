// The connector's, acceptor's and stream's headers name the QUIC library's
// types without including its headers, so what uses them (the test server)
// never parses the library. Compiled on its own (outside the unity batch):
// were a library header pulled in, the types named below would be complete.
#include <gtest/gtest.h>

#include <type_traits>

namespace quic {
class Duration;
class Client;
class Server;
namespace connection {
struct Error;
}  // namespace connection
}  // namespace quic

#include "quic/endpoints.h"
#include "quic/stream.h"

namespace {

template <class T, class = void>
struct IsComplete : std::false_type {};
template <class T>
struct IsComplete<T, std::void_t<decltype(sizeof(T))>> : std::true_type {};

TEST(QuicHeaders, LeaveTheLibraryOut) {
  static_assert(!IsComplete<::quic::Duration>::value, "a QUIC library header reached the endpoints' headers");
  static_assert(!IsComplete<::quic::Client>::value, "a QUIC library header reached the endpoints' headers");
  static_assert(!IsComplete<::quic::Server>::value, "a QUIC library header reached the endpoints' headers");
  static_assert(!IsComplete<::quic::connection::Error>::value,
                "a QUIC library header reached the endpoints' headers");
  static_assert(!IsComplete<::quic::stream::BidirectionalStream>::value,
                "a QUIC library header reached the endpoints' headers");
  // What a user needs is there.
  static_assert(IsComplete<wuk::quic::QuicAcceptor>::value);
  static_assert(IsComplete<wuk::quic::QuicConnector>::value);
  static_assert(IsComplete<wuk::quic::QuicStream>::value);
  SUCCEED();
}

}  // namespace
