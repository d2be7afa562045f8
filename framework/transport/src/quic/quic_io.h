// What every QUIC endpoint of the transport shares: its UDP socket (the
// client's with a larger receive buffer on request), the library's
// connection limits derived from our timeouts, the keep-alive period, and
// the application close codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "quic/connection.h"
#include "quic/time.h"
#include "quic/io.h"
#include "quic/quic_forward.h"
#include "wuk/net/io_error.h"
#include "wuk/net/socket.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"

namespace wuk::quic::io {

// Our settings' durations as the library's, and back.
inline ::quic::Duration to_library(Duration d) { return ::quic::Duration::create(d.secs(), d.subsec_nanos()); }
inline Duration from_library(::quic::Duration d) { return Duration::from_secs_nanos(d.secs(), d.subsec_nanos()); }

// Application error codes of the transport's connections and streams.
namespace close_codes {
// A connection closed because its last user released it.
inline constexpr std::uint64_t NORMAL = 0;
// A stream whose writer went away before it was finished (RESET_STREAM).
inline constexpr std::uint64_t ABANDONED = 1;
}  // namespace close_codes

// The largest receive buffer asked of the system (the largest int).
inline constexpr std::uint64_t kMaxReceiveBufferRequest = 2'147'483'647;

// A blocking UDP socket bound (not connected) to the local address the
// system would use towards the peer. With a receive buffer size, grows the
// buffer towards it; buffer problems are logged, never an error.
Result<net::OwnedFd, net::IoError> client_udp_socket(const net::SocketAddr &peer,
                                                     std::optional<std::uint64_t> receive_buffer_size);

// The socket operations the receive-buffer growth uses; tests give their own.
struct ReceiveBufferOps {
  std::function<std::optional<std::uint64_t>()> read;  // the size the system reports
  std::function<bool(std::uint64_t)> write;            // false when refused
  static ReceiveBufferOps of(int fd);
};
// Grows the receive buffer to `requested` (capped at the largest int),
// halving on refusal while still above the current size. Linux grants less
// than asked without refusing (it doubles the value and caps it at
// rmem_max): a size that does not read back above the current one counts
// as refused.
void grow_receive_buffer(const ReceiveBufferOps &ops, std::uint64_t requested);

// One server socket for one bind address, registered with the runtime.
rt::Task<Result<rt::net::UdpSocket, net::IoError>> server_udp_socket(net::BindSocketAddr at);

// The MTU an endpoint on a loopback socket searches up to: datagrams of
// about a TLS record (16 KiB), so that a 64 KiB message is four seals, four
// opens and one segmented send, not 55 of each; still small enough for
// four to share a segmented send and a coalesced receive.
inline constexpr std::uint16_t kLoopbackMaxMtu = 16384 + 48;

// The MTU an endpoint on any other socket searches up to: that of
// Ethernet, which nearly every path our users run ends in, so datagrams
// of 1472 bytes (IPv4) or 1452 (IPv6) instead of 1200, a fifth fewer
// packets for the same bytes. Every size above 1200 is confirmed by an
// acknowledged probe first (datagrams go with DF set and are never
// fragmented); a path that takes less (a tunnel, PPPoE) settles below, and
// one whose MTU falls later goes back to 1200 and searches again.
inline constexpr std::uint16_t kEthernetMaxMtu = 1500;

// Whether an address is a loopback one (127.0.0.0/8, ::1, or an IPv4
// loopback address mapped into IPv6).
bool is_loopback(const net::SocketAddr &a);

// The library's I/O over one bound socket: on a loopback address its
// paths search up to `kLoopbackMaxMtu`, elsewhere up to `kEthernetMaxMtu`.
::quic::io::Io endpoint_io(rt::net::UdpSocket socket);

// None for a zero idle timeout (no keep-alive), else a third of it.
std::optional<Duration> keep_alive_period(Duration idle_timeout);

// The library's default limits with our idle timeout, our connect timeout as
// the handshake bound, a keep-alive of a third of the idle timeout (when it
// is not zero) and no unidirectional streams from the peer. An idle timeout
// the library cannot announce is an error of kind Other.
Result<::quic::Limits, net::IoError> build_jov_provider_limits(Duration connect_timeout,
                                                                          Duration idle_timeout);

}  // namespace wuk::quic::io
