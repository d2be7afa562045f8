// The bridge tasks on a real socket pair and a fake web view: chunks become
// page calls, page messages become socket bytes or log lines, and what is
// queued before a stop is still delivered.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <wuk/runtime/net.h>
#include <wuk/runtime/runtime.h>
#include <zul/core/base64.hpp>

#include "fake_web_view.hpp"
#include "log_sanitize.hpp"
#include "support/log_capture.hpp"
#include "webrtc_bridge.hpp"

namespace wr = zul::webrtc;

namespace {

using namespace std::chrono_literals;

// A page call is kPrefix, the base64 text of one chunk, then kSuffix. The tests compare against
// this exact text, so a change to the script the page writer builds must be made here too.
constexpr const char *kPrefix = "globalThis.zul_webview_ipc.onWebViewMessage({data:'";
constexpr const char *kSuffix = "'});";

// Byte i is seed + 7 * i modulo 256: seed 1 gives 1, 8, 15 and so on. As 7 is odd, 256 successive
// bytes take every value once, and different seeds give different runs, which is how the tests
// tell chunks apart.
std::vector<std::uint8_t> bridge_bytes(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// The bytes a page call carries.
std::vector<std::uint8_t> bridge_call_bytes(const std::string &call) {
  // The base64 text is what remains once the lengths of the head and the suffix are taken off. A
  // wrong head is recorded as a failure without ending the test.
  const std::string head = kPrefix;
  EXPECT_EQ(call.rfind(head, 0), 0u);
  const std::string b64 = call.substr(head.size(), call.size() - head.size() - std::string(kSuffix).size());
  return zul::base64::decode(b64).value();
}

// Reads exactly n bytes from a blocking descriptor (or fewer at its end).
std::vector<std::uint8_t> bridge_read(int fd, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, out.data() + done, n - done);
    // End of stream and a read error both end the loop, so callers learn of a short read from the
    // size of the result. Asking for one byte more than expected shows that nothing follows, but
    // returns only once the other side has stopped sending.
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  out.resize(done);
  return out;
}

// Each test gets a fresh connected pair: the bridge tasks run on ours_, and the test plays the
// relay through peer_.
class Bridge : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Stored before the stream is built, so TearDown still closes this end if a later assertion
    // fails.
    peer_ = fds[1];
    ours_fd_ = fds[0];
    auto s = wuk::rt::net::UnixStream::from_fd(fds[0]);
    ASSERT_TRUE(s.is_ok());
    ours_ = std::move(s).value();
  }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
  }
  int peer_ = -1;
  // The raw number behind ours_, kept for the reset test's direct write. TearDown closes peer_
  // only.
  int ours_fd_ = -1;
  wuk::rt::net::UnixStream ours_;
  // Shared with the page writer task, so the test can still read the recorded calls after that
  // task has ended.
  std::shared_ptr<wr::testing::FakeWebView> view_ = std::make_shared<wr::testing::FakeWebView>();
};

TEST_F(Bridge, AFullChunkIsOnePageCall) {
  auto [tx, rx] = wuk::rt::unbounded_channel<wr::ChannelCommand>();
  auto reader = wuk::rt::runtime().spawn(wr::start_virtual_channel_reader(ours_, tx));
  auto writer = wuk::rt::runtime().spawn(wr::start_webview_writer(std::move(rx), view_));
  const auto data = bridge_bytes(4096);
  ASSERT_EQ(::write(peer_, data.data(), data.size()), 4096);
  ASSERT_TRUE(view_->wait_scripts(1));
  const auto calls = view_->scripts();
  ASSERT_EQ(calls.size(), 1u);
  // Base64 turns each started group of 3 bytes into 4 characters: 4096 bytes make 1366 groups,
  // hence 5464 characters.
  EXPECT_EQ(calls[0].size(), std::string(kPrefix).size() + 5464 + std::string(kSuffix).size());
  EXPECT_EQ(bridge_call_bytes(calls[0]), data);
  // The peer is still open and no stop was queued, so neither task would end by itself.
  reader.abort();
  writer.abort();
}

TEST_F(Bridge, ABurstIsCutAt4096AndTheEndStopsThePageWriter) {
  zul::testing::LogCapture logs(zul::log::Level::Info);
  auto [tx, rx] = wuk::rt::unbounded_channel<wr::ChannelCommand>();
  auto reader = wuk::rt::runtime().spawn(wr::start_virtual_channel_reader(ours_, tx));
  auto writer = wuk::rt::runtime().spawn(wr::start_webview_writer(std::move(rx), view_));
  const auto data = bridge_bytes(5000, 3);
  ASSERT_EQ(::write(peer_, data.data(), data.size()), 5000);
  // The peer finishes sending: every chunk read before still reaches the page.
  ::shutdown(peer_, SHUT_WR);
  // The reader is joined first because its end is what queues the stop for the page writer. The
  // test still holds tx, so the writer cannot be ending merely because every sender is gone.
  wuk::rt::runtime().block_on(std::move(reader));
  wuk::rt::runtime().block_on(std::move(writer));
  const auto calls = view_->scripts();
  // 5000 bytes need at least two chunks, for example 4096 and 904. A stream may be read in smaller
  // pieces, so the test fixes the upper size and the joined bytes, not the exact number of calls.
  ASSERT_GE(calls.size(), 2u);
  std::vector<std::uint8_t> all;
  for (const auto &c : calls) {
    auto b = bridge_call_bytes(c);
    EXPECT_LE(b.size(), 4096u);
    all.insert(all.end(), b.begin(), b.end());
  }
  EXPECT_EQ(all, data);
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ZUL:webrtc-virtual-channel|Virtual Channel data transfer over Unix Socket ended."),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ZUL:webrtc-webview-writer|Received stop command in webview writer"),
            lines.end());
}

