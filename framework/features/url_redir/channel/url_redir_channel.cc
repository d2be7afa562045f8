// ZulUrlRedirChannel: joins the server's payloads into frames, answers the
// capability check, validates redirect targets and opens the valid ones with
// the desktop's opener: asynchronously (the opener may wait for the
// browser), limited to 30 s, and one frame at a time in arrival order.
#include <zul/features/url_redir_channel.hpp>

#include <memory>
#include <mutex>
#include <string>

#include <zul/channel/channel_stream.hpp>
#include <zul/core/sanitize.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-utils.h>
#include <zul/zul-maker.h>
#include <zul/zul-message-stream.h>

#include "channel/url_redir_channel_private.h"
#include "protocol/url_redir_rules.h"

namespace ur = zul::features::url_redir;

namespace {

constexpr const char *kUrTarget = "ZUL:url-redir";
constexpr const char *kUrName = ZUL_MAKER_ID ".zul.urlredirection:control";

std::mutex ur_default_mutex;
// The string is made on first use and never deleted, so it stays valid during static destruction.
// The result is a reference to shared state: callers hold ur_default_mutex for as long as they
// read or write it.
std::string &ur_default_opener() {
  static std::string *program = new std::string(zul::features::url_redir_channel::kDefaultOpener);
  return *program;
}

}  // namespace

struct UrlRedirChannelPrivate {
  std::unique_ptr<zul::channel::MessageStreamHandles> handles;
  ur::FrameAssembler assembler;
  std::string opener;
  std::uint32_t limit_ms = zul::features::url_redir_channel::kOpenerLimitMs;
  // An opener runs: the frames behind it wait.
  bool busy = false;
  // A protocol error ended the channel: nothing more is handled.
  bool ended = false;
};

// GObject allocates this struct as raw zeroed memory and runs no C++ constructors on it, so the
// members that need construction live behind priv, created in init and deleted in finalize.
struct _ZulUrlRedirChannel {
  ZulDataChannel parent_instance;
  UrlRedirChannelPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulUrlRedirChannel, zul_url_redir_channel, ZUL_TYPE_DATA_CHANNEL)

namespace {

UrlRedirChannelPrivate &ur_priv(ZulUrlRedirChannel *self) { return *self->priv; }

std::string ur_remote(ZulUrlRedirChannel *self) {
  const char *d = zul_message_stream_get_remote_description(ZUL_MESSAGE_STREAM(self));
  return d != nullptr ? d : "Unknown";
}

void ur_send(ZulUrlRedirChannel *self, const std::vector<std::uint8_t> &frame) {
  UrlRedirChannelPrivate &p = ur_priv(self);
  // No stream has been started before ur_connected has run; a frame sent until then is dropped.
  if (!p.handles) return;
  GError *error =
      p.handles->enqueue_inner(ZUL_RELIABILITY_FLAGS_RELIABLE, nullptr, wuk::Bytes::copy_from(frame.data(), frame.size()));
  if (error != nullptr) {
    const std::string text = "Can't send message to " + ur_remote(self);
    zul_channel_handle_stream_error(ZUL_CHANNEL(self), error, "%s", text.c_str());
    g_error_free(error);
  }
}

// Sets ended before reporting the error, so the flag already holds if the report leads back into
// this channel. Nothing resets it: later payloads are ignored and a running opener finishes
// without a reply.
void ur_protocol_error(ZulUrlRedirChannel *self, const std::string &text) {
  ur_priv(self).ended = true;
  zul_channel_handle_protocol_error(ZUL_CHANNEL(self), "%s", text.c_str());
}

void ur_process(ZulUrlRedirChannel *self);

// One running opener: what its end needs to answer the request.
struct UrOpenJob {
  GWeakRef channel;
  ur::Open request;
  GSource *limit = nullptr;
  GSubprocess *process = nullptr;
  // The weak reference lets the channel be finalized while its opener still runs; the job alone
  // does not keep it alive.
  UrOpenJob(ZulUrlRedirChannel *self, ur::Open r) : request(std::move(r)) { g_weak_ref_init(&channel, self); }
  ~UrOpenJob() {
    if (limit != nullptr) {
      // The context may still hold the timer, so dropping our reference is not enough: destroying
      // it keeps the callback from running on a freed job. After the timer has fired this call has
      // no effect.
      g_source_destroy(limit);
      g_source_unref(limit);
    }
    if (process != nullptr) g_object_unref(process);
    g_weak_ref_clear(&channel);
  }
};

// Logs the outcome and answers the request. A web target gets one log line more than a mail
// target, and only the shortened, sanitized form of the target reaches the log, while the opener
// received the full one.
void ur_finish(ZulUrlRedirChannel *self, const ur::Open &request, const std::optional<std::string> &failure) {
  const std::string shown = zul::sanitize::sanitize_log(ur::truncate_url(request.target));
  const bool web = request.kind == ur::TargetKind::Web;
  if (failure) {
    if (web) ZUL_LOG_ERROR(kUrTarget, "{}", *failure);
    ZUL_LOG_ERROR(kUrTarget, "Failed to open target: {}", *failure);
    ur_send(self, ur::failure_reply(request.request_id));
  } else {
    if (web) ZUL_LOG_INFO(kUrTarget, "Successfully opened URL: {}", shown);
    ZUL_LOG_INFO(kUrTarget, "Successfully processed {}", request.api);
    ur_send(self, ur::success_reply(request.request_id));
  }
}

// Takes back the job that ur_open handed to the wait, so every return path frees it along with its
// timer and process reference. It settles the outcome first, then answers through the channel if
// that still exists.
void ur_on_exit(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<UrOpenJob> job(static_cast<UrOpenJob *>(data));
  GError *error = nullptr;
  std::optional<std::string> failure;
  // False means that the wait itself failed; an opener that ran and returned a nonzero status is
  // handled in the next branch.
  if (!g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error)) {
    failure = std::string("Failed to execute 'open' command: ") + error->message;
    g_error_free(error);
  } else if (g_subprocess_get_if_exited(G_SUBPROCESS(source))) {
    const int status = g_subprocess_get_exit_status(G_SUBPROCESS(source));
    if (status != 0) failure = ur::exit_failure_text(status);
  } else {
    // The opener was ended by a signal, which includes being killed by the time limit, so there is
    // no exit status to report.
    failure = ur::exit_failure_text(std::nullopt);
  }
  // Yields a strong reference, released at the end, or null once the channel is gone; then nobody
  // is left to answer.
  auto *self = static_cast<ZulUrlRedirChannel *>(g_weak_ref_get(&job->channel));
  if (self == nullptr) return;
  UrlRedirChannelPrivate &p = ur_priv(self);
  // Cleared before ur_process, whose loop would otherwise stop at once and leave the waiting
  // frames unhandled.
  p.busy = false;
  if (!p.ended) {
    ur_finish(self, job->request, failure);
    ur_process(self);
  }
  g_object_unref(self);
}

