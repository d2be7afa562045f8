// The GIO stream adapter over a real socket connection: the far end is plain
// GInputStream/GOutputStream code, the near end the adapter polled with a
// counting waker while the test iterates the stream's main context.
#include "capi/io_stream_compat.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

using namespace wuk;
using wuk::capi::IOStreamCompat;

namespace {

class CountingWake final : public rt::WakeTarget {
 public:
  void wake() noexcept override { count.fetch_add(1); }
  std::atomic<int> count{0};
};

GIOStream *connection_of(int fd) {
  GError *e = nullptr;
  GSocket *s = g_socket_new_from_fd(fd, &e);
  EXPECT_EQ(e, nullptr);
  GSocketConnection *c = g_socket_connection_factory_create_connection(s);
  g_object_unref(s);
  return G_IO_STREAM(c);
}

class IOStreamCompatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    near_ = connection_of(sv[0]);
    far_ = connection_of(sv[1]);
    ctx_ = g_main_context_new();
    auto r = IOStreamCompat::create(near_, ctx_);
    ASSERT_TRUE(r.is_ok());
    compat_ = std::move(r).value();
  }
  void TearDown() override {
    compat_.reset();
    iterate();
    g_object_unref(near_);
    g_object_unref(far_);
    g_main_context_unref(ctx_);
  }
  void iterate(int rounds = 5) {
    for (int i = 0; i < rounds; ++i) g_main_context_iteration(ctx_, FALSE);
  }
  // Iterates the context until the waker has fired (at most ~2 s).
  bool wait_woken(int at_least = 1) {
    for (int i = 0; i < 2000 && wake_->count.load() < at_least; ++i) {
      if (!g_main_context_iteration(ctx_, FALSE)) g_usleep(1000);
    }
    return wake_->count.load() >= at_least;
  }
  void far_write(const std::string &text) {
    gsize written = 0;
    ASSERT_TRUE(g_output_stream_write_all(g_io_stream_get_output_stream(far_), text.data(), text.size(), &written,
                                          nullptr, nullptr));
  }
  std::string far_read(std::size_t n) {
    std::string out(n, '\0');
    gsize got = 0;
    EXPECT_TRUE(
        g_input_stream_read_all(g_io_stream_get_input_stream(far_), out.data(), n, &got, nullptr, nullptr));
    out.resize(got);
    return out;
  }

  GIOStream *near_ = nullptr;
  GIOStream *far_ = nullptr;
  GMainContext *ctx_ = nullptr;
  std::unique_ptr<IOStreamCompat> compat_;
  std::shared_ptr<CountingWake> wake_ = std::make_shared<CountingWake>();
  rt::Waker waker_{wake_};
  rt::Context cx_{waker_};
};

TEST_F(IOStreamCompatTest, ReadWithoutDataIsPendingAndDataWakesOnce) {
  std::vector<std::uint8_t> buf(64);
  EXPECT_TRUE(compat_->poll_read(cx_, buf).is_pending());
  iterate();
  EXPECT_EQ(wake_->count.load(), 0);
  far_write("hello");
  ASSERT_TRUE(wait_woken());
  iterate(20);
  EXPECT_EQ(wake_->count.load(), 1);  // the source removed itself
  auto p = compat_->poll_read(cx_, buf);
  ASSERT_TRUE(p.ready());
  auto r = p.take();
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(r.value())), "hello");
}

TEST_F(IOStreamCompatTest, WrittenBytesReachGInputStreamAndEndOfStreamReadsZero) {
  const std::string text = "through the adapter";
  std::size_t sent = 0;
  while (sent < text.size()) {
    auto p = compat_->poll_write(cx_, std::span(reinterpret_cast<const std::uint8_t *>(text.data()) + sent,
                                                 text.size() - sent));
    ASSERT_TRUE(p.ready());
    auto r = p.take();
    ASSERT_TRUE(r.is_ok());
    sent += r.value();
  }
  EXPECT_EQ(far_read(text.size()), text);
  // The far end closes: the adapter reads the end of the stream.
  ASSERT_TRUE(g_io_stream_close(far_, nullptr, nullptr));
  std::vector<std::uint8_t> buf(8);
  auto p = compat_->poll_read(cx_, buf);
  if (p.is_pending()) {
    ASSERT_TRUE(wait_woken());
    p = compat_->poll_read(cx_, buf);
  }
  ASSERT_TRUE(p.ready());
  auto r = p.take();
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r.value(), 0u);
}

TEST_F(IOStreamCompatTest, FullSocketMakesWritesWaitUntilTheFarEndReads) {
  std::vector<std::uint8_t> chunk(1 << 16, 0x5a);
  std::size_t total = 0;
  for (;;) {
    auto p = compat_->poll_write(cx_, chunk);
    if (p.is_pending()) break;
    auto r = p.take();
    ASSERT_TRUE(r.is_ok());
    total += r.value();
    ASSERT_LT(total, std::size_t(64) << 20);
  }
  EXPECT_EQ(wake_->count.load(), 0);
  // Reading everything on the far end makes room and wakes the writer.
  EXPECT_EQ(far_read(total).size(), total);
  ASSERT_TRUE(wait_woken());
  auto p = compat_->poll_write(cx_, chunk);
  ASSERT_TRUE(p.ready());
  EXPECT_TRUE(p.take().is_ok());
}

