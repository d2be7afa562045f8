#include "pcsc/scard_monitor.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <thread>

#include "pcsc/pcsc_backend.hpp"
#include "pcsc/scard_status_change.hpp"
#include "wuk/runtime/main_context.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/sync.h"
#include "wuk/runtime/task.h"
#include "zul/log.hpp"

namespace zul::features::smartcard {

namespace {

constexpr const char *kMonitorLog = "ZUL:smartcard";

struct MonitorMessage {
  enum class Kind { States, Cancelled, Failed } kind = Kind::States;
  std::vector<ReaderState> states;
  Rv code = 0;
};

// One run of the monitor: what stop needs to end its thread.
struct MonitorRun {
  explicit MonitorRun(wuk::rt::Receiver<MonitorMessage> r) : rx(std::move(r)) {}
  std::atomic<bool> stop{false};
  std::atomic<bool> thread_done{false};
  // The thread's wait in the service ended cancelled (by stop's cancel).
  std::atomic<bool> wait_cancelled{false};
  wuk::rt::Receiver<MonitorMessage> rx;
  std::mutex back_mutex;
  std::optional<wuk::rt::UnboundedSender<std::vector<ReaderState>>> back_tx;
};

std::string monitor_thread_id(const std::thread::id &id) {
  return fmt::format("{:#x}", std::hash<std::thread::id>{}(id));
}

void monitor_thread(Context ctx, wuk::rt::Sender<MonitorMessage> tx,
                    wuk::rt::Receiver<std::vector<ReaderState>> back, std::shared_ptr<MonitorRun> run) {
  // Thread names are limited to 15 characters.
  pthread_setname_np(pthread_self(), "Smartcard monit");
  struct Done {
    MonitorRun &run;
    ~Done() { run.thread_done = true; }
  } done{*run};
  std::vector<ReaderState> list = {{std::string(kPnpNotificationReader), 0, 0, {}}};
  Rv code = 0;
  for (;;) {
    if (run->stop) return;
    auto names = ctx.list_readers();
    if (names.is_err()) {
      code = names.error();
      break;
    }
    if (!reconcile_readers(list, names.value())) {
      for (auto &s : list) s.current_state = s.event_state;
      if (run->stop) return;
      Rv r = ctx.get_status_change(std::nullopt, list);
      if (r != rv::kSuccess) {
        code = r;
        break;
      }
    }
    MonitorMessage m;
    m.states = std::move(list);
    if (wuk::rt::wait_here(tx.send(std::move(m))).is_err()) return;
    auto returned = wuk::rt::wait_here(back.recv());
    if (!returned) return;
    list = std::move(*returned);
  }
  if (code == rv::kCancelled) run->wait_cancelled = true;
  MonitorMessage last;
  last.kind = code == rv::kCancelled ? MonitorMessage::Kind::Cancelled : MonitorMessage::Kind::Failed;
  last.code = code;
  (void)wuk::rt::wait_here(tx.send(std::move(last)));
}

}  // namespace

struct SCardMonitorInner : std::enable_shared_from_this<SCardMonitorInner> {
  std::shared_ptr<PcscApi> api;
  GMainContext *main = nullptr;
  SCardMonitor::Callback callback;
  std::optional<Context> context;
  std::jthread thread;
  std::shared_ptr<MonitorRun> run;
  GSource *retry = nullptr;