// Starts the opener and returns without waiting; the reply comes later from ur_on_exit. If the
// process can't be started, the failure is answered here and busy stays false, so the loop in
// ur_process goes on to the next frame.
void ur_open(ZulUrlRedirChannel *self, ur::Open request) {
  UrlRedirChannelPrivate &p = ur_priv(self);
  if (request.kind == ur::TargetKind::Web) {
    ZUL_LOG_INFO(kUrTarget, "Opening URL in default browser: {}",
                 zul::sanitize::sanitize_log(ur::truncate_url(request.target)));
  } else {
    ZUL_LOG_INFO(kUrTarget, "Opening mailto target in default mail handler");
  }
  // The target is the opener's only argument, never read by a shell.
  const char *argv[] = {p.opener.c_str(), request.target.c_str(), nullptr};
  GError *error = nullptr;
  GSubprocess *process = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &error);
  if (process == nullptr) {
    const std::string failure = std::string("Failed to execute 'open' command: ") + error->message;
    g_error_free(error);
    ur_finish(self, request, failure);
    return;
  }
  // The request is moved only now because argv points into its target until the process has been
  // spawned. From here the job owns the process reference.
  auto *job = new UrOpenJob(self, std::move(request));
  job->process = process;
  job->limit = g_timeout_source_new(p.limit_ms);
  g_source_set_callback(
      job->limit,
      +[](gpointer data) -> gboolean {
        auto *j = static_cast<UrOpenJob *>(data);
        ZUL_LOG_WARN(kUrTarget, "The opener did not finish within its time limit; ending it");
        // Only kills the process. The pending wait then completes and ur_on_exit sends the failure
        // reply, so each request is still answered in one place.
        g_subprocess_force_exit(j->process);
        return G_SOURCE_REMOVE;
      },
      job, nullptr);
  // The wait reports to the thread's default context too, so the timer and ur_on_exit are
  // dispatched from the same context and do not run at the same time.
  g_source_attach(job->limit, g_main_context_get_thread_default());
  p.busy = true;
  g_subprocess_wait_async(process, nullptr, ur_on_exit, job);
}

// Handles buffered frames until one starts an opener, the data runs out or an error ends the
// channel. It is called after each accepted payload and after each opener's end. With frames A and
// B buffered and A opening a URL, B stays in the assembler until A's exit calls this again.
void ur_process(ZulUrlRedirChannel *self) {
  UrlRedirChannelPrivate &p = ur_priv(self);
  while (!p.busy && !p.ended) {
    ur::FrameAssembler::Next next = p.assembler.next();
    if (next.error) return ur_protocol_error(self, *next.error);
    if (!next.frame) return;
    ur::Decision decision = ur::decide(*next.frame);
    if (auto *reply = std::get_if<ur::Reply>(&decision)) {
      ur_send(self, reply->frame);
    } else if (auto *open = std::get_if<ur::Open>(&decision)) {
      // When the opener starts, this sets busy and the loop condition ends the loop. A NoReply
      // decision matches neither branch and the next frame follows.
      ur_open(self, std::move(*open));
    }
  }
}

