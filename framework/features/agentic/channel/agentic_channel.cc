// ZulAgenticChannel: sends input and telemetry to the server's agent
// backend, keeps the permissions the backend grants, hands over the MCP
// redirection manifest (holding back a "backend not ready" one for 60 s in
// case a better one follows) and matches responses to pending requests.
#include <zul/features/agentic.hpp>

#include <atomic>
#include <map>
#include <string>

#include <zul/channel/channel_stream.hpp>
#include <zul/channel/signal.hpp>
#include <zul/core/enum_text.hpp>
#include <zul/core/fatal.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-enum-types.h>
#include <zul/zul-channel-utils.h>
#include <zul/zul-message-stream.h>

#include "channel/agentic_channel_private.h"

namespace agp = zul::features::agentic::protocol;
namespace agc = zul::features::agentic_channel;

namespace {

constexpr const char *kAgChannelTarget = "ZUL:agentic";

// Numbering starts at 1 because GObject keeps property id 0 for itself. The names array in
// class_init is indexed by these values, so a new property needs its name at the same position
// there.
enum {
  AG_CHANNEL_PROP_0,
  AG_CHANNEL_PROP_DISPLAY,
  AG_CHANNEL_PROP_INPUT,
  AG_CHANNEL_PROP_MCP,
  AG_CHANNEL_PROP_CLIPBOARD_COPY,
  AG_CHANNEL_PROP_CLIPBOARD_PASTE,
  AG_CHANNEL_N_PROPS
};
GParamSpec *ag_channel_props[AG_CHANNEL_N_PROPS];

enum { AG_CHANNEL_SIGNAL_PERMISSIONS, AG_CHANNEL_SIGNAL_MANIFEST, AG_CHANNEL_N_SIGNALS };
guint ag_channel_signals[AG_CHANNEL_N_SIGNALS];

// One counter serves every channel in the process and every kind of request, input and telemetry
// included. Ids are therefore not consecutive within one kind, and after 4294967295 the count
// wraps to 0.
std::atomic<std::uint32_t> GLOBAL_PROGRESSIVE_REQUEST_ID{0};

// Orders by kind first and id second, so a screenshot request 7 and a clipboard request 7 are two
// separate entries, and a response finds its request only under its own kind.
struct AgPendingKey {
  agc::RequestKind kind;
  std::uint32_t id;
  bool operator<(const AgPendingKey &o) const { return kind != o.kind ? kind < o.kind : id < o.id; }
};

// The waiting end of one request: answered once, or cancelled when dropped.
class AgRequestHandle {
 public:
  AgRequestHandle(agc::RequestKind kind, agc::Waiter waiter) : kind_(kind), waiter_(std::move(waiter)) {}
  // The source is emptied explicitly. If it kept its waiter, destroying the moved-from handle
  // would cancel a request that is still waiting.
  AgRequestHandle(AgRequestHandle &&o) noexcept : kind_(o.kind_), waiter_(std::exchange(o.waiter_, nullptr)) {}
  // With no move assignment, a map entry cannot be overwritten in place; replacing one means
  // erasing it, which runs the destructor and answers the old waiter.
  AgRequestHandle &operator=(AgRequestHandle &&) = delete;
  ~AgRequestHandle() {
    if (waiter_) waiter_(std::nullopt);
  }
  agc::RequestKind kind() const { return kind_; }
  void send(const agc::Reply &reply) {
    // The waiter is taken out before it is called, so the destructor does not answer it again with
    // nullopt, and a second send does nothing.
    agc::Waiter w = std::exchange(waiter_, nullptr);
    if (w) w(reply);
  }