TEST_F(Bridge, PagePayloadsReachTheSocket) {
  zul::testing::LogCapture logs(zul::log::Level::Info);
  auto [tx, rx] = wuk::rt::unbounded_channel<wr::ChannelCommand>();
  wr::PageToChannel holder(tx);
  // "" is zero bytes: queued, nothing written.
  wr::handle_page_message(holder, "");
  // Decodes to the single byte 'A', which must be the first on the socket and so also shows that
  // the empty payload before it added nothing.
  wr::handle_page_message(holder, "QQ==");
  // Refused texts: a line break, no padding, non-zero trailing bits.
  for (const char *bad : {"QUJD\nREVG", "QUI", "QR=="}) wr::handle_page_message(holder, bad);
  // 1048576 bytes go, 1048577 do not.
  const auto big = bridge_bytes(1048576, 9);
  wr::handle_page_message(holder, zul::base64::encode(big));
  wr::handle_page_message(holder, zul::base64::encode(bridge_bytes(1048577, 9)));
  // tx and the holder keep the queue open, so the writer needs this stop to end.
  EXPECT_TRUE(holder.sender.send(wr::ChannelCommand::stop()).is_ok());
  // Items before the stop are written, then the writer ends.
  auto writer = wuk::rt::runtime().spawn(wr::start_virtual_channel_writer(ours_, std::move(rx)));
  // Read before the writer is joined: a payload of 1 MiB is more than a socket buffer usually
  // holds, so the writer may have to wait for this side to drain it. The extra byte asked for
  // would expose any part of the oversized message.
  const auto got = bridge_read(peer_, 1 + big.size() + 1);
  ASSERT_EQ(got.size(), 1 + big.size());  // the sending direction ends after the stop
  EXPECT_EQ(got[0], 'A');
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + 1));
  EXPECT_TRUE(wuk::rt::runtime().block_on(std::move(writer)).is_ok());
  const auto page = logs.take_messages("ZUL:webrtc-page-message");
  // Three refusals for three bad texts; the empty payload is not counted as a failure.
  EXPECT_EQ(std::count(page.begin(), page.end(), "Failed to decode base64 message from JS"), 3);
  EXPECT_NE(std::find(page.begin(), page.end(), "Outgoing message too large: 1048577 bytes, skipping"), page.end());
}

