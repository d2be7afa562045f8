// The extension's main flow against a scripted host on real pipes and a
// relay socket of the test's own, with a fake application and web view: the
// runtime's failure, every way the start-up can end before the channel is
// ready (exit 0 without the event loop), and a bridged channel that ends
// when standard input does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <zul/core/base64.hpp>

#include "fake_web_view.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.h"
#include "webrtc_main_flow.hpp"

namespace wr = zul::webrtc;

namespace {

using namespace std::chrono_literals;

class FakeApp final : public wr::ExtensionApp {
 public:
  std::shared_ptr<wr::WebViewPort> create_webview() override { return view; }
  void run() override {
    std::unique_lock l(m_);
    ++runs;
    cv_.notify_all();
    cv_.wait(l, [&] { return quit_; });
  }
  void quit() override {
    std::lock_guard l(m_);
    quit_ = true;
    cv_.notify_all();
  }
  // The flow calls run() after it starts bridging: data can cross first.
  bool wait_runs(int n, std::chrono::milliseconds limit) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return runs >= n; });
  }
  std::shared_ptr<wr::testing::FakeWebView> view = std::make_shared<wr::testing::FakeWebView>();
  int runs = 0;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool quit_ = false;
};

std::vector<std::uint8_t> flow_packed(const Zul__Extensions__ZulMessage &m) {
  std::vector<std::uint8_t> out(4 + protobuf_c_message_get_packed_size(&m.base));
  const auto n = static_cast<std::uint32_t>(out.size() - 4);
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  protobuf_c_message_pack(&m.base, out.data() + 4);
  return out;
}

std::vector<std::uint8_t> flow_setup_answer(const std::string &relay, const std::vector<std::uint8_t> &token,
                                            Zul__Extensions__Response__ResponseCase kind =
                                                ZUL__EXTENSIONS__RESPONSE__RESPONSE_SETUP_VIRTUAL_CHANNEL_RESPONSE) {
  Zul__Extensions__SetupVirtualChannelResponse setup = ZUL__EXTENSIONS__SETUP_VIRTUAL_CHANNEL_RESPONSE__INIT;
  Zul__Extensions__GetManifestResponse manifest = ZUL__EXTENSIONS__GET_MANIFEST_RESPONSE__INIT;
  std::string name = "webrtc-signaling", path = relay;
  setup.virtual_channel_name = name.data();
  setup.relay_path = path.data();
  setup.virtual_channel_auth_token = {token.size(), const_cast<std::uint8_t *>(token.data())};
  Zul__Extensions__Response response = ZUL__EXTENSIONS__RESPONSE__INIT;
  std::string id = "2";
  response.request_id = id.data();
  response.status = ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS;
  response.response_case = kind;
  if (kind == ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_MANIFEST_RESPONSE)
    response.get_manifest_response = &manifest;
  else
    response.setup_virtual_channel_response = &setup;
  Zul__Extensions__ZulMessage m = ZUL__EXTENSIONS__ZUL_MESSAGE__INIT;
  m.msg_case = ZUL__EXTENSIONS__ZUL_MESSAGE__MSG_RESPONSE;
  m.response = &response;
  return flow_packed(m);
}

enum class FlowEvent { Ready, Closed, Views };
std::vector<std::uint8_t> flow_event(FlowEvent kind, const char *channel = "webrtc-signaling") {
  Zul__Extensions__VirtualChannelReadyEvent ready = ZUL__EXTENSIONS__VIRTUAL_CHANNEL_READY_EVENT__INIT;
  Zul__Extensions__VirtualChannelClosedEvent closed = ZUL__EXTENSIONS__VIRTUAL_CHANNEL_CLOSED_EVENT__INIT;
  Zul__Extensions__StreamingViewsChangedEvent views = ZUL__EXTENSIONS__STREAMING_VIEWS_CHANGED_EVENT__INIT;
  ready.virtual_channel_name = const_cast<char *>(channel);
  closed.virtual_channel_name = const_cast<char *>(channel);
  Zul__Extensions__Event event = ZUL__EXTENSIONS__EVENT__INIT;
  switch (kind) {
    case FlowEvent::Ready:
      event.event_case = ZUL__EXTENSIONS__EVENT__EVENT_VIRTUAL_CHANNEL_READY_EVENT;
      event.virtual_channel_ready_event = &ready;
      break;
    case FlowEvent::Closed:
      event.event_case = ZUL__EXTENSIONS__EVENT__EVENT_VIRTUAL_CHANNEL_CLOSED_EVENT;
      event.virtual_channel_closed_event = &closed;
      break;
    case FlowEvent::Views:
      event.event_case = ZUL__EXTENSIONS__EVENT__EVENT_STREAMING_VIEWS_CHANGED_EVENT;
      event.streaming_views_changed_event = &views;
      break;
  }
  Zul__Extensions__ZulMessage m = ZUL__EXTENSIONS__ZUL_MESSAGE__INIT;
  m.msg_case = ZUL__EXTENSIONS__ZUL_MESSAGE__MSG_EVENT;
  m.event = &event;
  return flow_packed(m);
}

