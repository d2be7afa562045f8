/*
 * Keeps one registered connection to the seamless broker and carries messages both ways over it.
 * Outgoing messages are built by BrokerSender and put in the OutboundQueue that the shared slot
 * currently holds; that queue's wakeup schedules a pump, which writes them to the socket. The same
 * pump takes incoming dictionaries, decodes them into shim messages and hands them to the
 * callback, which passes them to the connection state's event handler. When a connection ends, its
 * queue is closed and a new connection and queue are made after a delay. The client's own fields
 * have no lock, so connecting and pumping must stay on the default main context; only the slot and
 * the queue are locked for other threads.
 */
#include "zul/seamless/broker.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include <zul/core/enum_text.hpp>
#include <zul/core/sanitize.hpp>
#include <zul/log.hpp>
#include <zul/seamless/handle.hpp>

#include "zul/zul-maker.h"

#ifndef ZUL_SEAMLESS_BROKER_PATH
#define ZUL_SEAMLESS_BROKER_PATH ""
#endif

namespace zul::seamless {

// Only an absolute XDG_RUNTIME_DIR is used. An unset, empty or relative value falls back to the
// per-user folder, so uid 1000 looks in /run/user/1000.
std::string broker_socket_path() {
  const char *dir = std::getenv("XDG_RUNTIME_DIR");
  const std::string base = dir != nullptr && dir[0] == '/' ? std::string(dir) : fmt::format("/run/user/{}", ::getuid());
  return base + "/" ZUL_MAKER_ID ".seamless.xpc";
}

// ---- shim messages ----

std::string receive_text(const ShimToClientMessage &m) {
  using K = ShimToClientMessage::Kind;
  // There is no default case, which lets the compiler warn when a new kind has no text here.
  switch (m.kind) {
    case K::ShimReady: return fmt::format("XPC: Received ShimReady(pid={})", m.value);
    case K::Activated: return fmt::format("XPC: Received Activated(timestamp={})", m.value);
    case K::MenuQuit: return "XPC: Received MenuQuit";
    case K::MenuShowAll: return "XPC: Received MenuShowAll";
    case K::MenuItemSelected: return fmt::format("XPC: Received MenuItemSelected(window_id={})", m.value);
    case K::Hide: return fmt::format("XPC: Received Hide(timestamp={})", m.value);
  }
  // Reached only by a value that is none of the kinds above.
  return {};
}

void log_receive(const ShimToClientMessage &m) { ZUL_LOG_INFO(kShimProtocolTarget, "{}", receive_text(m)); }

namespace {

// The "type" a shim's message carries, which is also the name of the event
// it becomes.
constexpr auto kBrokerShimTypes = zul::enum_texts<ShimToClientMessage::Kind>({
    {ShimToClientMessage::Kind::ShimReady, "shim_ready"},
    {ShimToClientMessage::Kind::Activated, "activated"},
    {ShimToClientMessage::Kind::MenuQuit, "menu_quit"},
    {ShimToClientMessage::Kind::MenuShowAll, "menu_show_all"},
    {ShimToClientMessage::Kind::MenuItemSelected, "menu_item_selected"},
    {ShimToClientMessage::Kind::Hide, "hide"},
});
static_assert(kBrokerShimTypes.covers(ShimToClientMessage::Kind::ShimReady, ShimToClientMessage::Kind::Hide));

}  // namespace

// The number's meaning depends on the kind: the window id for a chosen menu item, the sender's pid
// for the others. A MenuItemSelected with value 42 from pid 900 gives ("menu_item_selected", 42),
// while a Hide from the same shim gives ("hide", 900) and its timestamp is left out.
std::pair<std::string, std::uint64_t> shim_event_of(const ShimToClientMessage &m, std::uint64_t pid) {
  const auto name = kBrokerShimTypes.find(m.kind);
  if (!name) return {};
  const bool carries_window = m.kind == ShimToClientMessage::Kind::MenuItemSelected;
  return {std::string(*name), carries_window ? m.value : pid};
}

namespace xpc_helpers {

// A missing key, a value of another kind and malformed text all give none, so callers cannot tell
// them apart.
std::optional<std::string> get_str(const Message &dictionary, std::string_view key) {
  const auto *d = dictionary.as_dictionary();
  if (d == nullptr || key.find('\0') != std::string_view::npos) return std::nullopt;
  auto it = d->find(std::string(key));
  if (it == d->end()) return std::nullopt;
  const std::string *s = it->second.as_string();
  // The length is passed explicitly, so GLib also refuses text with a zero byte inside it.
  if (s == nullptr || !g_utf8_validate(s->data(), static_cast<gssize>(s->size()), nullptr)) return std::nullopt;
  return *s;
}

// Only a value of the unsigned kind counts; a number sent as int64 gives none, even when it is
// positive.
std::optional<std::uint64_t> get_u64(const Message &dictionary, std::string_view key) {
  const auto *d = dictionary.as_dictionary();
  if (d == nullptr || key.find('\0') != std::string_view::npos) return std::nullopt;
  auto it = d->find(std::string(key));
  if (it == d->end()) return std::nullopt;
  const std::uint64_t *u = it->second.as_uint64();
  return u ? std::optional<std::uint64_t>(*u) : std::nullopt;
}

}  // namespace xpc_helpers

// Sets `pid` even when no message is returned. It comes from "_verified_pid" alone and is 0
// without one; a "pid" field that the message carries is used only for the join log line. Missing
// numbers read as 0 and do not reject the message.
std::optional<ShimToClientMessage> decode_shim_message(const Message &m, std::uint64_t &pid) {
  using K = ShimToClientMessage::Kind;
  const auto type = xpc_helpers::get_str(m, "type");
  const auto verified = xpc_helpers::get_u64(m, "_verified_pid");
  pid = verified.value_or(0);
  const std::string t = type.value_or("");
  if (const auto kind = kBrokerShimTypes.parse(t)) {
    switch (*kind) {
      // Keeps the low 32 bits, so 4294967301 (2^32 + 5) would become 5. The `pid` output keeps the
      // full value.
      case K::ShimReady: return ShimToClientMessage{*kind, pid & 0xFFFFFFFFu};
      case K::Activated:
      case K::Hide: return ShimToClientMessage{*kind, xpc_helpers::get_u64(m, "timestamp").value_or(0)};
      case K::MenuQuit:
      case K::MenuShowAll: return ShimToClientMessage{*kind, 0};
      case K::MenuItemSelected:
        return ShimToClientMessage{*kind, xpc_helpers::get_u64(m, "window_id").value_or(0)};
    }
  }
  // A join is only logged and gives no event, so the callback does not run for it.
  if (t == "join_request") {
    const std::uint64_t joined = verified ? *verified : xpc_helpers::get_u64(m, "pid").value_or(0);
    ZUL_LOG_INFO(kXpcClientTarget, "Shim joined: pid={}", joined);
    return std::nullopt;
  }
  // The type is text chosen by the sender, so it is sanitised before it reaches the log.
  ZUL_LOG_WARN(kXpcClientTarget, "Unknown message type from shim: {}", zul::sanitize::sanitize_log(t));
  return std::nullopt;
}

// ---- outbound ----

bool OutboundQueue::send(Message m) {
  std::function<void()> w;
  {
    std::lock_guard l(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(m));
    // The wakeup is copied under the lock but called after it is released. It may run the pump at
    // once on this thread, and the pump locks this mutex again through has_pending and try_take.
    w = wakeup_;
  }
  if (w) w();
  return true;
}

std::optional<Message> OutboundQueue::try_take() {
  std::lock_guard l(mutex_);
  if (queue_.empty()) return std::nullopt;
  Message m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

// Messages not yet taken are discarded. Closing is final for this queue; a reconnect makes a new
// one.
void OutboundQueue::close() {
  std::lock_guard l(mutex_);
  closed_ = true;
  queue_.clear();
}

bool OutboundQueue::has_pending() {
  std::lock_guard l(mutex_);
  return !queue_.empty();
}

Message BrokerSender::child_message(const std::string &child_token, const std::string &type,
                                    const std::vector<std::pair<std::string, Message>> &fields) {
  Message::Dictionary d;
  d["type"] = Message::string(type);
  d["child_token"] = Message::string(child_token);
  // Fields are applied last, so one named "type" or "child_token" would replace the value set
  // above, and of two fields with the same name the later wins.
  for (const auto &[k, v] : fields) d.insert_or_assign(k, v);
  return Message::dictionary(std::move(d));
}

// The caller learns nothing of a failure: while no connection is registered, or once its queue is
// closed, the message is logged as dropped and is not kept for the next connection.
void BrokerSender::send_to_child(const std::string &child_token, const std::string &type,
                                 const std::vector<std::pair<std::string, Message>> &fields) {
  Message m = child_message(child_token, type, fields);
  std::lock_guard l(slot_->mutex);
  if (!slot_->sender) {
    ZUL_LOG_WARN(kXpcClientTarget, "Outbound XPC channel not initialized; dropped message");
    return;
  }
  if (!slot_->sender->send(std::move(m))) ZUL_LOG_WARN(kXpcClientTarget, "Outbound XPC channel closed; dropped message");
}

void BrokerSender::send_set_window_menu(const std::string &child_token, const std::vector<WindowMenuItem> &items,
                                        std::optional<std::uint64_t> active_window_id) {
  Message::Array list;
  for (const auto &item : items) {
    std::string title = zul::sanitize::sanitize_display_string(item.title);
    // A title that still holds a zero byte is sent empty, so the window keeps its menu entry.
    if (title.find('\0') != std::string::npos) title.clear();
    list.push_back(Message::dictionary({{"window_id", Message::uint64(item.window_id)},
                                        {"title", Message::string(std::move(title))},
                                        {"minimized", Message::boolean(item.minimized)}}));
  }
  // An active window id of 0 stands for no active window.
  send_to_child(child_token, "set_window_menu",
                {{"items", Message::array(std::move(list))}, {"active_window_id", Message::uint64(active_window_id.value_or(0))}});
}

// ---- peer check ----

BrokerPeerPolicy BrokerPeerPolicy::from_build() {
  BrokerPeerPolicy p;
  p.executable = ZUL_SEAMLESS_BROKER_PATH;
  return p;
}

// The checks run in order: the kernel must report a peer, its uid must match, and then its program
// if the policy names one. The first failure ends the check with an errno value in the text.
wuk::Result<wuk::Ok, std::string> apply_broker_peer_requirement(XpcClient &connection, const BrokerPeerPolicy &policy) {
  auto refuse = [](int rc) { return wuk::err(fmt::format("set_peer_code_signing_requirement rc={}", rc)); };
  const auto peer = connection.peer();
  if (!peer) return refuse(errno != 0 ? errno : ENOTCONN);
  // The uid -1 in a policy means the effective user of this process.
  const uid_t want = policy.uid == static_cast<uid_t>(-1) ? ::geteuid() : policy.uid;
  if (peer->uid != want) return refuse(EPERM);
  if (!policy.executable.empty()) {
    char exe[PATH_MAX];
    const std::string link = fmt::format("/proc/{}/exe", peer->pid);
    const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
    if (n < 0) return refuse(errno);
    // readlink adds no terminating zero, so the text is cut to the length it returned. The
    // comparison is exact.
    if (std::string(exe, static_cast<std::size_t>(n)) != policy.executable) return refuse(EPERM);
  }
  return wuk::ok;
}

// ---- callback ----

BrokerCallback shim_event_callback(const SharedConnState &state) {
  return [state](const ShimToClientMessage &m, std::uint64_t pid) {
    log_receive(m);
    auto [name, value] = shim_event_of(m, pid);
    struct Event {
      SharedConnState state;
      std::string name;
      std::uint64_t value, pid;
    };
    // At the default priority: a main loop drawing without a pause never
    // ran an idle one, and the shim's window events waited behind frames.
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          // The event owns its strings and shares the state, so both stay valid if the call has to
          // wait in the main loop. The destroy function given below frees it after the handler has
          // run.
          auto *e = static_cast<Event *>(p);
          e->state->shim_event_handler.with(e->name, e->value, e->pid);
          return G_SOURCE_REMOVE;
        },
        new Event{state, std::move(name), value, pid}, [](gpointer p) { delete static_cast<Event *>(p); });
  };
}