// Takes one payload, which may hold part of a frame or several frames. Bytes are still collected
// while an opener runs, so a server that keeps sending can reach the assembler's limit, and that
// ends the channel with a protocol error.
void ur_on_message(ZulUrlRedirChannel *self, const wuk::Bytes &payload, ZulReliabilityFlags flags) {
  UrlRedirChannelPrivate &p = ur_priv(self);
  if ((flags & (ZUL_RELIABILITY_FLAGS_RECEIVED_INCOMPLETE | ZUL_RELIABILITY_FLAGS_RECEIVED_LOST)) != 0) {
    gchar *text = g_flags_to_string(zul_reliability_flags_get_type(), flags);
    ZUL_LOG_DEBUG(kUrTarget, "Dropped URL redir message with flags: {}", text);
    g_free(text);
    return;
  }
  if (payload.empty() || p.ended) return;
  if (auto error = p.assembler.append(payload.span())) return ur_protocol_error(self, *error);
  ur_process(self);
}

void ur_connected(ZulChannel *channel) {
  ZulUrlRedirChannel *self = ZUL_URL_REDIR_CHANNEL(channel);
  ZUL_LOG_INFO(kUrTarget, "URL redirection channel connected");
  // Storing the handles is what enables replies, as ur_send needs them. Both error callbacks share
  // one handler, while violations found in the frames themselves go through ur_protocol_error.
  UrlRedirChannelPrivate &p = ur_priv(self);
  WukStream *stream = zul_message_stream_get_stream(ZUL_MESSAGE_STREAM(channel));
  zul::channel::StreamConfig config;
  config.channel = G_OBJECT(channel);
  config.remote_description = [self] { return ur_remote(self); };
  config.metric_channel = kUrName;
  zul::channel::MessageStreamCallbacks callbacks;
  callbacks.on_message = [self](const ProtobufCMessage *, const wuk::Bytes &payload, ZulReliabilityFlags flags) {
    ur_on_message(self, payload, flags);
  };
  auto stream_error = [channel](const GError *error, const std::string &text) {
    zul_channel_handle_stream_error(channel, error, "%s", text.c_str());
  };
  callbacks.on_error = stream_error;
  callbacks.on_protocol_error = stream_error;
  callbacks.on_bytes_read = zul::channel::bytes_read_forwarder(channel);
  p.handles = zul::channel::start_stream(zul::channel::wuk_stream_port(stream), std::move(config), std::move(callbacks));
}

void ur_dispose(GObject *object) {
  ZUL_LOG_DEBUG(kUrTarget, "UrlRedirChannel disposed");
  G_OBJECT_CLASS(zul_url_redir_channel_parent_class)->dispose(object);
}

void ur_finalize(GObject *object) {
  delete ZUL_URL_REDIR_CHANNEL(object)->priv;
  G_OBJECT_CLASS(zul_url_redir_channel_parent_class)->finalize(object);
}

}  // namespace

static void zul_url_redir_channel_class_init(ZulUrlRedirChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = ur_dispose;
  object_class->finalize = ur_finalize;
  ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);
  channel_class->channel_name = zul_channel_name_new("zul", kUrName);
  channel_class->protocol_version = zul_protocol_version_new(1, 0);
  channel_class->connected = ur_connected;
}

static void zul_url_redir_channel_init(ZulUrlRedirChannel *self) {
  self->priv = new UrlRedirChannelPrivate();
  std::lock_guard lock(ur_default_mutex);
  // The channel keeps its own copy, so a later set_default_opener affects only channels created
  // after it.
  self->priv->opener = ur_default_opener();
}

namespace zul::features::url_redir_channel {

void set_default_opener(const std::string &program) {
  std::lock_guard lock(ur_default_mutex);
  ur_default_opener() = program;
}
void set_opener(ZulUrlRedirChannel *self, const std::string &program) { ur_priv(self).opener = program; }
// The limit is read when an opener starts; one that is already running keeps its timer.
void set_opener_limit_ms(ZulUrlRedirChannel *self, std::uint32_t limit_ms) { ur_priv(self).limit_ms = limit_ms; }
std::string channel_name_text() { return std::string("zul::") + kUrName; }
void on_message(ZulUrlRedirChannel *self, const wuk::Bytes &payload, ZulReliabilityFlags flags) {
  ur_on_message(self, payload, flags);
}

}  // namespace zul::features::url_redir_channel