 private:
  agc::RequestKind kind_;
  agc::Waiter waiter_;
};

// A one-shot timer on the creating thread's default main context, or on the global default context
// when the thread has none. Deleting the object before it fires cancels it; deleting it from
// inside its own callback is also allowed, and the delayed manifest relies on that.
class AgGlibDelay final : public agc::PendingDelay {
 public:
  AgGlibDelay(std::uint32_t ms, std::function<void()> fire) : fire_(std::move(fire)) {
    source_ = g_timeout_source_new(ms);
    g_source_set_callback(
        source_,
        +[](gpointer data) -> gboolean {
          auto *self = static_cast<AgGlibDelay *>(data);
          // The function moves to the stack because calling it may delete this object, and the
          // function must outlive its own call. Nothing may touch self after f returns.
          std::function<void()> f = std::move(self->fire_);
          if (f) f();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source_, g_main_context_get_thread_default());
  }
  ~AgGlibDelay() override {
    // Destroying detaches the source from its context, so the callback can no longer run with a
    // dangling this; the unref then gives back the reference from g_timeout_source_new. An unref
    // alone would leave the attached source alive and able to fire.
    g_source_destroy(source_);
    g_source_unref(source_);
  }

 private:
  GSource *source_ = nullptr;
  std::function<void()> fire_;
};

// What a held-back manifest keeps until its timer fires or is cancelled.
struct AgDelayedManifest {
  GWeakRef weak;
  std::optional<std::string> payload;
  GError *error;
  AgDelayedManifest(gpointer channel, std::optional<std::string> p, GError *e) : payload(std::move(p)), error(e) {
    g_weak_ref_init(&weak, channel);
  }
  ~AgDelayedManifest() {
    g_weak_ref_clear(&weak);
    if (error != nullptr) g_error_free(error);
  }
};

}  // namespace

// The C++ state behind the GObject, made in init and deleted in finalize. handles is null until
// the channel runs, stream_error keeps the first failure only, and delayed_manifest is null unless
// a manifest is being held back. The permissions start false, so input is refused until the server
// has granted it.
struct AgenticChannelPrivate {
  std::unique_ptr<zul::channel::MessageStreamHandles> handles;
  GError *stream_error = nullptr;
  std::map<AgPendingKey, AgRequestHandle> pending;
  std::unique_ptr<agc::PendingDelay> delayed_manifest;
  agc::DelayStarter delay_starter;
  bool display = false, input = false, mcp = false, copy = false, paste = false;
};

struct _ZulAgenticChannel {
  ZulDataChannel parent_instance;
  AgenticChannelPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulAgenticChannel, zul_agentic_channel, ZUL_TYPE_DATA_CHANNEL)

GType zul_agentic_permissions_get_type(void) {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    // The array is static because GLib keeps the pointer instead of copying the values. The list
    // ends at the entry whose name is null, not at the first zero value, so the leading NONE entry
    // does not cut it short.
    static const GFlagsValue values[] = {
        {ZUL_AGENTIC_PERMISSION_NONE, "ZUL_AGENTIC_PERMISSION_NONE", "none"},
        {ZUL_AGENTIC_PERMISSION_DISPLAY, "ZUL_AGENTIC_PERMISSION_DISPLAY", "display"},
        {ZUL_AGENTIC_PERMISSION_INPUT, "ZUL_AGENTIC_PERMISSION_INPUT", "input"},
        {ZUL_AGENTIC_PERMISSION_MCP_REDIRECTION, "ZUL_AGENTIC_PERMISSION_MCP_REDIRECTION", "mcp-redirection"},
        {ZUL_AGENTIC_PERMISSION_CLIPBOARD_COPY, "ZUL_AGENTIC_PERMISSION_CLIPBOARD_COPY", "clipboard-copy"},
        {ZUL_AGENTIC_PERMISSION_CLIPBOARD_PASTE, "ZUL_AGENTIC_PERMISSION_CLIPBOARD_PASTE", "clipboard-paste"},
        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_flags_register_static(g_intern_static_string("ZulAgenticPermissions"), values));
  }
  return type;
}

