// One connection attempt of a session window: the framework client of the
// attempt, the values every step logs and uses, and `prompt`, the one way a
// step waits for an answer (a screen's completion or a framework callback).
// Cancelling ends a pending prompt with the cancelled result and
// disconnects the client once the connect has started.
//
// The task lives on the main context: the flow's steps run there as
// coroutines, and answers may come from any thread (the first one wins).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "flow/flow_client.hpp"
#include "flow/session_result.hpp"
#include "model/connection_data.hpp"
#include "model/options.hpp"
#include "wuk/runtime/combinators.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/sync.h"
#include "wuk/runtime/task.h"

namespace zul::viewer {

class Preferences;

// The host as windows name a session ("box", "box:9443", "[::1]:9443"):
// its port after it when it is not the one an address without a port gets,
// a right-to-left name isolated from it.
std::string connection_shown_name(std::string_view host, const ConnectionConfig &config, const Preferences &preferences);

// The session's name in its window's title and the flow's states: its
// alias, else its host's first label with its port as above.
std::string connection_display_name(const ConnectionConfig &config, const Preferences &preferences);

class ConnectionTask : public std::enable_shared_from_this<ConnectionTask> {
 public:
  // Resolves the client's values from the data and the preferences, creates
  // the client and applies the preferences to it. Cannot fail.
  static std::shared_ptr<ConnectionTask> create(const ConnectionData &data, const Preferences &preferences,
                                                const std::optional<std::string> &download_folder,
                                                const std::string &certificate_store_path,
                                                const ClientFactory &make_client);
  // The values the client is created with (for the logs and tests).
  static ClientParams resolve_params(const ConnectionConfig &config, const Preferences &preferences,
                                     const std::optional<std::string> &download_folder,
                                     const std::string &certificate_store_path);

  const std::shared_ptr<FlowClient> &client() const { return client_; }
  const std::string &host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // The QUIC port the attempt may use beside the web port.
  std::uint16_t quic_port() const { return quic_port_; }
  // The transport the attempt was told to use (Auto falls back from QUIC
  // to the WebSocket by itself; Quic tries UDP alone).
  Transport transport() const { return transport_; }
  // Where that transport was asked for: the command line, the connection
  // (its file or link), else Connection Settings.
  SessionResult::UdpAskedBy transport_asked_by() const { return transport_asked_by_; }
  const std::string &display_name() const { return display_name_; }
  CertificatePolicy certificate_policy() const { return certificate_policy_; }
  bool is_cancelled() const { return is_cancelled_; }
  bool connected() const { return connected_; }
  void set_connected() { connected_ = true; }
  void set_subscription(std::unique_ptr<ClientObservation> subscription) { subscription_ = std::move(subscription); }
  const std::optional<std::string> &session_trusted_fingerprint() const { return session_trusted_fingerprint_; }
  void set_session_trusted_fingerprint(std::string fingerprint) { session_trusted_fingerprint_ = std::move(fingerprint); }
  // "[host:port] "
  std::string log_prefix() const;

  // Safe at any time and more than once.
  void cancel();

  // Presents a prompt through `present`, which receives the answer function,
  // and waits for the first answer. Fails with the cancelled result when the
  // task is or becomes cancelled before an answer.
  template <class T>
  wuk::rt::Task<wuk::Result<T, SessionResult>> prompt(std::function<void(std::function<void(T)>)> present);

  // Awaits `work` unless the task is or becomes cancelled first: then the
  // work is dropped there and then (which stops what it does: a sign-in
  // request that would otherwise run on to its time-out), and nothing is
  // given.
  template <class T>
  wuk::rt::Task<std::optional<T>> unless_cancelled(wuk::rt::Task<T> work);

 private:
  ConnectionTask() = default;

  template <class T>
  struct PromptSlot {
    std::mutex mutex;
    std::optional<wuk::rt::OneshotSender<std::optional<T>>> sender;
    void give(std::optional<T> value) {
      std::optional<wuk::rt::OneshotSender<std::optional<T>>> taken;
      {
        std::lock_guard lock(mutex);
        taken.swap(sender);
      }
      if (taken) (void)taken->send(std::move(value));
    }
  };

  std::shared_ptr<FlowClient> client_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::uint16_t quic_port_ = 0;
  Transport transport_ = Transport::Auto;
  SessionResult::UdpAskedBy transport_asked_by_ = SessionResult::UdpAskedBy::Settings;
  std::string display_name_;
  CertificatePolicy certificate_policy_ = CertificatePolicy::AskUser;
  bool is_cancelled_ = false;
  // Set by `cancel`: what `unless_cancelled` races the work against.
  wuk::rt::Event cancelled_;
  std::function<void()> on_cancel_;
  bool connected_ = false;
  std::unique_ptr<ClientObservation> subscription_;
  std::optional<std::string> session_trusted_fingerprint_;
};

template <class T>
wuk::rt::Task<wuk::Result<T, SessionResult>> ConnectionTask::prompt(
    std::function<void(std::function<void(T)>)> present) {
  if (is_cancelled_) co_return wuk::err(SessionResult::cancelled());
  auto [sender, receiver] = wuk::rt::oneshot<std::optional<T>>();
  auto slot = std::make_shared<PromptSlot<T>>();
  slot->sender.emplace(std::move(sender));
  on_cancel_ = [slot] { slot->give(std::nullopt); };
  present([slot](T answer) { slot->give(std::optional<T>(std::move(answer))); });
  std::optional<std::optional<T>> got = co_await std::move(receiver);
  if (!got || !got->has_value()) co_return wuk::err(SessionResult::cancelled());
  on_cancel_ = nullptr;
  co_return std::move(**got);
}

template <class T>
wuk::rt::Task<std::optional<T>> ConnectionTask::unless_cancelled(wuk::rt::Task<T> work) {
  // The event lives in the task: kept for as long as it is awaited.
  auto keep = shared_from_this();
  if (is_cancelled_) co_return std::nullopt;
  // Named futures only (GCC 12 and temporaries in a co_await operand).
  auto raced = wuk::rt::select(std::move(work), cancelled_.wait());
  auto won = co_await std::move(raced);
  if (won.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(won));
}

}  // namespace zul::viewer