TEST_F(IOStreamCompatTest, ReadWaitsForAPendingCloseAndThenCompletes) {
  far_write("after close");
  // Nobody owns the context: the close starts when the context next runs.
  ASSERT_TRUE(compat_->poll_shutdown(cx_).is_pending());
  std::vector<std::uint8_t> buf(64);
  EXPECT_TRUE(compat_->poll_read(cx_, buf).is_pending());
  auto tried = compat_->try_read(buf);
  ASSERT_TRUE(tried.is_err());
  EXPECT_TRUE(g_error_matches(tried.error().get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK));
  EXPECT_STREQ(tried.error()->message, "cannot read while closing");
  auto tried_write = compat_->try_write(std::span<const std::uint8_t>(buf.data(), 1));
  ASSERT_TRUE(tried_write.is_err());
  EXPECT_STREQ(tried_write.error()->message, "cannot write while closing");

  ASSERT_TRUE(wait_woken());  // the close finished
  auto closed = compat_->poll_shutdown(cx_);
  ASSERT_TRUE(closed.ready());
  EXPECT_TRUE(closed.take().is_ok());
  // The held-back read was woken too and now completes.
  EXPECT_GE(wake_->count.load(), 2);
  auto p = compat_->poll_read(cx_, buf);
  ASSERT_TRUE(p.ready());
  auto r = p.take();
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(r.value())), "after close");
}

TEST_F(IOStreamCompatTest, TryDuringFlushAndFlushResult) {
  ASSERT_TRUE(compat_->poll_flush(cx_).is_pending());
  std::vector<std::uint8_t> buf(4);
  auto r = compat_->try_read(buf);
  ASSERT_TRUE(r.is_err());
  EXPECT_STREQ(r.error()->message, "cannot read while flushing");
  auto w = compat_->try_write(std::span<const std::uint8_t>(buf));
  ASSERT_TRUE(w.is_err());
  EXPECT_STREQ(w.error()->message, "cannot write while flushing");
  ASSERT_TRUE(wait_woken());
  auto p = compat_->poll_flush(cx_);
  ASSERT_TRUE(p.ready());
  EXPECT_TRUE(p.take().is_ok());
  // Idle again: immediate attempts reach the stream.
  auto again = compat_->try_write(std::span<const std::uint8_t>(buf));
  ASSERT_TRUE(again.is_ok());
  EXPECT_EQ(again.value(), buf.size());
}

TEST_F(IOStreamCompatTest, CloseOnTheOwningThreadStartsAtOnce) {
  // The test thread owns the context: the close runs inside the call.
  g_main_context_push_thread_default(ctx_);
  auto p = compat_->poll_shutdown(cx_);
  if (p.is_pending()) {
    ASSERT_TRUE(wait_woken());
    p = compat_->poll_shutdown(cx_);
  }
  ASSERT_TRUE(p.ready());
  EXPECT_TRUE(p.take().is_ok());
  g_main_context_pop_thread_default(ctx_);
}

TEST_F(IOStreamCompatTest, GioErrorsComeBackAsIoErrorsByKind) {
  // The far end is gone: a write fails with GIO's broken pipe.
  ASSERT_TRUE(g_io_stream_close(far_, nullptr, nullptr));
  std::uint8_t byte = 1;
  std::optional<net::IoError> failure;
  for (int i = 0; i < 100 && !failure; ++i) {
    auto p = compat_->poll_write(cx_, std::span<const std::uint8_t>(&byte, 1));
    ASSERT_TRUE(p.ready());
    auto r = p.take();
    if (r.is_err()) failure.emplace(r.error());
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), net::IoErrorKind::BrokenPipe) << failure->text();
  EXPECT_FALSE(failure->text().empty());
}

TEST_F(IOStreamCompatTest, DroppingCancelsPendingSourcesAndOperations) {
  std::vector<std::uint8_t> buf(8);
  EXPECT_TRUE(compat_->poll_read(cx_, buf).is_pending());
  EXPECT_TRUE(compat_->poll_flush(cx_).is_pending());
  compat_.reset();
  far_write("late");
  iterate(20);
  // Neither the read source nor the flush outlived the adapter's wakers in a
  // way that wakes: the read source is gone; the flush ends cancelled.
  EXPECT_LE(wake_->count.load(), 1);
}

TEST(IOStreamCompat, RefusesStreamsThatCannotPoll) {
  GInputStream *in = g_memory_input_stream_new();
  GOutputStream *out = g_memory_output_stream_new_resizable();
  GIOStream *io = g_simple_io_stream_new(in, out);
  // Memory streams are pollable; a plain filter stream over them is not.
  GInputStream *filtered_in = g_buffered_input_stream_new(in);
  GIOStream *unpollable = g_simple_io_stream_new(filtered_in, out);
  EXPECT_TRUE(IOStreamCompat::create(io, nullptr).is_ok());
  auto r = IOStreamCompat::create(unpollable, nullptr);
  ASSERT_TRUE(r.is_err());
  EXPECT_TRUE(g_error_matches(r.error().get(), G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED));
  g_object_unref(unpollable);
  g_object_unref(filtered_in);
  g_object_unref(io);
  g_object_unref(out);
  g_object_unref(in);
}

}  // namespace