// ---- the receive loop ----

XpcBrokerClient::XpcBrokerClient(std::string client_token, SharedOutboundSlot slot, std::string socket_path,
                                 BrokerPeerPolicy policy)
    : token_(std::move(client_token)), slot_(std::move(slot)), socket_path_(std::move(socket_path)),
      policy_(std::move(policy)) {}

XpcBrokerClient::~XpcBrokerClient() = default;

// The client holds a reference to itself until finish(), so it goes on working after the caller
// drops its pointer. On the thread that owns the main context the first connection attempt is made
// before this returns; elsewhere it is usually queued.
void XpcBrokerClient::spawn(const std::shared_ptr<XpcBrokerClient> &client, BrokerCallback callback) {
  client->callback_ = std::move(callback);
  client->self_ = client;
  GMainContext *main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    client->run();
    return;
  }
  auto *hold = new std::shared_ptr<XpcBrokerClient>(client);
  g_main_context_invoke_full(
      main, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::shared_ptr<XpcBrokerClient> *>(p))->run();
        return G_SOURCE_REMOVE;
      },
      hold, [](gpointer p) { delete static_cast<std::shared_ptr<XpcBrokerClient> *>(p); });
}

void XpcBrokerClient::run() {
  if (finished_) return;
  failures_ = 0;
  connect_step();
}

