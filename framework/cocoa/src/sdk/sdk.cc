// The SDK thread, its command loop, the SDK handle and the connect and probe
// roads from the main thread to the SDK thread and back.
//
// GCC 12 reports the runtime's optional poll results as maybe uninitialised
// once they are inlined into the coroutines below; they are always
// constructed before they are read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <zul/cocoa/sdk.hpp>

#include <zul/cocoa/enums.hpp>

#include <pthread.h>

#include <algorithm>
#include <mutex>

#include "sdk/sdk_private.hpp"

#include <wuk/runtime/main_context.h>
#include <wuk/runtime/panic.h>
#include <wuk/runtime/task.h>
#include <zul/cocoa/connection_proxy.hpp>
#include <zul/cocoa/feature_handlers.hpp>
#include <zul/core/fatal.hpp>
#include <zul/core/main-context.hpp>
#include <zul/log.hpp>
#include <zul/zul-system-resource-monitor.h>

namespace zul::cocoa {

const char kSendFailedFull[] = "send failed because channel is full";
const char kSendFailedGone[] = "send failed because receiver is gone";

namespace {
constexpr const char *kSdkTarget = "ZUL:zul";
}  // namespace


void cancel_connect(const std::shared_ptr<ConnectCanceller> &canceller) {
  std::lock_guard lock(canceller->lock);
  canceller->cancelled = true;
  if (canceller->client == nullptr) return;
  ZulClient *client = ZUL_CLIENT(g_object_ref(canceller->client));
  wuk::rt::invoke_on(canceller->context, [client] {
    zul::session::client::disconnect(client);
    g_object_unref(client);
  });
}

namespace {

struct SdkLoopState {
  ZulSystemResourceMonitor *monitor = nullptr;
  ~SdkLoopState() { release_monitor(); }
  void release_monitor() {
    if (monitor != nullptr) zul_system_resource_monitor_unref(std::exchange(monitor, nullptr));
  }
};

wuk::rt::Task<void> sdk_command_loop(wuk::rt::Receiver<ZulCommand> rx, GMainLoop *loop,
                                     std::shared_ptr<ConnectCanceller> canceller, std::shared_ptr<ThreadEnd> end) {
  SdkLoopState state;
  std::optional<wuk::rt::Receiver<ZulCommand>> receiver(std::move(rx));
  // A fault in a command's handling ends the loop, and the thread with it:
  // a thread left running without its loop would never end, and whoever
  // joins it (the handle's release) would wait for ever.
  try {
    for (;;) {
      auto next = receiver->recv();
      std::optional<ZulCommand> command = co_await std::move(next);
      // No sender left without a Shutdown, or the handle released while a
      // command waited: ended like a Shutdown (waiting commands go unrun).
      if (!command || canceller->shutting_down.load()) {
        ZUL_LOG_INFO(kSdkTarget, "Received shutdown signal, terminating main loop");
        state.release_monitor();
        command.reset();
        receiver.reset();
        break;
      }
      if (auto *c = std::get_if<command::StartResourceMonitor>(&*command)) {
        (void)c;
        ZulSystemResourceMonitor *fresh = zul_system_resource_monitor_new("viewer", nullptr);
        state.release_monitor();
        state.monitor = fresh;
      } else if (auto *c = std::get_if<command::Connect>(&*command)) {
        auto task = connect_procedure(std::move(c->data), std::move(c->on_disconnect), canceller);
        ConnectResult result = co_await std::move(task);
        auto completion = std::move(c->completion);
        completion->done(std::move(result));
        completion.reset();
      } else if (auto *c = std::get_if<command::Probe>(&*command)) {
        auto task = probe_procedure(std::move(c->endpoints), c->timeout);
        std::vector<ProbeData> reachable = co_await std::move(task);
        auto on_result = std::move(c->on_result);
        on_result(std::move(reachable));
      } else {
        ZUL_LOG_INFO(kSdkTarget, "Received shutdown signal, terminating main loop");
        state.release_monitor();
        command.reset();
        receiver.reset();  // commands still waiting are destroyed unrun
        break;
      }
    }
  } catch (...) {
    ZUL_LOG_ERROR(kSdkTarget, "Command loop failed: {}", wuk::panic_message(std::current_exception()));
    end->faulted.store(true);
    receiver.reset();
  }
  g_main_loop_quit(loop);
}

void sdk_thread_body(wuk::rt::Receiver<ZulCommand> rx, GMainContext *context,
                     std::shared_ptr<ConnectCanceller> canceller, std::shared_ptr<ThreadEnd> end) {
  // Named, so that what still runs as the process ends can be told apart.
  pthread_setname_np(pthread_self(), "zul-sdk");
  if (!g_main_context_acquire(context)) {
    ZUL_LOG_ERROR(kSdkTarget, "Can't make the main context the thread default");
    g_main_context_unref(context);
    return;
  }
  g_main_context_push_thread_default(context);
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  wuk::rt::spawn_local(context, sdk_command_loop(std::move(rx), loop, std::move(canceller), std::move(end)));
  g_main_loop_run(loop);
  while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_release(context);
  g_main_context_unref(context);
}

}  // namespace

Zul Zul::run() {
  zul::cocoa::install_default_input_commands();
  zul::cocoa::install_default_timezone_commands();
  zul::cocoa::install_default_idle_warning_commands();
  Zul z;
  auto [tx, rx] = wuk::rt::channel<ZulCommand>(1);
  z.sender_.emplace(std::move(tx));
  // The SDK thread's own context, installed as the framework's main
  // context: every framework source (the session core's timers among them)
  // is attached to it and dispatched on the SDK thread.
  z.context_ = g_main_context_new();
  zul::set_main_context(z.context_);
  z.canceller_ = std::make_shared<ConnectCanceller>();
  z.canceller_->context = z.context_;
  g_main_context_ref(z.context_);
  z.thread_end_ = std::make_shared<ThreadEnd>();
  try {
      z.join_.emplace(
          [rx = std::move(rx), ctx = z.context_, canceller = z.canceller_, end = z.thread_end_]() mutable {
            sdk_thread_body(std::move(rx), ctx, std::move(canceller), end);
            end->set();
          });
  } catch (...) {
    zul::fatal("failed to spawn thread");
  }
  return z;
}

Zul::~Zul() {
  if (join_ && join_->joinable()) join_->detach();
  if (context_ != nullptr) g_main_context_unref(context_);
}

bool Zul::end_thread(std::chrono::steady_clock::time_point deadline) {
  if (!join_ || !join_->joinable()) return true;
  if (auto posted = post(command::Shutdown{}); posted.is_err()) {
    // A command waits (a connect the caller cancelled): the loop ends as
    // for a Shutdown once that one is done.
    canceller_->shutting_down.store(true);
  }
  drop_sender();
  if (!thread_end_->wait_until(deadline)) {
    ZUL_LOG_WARN(kSdkTarget, "SDK thread still running at the shut-down's end, left to the process's exit");
    join_->detach();
    join_.reset();
    return false;
  }
  join_->join();
  join_.reset();
  if (ended_by_fault())
    ZUL_LOG_WARN(kSdkTarget, "Unable to join glib mainloop thread");
  else
    ZUL_LOG_INFO(kSdkTarget, "SDK thread joined");
  return true;
}

bool Zul::ended_by_fault() const noexcept { return thread_end_ && thread_end_->faulted.load(); }

wuk::Result<wuk::Ok, PostError> Zul::post(ZulCommand command) {
  if (!sender_) return wuk::err(PostError{kSendFailedGone, std::move(command)});
  auto r = sender_->try_send(std::move(command));
  if (r.is_ok()) return wuk::ok;
  auto &e = r.error();
  return wuk::err(PostError{e.is_full() ? kSendFailedFull : kSendFailedGone, std::move(e.value)});
}

}  // namespace zul::cocoa