namespace {

AgenticChannelPrivate &ag_priv(ZulAgenticChannel *self) { return *self->priv; }

std::string ag_remote(ZulAgenticChannel *self) {
  const char *d = zul_message_stream_get_remote_description(ZUL_MESSAGE_STREAM(self));
  return d != nullptr ? d : "Unknown";
}

// Only the first error is kept, as later ones are often consequences of it, but each is still
// reported to the channel. The caller keeps ownership of error. The text goes through "%s" so that
// a percent sign in a remote description is not read as a format directive.
void ag_fail_stream(ZulAgenticChannel *self, const GError *error, const std::string &text) {
  AgenticChannelPrivate &p = ag_priv(self);
  if (p.stream_error == nullptr) p.stream_error = g_error_copy(error);
  zul_channel_handle_stream_error(ZUL_CHANNEL(self), error, "%s", text.c_str());
}

void ag_enqueue(ZulAgenticChannel *self, const std::vector<std::uint8_t> &body) {
  AgenticChannelPrivate &p = ag_priv(self);
  if (!p.handles) {
    // The session starts the channel before anyone can send; a send before
    // that is dropped rather than queued for a stream that may never come.
    ZUL_LOG_WARN(kAgChannelTarget, "Dropping agentic message: channel not running");
    return;
  }
  // The body is captured by value because the stream may ask for the bytes after this function has
  // returned and the caller's vector is gone. The optional number passed to the callback is not
  // needed here.
  GError *error = p.handles->enqueue_deferred(ZUL_RELIABILITY_FLAGS_RELIABLE, [body](std::optional<std::uint32_t>) {
    return wuk::Bytes::copy_from(body.data(), body.size());
  });
  if (error != nullptr) {
    ag_fail_stream(self, error, "Can't send message to " + ag_remote(self));
    g_error_free(error);
  }
}

ZulAgenticPermissions ag_flags(const AgenticChannelPrivate &p) {
  guint f = 0;
  if (p.display) f |= ZUL_AGENTIC_PERMISSION_DISPLAY;
  if (p.input) f |= ZUL_AGENTIC_PERMISSION_INPUT;
  if (p.mcp) f |= ZUL_AGENTIC_PERMISSION_MCP_REDIRECTION;
  if (p.copy) f |= ZUL_AGENTIC_PERMISSION_CLIPBOARD_COPY;
  if (p.paste) f |= ZUL_AGENTIC_PERMISSION_CLIPBOARD_PASTE;
  return static_cast<ZulAgenticPermissions>(f);
}

// A protobuf string that was not set arrives as an empty string, so null and empty both count as
// absent.
std::optional<std::string> ag_nonempty(const char *text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

// Takes ownership of error and frees it once the handlers have run. The payload pointer is valid
// only during the emission, so a handler that wants either for longer must copy it.
void ag_emit_manifest(ZulAgenticChannel *self, const std::optional<std::string> &payload, GError *error) {
  g_signal_emit(self, ag_channel_signals[AG_CHANNEL_SIGNAL_MANIFEST], 0, payload ? payload->c_str() : nullptr, error);
  if (error != nullptr) g_error_free(error);
}

// Decides whether a manifest is signalled now or held back. Example: a BackendUnavailable manifest
// at 0 s starts the timer; a successful one at 20 s cancels it and is signalled at once, so
// listeners never see the failure. If the one at 20 s is BackendUnavailable too, the wait starts
// again and that second manifest is signalled at 80 s.
void ag_manifest(ZulAgenticChannel *self, const Zul__Agentic__McpRedirectionManifest &m) {
  AgenticChannelPrivate &p = ag_priv(self);
  const agp::ResultCode code = agp::result_code(wuk::wire::protobuf::enum_field_value(m.status));
  std::optional<std::string> payload = ag_nonempty(m.payload);
  const std::optional<std::string> message = ag_nonempty(m.error_message);
  GError *error = agp::resolve_response_code(code, message);
  ZUL_LOG_DEBUG(kAgChannelTarget, "Received MCP redirection manifest: status={}", agp::result_code_name(code));
  // This comes before the new status is looked at, because any newer manifest replaces the held
  // one. Otherwise the old failure could be signalled after a newer success.
  if (p.delayed_manifest) {
    p.delayed_manifest.reset();
    ZUL_LOG_DEBUG(kAgChannelTarget, "Cancelled delayed MCP redirection manifest signal");
  }
  // A Failed status is held back only when its message equals the no-agent text exactly; a Failed
  // status with any other message is signalled immediately.
  const bool no_agent = code == agp::ResultCode::Failed && error != nullptr &&
                        std::string_view(error->message) == agc::kNoAgentConnection;
  if (code == agp::ResultCode::BackendUnavailable || no_agent) {
    ZUL_LOG_INFO(kAgChannelTarget, "Scheduling delayed MCP redirection manifest signal");
    // The payload and error now belong to the kept record. If the timer is cancelled or the
    // channel goes away, dropping the last copy of the closure frees both.
    auto kept = std::make_shared<AgDelayedManifest>(self, std::move(payload), error);
    auto fire = [kept] {
      // g_weak_ref_get returns a strong reference, or null once the channel is gone. That
      // reference keeps the channel alive through the handlers and is given back after the
      // emission.
      auto *channel = static_cast<ZulAgenticChannel *>(g_weak_ref_get(&kept->weak));
      if (channel == nullptr) return;
      ZUL_LOG_DEBUG(kAgChannelTarget, "Emitting delayed MCP redirection manifest signal");
      // The slot empties before the emission; the timer that runs this goes
      // when this call returns.
      std::unique_ptr<agc::PendingDelay> running = std::move(ag_priv(channel).delayed_manifest);
      // The error is exchanged out because ag_emit_manifest frees it; left in the record, it would
      // be freed a second time by the destructor.
      ag_emit_manifest(channel, kept->payload, std::exchange(kept->error, nullptr));
      g_object_unref(channel);
    };
    // The GLib timer is installed only when a delay is first needed, so a starter given earlier
    // through set_delay_starter is used instead.
    if (!p.delay_starter)
      p.delay_starter = [](std::uint32_t ms, std::function<void()> f) -> std::unique_ptr<agc::PendingDelay> {
        return std::make_unique<AgGlibDelay>(ms, std::move(f));
      };
    p.delayed_manifest = p.delay_starter(agc::kDelayedManifestMs, std::move(fire));
    return;
  }
  ag_emit_manifest(self, payload, error);
}

void ag_permissions(ZulAgenticChannel *self, const Zul__Agentic__AgenticPermissions &m) {
  AgenticChannelPrivate &p = ag_priv(self);
  ZUL_LOG_DEBUG(kAgChannelTarget, "Received agentic permissions: {}", agp::permissions_debug_text(m));
  // Each message replaces the whole set: a field that is absent or zero takes that permission away
  // again.
  p.display = m.display != 0;
  p.input = m.input != 0;
  p.mcp = m.mcp_redirection != 0;
  // The single clipboard field grants both directions, and the two narrower fields grant one each.
  // With clipboard 1, copy 0 and paste 0, both flags end up true; with clipboard 0 and copy 1,
  // only copy does.
  p.copy = m.clipboard != 0 || m.clipboard_copy != 0;
  p.paste = m.clipboard != 0 || m.clipboard_paste != 0;
  g_signal_emit(self, ag_channel_signals[AG_CHANNEL_SIGNAL_PERMISSIONS], 0, ag_flags(p));
}

// Finds the request a response belongs to, removes it from the table and answers its waiter with
// either an error or the typed reply. M is the protobuf response type and selects the form of the
// reply at compile time.
template <typename M>
void ag_match(ZulAgenticChannel *self, agc::RequestKind kind, const M &m, const wuk::Bytes &payload) {
  AgenticChannelPrivate &p = ag_priv(self);
  auto it = p.pending.find(AgPendingKey{kind, m.request_id});
  if (it == p.pending.end()) {
    ZUL_LOG_WARN(kAgChannelTarget, "Received unknown {} request response (id = {})", agc::request_kind_text(kind),
                 m.request_id);
    return;
  }
  // The entry leaves the table before the waiter runs, so a waiter may register or clean up
  // requests without disturbing this lookup, and a repeated response with the same id is reported
  // as unknown.
  AgRequestHandle handle = std::move(it->second);
  p.pending.erase(it);
  // The table kind and the handle kind are passed separately to register_pending_request, so a
  // handle can sit under a key of another kind.
  if (handle.kind() != kind) {
    ZUL_LOG_WARN(kAgChannelTarget, "Received wrong handle for request type {} (id = {})",
                 agc::request_kind_text(kind), m.request_id);
    return;  // dropping the handle cancels its waiter
  }
  const agp::ResultCode code = agp::result_code(wuk::wire::protobuf::enum_field_value(m.status));
  GError *error = agp::resolve_response_code(code, ag_nonempty(m.error_message));
  // The wire does not tell an empty payload from none.
  if (error == nullptr && kind != agc::RequestKind::Clipboard && payload.empty()) {
    error = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Received empty payload for %s",
                        agc::request_kind_text(kind));
  }
  if (error != nullptr) {
    handle.send(agc::Reply(static_cast<const GError *>(error)));
    g_error_free(error);
    return;
  }
  if constexpr (std::is_same_v<M, Zul__Agentic__ScreenshotResponse>) {
    handle.send(agc::Reply(agc::ScreenshotReply{m.image_width, m.image_height, m.server_width, m.server_height, payload}));
  } else if constexpr (std::is_same_v<M, Zul__Agentic__ClipboardResponse>) {
    handle.send(agc::Reply(agc::ClipboardReply{wuk::wire::protobuf::enum_field_value(m.error), payload}));
  } else {
    handle.send(agc::Reply(payload));
  }
}

}  // namespace

