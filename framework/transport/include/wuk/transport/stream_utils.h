// Small pieces of the stream layer shared by the transports: close time-out
// clamping, local-socket peer credentials, the read-buffer hand-off and the
// check of a stream's logging span.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wuk/runtime/bytes.h"
#include "wuk/transport/log.h"
#include "wuk/wire/duration.h"

namespace wuk::transport {

// Clamps a close time-out into 1 s .. 60 s, with a warning when it changed.
wire::Duration clamp_close_timeout(wire::Duration d);

struct PeerCredentials {
  std::uint32_t uid = 0;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> pid;

  // From the system's record: the process id only when greater than zero.
  static PeerCredentials from_record(std::optional<std::int32_t> pid, std::uint32_t uid, std::uint32_t gid);
  // "uid: 501 (gid: 20) (pid: 77)"
  std::string text() const;
};

// Leaves the bytes of a growing vector uninitialised: a read buffer's room
// is written by the socket before anything reads it, and zeroing every fresh
// 64 KiB of room took 6 % of a 1 MiB transfer's profile.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U> &) noexcept {}
  template <class U>
  void construct(U *p) noexcept {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... A>
  void construct(U *p, A &&...a) {
    ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
  }
};

// The read buffer of a local-socket stream reader.
struct ReadBuffer {
  std::vector<std::uint8_t, UninitAllocator<std::uint8_t>> storage;  // its size is the buffer's capacity
  std::size_t len = 0;                // filled bytes at the front
};

// Hands the buffered bytes on as one shared buffer and leaves the read buffer
// empty: copies when less than half of the capacity is used, else hands the
// storage over without copying.
Bytes take_chunk(ReadBuffer &buffer);

// True when the span is enabled and declares no field "name".
bool lacks_name_field(const Span &span);

}  // namespace wuk::transport