  void init_context();
  void stop();
};

namespace {

wuk::rt::Task<void> monitor_receive(std::shared_ptr<SCardMonitorInner> state, std::shared_ptr<MonitorRun> run) {
  for (;;) {
    std::optional<MonitorMessage> m = co_await run->rx.recv();
    if (!m || run->stop) co_return;
    switch (m->kind) {
      case MonitorMessage::Kind::States: {
        ZUL_LOG_DEBUG(kMonitorLog, "Wait for change completed");
        if (state->callback) state->callback(m->states);
        std::lock_guard lock(run->back_mutex);
        if (run->back_tx) (void)run->back_tx->send(std::move(m->states));
        break;
      }
      case MonitorMessage::Kind::Cancelled:
        ZUL_LOG_DEBUG(kMonitorLog, "Wait for change cancelled");
        co_return;
      case MonitorMessage::Kind::Failed:
        ZUL_LOG_WARN(kMonitorLog, "Wait for change failed: {}", rv_to_string(m->code));
        state->init_context();
        co_return;
    }
  }
}

gboolean monitor_retry(gpointer data) {
  auto weak = static_cast<std::weak_ptr<SCardMonitorInner> *>(data);
  if (auto state = weak->lock()) {
    if (state->retry) g_source_unref(state->retry);
    state->retry = nullptr;
    state->init_context();
  }
  return G_SOURCE_REMOVE;
}

void monitor_retry_free(gpointer data) { delete static_cast<std::weak_ptr<SCardMonitorInner> *>(data); }

}  // namespace

void SCardMonitorInner::init_context() {
  stop();
  auto ctx = Context::establish(api, kScopeSystem);
  if (ctx.is_err()) {
    retry = g_timeout_source_new_seconds(5);
    g_source_set_callback(retry, monitor_retry, new std::weak_ptr<SCardMonitorInner>(weak_from_this()),
                          monitor_retry_free);
    g_source_attach(retry, main);
    return;
  }
  ZUL_LOG_DEBUG(kMonitorLog, "Monitor context established");
  context = ctx.value();
  auto [tx, rx] = wuk::rt::channel<MonitorMessage>(10);
  auto [back_tx, back_rx] = wuk::rt::unbounded_channel<std::vector<ReaderState>>();
  run = std::make_shared<MonitorRun>(std::move(rx));
  run->back_tx.emplace(std::move(back_tx));
  wuk::rt::spawn_local(main, monitor_receive(shared_from_this(), run));
  try {
    thread = std::jthread(monitor_thread, *context, std::move(tx), std::move(back_rx), run);
    ZUL_LOG_DEBUG(kMonitorLog, "Started smartcard monitor thread {}", monitor_thread_id(thread.get_id()));
  } catch (const std::exception &e) {
    ZUL_LOG_WARN(kMonitorLog, "Failed to start smartcard monitor thread: {}", e.what());
  }
}

void SCardMonitorInner::stop() {
  ZUL_LOG_DEBUG(kMonitorLog, "Stopping smartcard monitor");
  if (retry) {
    g_source_destroy(retry);
    g_source_unref(retry);
    retry = nullptr;
  }
  // The thread ends wherever it is: before a wait (the flag), in the wait
  // (the cancel), on a full queue (closed) or waiting for its list (the
  // return path is gone).
  if (run) {
    run->stop = true;
    run->rx.close();
    std::lock_guard lock(run->back_mutex);
    run->back_tx.reset();
  }
  if (context) {
    Rv r = context->cancel();
    if (r != rv::kSuccess) ZUL_LOG_WARN(kMonitorLog, "Failed to cancel smartcard monitor context: {}", rv_to_string(r));
  }
  if (thread.joinable()) {
    ZUL_LOG_DEBUG(kMonitorLog, "Joining smartcard monitor thread {}", monitor_thread_id(thread.get_id()));
    // A cancel that comes before the thread entered its wait ends nothing:
    // repeat it until the thread is done.
    while (run && !run->thread_done) {
      if (context) (void)context->cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread.join();
    // Stop closed the task's queue, so the thread's last message never
    // reaches it: the cancelled wait is said here instead.
    if (run && run->wait_cancelled) ZUL_LOG_DEBUG(kMonitorLog, "Wait for change cancelled");
  }
  context.reset();
  run.reset();
}

bool reconcile_readers(std::vector<ReaderState> &states, const std::vector<std::string> &names) {
  std::size_t before = states.size();
  std::erase_if(states, [](const ReaderState &s) { return (s.event_state & 0x1) || (s.event_state & 0x4); });
  bool changed = states.size() != before;
  for (const auto &name : names) {
    bool known = std::any_of(states.begin(), states.end(), [&](const ReaderState &s) { return s.reader_name == name; });
    if (!known) {
      states.push_back({name, 0, 0, {}});
      changed = true;
    }
  }
  return changed;
}

SCardMonitor::SCardMonitor(std::shared_ptr<PcscApi> api, GMainContext *main)
    : inner_(std::make_shared<SCardMonitorInner>()) {
  inner_->api = std::move(api);
  inner_->main = main;
}

SCardMonitor::~SCardMonitor() { inner_->stop(); }

void SCardMonitor::start(Callback callback) {
  ZUL_LOG_DEBUG(kMonitorLog, "Starting smartcard monitor");
  inner_->callback = std::move(callback);
  inner_->init_context();
}

void SCardMonitor::stop() { inner_->stop(); }

}  // namespace zul::features::smartcard