namespace zul::features::agentic_channel {

namespace {
constexpr auto kRequestKindTexts = zul::enum_texts<RequestKind>({
    {RequestKind::Screenshot, "screenshot"},
    {RequestKind::Mcp, "mcp"},
    {RequestKind::Clipboard, "clipboard"},
});
static_assert(kRequestKindTexts.covers(RequestKind::Screenshot, RequestKind::Clipboard));
}  // namespace

// A value outside the table is shown as "mcp".
const char *request_kind_text(RequestKind kind) noexcept { return kRequestKindTexts.c_str(kind, "mcp"); }

void fail_stream(ZulAgenticChannel *self, const GError *error, const std::string &text) {
  ag_fail_stream(self, error, text);
}

// Returns the value before the increment, so the first id handed out in a process is 0; 0 is a
// valid id and not a mark for "none".
std::uint32_t next_request_id() { return GLOBAL_PROGRESSIVE_REQUEST_ID.fetch_add(1); }

// Entry point for each decoded server message. Input and telemetry responses go no further than
// this switch, because those requests are sent without a pending entry; screenshot, MCP and
// clipboard responses are matched with their waiters.
void handle_message(ZulAgenticChannel *self, const Zul__Agentic__ServerMessage &m, const wuk::Bytes &payload,
                    ZulReliabilityFlags flags) {
  // A message with a lost or incomplete part is dropped before dispatch. A request it would have
  // answered stays pending until it is cleaned up or the channel is finalized.
  if ((flags & (ZUL_RELIABILITY_FLAGS_RECEIVED_INCOMPLETE | ZUL_RELIABILITY_FLAGS_RECEIVED_LOST)) != 0) {
    gchar *text = g_flags_to_string(zul_reliability_flags_get_type(), flags);
    ZUL_LOG_DEBUG(kAgChannelTarget, "Dropped agentic message with flags : {}", text);
    g_free(text);
    return;
  }
  switch (m.msg_case) {
    case ZUL__AGENTIC__SERVER_MESSAGE__MSG_SCREENSHOT_RESPONSE:
      ag_match(self, RequestKind::Screenshot, *m.screenshot_response, payload);
      return;
    case ZUL__AGENTIC__SERVER_MESSAGE__MSG_MCP_RESPONSE: ag_match(self, RequestKind::Mcp, *m.mcp_response, payload); return;
    case ZUL__AGENTIC__SERVER_MESSAGE__MSG_CLIPBOARD_RESPONSE:
      ag_match(self, RequestKind::Clipboard, *m.clipboard_response, payload);
      return;
    case ZUL__AGENTIC__SERVER_MESSAGE__MSG_INPUT_RESPONSE: return;
    case ZUL__AGENTIC__SERVER_MESSAGE__MSG_TELEMETRY_METRIC_RESPONSE: {
      const auto &r = *m.telemetry_metric_response;
      ZUL_LOG_DEBUG(kAgChannelTarget, "Received telemetry metric response (id = {}, status = {})", r.request_id,
                    agp::result_code_name(agp::result_code(wuk::wire::protobuf::enum_field_value(r.status))));
      return;
    }
    case ZUL__AGENTIC__SERVER_MESSAGE__MSG_AGENTIC_PERMISSIONS: ag_permissions(self, *m.agentic_permissions); return;
    case ZUL__AGENTIC__SERVER_MESSAGE__MSG_MCP_REDIRECTION_MANIFEST:
      ag_manifest(self, *m.mcp_redirection_manifest);
      return;
    default: {
      const std::string text = "Unexpected data on agentic channel with server " + ag_remote(self);
      zul_channel_handle_protocol_error(ZUL_CHANNEL(self), "%s", text.c_str());
    }
  }
}

// Files the waiter under table_kind and id.
void register_pending_request(ZulAgenticChannel *self, RequestKind table_kind, RequestKind handle_kind,
                              std::uint32_t id, Waiter waiter) {
  auto &pending = ag_priv(self).pending;
  // Erasing first answers an older waiter under the same key with nullopt. Without it, emplace
  // would keep the old entry and the new waiter would be the one cancelled.
  pending.erase(AgPendingKey{table_kind, id});
  pending.emplace(AgPendingKey{table_kind, id}, AgRequestHandle(handle_kind, std::move(waiter)));
}

void cleanup_pending_request(ZulAgenticChannel *self, RequestKind kind, std::uint32_t id) {
  auto &pending = ag_priv(self).pending;
  auto it = pending.find(AgPendingKey{kind, id});
  if (it == pending.end()) return;
  // Moving the handle out delays the cancellation to the end of the function, when the entry is
  // already gone, so the waiter sees a table without it. For a request already answered there is
  // no entry and nothing happens.
  AgRequestHandle dropped = std::move(it->second);
  pending.erase(it);
}

std::size_t pending_request_count(ZulAgenticChannel *self) { return ag_priv(self).pending.size(); }

void set_delay_starter(ZulAgenticChannel *self, DelayStarter starter) { ag_priv(self).delay_starter = std::move(starter); }
bool delayed_manifest_pending(ZulAgenticChannel *self) { return ag_priv(self).delayed_manifest != nullptr; }

// Sends one input event if the server has granted input. The check comes before an id is taken, so
// a refused event uses none. An ok result means the event was passed on for sending, not that the
// server acted on it; a stream failure is reported through the channel's error path instead.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> input(ZulAgenticChannel *self, const InputEvent &event) {
  if (!ag_priv(self).input) {
    ZUL_LOG_WARN(kAgChannelTarget, "Agentic channel does not have permissions to perform an input request");
    return wuk::err(wuk::capi::GErrorPtr(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "input capability not enabled")));
  }
  agp::InputEvent wire;
  switch (event.kind) {
    case InputEvent::Kind::PointerMotion: {
      const auto &m = event.motion;
      wire = agp::PointerMotion{m.x, m.y, m.request_ack, m.sequence_num, m.last_button_sequence_num};
      break;
    }
    case InputEvent::Kind::PointerButton: {
      const auto &b = event.button;
      wire = agp::PointerButton{b.press, b.button, b.x, b.y, b.update_position, b.sequence_num, b.estimated_timestamp};
      break;
    }
    case InputEvent::Kind::PointerAxis:
      // The axis is converted by number, as are the key kind and key location below, so the public
      // enums and the protocol enums must keep the same values.
      wire = agp::PointerAxisEvent{static_cast<agp::Axis>(event.axis.axis), event.axis.value,
                                   event.axis.estimated_timestamp};
      break;
    case InputEvent::Kind::Key: {
      const auto &k = event.key;
      wire = agp::KeyEvent{static_cast<agp::KeyKind>(k.kind), k.text, static_cast<agp::KeyLocation>(k.location),
                           k.macos_key_code, k.physical_key_name, k.caps_lock, k.num_lock, k.scroll_lock,
                           k.estimated_timestamp};
      break;
    }
  }
  const std::uint32_t id = next_request_id();
  ag_enqueue(self, agp::encode_input_request(id, wire));
  ZUL_LOG_DEBUG(kAgChannelTarget, "Input request sent (id = {}).", id);
  return wuk::ok;
}

