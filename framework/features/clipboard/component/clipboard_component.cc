// ZulClipboard: when the local clipboard goes to the server, when the
// remote one is offered locally, and which requests are served.
#include <zul/features/clipboard.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zul/core/gbytes.hpp>
#include <zul/features/notification.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel.h>

#include "monitor/clipboard_remote_kept.hpp"

namespace cch = zul::features::clipboard_channel;

namespace {

constexpr const char *kClipboardComponentTarget = "ZUL:clipboard";

enum {
  CLIPBOARD_COMPONENT_PROP_0,
  CLIPBOARD_COMPONENT_PROP_ALLOW_COPY_TO_REMOTE,
  CLIPBOARD_COMPONENT_PROP_ALLOW_COPY_TO_LOCAL,
  CLIPBOARD_COMPONENT_N_PROPS,
};
GParamSpec *clipboard_component_props[CLIPBOARD_COMPONENT_N_PROPS];

}  // namespace

struct ClipboardComponentState {
  bool allow_copy_to_remote = true;
  bool allow_copy_to_local = true;
  std::optional<std::vector<std::string>> pending_remote_targets;
  ZulClipboardMonitor *monitor = nullptr;
  std::vector<gulong> monitor_handlers;
  ZulClipboardChannel *channel = nullptr;
  std::vector<gulong> channel_handlers;
  // The session's notices, where a local copy that could not be sent is told.
  ZulNotificationStore *store = nullptr;
  guint32 last_handled_update_id = 0;
  ZulClipboardSyncMode sync_mode = ZUL_CLIPBOARD_SYNC_MODE_ON_FOCUS;
  bool connection_sync_done = false;
  // When the user last became active (monotonic microseconds; 0 while not
  // active): local copies go out while it is set.
  gint64 active_since = 0;
  // The user became active while the local clipboard's new owner had not
  // listed its formats: its update goes out when they come, however late.
  bool awaiting_local_targets = false;
  // The server's clipboard policy the person was last told of (what it
  // reads, what it writes), so that a reconnection tells it again only
  // when it changed.
  std::optional<std::pair<bool, bool>> policy_told;
  // The remote copy's texts, fetched as soon as it is announced (the
  // requests under kFetchedAtOnceIds, by id), and what came of them: kept
  // locally so that they paste through a lost connection. `remote_copy`
  // counts the remote's announcements; `declared_copy` is the one whose
  // targets the local clipboard was given last.
  std::uint64_t remote_copy = 0;
  std::uint64_t declared_copy = 0;
  std::map<std::uint32_t, std::string> fetching;
  std::map<std::string, wuk::Bytes> fetched;
  std::uint32_t fetch_counter = 0;
};

// The request ids of the texts fetched at once: apart from the monitor's,
// which count up from 1.
constexpr std::uint32_t kFetchedAtOnceIds = 0x80000000u;
// What is fetched at once: the text formats, small as a rule. Pictures
// can be large, and are fetched when pasted (and kept then, when small).
constexpr const char *kFetchedAtOnceTargets[] = {"zul/text", "zul/html", "zul/rtf"};

// A local copy made while the user is in the session goes to the remote as
// it is made: a password manager's auto-copy, a text expander, a program
// copying on a hotkey all copy without taking the focus, and the paste on
// the remote would otherwise give the older text. A new owner of the X
// clipboard lists its formats a round trip after it took the clipboard; one
// that has not listed them when the user comes in is waited for
// (`awaiting_local_targets`). The remote's copies are offered here only
// once the user has left, so this never answers the remote's own copy.

struct _ZulClipboard {
  GObject parent_instance;
  ClipboardComponentState *state;
};

G_DEFINE_FINAL_TYPE(ZulClipboard, zul_clipboard, G_TYPE_OBJECT)