// The host's end of the extension's standard streams, and a relay socket.
class MainFlow : public testing::Test {
 public:
  void SetUp() override {
    int a[2], b[2];
    ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
    ext_in_ = a[0];
    host_out_ = a[1];
    host_in_ = b[0];
    ext_out_ = b[1];
    relay_path_ = dir_ / "relay";
  }
  void TearDown() override {
    for (int fd : {ext_in_, host_out_, host_in_, ext_out_, listener_})
      if (fd >= 0) ::close(fd);
  }

  // Starts the flow on a thread of its own (the extension's main thread).
  void start(wr::ExtensionOptions options = {}) {
    options.in_fd = ext_in_;
    options.out_fd = ext_out_;
    options.start_logging = false;
    status_ = std::async(std::launch::async, [this, options] { return wr::run_extension(app_, options); });
  }
  int finish(std::chrono::seconds limit = 10s) {
    if (status_.wait_for(limit) != std::future_status::ready) return -1;
    return status_.get();
  }

  // The request frame the extension wrote.
  std::vector<std::uint8_t> take_request() {
    std::vector<std::uint8_t> header(4);
    if (::read(host_in_, header.data(), 4) != 4) return {};
    const std::uint32_t n = header[0] | (header[1] << 8);
    std::vector<std::uint8_t> body(n);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t r = ::read(host_in_, body.data() + done, n - done);
      if (r <= 0) break;
      done += static_cast<std::size_t>(r);
    }
    header.insert(header.end(), body.begin(), body.end());
    return header;
  }
  void send(const std::vector<std::uint8_t> &bytes) {
    ASSERT_EQ(::write(host_out_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_stdin() {
    ::close(host_out_);
    host_out_ = -1;
  }
  void listen_relay() {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", relay_path_.c_str());
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
  }
  bool logged(const std::string &line) {
    for (auto &r : logs_.records())
      if (r.target == "ZUL:webrtc-main" && r.message == line) return true;
    return false;
  }

  zul::testing::LogCapture logs_{zul::log::Level::Debug};
  zul::test::TempDir dir_;
  std::string relay_path_;
  int ext_in_ = -1, host_out_ = -1, host_in_ = -1, ext_out_ = -1, listener_ = -1;
  FakeApp app_;
  std::future<int> status_;
  std::vector<std::uint8_t> token_ = std::vector<std::uint8_t>(32, 0x5a);
};

TEST(MainFlowEnvironment, LogLevelWords) {
  struct Case {
    const char *value;
    std::optional<zul::log::Level> level;
  } cases[] = {
      {"debug", zul::log::Level::Debug}, {"warn", zul::log::Level::Warn},  {"warning", zul::log::Level::Warn},
      {"error", zul::log::Level::Error}, {"info", zul::log::Level::Info},  {"INFO", zul::log::Level::Info},
      {"Warn", zul::log::Level::Info},   {"trace", zul::log::Level::Info}, {"", std::nullopt},
      {nullptr, std::nullopt},           {"\xff", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(wr::log_level_from_env(c.value), c.level) << (c.value ? c.value : "unset");
  EXPECT_EQ(wr::log_dir_from_env("/var/x/"), "/var/x/");
  EXPECT_EQ(wr::log_dir_from_env("/var/x"), "/var/x");
  EXPECT_NE(wr::log_dir_from_env("").find("/zulviewer/logs"), std::string::npos);
}

TEST_F(MainFlow, ARuntimeThatCannotStartExitsOne) {
  std::string error;
  wr::ExtensionOptions options;
  options.make_runtime = []() -> std::unique_ptr<wuk::rt::Runtime> { throw std::runtime_error("no threads"); };
  options.report_error = [&](const std::string &line) { error = line; };
  start(options);
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(error, "Error: \"Failed to create runtime: no threads\"");
  EXPECT_EQ(app_.runs, 0);
  // Without a reporter the line goes to standard error.
  TearDown();
  SetUp();
  options.report_error = nullptr;
  testing::internal::CaptureStderr();
  start(options);
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: \"Failed to create runtime: no threads\"\n");
}

TEST_F(MainFlow, TheRequestCarriesIdTwoAndThisProcess) {
  start();
  const auto request = take_request();
  std::vector<std::uint8_t> expected = {0x0a, 0x01, 0x32, 0xa2, 0x01};
  // Name field, then the process id as a varint.
  std::vector<std::uint8_t> inner = {0x0a, 0x10};
  const std::string name = "webrtc-signaling";
  inner.insert(inner.end(), name.begin(), name.end());
  inner.push_back(0x10);
  for (std::uint64_t v = static_cast<std::uint64_t>(::getpid()); ; v >>= 7) {
    if (v < 0x80) {
      inner.push_back(static_cast<std::uint8_t>(v));
      break;
    }
    inner.push_back(static_cast<std::uint8_t>((v & 0x7f) | 0x80));
  }
  expected.push_back(static_cast<std::uint8_t>(inner.size()));
  expected.insert(expected.end(), inner.begin(), inner.end());
  expected.insert(expected.begin(), static_cast<std::uint8_t>(expected.size()));
  expected.insert(expected.begin(), 0x0a);
  std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(expected.size()), 0, 0, 0};
  framed.insert(framed.end(), expected.begin(), expected.end());
  EXPECT_EQ(request, framed);
  close_stdin();
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(logged("Failed to get virtual channel response: failed to fill whole buffer"));
  EXPECT_TRUE(logged("Virtual channel not ready, skipping app.run() to prevent chromium process spawn"));
  EXPECT_TRUE(logged("Failed to send shutdown signal: ()"));
  EXPECT_TRUE(logged("Exiting ZUL WebRTC Redirection Extension..."));
  EXPECT_EQ(app_.runs, 0);
}

TEST_F(MainFlow, EveryStartUpFailureExitsZeroWithoutTheLoop) {
  struct Case {
    const char *what;
    std::function<void(MainFlow &)> host;
    const char *line;
  } cases[] = {
      {"an answer of another kind",
       [](MainFlow &t) {
         t.send(flow_setup_answer("", {}, ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_MANIFEST_RESPONSE));
       },
       "Failed to get virtual channel response: Response type mismatch"},
      {"an event before the answer", [](MainFlow &t) { t.send(flow_event(FlowEvent::Ready)); },
       "Failed to get virtual channel response: Received invalid message case: "},
      {"a relay path too long for a socket address",
       [](MainFlow &t) { t.send(flow_setup_answer("/tmp/" + std::string(200, 'p'), t.token_)); },
       "Failed to connect to virtual channel IPC: "},
      {"no socket at the relay path", [](MainFlow &t) { t.send(flow_setup_answer(t.relay_path_, t.token_)); },
       "Failed to connect to virtual channel IPC: "},
      {"standard input ends before the ready event",
       [](MainFlow &t) {
         t.listen_relay();
         t.send(flow_setup_answer(t.relay_path_, t.token_));
         t.close_stdin();
       },
       "Failed to wait for virtual channel ready event: failed to fill whole buffer"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    ext_in_ = host_out_ = host_in_ = ext_out_ = listener_ = -1;
    ::unlink(relay_path_.c_str());
    logs_.clear();
    SetUp();
    start();
    ASSERT_FALSE(take_request().empty());
    c.host(*this);
    ASSERT_EQ(finish(), 0);
    bool found = false;
    for (auto &r : logs_.records())
      if (r.target == "ZUL:webrtc-main" && r.message.rfind(c.line, 0) == 0) found = true;
    EXPECT_TRUE(found) << c.line;
    EXPECT_TRUE(logged("Virtual channel not ready, skipping app.run() to prevent chromium process spawn"));
    EXPECT_EQ(app_.runs, 0);
  }
}

TEST_F(MainFlow, BridgesUntilStandardInputEnds) {
  listen_relay();
  start();
  ASSERT_FALSE(take_request().empty());
  send(flow_setup_answer(relay_path_, token_));
  const int relay = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(relay, 0);
  // The token first, with nothing around it.
  std::vector<std::uint8_t> first(32);
  ASSERT_EQ(::recv(relay, first.data(), 32, MSG_WAITALL), 32);
  EXPECT_EQ(first, token_);
  // Other events are skipped; a ready event for any name ends the wait.
  send(flow_event(FlowEvent::Closed));
  send(flow_event(FlowEvent::Views));
  send(flow_event(FlowEvent::Ready, "another-name"));
  ASSERT_TRUE(app_.view->wait_scripts(0));
  // Channel to page.
  ASSERT_EQ(::write(relay, "hello", 5), 5);
  ASSERT_TRUE(app_.view->wait_scripts(1));
  EXPECT_EQ(app_.view->scripts()[0], "globalThis.zul_webview_ipc.onWebViewMessage({data:'aGVsbG8='});");
  EXPECT_EQ(app_.view->names(), std::vector<std::string>{"ipc"});
  // Page to channel.
  app_.view->inject("d29ybGQ=");
  char back[5];
  ASSERT_EQ(::recv(relay, back, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(back, 5), "world");
  EXPECT_TRUE(app_.wait_runs(1, std::chrono::milliseconds(5000)));
  // Standard input ends: the loop stops and the process ends, well within 5 s.
  const auto t0 = std::chrono::steady_clock::now();
  close_stdin();
  // The extension finishes sending; the relay then closes its end.
  char c;
  EXPECT_EQ(::recv(relay, &c, 1, 0), 0);
  ::close(relay);
  EXPECT_EQ(finish(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  std::size_t skipped = 0;
  for (auto &r : logs_.records())
    if (r.message.rfind("WaitForEvent - Expected VirtualChannelReadyEvent. Received: ", 0) == 0) ++skipped;
  EXPECT_EQ(skipped, 2u);
  EXPECT_TRUE(logged("WaitForEvent - Received 'VirtualChannelReadyEvent' for virtual channel 'another-name'"));
  EXPECT_TRUE(logged("Received shutdown signal, terminating tasks gracefully"));
  EXPECT_TRUE(logged("All tasks completed or timed out"));
  EXPECT_TRUE(logged("Exiting ZUL WebRTC Redirection Extension..."));
}

}  // namespace
