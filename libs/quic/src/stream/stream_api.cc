/*
 * Turns stream operations such as send, receive, finish and reset into ops::Request objects and
 * runs them on the connection's StreamManager. A handle keeps a connection pointer, a stream id
 * and a cached status for each half, refreshes the status from the responses and maps them to
 * ready, pending or an error. LocalConnection forwards the requests and creates handles, pairing
 * each with one add_handle that the handle's destructor undoes. The adapters at the end copy
 * between chunks and plain byte buffers, after the outer Stream has checked that its variant can
 * read or write.
 */
#include "quic/stream_api.h"

#include <array>
#include <cstring>

namespace quic::stream {

using ops::Status;
using wuk::rt::pending;

namespace api {

namespace {
// Reset counts as closed here, so dropping a handle sends nothing for a half that was reset. The
// early returns in the methods below test for Finished alone, so calls on a Reset half still reach
// the manager.
bool api_closed(Status s) { return s == Status::Finished || s == Status::Reset; }
StreamError api_error(StreamError::Kind k) { return StreamError::of(k); }
}  // namespace

Handle::~Handle() {
  // split() leaves its source handle with a null conn_, which the remove_handle call below would
  // dereference.
  if (!conn_) return;
  if (!api_closed(rx_state_) || !api_closed(tx_state_)) {
    // Still open halves: the send side finishes after its buffered data, the
    // receive side asks the peer to stop (code 0); both are detached.
    ops::Request req;
    // Each half is judged on its own: with tx open and rx finished, the request carries just
    // finish and detach_tx.
    if (!api_closed(tx_state_)) req.finish().detach_tx();
    if (!api_closed(rx_state_)) req.stop_sending(application::Error{VarInt{}}).detach_rx();
    (void)conn_->poll_request(id_, req, nullptr);
  }
  conn_->remove_handle();
}

Result<ops::Response, StreamError> Handle::poll_request(ops::Request &req, const wuk::rt::Context *cx) {
  if (rx_state_ == Status::Finished && tx_state_ == Status::Finished) {
    ops::Response r;
    r.tx = ops::TxResponse{};
    r.tx->status = Status::Finished;
    r.rx = ops::RxResponse{};
    r.rx->status = Status::Finished;
    return r;
  }
  auto r = conn_->poll_request(id_, req, cx);
  // An error leaves both cached states as they were, and a half missing from a good response keeps
  // its old state too.
  if (r.is_err()) return r;
  if (r.value().tx) tx_state_ = r.value().tx->status;
  if (r.value().rx) rx_state_ = r.value().rx->status;
  return r;
}

// The step through which send, flush, finish and reset refresh tx_state_. The request must contain
// a send-side operation, because a response without a tx part panics. Callers test for Finished
// themselves first, since each has its own result for that case.
Result<ops::TxResponse, StreamError> Handle::poll_tx(ops::Request &req, const wuk::rt::Context *cx) {
  if (tx_state_ == Status::Finished) {
    ops::TxResponse t;
    t.status = Status::Finished;
    return t;
  }
  auto r = conn_->poll_request(id_, req, cx);
  if (r.is_err()) return err(std::move(r).error());
  if (!r.value().tx) panic("invalid response");
  tx_state_ = r.value().tx->status;
  return std::move(*r.value().tx);
}

Result<ops::RxResponse, StreamError> Handle::poll_rx(ops::Request &req, const wuk::rt::Context *cx) {
  if (rx_state_ == Status::Finished) {
    ops::RxResponse t;
    t.status = Status::Finished;
    return t;
  }
  auto r = conn_->poll_request(id_, req, cx);
  if (r.is_err()) return err(std::move(r).error());
  if (!r.value().rx) panic("invalid response");
  rx_state_ = r.value().rx->status;
  return std::move(*r.value().rx);
}

wuk::rt::Poll<Result<Ok, StreamError>> Handle::poll_send(wuk::Bytes &chunk, const wuk::rt::Context &cx) {
  using R = Result<Ok, StreamError>;
  if (tx_state_ == Status::Finished || chunk.empty()) return R(ok);
  ops::Request req;
  req.send(std::span<wuk::Bytes>(&chunk, 1));
  auto r = poll_tx(req, &cx);
  if (r.is_err()) return R(err(std::move(r).error()));
  if (r.value().will_wake) return pending;
  return R(ok);
}

wuk::rt::Poll<Result<size_t, StreamError>> Handle::poll_send_vectored(std::span<wuk::Bytes> chunks,
                                                                      const wuk::rt::Context &cx) {
  using R = Result<size_t, StreamError>;
  // Answered before the request is built, as an empty list would consume 0 chunks and the test
  // below would turn that into a wait.
  if (chunks.empty()) return R(size_t{0});
  if (tx_state_ == Status::Finished) {
    // Never hang: data on a finished send side is refused at once.
    for (const auto &c : chunks)
      if (!c.empty()) return R(err(api_error(StreamError::Kind::SendAfterFinish)));
    return R(size_t{0});
  }
  ops::Request req;
  req.send(chunks);
  auto r = poll_tx(req, &cx);
  if (r.is_err()) return R(err(std::move(r).error()));
  // Progress is counted in chunks: if three are offered and two consumed, the result is 2 and the
  // caller has to offer the third again.
  if (r.value().consumed_chunks == 0) return pending;
  return R(r.value().consumed_chunks);
}

// Sends an empty span, so no data is offered, and returns the response's bytes field as the room
// available now. adapter::write sizes its copy by this value.
wuk::rt::Poll<Result<size_t, StreamError>> Handle::poll_send_ready(const wuk::rt::Context &cx) {
  using R = Result<size_t, StreamError>;
  if (tx_state_ == Status::Finished) return R(size_t{0});
  ops::Request req;
  req.send(std::span<wuk::Bytes>());
  auto r = poll_tx(req, &cx);
  if (r.is_err()) return R(err(std::move(r).error()));
  if (r.value().will_wake) return pending;
  return R(r.value().bytes);
}

// With no context there is no task to wake, so the chunk is either consumed now or refused with
// SendingBlocked. It is taken by value, and a refused chunk is not handed back.
Result<Ok, StreamError> Handle::send_data(wuk::Bytes chunk) {
  if (tx_state_ == Status::Finished) return err(api_error(StreamError::Kind::SendingBlocked));
  if (chunk.empty()) return ok;
  ops::Request req;
  req.send(std::span<wuk::Bytes>(&chunk, 1));
  auto r = poll_tx(req, nullptr);
  if (r.is_err()) return err(std::move(r).error());
  if (r.value().consumed_chunks == 1) return ok;
  return err(api_error(StreamError::Kind::SendingBlocked));
}

wuk::rt::Poll<Result<Ok, StreamError>> Handle::poll_flush(const wuk::rt::Context &cx) {
  using R = Result<Ok, StreamError>;
  if (tx_state_ == Status::Finished) return R(ok);
  ops::Request req;
  req.flush();
  auto r = poll_tx(req, &cx);
  if (r.is_err()) return R(err(std::move(r).error()));
  if (r.value().will_wake) return pending;
  return R(ok);
}

wuk::rt::Poll<Result<Ok, StreamError>> Handle::poll_close(const wuk::rt::Context &cx) {
  using R = Result<Ok, StreamError>;
  if (tx_state_ == Status::Finished) return R(ok);
  ops::Request req;
  // Both operations travel in one request, and each further poll repeats them until will_wake
  // clears. finish() issues the first alone and does not wait.
  req.finish().flush();
  auto r = poll_tx(req, &cx);
  if (r.is_err()) return R(err(std::move(r).error()));
  if (r.value().will_wake) return pending;
  return R(ok);
}

Result<Ok, StreamError> Handle::finish() {
  if (tx_state_ == Status::Finished) return ok;
  ops::Request req;
  req.finish();
  auto r = poll_tx(req, nullptr);
  if (r.is_err()) return err(std::move(r).error());
  return ok;
}

Result<Ok, StreamError> Handle::reset(application::Error code) {
  if (tx_state_ == Status::Finished) return ok;
  ops::Request req;
  req.reset(code);
  auto r = poll_tx(req, nullptr);
  if (r.is_err()) return err(std::move(r).error());
  return ok;
}

wuk::rt::Poll<Result<std::optional<wuk::Bytes>, StreamError>> Handle::poll_receive(const wuk::rt::Context &cx) {
  using R = Result<std::optional<wuk::Bytes>, StreamError>;
  if (rx_state_ == Status::Finished) return R(std::optional<wuk::Bytes>());
  wuk::Bytes chunk;
  ops::Request req;
  req.receive(std::span<wuk::Bytes>(&chunk, 1));
  auto r = poll_rx(req, &cx);
  if (r.is_err()) return R(err(std::move(r).error()));
  if (r.value().will_wake) return pending;
  // No wait and no chunk gives an empty optional, the same value as a finished half, so it reads
  // as the end of the data.
  if (r.value().consumed_chunks >= 1) return R(std::optional<wuk::Bytes>(std::move(chunk)));
  return R(std::optional<wuk::Bytes>());
}

wuk::rt::Poll<Result<std::pair<size_t, bool>, StreamError>> Handle::poll_receive_vectored(
    std::span<wuk::Bytes> chunks, const wuk::rt::Context &cx) {
  using R = Result<std::pair<size_t, bool>, StreamError>;
  if (rx_state_ == Status::Finished) return R(std::pair<size_t, bool>(0, false));
  ops::Request req;
  req.receive(chunks);
  auto r = poll_rx(req, &cx);
  if (r.is_err()) return R(err(std::move(r).error()));
  if (r.value().will_wake) return pending;
  // Chunks can arrive together with a false flag, for example (2, false), so a caller must use the
  // count before it acts on the flag.
  const bool more = r.value().status == Status::Open || r.value().status == Status::Finishing;
  return R(std::pair<size_t, bool>(r.value().consumed_chunks, more));
}

Result<Ok, StreamError> Handle::stop_sending(application::Error code) {
  if (rx_state_ == Status::Finished) return ok;
  ops::Request req;
  req.stop_sending(code);
  auto r = poll_rx(req, nullptr);
  if (r.is_err()) return err(std::move(r).error());
  return ok;
}

// Each new handle has the opposite half marked Finished, so its calls and its destructor leave
// that half alone. One handle becomes two but add_handle runs once, for the send handle, because
// the receive handle inherits the existing count.
std::pair<ReceiveStream, SendStream> Stream::split() && {
  ReceiveStream rx(conn_, id_);
  rx.rx_state_ = rx_state_;
  rx.tx_state_ = Status::Finished;
  SendStream tx(conn_, id_);
  tx.rx_state_ = Status::Finished;
  tx.tx_state_ = tx_state_;
  conn_->add_handle();
  // This handle's count passes to the receive handle.
  conn_.reset();
  // With conn_ null, Finished on both halves makes every method return before it touches the
  // connection. This has to follow the copies above, which need the real states.
  rx_state_ = tx_state_ = Status::Finished;
  return {std::move(rx), std::move(tx)};
}

}  // namespace api

Result<ops::Response, StreamError> LocalConnection::poll_request(uint64_t id, ops::Request &req,
                                                                 const wuk::rt::Context *cx) {
  return with_manager([&](StreamManager &m) { return m.poll_request(id, req, cx); });
}

wuk::rt::Poll<Result<api::Stream, connection::Error>> LocalConnection::poll_open_stream(StreamType t,
                                                                                       OpenToken &token,
                                                                                       const wuk::rt::Context &cx) {
  using R = Result<api::Stream, connection::Error>;
  auto p = with_manager([&](StreamManager &m) { return m.poll_open_local_stream(t, token, cx); });
  if (p.is_pending()) return pending;
  auto r = p.take();
  if (r.is_err()) return R(err(std::move(r).error()));
  // Raised after the pending and error returns, so those paths leave the count unchanged. The new
  // handle's destructor gives it back.
  add_handle();
  return R(api::Stream(shared_from_this(), r.value()));
}

wuk::rt::Poll<Result<std::optional<api::Stream>, connection::Error>> LocalConnection::poll_accept(
    std::optional<StreamType> t, const wuk::rt::Context &cx) {
  using R = Result<std::optional<api::Stream>, connection::Error>;
  auto p = with_manager([&](StreamManager &m) { return m.poll_accept(t, cx); });
  if (p.is_pending()) return pending;
  auto r = p.take();
  if (r.is_err()) return R(err(std::move(r).error()));
  if (!r.value()) return R(std::optional<api::Stream>());
  add_handle();
  return R(std::optional<api::Stream>(api::Stream(shared_from_this(), *r.value())));
}

// ---------------------------------------------------------------------------
// Byte-stream adapters

namespace adapter {

wuk::rt::Poll<IoResult> read(api::Handle &h, const wuk::rt::Context &cx, std::span<const std::span<uint8_t>> bufs,
                             size_t prepared) {
  size_t room = 0;
  for (auto b : bufs) room += b.size();
  if (room == 0) return IoResult(size_t{0});
  std::array<wuk::Bytes, 10> chunks;
  ops::Request req;
  // The watermark limits the received bytes to the room in bufs. Anything beyond that would have
  // no place to be copied to and would end in the panic below.
  req.receive(std::span<wuk::Bytes>(chunks.data(), std::min<size_t>(prepared, chunks.size())))
      .with_high_watermark(room);
  auto r = h.poll_rx(req, &cx);
  if (r.is_err()) return IoResult(err(IoError::from(r.error())));
  if (r.value().will_wake) return pending;
  if (r.value().consumed_chunks > chunks.size()) panic("more chunks consumed than prepared");
  size_t bi = 0, bo = 0, copied = 0;
  for (size_t i = 0; i < r.value().consumed_chunks; ++i) {
    const wuk::Bytes &c = chunks[i];
    size_t co = 0;
    while (co < c.size()) {
      // Steps over full and zero-length buffers. With buffers of 3, 0 and 5 bytes, a 6-byte chunk
      // puts 3 bytes in the first and 3 in the third, leaving bo at 3 for the next chunk.
      while (bi < bufs.size() && bo == bufs[bi].size()) {
        ++bi;
        bo = 0;
      }
      if (bi == bufs.size()) panic("received more than the buffers hold");
      const size_t n = std::min(c.size() - co, bufs[bi].size() - bo);
      std::memcpy(bufs[bi].data() + bo, c.data() + co, n);
      co += n;
      bo += n;
      copied += n;
    }
  }
  return IoResult(copied);
}

wuk::rt::Poll<ReadBufResult> read_buf(api::Handle &h, const wuk::rt::Context &cx, ReadBuf &buf) {
  if (buf.remaining() == 0) return ReadBufResult(ok);
  const std::span<uint8_t> one[1] = {buf.unfilled()};
  auto r = read(h, cx, one, 5);
  if (r.is_pending()) return pending;
  auto got = r.take();
  if (got.is_err()) return ReadBufResult(err(std::move(got.error())));
  // At the end of the stream this advances by 0, so the call succeeds with the buffer's fill
  // unchanged.
  buf.advance(got.value());
  return ReadBufResult(ok);
}

// Asks for room first, then copies that much into one chunk for send_data. The order matters
// because send_data cannot wait and may refuse a chunk that does not fit. With buffers of 4 and 6
// bytes and room for 7, it copies 4 and then 3 and returns 7; the caller must offer the last 3
// bytes again.
wuk::rt::Poll<IoResult> write(api::Handle &h, const wuk::rt::Context &cx,
                              std::span<const std::span<const uint8_t>> bufs) {
  size_t total = 0;
  for (auto b : bufs) total += b.size();
  if (total == 0) return IoResult(size_t{0});
  auto room = h.poll_send_ready(cx);
  if (room.is_pending()) return pending;
  auto rr = room.take();
  if (rr.is_err()) return IoResult(err(IoError::from(rr.error())));
  const size_t m = std::min(rr.value(), total);
  if (m == 0) return IoResult(size_t{0});
  auto chunk = wuk::BytesMut::with_capacity(m);
  size_t left = m;
  for (auto b : bufs) {
    const size_t n = std::min(left, b.size());
    chunk.extend(b.data(), n);
    left -= n;
    if (left == 0) break;
  }
  auto s = h.send_data(std::move(chunk).freeze());
  if (s.is_err()) return IoResult(err(IoError::from(s.error())));
  return IoResult(m);
}

}  // namespace adapter

// A read into one buffer takes up to 5 chunks, a vectored read up to 10 (also
// with a single buffer), as the other stream types' reads do.
wuk::rt::Poll<IoResult> Stream::read_chunks(const wuk::rt::Context &cx, std::span<const std::span<uint8_t>> bufs,
                                            size_t prepared) {
  size_t room = 0;
  for (auto b : bufs) room += b.size();
  // Comes before the direction check, so a read with no room gives 0 even on a send-only stream.
  if (room == 0) return IoResult(size_t{0});
  if (std::holds_alternative<SendStream>(v_))
    return IoResult(err(IoError::from(StreamError::of(StreamError::Kind::NonReadable))));
  return adapter::read(handle(), cx, bufs, prepared);
}

wuk::rt::Poll<IoResult> Stream::poll_read(const wuk::rt::Context &cx, std::span<uint8_t> buf) {
  const std::span<uint8_t> one[1] = {buf};
  return read_chunks(cx, one, 5);
}

wuk::rt::Poll<IoResult> Stream::poll_read_vectored(const wuk::rt::Context &cx,
                                                   std::span<const std::span<uint8_t>> bufs) {
  return read_chunks(cx, bufs, 10);
}

wuk::rt::Poll<ReadBufResult> Stream::poll_read(const wuk::rt::Context &cx, ReadBuf &buf) {
  if (buf.remaining() == 0) return ReadBufResult(ok);
  if (std::holds_alternative<SendStream>(v_))
    return ReadBufResult(err(IoError::from(StreamError::of(StreamError::Kind::NonReadable))));
  return adapter::read_buf(handle(), cx, buf);
}

wuk::rt::Poll<IoResult> Stream::poll_write(const wuk::rt::Context &cx, std::span<const uint8_t> buf) {
  const std::span<const uint8_t> one[1] = {buf};
  return poll_write_vectored(cx, one);
}

wuk::rt::Poll<IoResult> Stream::poll_write_vectored(const wuk::rt::Context &cx,
                                                    std::span<const std::span<const uint8_t>> bufs) {
  size_t total = 0;
  for (auto b : bufs) total += b.size();
  // An empty write likewise succeeds on a receive-only stream. poll_write passes through here as a
  // list of one buffer.
  if (total == 0) return IoResult(size_t{0});
  if (std::holds_alternative<ReceiveStream>(v_))
    return IoResult(err(IoError::from(StreamError::of(StreamError::Kind::NonWritable))));
  return adapter::write(handle(), cx, bufs);
}

}  // namespace quic::stream