using namespace zul::cocoa;

ZulCocoaProxy::ZulCocoaProxy() : sdk(Zul::run()) {}

ZulCocoaProxy::~ZulCocoaProxy() {
  if (ended) return;
  auto posted = sdk.post(command::Shutdown{});
  if (posted.is_err()) {
    ZUL_LOG_WARN("ZUL:zul", "Unable to send shutdown signal to ZUL: '{}'", posted.error().text);
    sdk.canceller()->shutting_down.store(true);
  } else {
    auto join = sdk.take_join_handle();
    if (!join) {
      ZUL_LOG_WARN("ZUL:zul", "glib mainloop thread join handle is None");
    } else if (join->joinable()) {
      join->join();
      // The fault itself was logged where it happened; it is dropped here.
      if (sdk.ended_by_fault()) ZUL_LOG_WARN("ZUL:zul", "Unable to join glib mainloop thread");
    }
  }
  sdk.drop_sender();
}

void ZulCocoaProxy::start_resource_monitor() { (void)sdk.post(command::StartResourceMonitor{}); }

bool ZulCocoaProxy::probe(std::vector<ProbeData> endpoints, std::chrono::nanoseconds timeout,
                          std::function<void(std::vector<ProbeData>)> on_result) {
  return sdk.post(command::Probe{std::move(endpoints), timeout, std::move(on_result)}).is_ok();
}

wuk::Result<wuk::Ok, std::string> ZulCocoaProxy::connect(ConnectData data, DisconnectCallback on_disconnect,
                                                         std::unique_ptr<ConnectCompletion> completion) {
  auto posted = sdk.post(command::Connect{std::move(data), std::move(on_disconnect), std::move(completion)});
  if (posted.is_err()) return wuk::err(std::string(posted.error().text));
  return wuk::ok;
}

void ZulCocoaProxy::cancel_connect() {
  if (guard.is_held()) zul::cocoa::cancel_connect(sdk.canceller());
}