// Unlike input, this needs no permission from the server. The server's response is only logged.
void send_telemetry(ZulAgenticChannel *self, const std::string &metric_name, double value, const std::string &unit,
                    const Dimensions &dimensions, std::int32_t metric_type) {
  const std::uint32_t id = next_request_id();
  ag_enqueue(self, agp::encode_telemetry_request(id, agp::Telemetry{metric_name, value, unit, dimensions, metric_type}));
  ZUL_LOG_DEBUG(kAgChannelTarget, "Sent telemetry metric '{}' = {} {}", metric_name, agp::shortest_double(value), unit);
}

bool display_available(ZulAgenticChannel *self) { return ag_priv(self).display; }
bool input_available(ZulAgenticChannel *self) { return ag_priv(self).input; }
bool mcp_available(ZulAgenticChannel *self) { return ag_priv(self).mcp; }
bool clipboard_copy_available(ZulAgenticChannel *self) { return ag_priv(self).copy; }
bool clipboard_paste_available(ZulAgenticChannel *self) { return ag_priv(self).paste; }
// Borrowed from the channel and null until the stream first fails; it stays valid until the
// channel is finalized.
const GError *stream_error(ZulAgenticChannel *self) { return ag_priv(self).stream_error; }

gulong connect_permissions_received(ZulAgenticChannel *self,
                                    std::function<void(ZulAgenticChannel *, ZulAgenticPermissions)> handler) {
  using F = std::function<void(ZulAgenticChannel *, ZulAgenticPermissions)>;
  // A captureless lambda is needed for a plain C callback, so the handler travels as the user
  // data. F must stay exactly the type of the handler parameter, or the cast back reads the wrong
  // object.
  auto trampoline = +[](ZulAgenticChannel *c, guint flags, gpointer data) {
    (*static_cast<F *>(data))(c, static_cast<ZulAgenticPermissions>(flags & kAllPermissions));
  };
  return zul::channel::connect_signal(self, "permissions-received", G_CALLBACK(trampoline), std::move(handler));
}