// Called from the reader thread and from senders. The weak pointer keeps a waiting pump from
// prolonging the client's life, and a surplus pump finds nothing to do.
void XpcBrokerClient::schedule_pump() {
  std::weak_ptr<XpcBrokerClient> weak = weak_from_this();
  auto *hold = new std::weak_ptr<XpcBrokerClient>(std::move(weak));
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        if (auto c = static_cast<std::weak_ptr<XpcBrokerClient> *>(p)->lock()) c->pump();
        return G_SOURCE_REMOVE;
      },
      hold, [](gpointer p) { delete static_cast<std::weak_ptr<XpcBrokerClient> *>(p); });
}

void XpcBrokerClient::connect_step() {
  lost_ = false;
  connection_ = XpcClient::connect(socket_path_);
  // A connection that could not be made skips the peer check and goes on; the pump then sees that
  // it has ended and starts the normal retry. A refused peer instead finishes the client without a
  // retry.
  if (!connection_->ended()) {
    auto checked = apply_broker_peer_requirement(*connection_, policy_);
    if (checked.is_err()) {
      ZUL_LOG_WARN(kXpcClientTarget, "Refusing to register with seamless broker: {}", checked.error());
      finish();
      return;
    }
  }
  received_ = false;
  outbound_ = std::make_shared<OutboundQueue>([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->schedule_pump();
  });
  {
    std::lock_guard l(slot_->mutex);
    // From here other threads can queue messages. The registration below still goes out first,
    // because it is written directly while queued ones wait for the pump.
    slot_->sender = outbound_;
  }
  connection_->send_message(
      Message::dictionary({{"type", Message::string("register")}, {"token", Message::string(token_)}}));
  ZUL_LOG_INFO(kXpcClientTarget, "Registered with seamless broker (failures={})", failures_);
  connection_->set_wakeup([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->schedule_pump();
  });
  // Messages or an end that came before the wakeup was set notified nobody, so one pump is started
  // by hand.
  schedule_pump();
}