TEST_F(Bridge, ConsoleLinesGoToTheLog) {
  zul::testing::LogCapture logs(zul::log::Level::Trace);
  wr::reset_webview_log_limiter_for_tests();
  wr::set_webview_log_seams_for_tests({std::optional<zul::log::Level>(zul::log::Level::Trace), std::nullopt});
  auto [tx, rx] = wuk::rt::unbounded_channel<wr::ChannelCommand>();
  wr::PageToChannel holder(tx);
  // The rows fix some less obvious results: an error from the page is logged at Warn, level names
  // are case-sensitive, text after a third bar is dropped, and a line break comes out as a
  // backslash and an n.
  struct Case {
    const char *text;
    const char *target;  // null: nothing logged
    zul::log::Level level;
    const char *line;
  } cases[] = {
      {"LOG|info", nullptr, zul::log::Level::Info, nullptr},
      {"LOG|fatal|x", "ZUL:webrtc-page-message", zul::log::Level::Info, "Invalid logging level"},
      {"LOG", "ZUL:webrtc-page-message", zul::log::Level::Info, "Invalid logging level"},
      {"LOGX|info|hello", "ZUL:webrtc-log-sanitize", zul::log::Level::Info, "webview.console - hello"},
      {"LOG|error|boom", "ZUL:webrtc-log-sanitize", zul::log::Level::Warn, "webview.console - boom"},
      {"LOG|info|a|b", "ZUL:webrtc-log-sanitize", zul::log::Level::Info, "webview.console - a"},
      {"LOG|trace|t\n", "ZUL:webrtc-log-sanitize", zul::log::Level::Trace, "webview.console - t\\n"},
      {"LOG|debug|d", "ZUL:webrtc-log-sanitize", zul::log::Level::Debug, "webview.console - d"},
      {"LOG|warn|w", "ZUL:webrtc-log-sanitize", zul::log::Level::Warn, "webview.console - w"},
      {"LOG|Warn|w", "ZUL:webrtc-page-message", zul::log::Level::Info, "Invalid logging level"},
  };
  for (const auto &c : cases) {
    // Emptied for each row so that the count of exactly one record belongs to this text alone.
    logs.clear();
    wr::handle_page_message(holder, c.text);
    const auto records = logs.take();
    if (c.target == nullptr) {
      EXPECT_TRUE(records.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.text;
    EXPECT_EQ(records[0].target, c.target) << c.text;
    EXPECT_EQ(records[0].level, c.level) << c.text;
    EXPECT_EQ(records[0].message, c.line) << c.text;
  }
  // No console line reaches the channel.
  EXPECT_TRUE(rx.try_recv().is_err());
  // Put back to the defaults so that the forced Trace level does not carry over into later tests.
  wr::set_webview_log_seams_for_tests({});
}

TEST_F(Bridge, StopsComeAfterWhatWasQueued) {
  auto [tx, rx] = wuk::rt::unbounded_channel<wr::ChannelCommand>();
  // Seeds 0, 1 and 2 give each chunk a different first byte, so the comparison below checks order
  // as well as content.
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_TRUE(tx.send(wr::ChannelCommand::data(bridge_bytes(10, i))).is_ok());
  // An oversized chunk is skipped, the rest still delivered.
  EXPECT_TRUE(tx.send(wr::ChannelCommand::data(std::vector<std::uint8_t>(1048577))).is_ok());
  EXPECT_TRUE(tx.send(wr::ChannelCommand::stop()).is_ok());
  // Queued behind the stop and never delivered: the count of three calls below would be four
  // otherwise.
  EXPECT_TRUE(tx.send(wr::ChannelCommand::data(bridge_bytes(10, 99))).is_ok());
  wuk::rt::runtime().block_on(wr::start_webview_writer(std::move(rx), view_));
  const auto calls = view_->scripts();
  ASSERT_EQ(calls.size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(bridge_call_bytes(calls[i]), bridge_bytes(10, i));
  // A closed queue ends the channel writer too.
  auto [tx2, rx2] = wuk::rt::unbounded_channel<wr::ChannelCommand>();
  // This queue gets no stop. Its only sender is destroyed at the end of the next block, and the
  // item already queued must still be written.
  EXPECT_TRUE(tx2.send(wr::ChannelCommand::data(bridge_bytes(5))).is_ok());
  { auto gone = std::move(tx2); }
  // Five bytes fit in the socket buffer, so here the writer can finish before anything is read.
  EXPECT_TRUE(wuk::rt::runtime().block_on(wr::start_virtual_channel_writer(ours_, std::move(rx2))).is_ok());
  EXPECT_EQ(bridge_read(peer_, 6), bridge_bytes(5));
}

TEST_F(Bridge, AGoneWebViewWriterEndsTheReader) {
  zul::testing::LogCapture logs(zul::log::Level::Info);
  auto [tx, rx] = wuk::rt::unbounded_channel<wr::ChannelCommand>();
  { auto gone = std::move(rx); }
  auto reader = wuk::rt::runtime().spawn(wr::start_virtual_channel_reader(ours_, tx));
  // Gives the reader a chunk to pass on, so that its send meets the missing receiver. The peer
  // stays open, which rules out the end of the stream as the reason for stopping.
  ASSERT_EQ(::write(peer_, "x", 1), 1);
  wuk::rt::runtime().block_on(std::move(reader));
  const auto lines = logs.take_messages("ZUL:webrtc-virtual-channel");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Channel closed, stopping virtual channel reader"), lines.end());
}

// A relay that resets the connection (it closed with bytes of ours unread):
// the reader says so once, meets the end of the stream and ends, stopping the
// page writer; it does not wait again on the failed socket.
TEST_F(Bridge, AResetConnectionEndsTheReaderAndThePageWriter) {
  zul::testing::LogCapture logs(zul::log::Level::Info);
  auto [tx, rx] = wuk::rt::unbounded_channel<wr::ChannelCommand>();
  // Written straight to our end, so the six bytes wait unread at the peer. Closing it in that
  // state makes Linux report a reset on our side instead of a plain end of stream, so this must
  // come before the close.
  ASSERT_EQ(::write(ours_fd_, "unread", 6), 6);
  ::close(peer_);
  // Keeps TearDown from closing the same number again, which might by then belong to another
  // descriptor.
  peer_ = -1;
  auto reader = wuk::rt::runtime().spawn(wr::start_virtual_channel_reader(ours_, tx));
  auto writer = wuk::rt::runtime().spawn(wr::start_webview_writer(std::move(rx), view_));
  // The time limit turns a reader that never ends into a failed assertion instead of a hung test
  // run.
  ASSERT_TRUE(wuk::rt::runtime().block_on(wuk::rt::timeout(5s, std::move(reader))).has_value())
      << "the reader kept waiting on a reset socket";
  ASSERT_TRUE(wuk::rt::runtime().block_on(wuk::rt::timeout(5s, std::move(writer))).has_value());
  const auto lines = logs.take_messages("ZUL:webrtc-virtual-channel");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error reading stream."), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Virtual Channel reader ended."), lines.end());
}

}  // namespace