gulong connect_mcp_redirection_manifest_received(
    ZulAgenticChannel *self,
    std::function<void(ZulAgenticChannel *, const std::optional<std::string> &, const GError *)> handler) {
  using F = std::function<void(ZulAgenticChannel *, const std::optional<std::string> &, const GError *)>;
  // The payload and the error are independent: a manifest with a failing status may still carry a
  // payload, so a handler should look at both.
  auto trampoline = +[](ZulAgenticChannel *c, const char *payload, const GError *error, gpointer data) {
    (*static_cast<F *>(data))(c, payload != nullptr ? std::optional<std::string>(payload) : std::nullopt, error);
  };
  return zul::channel::connect_signal(self, "mcp-redirection-manifest-received", G_CALLBACK(trampoline),
                                      std::move(handler));
}

}  // namespace zul::features::agentic_channel

namespace {

// Starts the message stream. Config and callbacks must be complete before start_stream, which
// takes them over, and messages can be sent only once the returned handles are stored.
void ag_channel_run(ZulChannel *channel) {
  ZulAgenticChannel *self = ZUL_AGENTIC_CHANNEL(channel);
  AgenticChannelPrivate &p = ag_priv(self);
  WukStream *stream = zul_message_stream_get_stream(ZUL_MESSAGE_STREAM(channel));
  if (stream == nullptr) zul::fatal("the agentic channel runs without a stream");
  zul::channel::StreamConfig config;
  config.channel = G_OBJECT(channel);
  config.remote_description = [self] { return ag_remote(self); };
  ZulChannelName *name = zul_channel_get_name(channel);
  config.metric_channel = name != nullptr ? zul_channel_name_get_representation(name) : "";
  config.decode = zul::channel::schema_decoder(agp::kSchema);
  zul::channel::MessageStreamCallbacks callbacks;
  // The callbacks use self without holding a reference to it, since a reference kept by the
  // channel's own handles would form a cycle and the channel would never be finalized.
  callbacks.on_message = zul::channel::schema_receiver(
      agp::kSchema, [self](const Zul__Agentic__ServerMessage &message, const wuk::Bytes &payload, ZulReliabilityFlags flags) {
        agc::handle_message(self, message, payload, flags);
      });
  auto stream_error = [self](const GError *error, const std::string &text) { ag_fail_stream(self, error, text); };
  callbacks.on_error = stream_error;
  callbacks.on_protocol_error = stream_error;
  callbacks.on_bytes_read = zul::channel::bytes_read_forwarder(channel);
  p.handles = zul::channel::start_stream(zul::channel::wuk_stream_port(stream), std::move(config), std::move(callbacks));
}

void ag_channel_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  AgenticChannelPrivate &p = ag_priv(ZUL_AGENTIC_CHANNEL(object));
  switch (id) {
    case AG_CHANNEL_PROP_DISPLAY: g_value_set_boolean(value, p.display); return;
    case AG_CHANNEL_PROP_INPUT: g_value_set_boolean(value, p.input); return;
    case AG_CHANNEL_PROP_MCP: g_value_set_boolean(value, p.mcp); return;
    case AG_CHANNEL_PROP_CLIPBOARD_COPY: g_value_set_boolean(value, p.copy); return;
    case AG_CHANNEL_PROP_CLIPBOARD_PASTE: g_value_set_boolean(value, p.paste); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// The permissions come from the server alone: whoever holds the channel
// must not lift the input gate by writing them.
void ag_channel_set_property(GObject *object, guint id, const GValue *, GParamSpec *pspec) {
  if (id > AG_CHANNEL_PROP_0 && id < AG_CHANNEL_N_PROPS) {
    ZUL_LOG_WARN(kAgChannelTarget, "Refused to write '{}': only the server's permissions set it",
                 g_param_spec_get_name(pspec));
    return;
  }
  G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

// The private state is left alone here: dispose may run more than once, and the channel can still
// be asked for its state between dispose and finalize.
void ag_channel_dispose(GObject *object) {
  ZUL_LOG_DEBUG(kAgChannelTarget, "AgenticChannel disposed");
  G_OBJECT_CLASS(zul_agentic_channel_parent_class)->dispose(object);
}

void ag_channel_finalize(GObject *object) {
  AgenticChannelPrivate *p = ZUL_AGENTIC_CHANNEL(object)->priv;
  if (p->stream_error != nullptr) g_error_free(p->stream_error);
  // Deleting the state cancels a held-back manifest's timer and answers each request still pending
  // with nullopt. Those waiters run while the channel is being torn down, so they must not use it.
  delete p;
  G_OBJECT_CLASS(zul_agentic_channel_parent_class)->finalize(object);
}

}  // namespace

static void zul_agentic_channel_class_init(ZulAgenticChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = ag_channel_get_property;
  object_class->set_property = ag_channel_set_property;
  object_class->dispose = ag_channel_dispose;
  object_class->finalize = ag_channel_finalize;
  ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);
  channel_class->channel_name = zul_channel_name_new("zul", "agentic");
  channel_class->protocol_version = zul_protocol_version_new(1, 0);
  channel_class->run = ag_channel_run;
  // The properties are registered as writable so that an attempted write reaches
  // ag_channel_set_property, which logs the refusal.
  const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  const char *names[] = {nullptr, "display-available", "input-available", "mcp-available",
                         "clipboard-copy-available", "clipboard-paste-available"};
  for (int i = AG_CHANNEL_PROP_DISPLAY; i < AG_CHANNEL_N_PROPS; ++i)
    ag_channel_props[i] = g_param_spec_boolean(names[i], nullptr, nullptr, FALSE, rw);
  g_object_class_install_properties(object_class, AG_CHANNEL_N_PROPS, ag_channel_props);
  // The parameter types and their order here must match the trampolines in the connect functions,
  // which receive them as raw C arguments.
  ag_channel_signals[AG_CHANNEL_SIGNAL_PERMISSIONS] =
      g_signal_new("permissions-received", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                   G_TYPE_NONE, 1, ZUL_TYPE_AGENTIC_PERMISSIONS);
  ag_channel_signals[AG_CHANNEL_SIGNAL_MANIFEST] =
      g_signal_new("mcp-redirection-manifest-received", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                   nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_STRING, G_TYPE_ERROR);
}

static void zul_agentic_channel_init(ZulAgenticChannel *self) { self->priv = new AgenticChannelPrivate(); }
