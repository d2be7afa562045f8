/*
 * Moves length-prefixed protobuf frames between the host and an extension over byte streams.
 * Reading takes the header, checks the length and then takes the body, which the caller can pass
 * to the decoder. For writing, a message is packed behind its header into one buffer, and
 * write_frame sends that buffer to a pipe in small pieces under one deadline. Stream failures come
 * back as texts in the results, while a body that does not decode gives a null pointer. The
 * functions share no state and take no lock, so the caller must keep frames on one stream from
 * interleaving.
 */
#include "extension_protocol.hpp"

#include <gio/gunixoutputstream.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include <zul/core/enum_text.hpp>

namespace zul::features::extensions {

// The null allocator means protobuf-c's default one and has to match the allocator that
// decode_extension_message unpacks with.
void ExtensionMessageFree::operator()(Zul__Extensions__ExtensionMessage *m) const noexcept {
  zul__extensions__extension_message__free_unpacked(m, nullptr);
}

void ZulMessageFree::operator()(Zul__Extensions__ZulMessage *m) const noexcept {
  zul__extensions__zul_message__free_unpacked(m, nullptr);
}

// Built with shifts, so the host's byte order plays no part: 2C 01 00 00 gives 0x2C + (1 << 8) =
// 300. A length of 1024 still passes, 1025 does not.
wuk::Result<std::uint32_t, std::string> read_frame_length(std::span<const std::uint8_t, kFrameHeaderSize> header) {
  const std::uint32_t n = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 | std::uint32_t(header[2]) << 16 |
                          std::uint32_t(header[3]) << 24;
  if (n == 0) return wuk::err(std::string(kLengthZero));
  if (n > kMaxReadBodySize) return wuk::err(std::string(kLengthTooLong));
  return n;
}

namespace {

// Reads exactly buf.size() bytes; false with "Pipe closed" at end of input.
wuk::Result<wuk::Ok, std::string> read_exact(GInputStream *in, std::span<std::uint8_t> buf, GCancellable *cancellable) {
  gsize got = 0;
  GError *error = nullptr;
  if (!g_input_stream_read_all(in, buf.data(), buf.size(), &got, cancellable, &error)) {
    // Copied first, because g_error_free releases the message.
    std::string text = error->message;
    g_error_free(error);
    return wuk::err(std::move(text));
  }
  // GIO reports end of input as success with a short count, so the count decides.
  if (got != buf.size()) return wuk::err(std::string(kPipeClosed));
  return wuk::ok;
}

// The size is asked first because `pack` writes that many bytes without checking the buffer. A
// 5-byte body gives 9 bytes that start with 05 00 00 00.
template <class Message, class Pack, class Size>
wuk::Bytes encode(const Message &message, Size size, Pack pack) {
  const std::size_t n = size(&message);
  std::vector<std::uint8_t> out(kFrameHeaderSize + n);
  const auto len = static_cast<std::uint32_t>(n);
  out[0] = std::uint8_t(len);
  out[1] = std::uint8_t(len >> 8);
  out[2] = std::uint8_t(len >> 16);
  out[3] = std::uint8_t(len >> 24);
  pack(&message, out.data() + kFrameHeaderSize);
  return wuk::Bytes::from_vector(std::move(out));
}

}  // namespace

wuk::Result<wuk::Bytes, std::string> read_frame(GInputStream *in, GCancellable *cancellable) {
  std::uint8_t header[kFrameHeaderSize];
  if (auto r = read_exact(in, header, cancellable); r.is_err()) return wuk::err(std::move(r).error());
  auto len = read_frame_length(std::span<const std::uint8_t, kFrameHeaderSize>(header));
  // After a length that is too long the body stays unread, so the stream is no longer at a frame
  // boundary.
  if (len.is_err()) return wuk::err(std::move(len).error());
  // Allocated after the length check, so a header can ask for 1024 bytes at most.
  std::vector<std::uint8_t> body(len.value());
  if (auto r = read_exact(in, body, cancellable); r.is_err()) return wuk::err(std::move(r).error());
  return wuk::Bytes::from_vector(std::move(body));
}

namespace {

// An extension that exits makes the pipe's write fail with EPIPE; the
// signal that comes with it would end the host. It is blocked on this
// thread for the write and taken back if it was raised.
ssize_t protocol_write_without_sigpipe(int fd, const void *data, std::size_t n) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to take, so it must stay pending.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const ssize_t written = ::write(fd, data, n);
  // The signal calls below may change errno, which the caller reads.
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    const struct timespec zero{0, 0};
    // The zero timeout takes the raised signal without waiting for one; an interrupted call is
    // repeated.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // The mask is restored after the signal is taken; in the other order the signal would be
  // delivered here.
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return written;
}

}  // namespace

