// The SDK thread: one background thread per process on which every object
// of the client core lives, fed by a command channel that holds at most one
// waiting command. `ZulCocoaProxy` is the handle through which the rest of
// the interface reaches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <glib.h>

#include <wuk/runtime/result.h>
#include <wuk/runtime/sync.h>
#include <zul/cocoa/async_serializer.hpp>
#include <zul/cocoa/connect.hpp>
#include <zul/cocoa/connection.hpp>
#include <zul/zul-cocoa.h>
#include <zul/zul-export.h>

namespace zul::cocoa {

using ConnectResult = wuk::Result<Connection, ConnectError>;

// The completion of a connect: called at most once; holds the connect guard,
// released when the completion has run or is destroyed unrun.
struct ConnectCompletion {
  std::function<void(ConnectResult)> done;
  std::optional<AsyncSerializerGuard> guard;
};

namespace command {
struct StartResourceMonitor {};
struct Connect {
  ConnectData data;
  DisconnectCallback on_disconnect;
  std::unique_ptr<ConnectCompletion> completion;
};
struct Shutdown {};
struct Probe {
  std::vector<ProbeData> endpoints;
  std::chrono::nanoseconds timeout{0};
  std::function<void(std::vector<ProbeData>)> on_result;
};
}  // namespace command

using ZulCommand = std::variant<command::StartResourceMonitor, command::Connect, command::Shutdown, command::Probe>;

// "send failed because channel is full" / "send failed because receiver is gone"
extern const char kSendFailedFull[];
extern const char kSendFailedGone[];

// A failed post gives the command back with the failure's text.
struct PostError {
  std::string text;
  ZulCommand command;
};

// Cancels the connect the SDK thread is running (if any): shared between the
// proxy and the thread.
struct ConnectCanceller;
// Set as the SDK thread ends.
struct ThreadEnd;

// The SDK object: the thread and the sending end of its command channel.
class Zul {
 public:
  static Zul run();
  Zul(Zul &&other) noexcept
      : join_(std::exchange(other.join_, std::nullopt)),
        sender_(std::exchange(other.sender_, std::nullopt)),
        context_(std::exchange(other.context_, nullptr)),
        canceller_(std::move(other.canceller_)),
        thread_end_(std::move(other.thread_end_)) {}
  Zul &operator=(Zul &&) = delete;
  ~Zul();

  // Never blocks: full while a command waits, gone once the thread ended.
  wuk::Result<wuk::Ok, PostError> post(ZulCommand command);
  std::optional<std::thread> take_join_handle() { return std::exchange(join_, std::nullopt); }
  bool has_thread() const noexcept { return join_.has_value(); }
  // Whether the command loop ended by a fault rather than a Shutdown.
  bool ended_by_fault() const noexcept;
  void drop_sender() { sender_.reset(); }
  // The SDK thread's main context (a reference is not taken).
  GMainContext *context() const noexcept { return context_; }
  const std::shared_ptr<ConnectCanceller> &canceller() const noexcept { return canceller_; }
  // Posts Shutdown and joins the thread once it ended, waiting until
  // `deadline` at most (the thread is left running, detached, when it has
  // not ended by then). Returns whether it was joined.
  bool end_thread(std::chrono::steady_clock::time_point deadline);

 private:
  Zul() = default;
  std::optional<std::thread> join_;
  std::optional<wuk::rt::Sender<ZulCommand>> sender_;
  GMainContext *context_ = nullptr;
  std::shared_ptr<ConnectCanceller> canceller_;
  std::shared_ptr<ThreadEnd> thread_end_;
};

// Cancels a running connect from any thread; the connect then completes
// with the cancelled code (3).
void cancel_connect(const std::shared_ptr<ConnectCanceller> &canceller);

// The thread-side procedures (run by the command loop).
wuk::rt::Task<ConnectResult> connect_procedure(ConnectData data, DisconnectCallback on_disconnect,
                                               std::shared_ptr<ConnectCanceller> canceller);
wuk::rt::Task<std::vector<ProbeData>> probe_procedure(std::vector<ProbeData> endpoints, std::chrono::nanoseconds timeout);

}  // namespace zul::cocoa

// The process's one SDK handle. Releasing it shuts the SDK thread down.
struct ZUL_API ZulCocoaProxy {
  ZulCocoaProxy();
  ~ZulCocoaProxy();
  ZulCocoaProxy(const ZulCocoaProxy &) = delete;
  ZulCocoaProxy &operator=(const ZulCocoaProxy &) = delete;

  wuk::Result<zul::cocoa::AsyncSerializerGuard, std::string> acquire_guard() { return guard.acquire(); }
  void start_resource_monitor();
  bool probe(std::vector<zul::cocoa::ProbeData> endpoints, std::chrono::nanoseconds timeout,
             std::function<void(std::vector<zul::cocoa::ProbeData>)> on_result);
  wuk::Result<wuk::Ok, std::string> connect(zul::cocoa::ConnectData data, zul::cocoa::DisconnectCallback on_disconnect,
                                            std::unique_ptr<zul::cocoa::ConnectCompletion> completion);
  // Cancels a connect in flight (the viewer's disconnect before the
  // connection exists).
  void cancel_connect();
  // The framework's end before the process exits: every session closed as a
  // disconnect closes it (the protocol's close, its transport closed), each
  // connection's loop ended, then the SDK thread ended and joined, waiting
  // until `deadline` at most. It needs nothing of the caller's thread (a
  // program whose display is gone calls it from there). Returns whether
  // all of it ended in time; a connect after it fails.
  bool shut_down(std::chrono::steady_clock::time_point deadline);

  zul::cocoa::AsyncSerializer guard;
  zul::cocoa::Zul sdk;
  bool ended = false;  // shut_down ran
};
