// Small pieces of the stream layer shared by the transports: close time-out
// clamping, local-socket peer credentials, the local-socket reader's read
// blocks and the check of a stream's logging span.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wuk/runtime/bytes.h"
#include "wuk/runtime/poll.h"
#include "wuk/transport/log.h"
#include "wuk/wire/duration.h"
#include "wuk/wire/message.h"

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

// The read room of a local-socket stream reader. Reads land in a block the
// reader owns. A read that leaves the block less than half used is copied
// out (a small message must not pin a large block) and the block is read
// into again. A fuller one is handed on as it is, a slice of the block, and
// later reads go on after it until the block is nearly full; the block comes
// back to the reader when the last message holding a slice of it goes, and
// waits there for reuse (at most SPARE_BLOCKS blocks of SPARE_BYTES
// together; the rest go back to the allocator). Blocks are of READ_RESERVE
// bytes, or as large as the frame being read still needs, up to MAX_BLOCK:
// a large message is read with fewer, larger reads into few blocks, and the
// blocks of one message are reused for the next. Fresh blocks for every
// read were given back to the kernel by the allocator between messages and
// faulted in again (up to 84 page faults per 1 MiB message).
class ReadBlocks {
 public:
  static constexpr std::size_t READ_RESERVE = 65536;
  static constexpr std::size_t MAX_BLOCK = std::size_t{1} << 20;
  // What the read-ahead bound (ReadAhead, 2 MiB) leaves in flight with large
  // messages: those read ahead, the one being taken and the one being read,
  // each in a large block and the block its header came in.
  static constexpr std::size_t SPARE_BLOCKS = 6;
  static constexpr std::size_t SPARE_BYTES = 3 * (MAX_BLOCK + READ_RESERVE);

  ReadBlocks();
  ~ReadBlocks();
  ReadBlocks(ReadBlocks &&) noexcept;
  ReadBlocks &operator=(ReadBlocks &&) = delete;

  // Room for the next read, at least READ_RESERVE bytes; `wanted`, the bytes
  // the frame being read still lacks, sizes a new block.
  std::span<std::uint8_t> room(std::uint64_t wanted = 0);
  // The first n bytes of the last room() as a buffer for the decoder.
  Bytes filled(std::size_t n);

  // Blocks waiting for reuse.
  std::size_t spare_count() const;

  struct Block;
  struct Home;

 private:
  void release_current();

  std::unique_ptr<Block> block_;     // the block being read into, while nobody else holds it
  std::shared_ptr<Block> shared_;    // or the one being read into that slices of it share
  std::size_t len_ = 0;              // bytes of the shared block handed on
  std::shared_ptr<Home> home_;
};

// The bytes of application messages that a stream's reader has read ahead
// of its consumer's reads, shared by the local-socket reader (which stops
// reading from the socket while they reach its limit) and the stream's read
// (each read, as it starts, counts the oldest message not yet asked for as
// asked for, or leaves a credit for the next one, and wakes the reader when
// it may go on). Counted at the read's start, not when its message comes
// back: a read dropped after its message was sent to it would otherwise
// leave that message counted for good, and enough of them would stop the
// stream; a read dropped early only leaves a credit (the bound weakens by
// one message, it never stalls). Bounds the read-ahead by bytes as the
// reader worker bounds it by messages: 1024 large messages read ahead were
// as many large blocks held at once and freed in a burst, the allocator
// giving their pages back to the kernel to fault them in again.
class ReadAhead {
 public:
  static constexpr std::uint64_t LIMIT = std::uint64_t{2} << 20;
  explicit ReadAhead(std::uint64_t limit = LIMIT) noexcept : limit_(limit) {}

  // Bytes of an application message as the reader counts them.
  static std::uint64_t size_of(const wire::ApplicationMessage &m) noexcept {
    return m.body().total_len() + m.payload().total_len();
  }
  // The reader yielded a message of n bytes.
  void added(std::uint64_t n);
  // A read asks for the next message (n reads, the next n).
  void requested(std::size_t n = 1);
  // True when the reader may read more; else `w` is woken once it may.
  bool may_read(const rt::Waker &w);
  std::uint64_t bytes() const;

 private:
  const std::uint64_t limit_;
  mutable std::mutex m_;
  std::deque<std::uint64_t> sizes_;  // messages not yet asked for, oldest first
  std::uint64_t bytes_ = 0;          // their sum
  std::uint64_t credits_ = 0;        // reads that found nothing to count
  bool waiting_ = false;
  rt::Waker waker_;
};

// True when the span is enabled and declares no field "name".
bool lacks_name_field(const Span &span);

}  // namespace wuk::transport
