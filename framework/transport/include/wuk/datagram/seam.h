// What the datagram protocol takes from its neighbours: shared bytes and
// memory chunks, panics and the runtime's clock (runtime), and the transport
// message model with the stream decoder's limits (wire).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wuk/runtime/bytes.h"
#include "wuk/runtime/memory.h"
#include "wuk/runtime/panic.h"
#include "wuk/runtime/poll.h"
#include "wuk/wire/decoder.h"
#include "wuk/wire/message.h"

namespace zul::transport::datagrams {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A broken precondition of our own code: a panic, which transport tasks turn
// into the "worker panicked" error at their boundary.
using Panic = wuk::Panic;
[[noreturn]] inline void panic(const std::string &message) { wuk::panic(message); }

// Message data: shared immutable bytes and chains of them.
using SharedBytes = wuk::Bytes;
using wuk::MemoryChunks;

// The transport message model and the stream decoder's limits.
using wuk::wire::ApplicationMessage;
using wuk::wire::ControlMessage;
using wuk::wire::DecoderError;
using wuk::wire::DecoderLimits;
using wuk::wire::DeliveryStatus;
using wuk::wire::DeliveryStrategy;
using wuk::wire::Metadata;
using wuk::wire::TransportMessage;

// The decoder's clock and its reusable sleep. The runtime's steady clock and
// `Sleep` serve by default; tests drive time by hand.
class ExpiryTimer {
 public:
  virtual ~ExpiryTimer() = default;
  // Ready (true) once the deadline has passed; otherwise arranges for the
  // context's task to be woken then and answers pending (false).
  virtual bool poll_until(Instant deadline, wuk::rt::Context &cx) = 0;
};
struct DecoderRuntime {
  std::function<Instant()> now;
  std::function<std::unique_ptr<ExpiryTimer>()> make_timer;
  // The runtime's clock and sleep.
  static DecoderRuntime standard();
};

}  // namespace zul::transport::datagrams
