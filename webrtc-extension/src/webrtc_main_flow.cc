#include "webrtc_main_flow.hpp"

#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include <wuk/runtime/combinators.h>
#include <wuk/runtime/sync.h>

#include "rolling_log.hpp"

namespace zul::webrtc {

namespace {

using namespace std::chrono_literals;

constexpr const char *kMainTarget = "ZUL:webrtc-main";

struct Unit {};

// Standard input after the ready event: read and thrown away; its end asks
// the application to stop. Runs on the runtime's blocking pool and ends when
// told to (an eventfd), so that the runtime's shutdown never waits on a read.
class StdinDrain {
 public:
  StdinDrain() : stop_fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~StdinDrain() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }
  void run(int fd, ExtensionApp *app) {
    char buf[4096];
    for (;;) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      const int n = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ZUL_LOG_INFO(kMainTarget, "Standard input ended, stopping the app");
        app->quit();
        return;
      }
    }
  }
  void stop() {
    if (stop_fd_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
    }
  }

 private:
  int stop_fd_;
};

struct MainTaskInputs {
  pid_t pid;
  int in_fd;
  int out_fd;
  wuk::rt::OneshotSender<Unit> ready_tx;
  wuk::rt::OneshotReceiver<Unit> shutdown_rx;
  CommandSender to_page_tx;
  CommandReceiver to_page_rx;
  CommandReceiver from_page_rx;
  std::shared_ptr<WebViewPort> webview;
  std::shared_ptr<PageToChannel> page_holder;
  std::uint32_t request_counter;
  std::shared_ptr<StdinDrain> drain;
  ExtensionApp *app;
};

std::string flow_socket_debug(const wuk::rt::net::UnixStream &s) {
  return fmt::format("\"{}\"", s.peer_address().host);
}

wuk::rt::Task<IoResult<wuk::rt::net::UnixStream>> setup_and_connect_virtual_channel_ipc(std::string path) {
  // What a Unix socket address can hold (with its terminating zero).
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    co_return wuk::err(IoError{IoErrorKind::InvalidData, "path must be shorter than SUN_LEN"});
  auto connect = wuk::rt::net::UnixStream::connect(path);
  auto r = co_await std::move(connect);
  if (r.is_err()) co_return wuk::err(IoError::from_errno(r.error().value()));
  co_return std::move(r).value();
}

// Waits for one branch: the shutdown signal or the end of a bridge task,
// polled from a random one on every wake. The branch's index, and the text
// of the task's failure when it ended by one.
struct SelectEnd {
  int branch = -1;
  std::optional<std::string> failure;
};

// Waits up to 5 s for a bridge task; true when it ended. The shutdown
// signal, when it comes meanwhile, queues the stop commands.
template <class H>
wuk::rt::Task<bool> flow_wait_task(H &handle, wuk::rt::OneshotReceiver<Unit> &shutdown,
                                   std::function<void()> &on_shutdown) {
  wuk::rt::Sleep deadline = wuk::rt::sleep(5s);
  auto wait = wuk::rt::poll_fn([&](wuk::rt::Context &cx) -> wuk::rt::Poll<bool> {
    try {
      if (handle.poll(cx).ready()) return true;
    } catch (const wuk::rt::JoinError &) {
      return true;
    }
    if (!shutdown.is_terminated() && shutdown.poll(cx).ready()) {
      on_shutdown();
      // The stop may have ended the task already.
      try {
        if (handle.poll(cx).ready()) return true;
      } catch (const wuk::rt::JoinError &) {
        return true;
      }
    }
    if (deadline.poll(cx).ready()) return false;
    return wuk::rt::pending;
  });
  co_return co_await std::move(wait);
}

}  // namespace

