// The viewer's side of the seamless broker: a local service that routes the
// viewer's messages to its shims by their tokens and hands the shims'
// messages back with the sender's verified pid. The client registers under
// its token, serves on GLib's global default context, reconnects with a
// linear back-off and gives up after five failed connections in a row.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zul/seamless/conn_state.hpp>
#include <zul/seamless/xpc.hpp>

namespace zul::seamless {

inline constexpr const char *kXpcClientTarget = "ZUL:seamless_xpc_client";
inline constexpr const char *kShimProtocolTarget = "ZUL:seamless_shim_xpc_protocol";

// "$XDG_RUNTIME_DIR/<maker>.seamless.xpc" (the user's runtime folder
// /run/user/<uid> when the variable is unset or relative).
std::string broker_socket_path();

// One decoded message from a shim.
struct ShimToClientMessage {
  enum class Kind : std::uint8_t { ShimReady, Activated, MenuQuit, MenuShowAll, MenuItemSelected, Hide };
  Kind kind = Kind::MenuQuit;
  // ShimReady: the pid (32 bits); Activated and Hide: the timestamp;
  // MenuItemSelected: the window id.
  std::uint64_t value = 0;
  friend bool operator==(const ShimToClientMessage &, const ShimToClientMessage &) = default;
};
std::string receive_text(const ShimToClientMessage &m);
void log_receive(const ShimToClientMessage &m);
// The shim-event name and value a message becomes (pid: the verified pid).
std::pair<std::string, std::uint64_t> shim_event_of(const ShimToClientMessage &m, std::uint64_t pid);
// Decodes an inbound dictionary; none for join requests (logged) and
// unknown types (warned). `pid` gets the verified pid (0 when absent).
std::optional<ShimToClientMessage> decode_shim_message(const Message &dictionary, std::uint64_t &pid);

namespace xpc_helpers {
std::optional<std::string> get_str(const Message &dictionary, std::string_view key);
std::optional<std::uint64_t> get_u64(const Message &dictionary, std::string_view key);
}  // namespace xpc_helpers

// An unbounded queue of outgoing messages; closed when its serving
// connection goes.
class OutboundQueue {
 public:
  explicit OutboundQueue(std::function<void()> wakeup) : wakeup_(std::move(wakeup)) {}
  bool send(Message m);
  std::optional<Message> try_take();
  void close();
  bool has_pending();

 private:
  std::mutex mutex_;
  std::deque<Message> queue_;
  bool closed_ = false;
  std::function<void()> wakeup_;
};

struct OutboundSlot {
  std::mutex mutex;
  std::shared_ptr<OutboundQueue> sender;
};
using SharedOutboundSlot = std::shared_ptr<OutboundSlot>;

struct WindowMenuItem {
  std::uint64_t window_id = 0;
  std::string title;
  bool minimized = false;
};

// Messages to one shim through the broker; usable from any thread. Nothing
// is retried: while no broker connection serves, messages are dropped.
class BrokerSender {
 public:
  explicit BrokerSender(SharedOutboundSlot slot) : slot_(std::move(slot)) {}
  void send_to_child(const std::string &child_token, const std::string &type,
                     const std::vector<std::pair<std::string, Message>> &fields);
  void send_set_window_menu(const std::string &child_token, const std::vector<WindowMenuItem> &items,
                            std::optional<std::uint64_t> active_window_id);
  // The dictionary send_to_child queues.
  static Message child_message(const std::string &child_token, const std::string &type,
                               const std::vector<std::pair<std::string, Message>> &fields);

 private:
  SharedOutboundSlot slot_;
};

// Who the broker must be: the same user and, when set, this executable
// (compared with /proc/<pid>/exe).
struct BrokerPeerPolicy {
  uid_t uid = static_cast<uid_t>(-1);  // -1: this process's effective uid
  std::string executable;              // empty: the build's broker path, if any
  static BrokerPeerPolicy from_build();
};
// Success, or "set_peer_code_signing_requirement rc=<errno>" (EPERM for a
// peer that is not the broker).
wuk::Result<wuk::Ok, std::string> apply_broker_peer_requirement(XpcClient &connection, const BrokerPeerPolicy &policy);

using BrokerCallback = std::function<void(const ShimToClientMessage &, std::uint64_t pid)>;

// The callback of a connection: logs the message, then hands (event name,
// value, pid) to the state's shim-event handler on the default context at
// idle priority.
BrokerCallback shim_event_callback(const SharedConnState &state);

class XpcBrokerClient : public std::enable_shared_from_this<XpcBrokerClient> {
 public:
  static constexpr std::uint32_t kAttemptLimit = 5;
  XpcBrokerClient(std::string client_token, SharedOutboundSlot slot, std::string socket_path = broker_socket_path(),
                  BrokerPeerPolicy policy = BrokerPeerPolicy::from_build());
  ~XpcBrokerClient();

  // Starts the receive loop on GLib's global default context (at once when
  // the caller owns it, else handed to it at idle priority). The loop keeps
  // the client and the callback until it ends.
  static void spawn(const std::shared_ptr<XpcBrokerClient> &client, BrokerCallback callback);
  // Ends the loop for good (its handler went): the connection is dropped
  // and messages to shims are refused from then on. Main thread.
  void stop();
  bool finished() const { return finished_; }
  std::uint32_t failures() const { return failures_; }

 private:
  void run();
  void connect_step();
  void pump();
  void connection_lost();
  void finish();
  void schedule_pump();

  std::string token_;
  SharedOutboundSlot slot_;
  std::string socket_path_;
  BrokerPeerPolicy policy_;
  BrokerCallback callback_;
  std::uint32_t failures_ = 0;
  bool received_ = false;
  bool finished_ = false;
  bool lost_ = false;
  std::shared_ptr<XpcClient> connection_;
  std::shared_ptr<OutboundQueue> outbound_;
  std::uint64_t reconnect_delay_ms_ = 0;
  std::shared_ptr<XpcBrokerClient> self_;  // while the loop runs
};

}  // namespace zul::seamless
