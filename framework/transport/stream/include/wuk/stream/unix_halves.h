// The reader and writer halves of a stream over a connected Unix-domain socket
// (one end of a socketpair, or an accepted local connection): bytes in through
// the stream decoder, messages out through the encoder: a frame of up to 8 KiB
// copied into one buffer and sent with one plain send (with the frames a
// caller's poll kept, see coalesces()), a larger one with vectored writes of
// at most 16 slices. Both padding kinds pad body and payload.
#pragma once

#include <memory>

#include "wuk/runtime/poll.h"
#include "wuk/stream/message_stream.h"
#include "wuk/stream/stream_utils.h"
#include "wuk/wire/decoder.h"

namespace wuk::transport {

class UnixSocketReader {
 public:
  // Takes ownership of fd. With `ahead`, the reader counts the application
  // messages it yields there and reads nothing from the socket while they
  // reach its limit (the stream's reads count them asked for).
  UnixSocketReader(int fd, std::shared_ptr<wire::DecoderLimits> limits, wire::DeliveryMetadata delivery_metadata,
                   std::shared_ptr<Span> span = nullptr, std::shared_ptr<ReadAhead> ahead = nullptr);
  UnixSocketReader(UnixSocketReader &&) noexcept;
  ~UnixSocketReader();

  rt::Poll<InnerRead<NoEvent>> poll_read(rt::Context &cx);
  // Nothing here is tied to a thread: a caller may read it itself.
  static constexpr bool may_be_read_by_callers() { return true; }

  struct State;

 private:
  std::unique_ptr<State> st_;
};

class UnixSocketWriter {
 public:
  // Takes ownership of fd.
  UnixSocketWriter(int fd, wire::DeliveryMetadata delivery_metadata);
  UnixSocketWriter(UnixSocketWriter &&) noexcept;
  ~UnixSocketWriter();

  rt::Poll<WriteResult> poll_ready(rt::Context &cx);
  WriteResult start_write(MessageOrEvent<NoEvent> item);
  rt::Poll<WriteResult> poll_write(rt::Context &cx);
  rt::Poll<WriteResult> poll_finish(rt::Context &cx);
  // A caller's batch gains nothing from being handed to the writer worker:
  // each message is a send of its own, or kept with the caller's others.
  static constexpr bool sends_each_message_alone() { return true; }
  // A caller's small messages after its first in one poll are kept and
  // sent together, up to 64 KiB a send, when the poll ends
  // (rt::PollEnd::may_coalesce); anything else this writes sends them first.
  static constexpr bool coalesces() { return true; }

  struct State;

 private:
  std::unique_ptr<State> st_;
};

}  // namespace wuk::transport