namespace {

ClipboardComponentState &clipboard_state(ZulClipboard *self) { return *self->state; }

// A weak reference the handlers hold: they do nothing once the component
// is gone.
struct ClipboardWeak {
  GWeakRef ref;
  explicit ClipboardWeak(ZulClipboard *self) { g_weak_ref_init(&ref, self); }
  ~ClipboardWeak() { g_weak_ref_clear(&ref); }
  ZulClipboard *get() { return static_cast<ZulClipboard *>(g_weak_ref_get(&ref)); }
};

template <class F>
void clipboard_with(const std::shared_ptr<ClipboardWeak> &weak, F f) {
  if (ZulClipboard *self = weak->get()) {
    f(self);
    g_object_unref(self);
  }
}

void clipboard_disconnect_monitor(ClipboardComponentState &s) {
  if (s.monitor == nullptr) return;
  for (gulong id : s.monitor_handlers) g_signal_handler_disconnect(s.monitor, id);
  s.monitor_handlers.clear();
  g_clear_object(&s.monitor);
}

// A warning in the session's notices: what the person is told of a copy or
// paste that did not happen.
void clipboard_notice(ZulClipboard *self, const char *heading, const char *text) {
  ZulNotificationStore *store = clipboard_state(self).store;
  if (store == nullptr || text == nullptr) return;
  namespace n = zul::features::notification;
  ZulNotification *notice = n::notification_new();
  n::set_level(notice, ZUL_NOTIFICATION_LEVEL_WARNING);
  n::set_heading_text(notice, std::string(heading));
  n::set_text(notice, std::string(text));
  zul::features::notification_store::add(store, notice);
}

void clipboard_on_monitor_request_data(ZulClipboard *self, guint id, const char *target) {
  ClipboardComponentState &s = clipboard_state(self);
  if (!s.allow_copy_to_local) {
    ZUL_LOG_DEBUG(kClipboardComponentTarget, "Copying to the local clipboard is not allowed (request id {})", id);
    if (s.monitor != nullptr) zul_clipboard_monitor_store_requested_data(s.monitor, id, target, nullptr);
    return;
  }
  ZUL_LOG_DEBUG(kClipboardComponentTarget, "Clipboard monitor request data (request id {})", id);
  if (s.channel != nullptr) cch::request_data(s.channel, id, target != nullptr ? target : "");
}

void clipboard_on_monitor_data_retrieved(ZulClipboard *self, guint id, const char *target, GBytes *data, int error) {
  ClipboardComponentState &s = clipboard_state(self);
  const std::string t = target != nullptr ? target : "";
  if (!s.allow_copy_to_remote) {
    ZUL_LOG_DEBUG(kClipboardComponentTarget, "Copying to the remote clipboard is not allowed (request id {})", id);
    if (s.channel != nullptr) cch::send_data(s.channel, id, t, std::nullopt, ZUL_CLIPBOARD_ERROR_GENERIC);
    return;
  }
  ZUL_LOG_DEBUG(kClipboardComponentTarget, "Clipboard monitor data retrieved (request id {})", id);
  if (s.channel == nullptr) return;
  std::optional<wuk::Bytes> bytes;
  if (data != nullptr) bytes = zul::bytes_from_gbytes(data);
  cch::send_data(s.channel, id, t, std::move(bytes), error);
}

void clipboard_on_channel_request_data(ZulClipboard *self, std::uint32_t id, const char *target) {
  ClipboardComponentState &s = clipboard_state(self);
  if (!s.allow_copy_to_remote) {
    ZUL_LOG_DEBUG(kClipboardComponentTarget, "Copying to the remote clipboard is not allowed (request id {})", id);
    if (s.channel != nullptr) cch::send_data(s.channel, id, target != nullptr ? target : "", std::nullopt,
                                             ZUL_CLIPBOARD_ERROR_GENERIC);
    return;
  }
  if (s.monitor != nullptr)
    zul_clipboard_monitor_request_data(s.monitor, id, target, s.channel != nullptr ? zul_channel_get_id(ZUL_CHANNEL(s.channel)) : 0);
}

// Gives the monitor what was fetched of the remote copy it declared last.
void clipboard_keep_fetched(ClipboardComponentState &s, const std::string &target, const wuk::Bytes &data) {
  if (s.monitor == nullptr || s.declared_copy != s.remote_copy) return;
  GBytes *bytes = zul::gbytes_from_bytes(data);
  zul::features::clipboard::keep_remote_data(s.monitor, target.c_str(), bytes);
  g_bytes_unref(bytes);
}

void clipboard_on_fetched(ClipboardComponentState &s, std::uint32_t id, const std::optional<wuk::Bytes> &data) {
  auto it = s.fetching.find(id);
  if (it == s.fetching.end()) return;  // for a copy the remote replaced since
  const std::string target = std::move(it->second);
  s.fetching.erase(it);
  if (!data || data->empty()) return;
  ZUL_LOG_INFO(kClipboardComponentTarget, "Fetched the remote copy's {} ({} bytes) as it was announced", target,
               data->size());
  clipboard_keep_fetched(s, target, *data);
  s.fetched.emplace(target, *data);
}

void clipboard_on_channel_store_data(ZulClipboard *self, std::uint32_t id, const char *target,
                                     const std::optional<wuk::Bytes> &data) {
  ClipboardComponentState &s = clipboard_state(self);
  if ((id & kFetchedAtOnceIds) != 0) {
    if (s.allow_copy_to_local) clipboard_on_fetched(s, id, data);
    return;
  }
  if (s.monitor == nullptr) return;
  GBytes *bytes = nullptr;
  if (!s.allow_copy_to_local)
    ZUL_LOG_DEBUG(kClipboardComponentTarget, "Copying to the local clipboard is not allowed (request id {})", id);
  else if (data)
    bytes = zul::gbytes_from_bytes(*data);  // the monitor's C signature; the same storage
  zul_clipboard_monitor_store_requested_data(s.monitor, id, target, bytes);
  if (bytes != nullptr) g_bytes_unref(bytes);
}

void clipboard_on_channel_update_event(ZulClipboard *self, char **targets) {
  ClipboardComponentState &s = clipboard_state(self);
  if (!s.allow_copy_to_local) return;
  std::vector<std::string> list;
  for (char **t = targets; t != nullptr && *t != nullptr; ++t) list.emplace_back(*t);
  // A person who copied on the remote and whose connection then drops
  // expects to paste it here: the texts come now, while it is up.
  ++s.remote_copy;
  s.fetching.clear();
  s.fetched.clear();
  if (s.channel != nullptr)
    for (const char *fetched : kFetchedAtOnceTargets)
      if (std::find(list.begin(), list.end(), fetched) != list.end()) {
        const std::uint32_t id = kFetchedAtOnceIds | (++s.fetch_counter & ~kFetchedAtOnceIds);
        s.fetching.emplace(id, fetched);
        cch::request_data(s.channel, id, fetched);
      }
  s.pending_remote_targets = std::move(list);
}

void clipboard_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  ClipboardComponentState &s = clipboard_state(ZUL_CLIPBOARD(object));
  switch (id) {
    case CLIPBOARD_COMPONENT_PROP_ALLOW_COPY_TO_REMOTE: s.allow_copy_to_remote = g_value_get_boolean(value); return;
    case CLIPBOARD_COMPONENT_PROP_ALLOW_COPY_TO_LOCAL:
      s.allow_copy_to_local = g_value_get_boolean(value);
      if (!s.allow_copy_to_local) s.pending_remote_targets.reset();
      return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void clipboard_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  ClipboardComponentState &s = clipboard_state(ZUL_CLIPBOARD(object));
  switch (id) {
    case CLIPBOARD_COMPONENT_PROP_ALLOW_COPY_TO_REMOTE: g_value_set_boolean(value, s.allow_copy_to_remote); return;
    case CLIPBOARD_COMPONENT_PROP_ALLOW_COPY_TO_LOCAL: g_value_set_boolean(value, s.allow_copy_to_local); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void clipboard_dispose(GObject *object) {
  ZUL_LOG_DEBUG(kClipboardComponentTarget, "Clipboard component disposed");
  ClipboardComponentState &s = clipboard_state(ZUL_CLIPBOARD(object));
  if (s.channel != nullptr) {
    for (gulong id : s.channel_handlers) g_signal_handler_disconnect(s.channel, id);
    s.channel_handlers.clear();
    g_clear_object(&s.channel);
  }
  clipboard_disconnect_monitor(s);
  g_clear_object(&s.store);
  G_OBJECT_CLASS(zul_clipboard_parent_class)->dispose(object);
}

void clipboard_finalize(GObject *object) {
  delete ZUL_CLIPBOARD(object)->state;
  G_OBJECT_CLASS(zul_clipboard_parent_class)->finalize(object);
}

}  // namespace

static void zul_clipboard_class_init(ZulClipboardClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = clipboard_set_property;
  object_class->get_property = clipboard_get_property;
  object_class->dispose = clipboard_dispose;
  object_class->finalize = clipboard_finalize;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
  clipboard_component_props[CLIPBOARD_COMPONENT_PROP_ALLOW_COPY_TO_REMOTE] =
      g_param_spec_boolean("allow-copy-to-remote", nullptr, nullptr, TRUE, flags);
  clipboard_component_props[CLIPBOARD_COMPONENT_PROP_ALLOW_COPY_TO_LOCAL] =
      g_param_spec_boolean("allow-copy-to-local", nullptr, nullptr, TRUE, flags);
  g_object_class_install_properties(object_class, CLIPBOARD_COMPONENT_N_PROPS, clipboard_component_props);
}

static void zul_clipboard_init(ZulClipboard *self) { self->state = new ClipboardComponentState(); }

namespace zul::features::clipboard_component {

void send_local_update(ZulClipboard *self, ZulClipboardMonitor *monitor, bool force);

void set_clipboard_monitor(ZulClipboard *self, ZulClipboardMonitor *monitor) {
  ClipboardComponentState &s = clipboard_state(self);
  if (monitor != nullptr) g_object_ref(monitor);
  clipboard_disconnect_monitor(s);
  s.monitor = monitor;
  if (monitor == nullptr) return;
  auto weak = std::make_shared<ClipboardWeak>(self);
  struct Ctx {
    std::shared_ptr<ClipboardWeak> weak;
  };
  auto destroy = [](gpointer data, GClosure *) { delete static_cast<Ctx *>(data); };
  s.monitor_handlers.push_back(g_signal_connect_data(
      monitor, "data-retrieved",
      G_CALLBACK(+[](ZulClipboardMonitor *, guint id, const char *target, GBytes *data, int error, guint,
                     gpointer ctx) {
        clipboard_with(static_cast<Ctx *>(ctx)->weak,
                       [&](ZulClipboard *c) { clipboard_on_monitor_data_retrieved(c, id, target, data, error); });
      }),
      new Ctx{weak}, destroy, GConnectFlags(0)));
  s.monitor_handlers.push_back(g_signal_connect_data(
      monitor, "update", G_CALLBACK(+[](ZulClipboardMonitor *m, gpointer ctx) {
        clipboard_with(static_cast<Ctx *>(ctx)->weak, [&](ZulClipboard *c) {
          ClipboardComponentState &st = clipboard_state(c);
          if (st.active_since == 0 || !st.allow_copy_to_remote) return;
          send_local_update(c, m, false);
        });
      }),
      new Ctx{weak}, destroy, GConnectFlags(0)));
  s.monitor_handlers.push_back(g_signal_connect_data(
      monitor, "local-read-failed", G_CALLBACK(+[](ZulClipboardMonitor *, const char *text, gpointer ctx) {
        clipboard_with(static_cast<Ctx *>(ctx)->weak,
                       [&](ZulClipboard *c) { clipboard_notice(c, "Copy Not Sent to the Remote Session", text); });
      }),
      new Ctx{weak}, destroy, GConnectFlags(0)));
  s.monitor_handlers.push_back(g_signal_connect_data(
      monitor, "remote-data-refused", G_CALLBACK(+[](ZulClipboardMonitor *, const char *text, gpointer ctx) {
        clipboard_with(static_cast<Ctx *>(ctx)->weak,
                       [&](ZulClipboard *c) { clipboard_notice(c, "Remote Copy Not Pasted", text); });
      }),
      new Ctx{weak}, destroy, GConnectFlags(0)));
  s.monitor_handlers.push_back(g_signal_connect_data(
      monitor, "request-data", G_CALLBACK(+[](ZulClipboardMonitor *, guint id, const char *target, gpointer ctx) {
        clipboard_with(static_cast<Ctx *>(ctx)->weak,
                       [&](ZulClipboard *c) { clipboard_on_monitor_request_data(c, id, target); });
      }),
      new Ctx{weak}, destroy, GConnectFlags(0)));
}

namespace {

// The connection goes while a remote copy is still to be offered here (the
// person has not left the session window since): what was fetched of it is
// offered now, kept, so that it pastes once the person goes to another
// program, as it would have with the connection up. With nothing of it
// fetched (a picture alone), an earlier remote copy still on the clipboard
// goes: it would paste as if it were the last one.
void clipboard_declare_fetched_before_loss(ClipboardComponentState &s) {
  if (s.monitor == nullptr || !s.pending_remote_targets || !s.allow_copy_to_local) return;
  if (s.fetched.empty()) {
    zul::features::clipboard::drop_remote_copy(s.monitor);
    return;
  }
  std::vector<const char *> targets;
  for (const auto &[target, data] : s.fetched) targets.push_back(target.c_str());
  targets.push_back(nullptr);
  zul_clipboard_monitor_set_targets(s.monitor, s.fetched.size(), targets.data());
  s.pending_remote_targets.reset();
  s.declared_copy = s.remote_copy;
  for (const auto &[target, data] : s.fetched) clipboard_keep_fetched(s, target, data);
  ZUL_LOG_INFO(kClipboardComponentTarget, "Connection lost: the remote copy's {} kept on the local clipboard",
               s.fetched.size() == 1 ? s.fetched.begin()->first : std::to_string(s.fetched.size()) + " formats");
}

}  // namespace

void set_notification_store(ZulClipboard *self, ZulNotificationStore *store) {
  ClipboardComponentState &s = clipboard_state(self);
  if (store != nullptr) g_object_ref(store);
  g_clear_object(&s.store);
  s.store = store;
}

void set_clipboard_channel(ZulClipboard *self, ZulClipboardChannel *channel) {
  ClipboardComponentState &s = clipboard_state(self);
  if (s.channel != nullptr) {
    ZUL_LOG_INFO(kClipboardComponentTarget, "Closing existing clipboard channel ({})",
                 channel != nullptr ? "received new channel notification" : "disconnected");
    for (gulong id : s.channel_handlers) g_signal_handler_disconnect(s.channel, id);
    s.channel_handlers.clear();
    g_clear_object(&s.channel);
  }
  s.fetching.clear();
  if (channel == nullptr) {
    clipboard_declare_fetched_before_loss(s);
    clipboard_disconnect_monitor(s);
    return;
  }
  s.channel = ZUL_CLIPBOARD_CHANNEL(g_object_ref(channel));
  if (s.monitor == nullptr) {
    if (ZulClipboardMonitor *m = zul_clipboard_monitor_new()) {
      set_clipboard_monitor(self, m);
      g_object_unref(m);
    }
  }
  auto weak = std::make_shared<ClipboardWeak>(self);
  s.channel_handlers.push_back(cch::connect_request_data(channel, [weak](std::uint32_t id, const char *target) {
    clipboard_with(weak, [&](ZulClipboard *c) { clipboard_on_channel_request_data(c, id, target); });
  }));
  s.channel_handlers.push_back(
      cch::connect_store_data(channel, [weak](std::uint32_t id, const char *target, const std::optional<wuk::Bytes> &data) {
        clipboard_with(weak, [&](ZulClipboard *c) { clipboard_on_channel_store_data(c, id, target, data); });
      }));
  s.channel_handlers.push_back(cch::connect_update_event(channel, [weak](char **targets) {
    clipboard_with(weak, [&](ZulClipboard *c) { clipboard_on_channel_update_event(c, targets); });
  }));
  s.channel_handlers.push_back(cch::connect_ready_notify(channel, [weak] {
    clipboard_with(weak, [&](ZulClipboard *c) { on_channel_ready_changed(c); });
  }));
  ZUL_LOG_INFO(kClipboardComponentTarget, "Clipboard sync mode: {}",
               s.sync_mode == ZUL_CLIPBOARD_SYNC_MODE_ON_CONNECTION ? "on-connection" : "on-focus");
  on_channel_ready_changed(self);
}

void set_clipboard_sync_mode(ZulClipboard *self, ZulClipboardSyncMode mode) { clipboard_state(self).sync_mode = mode; }

void send_local_update(ZulClipboard *self, ZulClipboardMonitor *monitor, bool force) {
  ClipboardComponentState &s = clipboard_state(self);
  const guint32 id = zul_clipboard_monitor_get_update_id(monitor);
  if (!force && id == s.last_handled_update_id) {
    ZUL_LOG_DEBUG(kClipboardComponentTarget, "Update {} already handled, ignoring", id);
    return;
  }
  if (s.channel == nullptr) return;
  // Not an empty clipboard: sending it as one would clear the remote
  // clipboard before the copy arrives (or for good, if the owner is slow).
  if (!zul_clipboard_monitor_targets_known(monitor)) {
    ZUL_LOG_INFO(kClipboardComponentTarget, "Local targets of update {} not listed yet, sent once they are", id);
    s.awaiting_local_targets = true;
    return;
  }
  s.awaiting_local_targets = false;
  char **zul = nullptr, **raw = nullptr;
  guint n_zul = 0, n_raw = 0;
  if (!zul_clipboard_monitor_get_targets(monitor, &zul, &n_zul, &raw, &n_raw)) return;
  std::vector<std::string> zul_list, raw_list;
  for (guint i = 0; zul != nullptr && i < n_zul; ++i) zul_list.emplace_back(zul[i]);
  for (guint i = 0; raw != nullptr && i < n_raw; ++i) raw_list.emplace_back(raw[i]);
  g_strfreev(zul);
  g_strfreev(raw);
  cch::send_update(s.channel, zul_list, raw_list);
  ZUL_LOG_INFO(kClipboardComponentTarget, "Local targets ({}, {}) propagated to remote clipboard, update {}",
               zul_list.size(), raw_list.size(), id);
  s.last_handled_update_id = id;
}

void set_user_active(ZulClipboard *self, bool active) {
  ClipboardComponentState &s = clipboard_state(self);
  ZUL_LOG_DEBUG(kClipboardComponentTarget, "User became {}active", active ? "" : "not ");
  s.active_since = active ? g_get_monotonic_time() : 0;
  s.awaiting_local_targets = false;
  if (s.monitor == nullptr) {
    ZUL_LOG_DEBUG(kClipboardComponentTarget, "No clipboard monitor, ignoring");
    return;
  }
  if (active) {
    if (s.allow_copy_to_remote)
      send_local_update(self, s.monitor, false);
    else
      ZUL_LOG_DEBUG(kClipboardComponentTarget, "Copying to the remote clipboard is not allowed, ignoring");
    return;
  }
  if (!s.allow_copy_to_local) {
    ZUL_LOG_DEBUG(kClipboardComponentTarget, "Copying to the local clipboard is not allowed, ignoring");
    return;
  }
  std::optional<std::vector<std::string>> pending = std::move(s.pending_remote_targets);
  s.pending_remote_targets.reset();
  if (!pending) return;
  std::vector<const char *> c;
  for (const std::string &t : *pending) c.push_back(t.c_str());
  c.push_back(nullptr);
  zul_clipboard_monitor_set_targets(s.monitor, pending->size(), c.data());
  s.declared_copy = s.remote_copy;
  for (const auto &[target, data] : s.fetched) clipboard_keep_fetched(s, target, data);
  const guint32 id = zul_clipboard_monitor_get_update_id(s.monitor);
  ZUL_LOG_INFO(kClipboardComponentTarget, "Remote targets ({}) propagated to local clipboard, update {}",
               pending->size(), id);
  s.last_handled_update_id = id;
}

namespace {

// The server's policy, once its lists are in: a clipboard it shares one way
// or not at all is said once, or copies and pastes just did nothing.
void tell_server_policy(ZulClipboard *self) {
  ClipboardComponentState &s = clipboard_state(self);
  if (s.channel == nullptr || !cch::ready(s.channel)) return;
  // The server's `reading` list gates its offers to this computer (copied
  // there, pasted here); its `writing` list what it takes from here.
  const std::pair<bool, bool> policy{cch::server_reads(s.channel), cch::paste_enabled(s.channel)};
  if (s.policy_told == policy) return;
  const bool first = !s.policy_told;
  s.policy_told = policy;
  const auto [to_here, to_there] = policy;
  ZUL_LOG_INFO(kClipboardComponentTarget, "Server clipboard policy: copied there pasted here {}, copied here pasted "
                                          "there {}", to_here ? "allowed" : "not allowed",
               to_there ? "allowed" : "not allowed");
  if (to_here && to_there) {
    if (!first)
      clipboard_notice(self, "Clipboard Shared",
                       "The remote computer shares its clipboard again: copy and paste work both ways.");
    return;
  }
  if (!to_here && !to_there)
    return clipboard_notice(self, "Clipboard Not Shared",
                            "The remote computer does not share the clipboard in this session: what you copy here "
                            "cannot be pasted there, and what you copy there cannot be pasted here. Its "
                            "administrator can change that.");
  if (!to_there)
    return clipboard_notice(self, "Clipboard Shared One Way",
                            "The remote computer takes nothing copied on this computer in this session: what you "
                            "copy there can be pasted here, but what you copy here cannot be pasted there. Its "
                            "administrator can change that.");
  clipboard_notice(self, "Clipboard Shared One Way",
                   "The remote computer lets nothing copied there out in this session: what you copy here can be "
                   "pasted there, but what you copy there cannot be pasted here. Its administrator can change that.");
}

}  // namespace

void on_channel_ready_changed(ZulClipboard *self) {
  tell_server_policy(self);
  ClipboardComponentState &s = clipboard_state(self);
  if (s.sync_mode == ZUL_CLIPBOARD_SYNC_MODE_ON_FOCUS || s.connection_sync_done || s.channel == nullptr) return;
  if (!cch::ready(s.channel)) {
    ZUL_LOG_DEBUG(kClipboardComponentTarget, "On connection clipboard sync skipped, clipboard channel is not ready");
    return;
  }
  if (s.monitor == nullptr) return;
  s.connection_sync_done = true;
  if (!s.allow_copy_to_remote) {
    ZUL_LOG_INFO(kClipboardComponentTarget,
                 "On connection clipboard sync skipped, copying to the remote clipboard is not allowed");
    return;
  }
  if (!cch::paste_enabled(s.channel)) {
    ZUL_LOG_INFO(kClipboardComponentTarget,
                 "On connection clipboard sync skipped, paste to the remote session is disabled");
    return;
  }
  char **zul = nullptr, **raw = nullptr;
  guint n_zul = 0, n_raw = 0;
  const bool ok = zul_clipboard_monitor_get_targets(s.monitor, &zul, &n_zul, &raw, &n_raw);
  g_strfreev(zul);
  g_strfreev(raw);
  if (!ok || (n_zul == 0 && (n_raw == 0 || !cch::raw_mode_enabled(s.channel)))) {
    ZUL_LOG_INFO(kClipboardComponentTarget, "On connection clipboard sync skipped, local clipboard is empty");
    return;
  }
  ZUL_LOG_INFO(kClipboardComponentTarget, "On connection clipboard sync, propagating the local targets");
  send_local_update(self, s.monitor, true);
}

bool allow_copy_to_remote(ZulClipboard *self) { return clipboard_state(self).allow_copy_to_remote; }
bool allow_copy_to_local(ZulClipboard *self) { return clipboard_state(self).allow_copy_to_local; }
void notify_allow_copy_to_remote(ZulClipboard *self) {
  g_object_notify_by_pspec(G_OBJECT(self), clipboard_component_props[CLIPBOARD_COMPONENT_PROP_ALLOW_COPY_TO_REMOTE]);
}
void notify_allow_copy_to_local(ZulClipboard *self) {
  g_object_notify_by_pspec(G_OBJECT(self), clipboard_component_props[CLIPBOARD_COMPONENT_PROP_ALLOW_COPY_TO_LOCAL]);
}
ZulClipboardMonitor *monitor(ZulClipboard *self) { return clipboard_state(self).monitor; }

}  // namespace zul::features::clipboard_component