void XpcBrokerClient::pump() {
  // A lost connection stays in place until the reconnect timer fires, so late wakeups from it must
  // be ignored here.
  if (finished_ || lost_ || !connection_) return;
  for (;;) {
    const bool out_ready = outbound_ && outbound_->has_pending();
    // Both ready: neither is preferred.
    const bool take_out = out_ready && (g_random_boolean() || connection_->ended());
    // On an ended connection the queue is emptied first, without regard to the random choice; the
    // result of those writes is not looked at.
    if (take_out) {
      if (auto m = outbound_->try_take()) connection_->send_message(*m);
      continue;
    }
    if (auto m = connection_->try_next()) {
      if (m->as_dictionary()) {
        received_ = true;
        std::uint64_t pid = 0;
        if (auto decoded = decode_shim_message(*m, pid)) callback_(*decoded, pid);
      } else if (const MessageError *e = m->as_error()) {
        ZUL_LOG_WARN(kXpcClientTarget, "Broker connection error: {}", message_error_name(*e));
        connection_lost();
        return;
      }
      continue;
    }
    // The random choice picked the inbound side, but nothing was there. Going round again draws
    // anew until the waiting outbound message is taken.
    if (out_ready) continue;
    // Tested only once no inbound message is left, so what arrived before the end is still
    // delivered.
    if (connection_->ended()) connection_lost();
    return;
  }
}