std::optional<zul::log::Level> log_level_from_env(const char *value) {
  if (value == nullptr || *value == '\0' || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
  const std::string_view v = value;
  if (v == "debug") return zul::log::Level::Debug;
  if (v == "warn" || v == "warning") return zul::log::Level::Warn;
  if (v == "error") return zul::log::Level::Error;
  return zul::log::Level::Info;
}

std::string log_dir_from_env(const char *value) {
  if (value != nullptr && *value != '\0' && g_utf8_validate(value, -1, nullptr)) return value;
  return std::string(g_get_user_state_dir()) + "/zulviewer/logs";
}

namespace {

wuk::rt::Task<void> run_main_task(std::unique_ptr<MainTaskInputs> in) {
  ZUL_LOG_INFO(kMainTarget, "Starting async tasks.");

  // The one request.
  ++in->request_counter;
  std::string id = std::to_string(in->request_counter);
  ZUL_LOG_INFO(kMainTarget,
               "SetupVirtualChannel - Sending message request with id: '{}' and virtual channel name: '{}'", id,
               kSignalingChannel);
  {
    Zul__Extensions__SetupVirtualChannelRequest setup = ZUL__EXTENSIONS__SETUP_VIRTUAL_CHANNEL_REQUEST__INIT;
    std::string name = kSignalingChannel;
    setup.virtual_channel_name = name.data();
    setup.relay_client_process_id = in->pid;
    Zul__Extensions__Request request = ZUL__EXTENSIONS__REQUEST__INIT;
    request.request_id = id.data();
    request.request_case = ZUL__EXTENSIONS__REQUEST__REQUEST_SETUP_VIRTUAL_CHANNEL_REQUEST;
    request.setup_virtual_channel_request = &setup;
    auto write = write_request(request, in->out_fd);
    auto written = co_await std::move(write);
    if (written.is_err()) {
      ZUL_LOG_ERROR(kMainTarget, "Failed to setup virtual channel: {}", written.error().text);
      co_return;
    }
  }

  // Its answer: the first message after the request.
  std::string relay_path;
  std::vector<std::uint8_t> token;
  {
    auto read = read_message(in->in_fd);
    auto message = co_await std::move(read);
    if (message.is_err()) {
      ZUL_LOG_ERROR(kMainTarget, "Failed to get virtual channel response: {}", message.error().text);
      co_return;
    }
    auto response = read_response(std::move(message).value());
    if (response.is_err()) {
      ZUL_LOG_ERROR(kMainTarget, "SetupVirtualChannel - Failed to get response. {}", response.error().text);
      ZUL_LOG_ERROR(kMainTarget, "Failed to get virtual channel response: {}", response.error().text);
      co_return;
    }
    const HostPayload &payload = response.value();
    if (payload.name() != "SetupVirtualChannelResponse") {
      ZUL_LOG_ERROR(kMainTarget, "SetupVirtualChannel - Was expecting 'SetupVirtualChannelResponse'. Received: {}",
                    debug_case(payload.field, payload.value));
      ZUL_LOG_ERROR(kMainTarget, "Failed to get virtual channel response: {}", "Response type mismatch");
      co_return;
    }
    const auto *setup = payload.as<Zul__Extensions__SetupVirtualChannelResponse>();
    const std::string name = setup && setup->virtual_channel_name ? setup->virtual_channel_name : "";
    relay_path = setup && setup->relay_path ? setup->relay_path : "";
    if (setup && setup->virtual_channel_auth_token.data)
      token.assign(setup->virtual_channel_auth_token.data,
                   setup->virtual_channel_auth_token.data + setup->virtual_channel_auth_token.len);
    ZUL_LOG_INFO(kMainTarget,
                 "SetupVirtualChannel - Received virtual channel name: '{}' and relay path: '{}' in response", name,
                 relay_path);
  }

  // The relay connection and its token.
  auto connect = setup_and_connect_virtual_channel_ipc(relay_path);
  auto connected = co_await std::move(connect);
  if (connected.is_err()) {
    ZUL_LOG_ERROR(kMainTarget, "Failed to connect to virtual channel IPC: {}", connected.error().text);
    co_return;
  }
  wuk::rt::net::UnixStream socket = std::move(connected).value();
  ZUL_LOG_INFO(kMainTarget, "SetupAndConnectUnixSocket - Created unix socket: {}", flow_socket_debug(socket));
  ZUL_LOG_DEBUG(kMainTarget, "Starting Virtual Channel auth token transfer over Named Pipe/Unix Socket");
  {
    auto write = socket.write_all(std::span<const std::uint8_t>(token.data(), token.size()));
    auto w = co_await std::move(write);
    if (w.is_err()) {
      ZUL_LOG_ERROR(kMainTarget, "Failed to write auth token: {}", IoError::from_errno(w.error().value()).text);
      co_return;
    }
  }
  ZUL_LOG_DEBUG(kMainTarget, "Ending Virtual Channel auth token transfer over Named Pipe/Unix Socket");

  // The ready event: other messages are logged and skipped.
  for (;;) {
    auto read = read_message(in->in_fd);
    auto message = co_await std::move(read);
    if (message.is_err()) {
      ZUL_LOG_ERROR(kMainTarget, "Failed to wait for virtual channel ready event: {}", message.error().text);
      co_return;
    }
    auto event = read_event(std::move(message).value());
    if (event.is_err()) {
      ZUL_LOG_ERROR(kMainTarget, "WaitForEvent - Failed to get event. Error: {}", event.error().text);
      continue;
    }
    auto [matches, text] = validate_event("VirtualChannelReadyEvent", event.value());
    if (!matches) {
      ZUL_LOG_ERROR(kMainTarget, "WaitForEvent - Expected VirtualChannelReadyEvent. Received: {}", text);
      continue;
    }
    ZUL_LOG_INFO(kMainTarget, "WaitForEvent - {}", text);
    break;
  }

  ZUL_LOG_INFO(kMainTarget, "Virtual channel ready, setting up webview.");
  (void)in->ready_tx.send(Unit{});
  {
    auto drain = in->drain;
    const int fd = in->in_fd;
    ExtensionApp *app = in->app;
    wuk::rt::spawn_blocking([drain, fd, app] { drain->run(fd, app); }).detach();
  }

  auto [read_half, write_half] = socket.split();
  CommandSender stop_to_page = in->to_page_tx;
  auto reader = wuk::rt::spawn(start_virtual_channel_reader(std::move(read_half), std::move(in->to_page_tx)));
  auto writer = wuk::rt::spawn(start_virtual_channel_writer(std::move(write_half), std::move(in->from_page_rx)));
  ZUL_LOG_INFO(kMainTarget, "Spawning webview writer task");
  auto webview_writer = wuk::rt::spawn(start_webview_writer(std::move(in->to_page_rx), in->webview));
  socket = wuk::rt::net::UnixStream();
  std::array<bool, 3> ended{};

  std::minstd_rand random(std::random_device{}());
  SelectEnd end;
  {
    auto first = wuk::rt::poll_fn([&](wuk::rt::Context &cx) -> wuk::rt::Poll<SelectEnd> {
      const int start = static_cast<int>(random() % 4);
      for (int k = 0; k < 4; ++k) {
        const int i = (start + k) % 4;
        try {
          switch (i) {
            case 0:
              if (in->shutdown_rx.poll(cx).ready()) return SelectEnd{0, {}};
              break;
            case 1:
              if (reader.poll(cx).ready()) return SelectEnd{1, {}};
              break;
            case 2:
              if (writer.poll(cx).ready()) return SelectEnd{2, {}};
              break;
            default:
              if (webview_writer.poll(cx).ready()) return SelectEnd{3, {}};
              break;
          }
        } catch (const wuk::rt::JoinError &e) {
          return SelectEnd{i, std::string(e.what())};
        }
      }
      return wuk::rt::pending;
    });
    end = co_await std::move(first);
  }
  std::function<void()> send_stops = [&] {
    ZUL_LOG_INFO(kMainTarget, "Received shutdown signal, terminating tasks gracefully");
    if (stop_to_page.send(ChannelCommand::stop()).is_err())
      ZUL_LOG_ERROR(kMainTarget, "Failed to send stop command to virtual channel sender: {}", "channel closed");
    if (in->page_holder->sender.send(ChannelCommand::stop()).is_err())
      ZUL_LOG_ERROR(kMainTarget, "Failed to send stop command to webview sender: {}", "channel closed");
  };
  switch (end.branch) {
    case 0:
      send_stops();
      break;
    case 1:
      ended[0] = true;
      if (end.failure) ZUL_LOG_ERROR(kMainTarget, "Virtual channel reader task failed: {}", *end.failure);
      break;
    case 2:
      ended[1] = true;
      if (end.failure) ZUL_LOG_ERROR(kMainTarget, "Virtual channel writer task failed: {}", *end.failure);
      break;
    default:
      ended[2] = true;
      if (end.failure) ZUL_LOG_ERROR(kMainTarget, "Webview writer task failed: {}", *end.failure);
      break;
  }

  // The others, 5 s each. A shutdown asked for meanwhile (standard input
  // ended) still stops them, so that the process ends without waiting out
  // the time-outs.
  if (!ended[0]) {
    auto wait = flow_wait_task(reader, in->shutdown_rx, send_stops);
    if (!(co_await std::move(wait))) {
      ZUL_LOG_WARN(kMainTarget, "Virtual channel reader task did not complete within timeout");
      reader.abort();
    }
  }
  if (!ended[1]) {
    auto wait = flow_wait_task(writer, in->shutdown_rx, send_stops);
    if (!(co_await std::move(wait))) {
      ZUL_LOG_WARN(kMainTarget, "Virtual channel writer task did not complete within timeout");
      writer.abort();
    }
  }
  if (!ended[2]) {
    auto wait = flow_wait_task(webview_writer, in->shutdown_rx, send_stops);
    if (!(co_await std::move(wait))) {
      ZUL_LOG_WARN(kMainTarget, "Webview writer task did not complete within timeout");
      webview_writer.abort();
    }
  }
  ZUL_LOG_INFO(kMainTarget, "All tasks completed or timed out");
  // With the bridge over there is nothing left to show.
  in->app->quit();
}

}  // namespace

int run_extension(ExtensionApp &app, const ExtensionOptions &options) {
  logging::LogGuard guard;
  if (options.start_logging) {
    auto config = logging::defaults::logging();
    if (auto level = log_level_from_env(g_getenv("ZUL_LOG_LEVEL"))) config.level = level;
    config.directory = log_dir_from_env(g_getenv("ZUL_LOG_DIR"));
    // The host hands the session's tag in ZUL_LOG_CONNECTION_TAG; a
    // ZUL_SESSION_ID of the caller's own comes first.
    for (const char *name : {"ZUL_SESSION_ID", "ZUL_LOG_CONNECTION_TAG"}) {
      const char *session = g_getenv(name);
      if (session == nullptr || *session == '\0' || !g_utf8_validate(session, -1, nullptr)) continue;
      logging::change_log_tag(std::string(session));
      break;
    }
    guard = logging::init_logging(config, false, kLogFileName);
  }
  ZUL_LOG_INFO(kMainTarget, "Starting WebRTC Redirection Client Extension...");

  auto [to_page_tx, to_page_rx] = wuk::rt::unbounded_channel<ChannelCommand>();
  auto [from_page_tx, from_page_rx] = wuk::rt::unbounded_channel<ChannelCommand>();
  const pid_t pid = ::getpid();

  ZUL_LOG_INFO(kMainTarget, "About to create WebView instance");
  std::shared_ptr<WebViewPort> webview = app.create_webview();
  ZUL_LOG_INFO(kMainTarget, "WebView created successfully");

  auto page_holder = std::make_shared<PageToChannel>(std::move(from_page_tx));
  auto [shutdown_tx, shutdown_rx] = wuk::rt::oneshot<Unit>();

  ZUL_LOG_TRACE(kMainTarget, "Registering JavaScript callback handler 'ipc'");
  webview->add_js_callback("ipc", [holder = page_holder](std::string text) { handle_page_message(*holder, std::move(text)); });

  std::unique_ptr<wuk::rt::Runtime> rt;
  try {
    rt = options.make_runtime ? options.make_runtime() : std::make_unique<wuk::rt::Runtime>();
    if (!rt) throw std::runtime_error("no runtime");
  } catch (const std::exception &e) {
    const std::string line = fmt::format("Error: \"Failed to create runtime: {}\"", e.what());
    if (options.report_error)
      options.report_error(line);
    else
      std::fprintf(stderr, "%s\n", line.c_str());
    webview->add_js_callback("ipc", [](std::string) {});
    return 1;
  }

  auto [ready_tx, ready_rx] = wuk::rt::oneshot<Unit>();
  auto drain = std::make_shared<StdinDrain>();
  std::unique_ptr<MainTaskInputs> inputs(new MainTaskInputs{
      .pid = pid,
      .in_fd = options.in_fd,
      .out_fd = options.out_fd,
      .ready_tx = std::move(ready_tx),
      .shutdown_rx = std::move(shutdown_rx),
      .to_page_tx = std::move(to_page_tx),
      .to_page_rx = std::move(to_page_rx),
      .from_page_rx = std::move(from_page_rx),
      .webview = webview,
      .page_holder = page_holder,
      .request_counter = 1,
      .drain = drain,
      .app = &app,
  });
  auto main_task = rt->spawn(run_main_task(std::move(inputs)));

  // The event loop only once the channel is ready.
  if (rt->block_on(std::move(ready_rx)).has_value()) {
    ZUL_LOG_INFO(kMainTarget, "Virtual channel ready, starting app");
    app.run();
  } else {
    ZUL_LOG_INFO(kMainTarget, "Virtual channel not ready, skipping app.run() to prevent chromium process spawn");
  }

  if (shutdown_tx.send(Unit{}).has_value()) ZUL_LOG_WARN(kMainTarget, "Failed to send shutdown signal: {}", "()");

  {
    auto waited = wuk::rt::timeout(5s, main_task);
    try {
      if (!rt->block_on(std::move(waited)).has_value()) {
        main_task.abort();
        ZUL_LOG_WARN(kMainTarget, "Runtime task did not complete within timeout, aborted");
      }
    } catch (const wuk::rt::JoinError &e) {
      ZUL_LOG_ERROR(kMainTarget, "Runtime task completed with error: {}", e.what());
    }
  }
  ZUL_LOG_INFO(kMainTarget, "Exiting ZUL WebRTC Redirection Extension...");
  drain->stop();
  rt.reset();
  return 0;
}

}  // namespace zul::webrtc