// After a failure part of the frame may already be in the pipe, so a further frame on that stream
// would not start at a boundary.
wuk::Result<wuk::Ok, WriteError> write_frame(GOutputStream *out, const wuk::Bytes &frame, GCancellable *cancellable,
                                             int timeout_ms) {
  GError *error = nullptr;
  // Takes over `error` and frees it, so each failing path calls this once and leaves. A timeout
  // has no GError and uses the built text.
  const auto failed = [&](bool timed_out) {
    WriteError e{timed_out, timed_out ? "Write timed out after " + std::to_string(timeout_ms) + " ms" : ""};
    if (error) {
      e.message = error->message;
      g_error_free(error);
    }
    return wuk::err(std::move(e));
  };
  if (!G_IS_UNIX_OUTPUT_STREAM(out)) {
    // Not a pipe: no way to bound the write.
    if (!g_output_stream_write_all(out, frame.data(), frame.size(), nullptr, cancellable, &error)) return failed(false);
    return wuk::ok;
  }
  const int fd = g_unix_output_stream_get_fd(G_UNIX_OUTPUT_STREAM(out));
  // One deadline in microseconds for the whole frame; progress does not extend it. 1000 ms adds
  // 1,000,000.
  const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
  GPollFD cancel_fd{};
  // Without a descriptor to watch, the second poll slot gets -1, which poll ignores.
  const bool can_cancel = cancellable && g_cancellable_make_pollfd(cancellable, &cancel_fd);
  std::size_t done = 0;
  wuk::Result<wuk::Ok, WriteError> result = wuk::ok;
  while (done < frame.size()) {
    if (g_cancellable_set_error_if_cancelled(cancellable, &error)) {
      result = failed(false);
      break;
    }
    // Rounds up: with 200 us left this gives 1 ms, where plain division would give 0 and report
    // the timeout early.
    const gint64 left_ms = (deadline - g_get_monotonic_time() + 999) / 1000;
    if (left_ms <= 0) {
      result = failed(true);
      break;
    }
    struct pollfd fds[2] = {{fd, POLLOUT, 0}, {can_cancel ? cancel_fd.fd : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left_ms));
    if (ready < 0 && errno != EINTR) {
      const int e = errno;
      g_set_error(&error, G_IO_ERROR, g_io_error_from_errno(e), "%s", std::strerror(e));
      result = failed(false);
      break;
    }
    // A hang-up or error still goes on to the write, whose errno gives the reason. An expired
    // wait, an interruption or a cancellation goes back to the checks at the top of the loop.
    if (ready <= 0 || !(fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
    // A writable pipe takes PIPE_BUF bytes without blocking; a larger write
    // on the blocking descriptor could wait for the reader past the deadline.
    const std::size_t chunk = std::min<std::size_t>(frame.size() - done, PIPE_BUF);
    const ssize_t n = protocol_write_without_sigpipe(fd, frame.data() + done, chunk);
    if (n < 0) {
      const int e = errno;
      // Nothing was written, so the same bytes are tried again under the same deadline.
      if (e == EINTR || e == EAGAIN) continue;
      g_set_error(&error, G_IO_ERROR, g_io_error_from_errno(e), "Error writing to file descriptor: %s",
                  std::strerror(e));
      result = failed(false);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Pairs with g_cancellable_make_pollfd; failures inside the loop break instead of returning so
  // that they reach this line.
  if (can_cancel) g_cancellable_release_fd(cancellable);
  return result;
}

ExtensionMessagePtr decode_extension_message(std::span<const std::uint8_t> body) {
  return ExtensionMessagePtr(zul__extensions__extension_message__unpack(nullptr, body.size(), body.data()));
}

wuk::Bytes encode_frame(const Zul__Extensions__ZulMessage &message) {
  return encode(message, zul__extensions__zul_message__get_packed_size, zul__extensions__zul_message__pack);
}

wuk::Bytes encode_frame(const Zul__Extensions__ExtensionMessage &message) {
  return encode(message, zul__extensions__extension_message__get_packed_size,
                zul__extensions__extension_message__pack);
}

namespace {

// Keyed by number: a response's status comes from the extension and may be
// any number.
constexpr auto kStatusDisplayTexts = zul::enum_texts<int>({
    {ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS, "Success"},
    {ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_GENERIC, "ErrorGeneric"},
    {ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_ACCESS_DENIED, "ErrorAccessDenied"},
    {ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_NOT_IMPLEMENTED, "ErrorNotImplemented"},
    {ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_INVALID_PARAMETER, "ErrorInvalidParameter"},
    {ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_INVALID_VIRTUAL_CHANNEL_NAMESPACE_IN_MANIFEST,
     "ErrorInvalidVirtualChannelNamespaceInManifest"},
    {ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_TOO_MANY_VIRTUAL_CHANNELS, "ErrorTooManyVirtualChannels"},
    {ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_UNKNOWN_METRIC, "ErrorUnknownMetric"},
});

}  // namespace

std::string_view status_display_name(int status) { return kStatusDisplayTexts.text(status, "Unknown"); }

}  // namespace zul::features::extensions