void XpcBrokerClient::connection_lost() {
  lost_ = true;
  {
    std::lock_guard l(slot_->mutex);
    // Clears the slot only if it still holds this connection's queue, so a sender put there by
    // someone else stays.
    if (slot_->sender == outbound_) slot_->sender.reset();
  }
  if (outbound_) outbound_->close();
  // One dictionary received on the connection resets the count, so only connections in a row that
  // brought none add up to the limit.
  failures_ = received_ ? 0 : failures_ + 1;
  if (failures_ >= kAttemptLimit) {
    ZUL_LOG_WARN(kXpcClientTarget, "Broker connection failed after {} consecutive attempts, giving up", kAttemptLimit);
    finish();
    return;
  }
  // After a connection that had received something the wait is 500 ms; after the first silent one
  // it is 1000 ms, after the second 1500 ms.
  reconnect_delay_ms_ = 500ull * failures_ + 500;
  ZUL_LOG_WARN(kXpcClientTarget, "Broker connection lost, reconnecting in {}ms...", reconnect_delay_ms_);
  // Through the main thread's scheduler (GLib's timeouts on the default context).
  after_ms(reconnect_delay_ms_, [weak = weak_from_this()] {
    if (auto c = weak.lock(); c && !c->finished_) {
      c->connection_.reset();  // cancels the old connection and waits for its reader
      c->connect_step();
    }
  });
}

void XpcBrokerClient::stop() {
  if (finished_) return;
  finish();
}

// Final: run(), pump() and the reconnect timer all check this flag, so the client cannot be
// started again.
void XpcBrokerClient::finish() {
  finished_ = true;
  {
    std::lock_guard l(slot_->mutex);
    if (outbound_ && slot_->sender == outbound_) slot_->sender.reset();
  }
  if (outbound_) outbound_->close();
  // The last pump may run inside a callback of ours: let go from an idle.
  auto *hold = new std::shared_ptr<XpcBrokerClient>(std::move(self_));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, hold,
      [](gpointer p) {
        auto *h = static_cast<std::shared_ptr<XpcBrokerClient> *>(p);
        // The connection is dropped here even if others still hold the client, and its reader
        // thread is waited for outside the pump.
        if (*h) (*h)->connection_.reset();
        delete h;
      });
}

}  // namespace zul::seamless