bool ZulCocoaProxy::shut_down(std::chrono::steady_clock::time_point deadline) {
  if (std::exchange(ended, true) || !sdk.has_thread()) return true;
  ZUL_LOG_INFO("ZUL:zul", "Shutting down: closing the sessions, then the SDK thread");
  cancel_connect();
  auto closed = std::make_shared<ThreadEnd>();
  wuk::rt::invoke_on(sdk.context(), [closed] { end_connections([closed] { closed->set(); }); });
  const bool sessions = closed->wait_until(deadline);
  if (!sessions) ZUL_LOG_WARN("ZUL:zul", "Sessions still closing at the shut-down's end");
  // The thread is given what is left, and a moment at least: its loop
  // ends at once when nothing runs on it any more.
  const auto floor = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  const bool thread = sdk.end_thread(std::max(deadline, floor));
  return sessions && thread;
}

extern "C" {

ZulCocoaProxy *zul_cocoa_proxy_new(void) { return new ZulCocoaProxy(); }

void zul_cocoa_proxy_free(ZulCocoaProxy *proxy) {
  ZUL_REQUIRE_NON_NULL(proxy);
  delete proxy;
}

void zul_cocoa_proxy_start_resource_monitor(ZulCocoaProxy *proxy) {
  ZUL_REQUIRE_NON_NULL(proxy);
  proxy->start_resource_monitor();
}

void zul_cocoa_proxy_cancel_connect(ZulCocoaProxy *proxy) {
  ZUL_REQUIRE_NON_NULL(proxy);
  proxy->cancel_connect();
}

}  // extern "C"

namespace {

// Reports a failure found before the command reached the SDK thread.
void sdk_report_early_failure(const ZulCocoaConnectCompletion &completion, std::string message) {
  ZUL_LOG_WARN("ZUL:zul", "{}", message);
  dispatch_to_main([completion, message = std::move(message)] {
    completion(ObjcError::from_code_and_message(ZUL_COCOA_CONNECTION_ERROR_OTHER, message), nullptr);
  });
}

}  // namespace

void zul_cocoa_proxy_connect(ZulCocoaProxy *proxy, const RawConnectionConfig *config, const char *session_id,
                             const char *auth_token, const char *extension_data, const MetadataDictionary *metadata,
                             ZulCocoaDisconnectionHandler on_disconnect, ZulCocoaConnectCompletion completion) {
  ZUL_REQUIRE_NON_NULL(proxy);
  ZUL_REQUIRE_NON_NULL(config);
  require_block(static_cast<bool>(on_disconnect));
  require_block(static_cast<bool>(completion));
  auto guard = proxy->acquire_guard();
  if (guard.is_err()) return sdk_report_early_failure(completion, "Connect failed: proxy busy");
  auto data = ConnectData::from_raw_config(*config, session_id, auth_token, extension_data, metadata);
  if (data.is_err()) return sdk_report_early_failure(completion, "Unable to construct ConnectData: " + data.error());

  auto done = std::make_unique<ConnectCompletion>();
  done->guard.emplace(std::move(guard).value());
  // On the SDK thread: post the result, then give the guard back (the
  // completion's holder releases it right after this returns).
  done->done = [completion](ConnectResult result) {
    if (result.is_err()) {
      ObjcError error = connect_error_to_objc(result.error());
      dispatch_to_main([completion, error = std::move(error)] { completion(error, nullptr); });
    } else {
      auto connection = std::make_shared<Connection>(std::move(result).value());
      dispatch_to_main([completion, connection] {
        completion(std::nullopt, zul_cocoa_connection_proxy_new_handle(std::move(*connection)));
      });
    }
  };
  DisconnectCallback disconnect = [on_disconnect](std::uint32_t reason) {
    dispatch_to_main([on_disconnect, reason] { on_disconnect(disconnection_reason_from_core(reason)); });
  };
  auto posted = proxy->connect(std::move(data).value(), std::move(disconnect), std::move(done));
  if (posted.is_err()) sdk_report_early_failure(completion, "Connect failed: " + posted.error());
}

bool zul_cocoa_proxy_probe(ZulCocoaProxy *proxy, const std::vector<ZulCocoaProbeEndpointValue> *endpoints,
                           std::uint64_t timeout_ms, ZulCocoaProbeHandler handler) {
  ZUL_REQUIRE_NON_NULL(proxy);
  std::vector<ProbeData> list;
  if (endpoints != nullptr)
    for (const auto &e : *endpoints)
      if (e.target_host) list.push_back(ProbeData{*e.target_host, e.transport_type});
  require_block(static_cast<bool>(handler));
  auto timeout = std::chrono::seconds(timeout_ms / 1000) + std::chrono::nanoseconds((timeout_ms % 1000) * 1000000);
  return proxy->probe(std::move(list), timeout, [handler](std::vector<ProbeData> reachable) {
    dispatch_to_main([handler, reachable = std::move(reachable)] {
      std::vector<ZulCocoaProbeEndpointValue> out;
      for (const auto &p : reachable) out.push_back(ZulCocoaProbeEndpointValue{p.target_host, p.transport_type});
      handler(std::move(out));
    });
  });
}
