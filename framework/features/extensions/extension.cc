// ZulExtensionsExtension: one running extension program, its pipes, its
// requests and the events it receives.
#include <zul/zul-extensions-extension.h>

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zul/core/fatal.hpp>
#include <zul/core/main-context.hpp>
#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>
#include <zul/zul-extension-metrics.h>
#include <zul/zul-log.h>

#include "extension_private.hpp"
#include "protocol/extension_protocol.hpp"
#include "extension_requests.hpp"
#include "rate_limiter.hpp"

namespace ext = zul::features::extensions;

namespace {

constexpr const char *kExtTarget = "ZUL:extensions-extension";
// Checked once per finished pipe read in ext_on_read. Going over it stops the extension with the
// too-many-requests reason.
constexpr std::uint32_t kRequestsLimit = 1200;
// Checked in ext_send_response for error replies that count against the extension. Several
// statuses and request kinds are exempt there.
constexpr std::uint32_t kErrorsLimit = 50;

using Status = Zul__Extensions__Response__Status;
using Kind = Zul__Extensions__Response__ResponseCase;

}  // namespace

// State of one extension process. A single read loop and a single writer move frames through the
// pipes; both do their blocking work in GTask worker threads and hand results to completion
// callbacks that touch this struct, so the workers themselves never use it. A non-null
// api_processor is what "running" means: start sets it, stop clears it. Pending reads, writes,
// timers, channel operations and the child watch hold references, so the struct outlives a stop
// until they have finished.
struct _ZulExtensionsExtension {
  // Starts at 1, the reference that zul_extensions_extension_new hands to its caller.
  std::atomic<int> ref_count{1};
  guint32 extension_id = 0;
  ZulExtensionManifest *manifest = nullptr;
  ZulSoftwareInfo *server_info = nullptr;
  ZulSoftwareInfo *client_info = nullptr;
  guint32 connection_id = 0;
  bool is_server = false;
  // Kept apart from an empty tag: start passes NULL to the launcher when there is none, while
  // ext_tail prints it as empty text.
  std::optional<std::string> connection_tag;
  bool first_party = false;
  std::string log_prefix;
  // Owned reference, and the running flag read by ext_running. Null before a successful start and
  // again after stop, so request handlers that need it must check first.
  ZulExtensionsApiProcessor *api_processor = nullptr;
  std::unique_ptr<ext::ChannelNaming> naming;
  GInputStream *input_stream = nullptr;
  GOutputStream *output_stream = nullptr;
  GSubprocess *subprocess = nullptr;
  // Set by ext_on_wait_check. Later timers read it so that they do not signal a process that is
  // gone.
  bool exited = false;
  // Keyed by the name's text representation; each value is an owned reference. A channel enters
  // when its setup succeeds and leaves on a disconnect signal, a finished close or a stop. Whoever
  // takes an entry out must also unref its name.
  std::map<std::string, ZulChannelName *> virtual_channels;
  // Created by the first accepted metric update and freed by stop or by the last unref.
  ZulExtensionMetrics *metrics = nullptr;
  // Encoded frames waiting to be written, oldest first. The frame being written has already been
  // taken out.
  std::deque<wuk::Bytes> outgoing;
  // Shared by reads and writes. Stop cancels it, and from then on ext_send_next closes the output
  // instead of writing.
  GCancellable *cancellable = nullptr;
  // True from the launch of a write task until ext_on_sent runs. It keeps writes one at a time and
  // decides who closes the output after a stop.
  bool writing = false;
  // Keeps repeated GetStreamingViews requests from connecting the change signal again, which would
  // send the same event several times.
  bool streaming_views_subscribed = false;
  std::unique_ptr<ext::RateLimiter> requests_limiter;
  std::unique_ptr<ext::RateLimiter> errors_limiter;
  // Signal handler ids on api_processor. The handlers get a bare pointer to this struct, without a
  // reference, so they must be disconnected before it is freed.
  std::vector<gulong> handlers;
  // Length of one second of the termination timeout, in milliseconds; tests shorten it through
  // extension_set_timing_for_tests.
  guint ms_per_second = 1000;
  guint kill_after_ms = ext::kKillAfterInterruptMs;
  int write_timeout_ms = ext::kWriteTimeoutMs;
};

G_DEFINE_BOXED_TYPE(ZulExtensionsExtension, zul_extensions_extension, zul_extensions_extension_ref,
                    zul_extensions_extension_unref)

namespace {

using Ext = ZulExtensionsExtension;

// Takes ownership of a g_malloc'ed string and frees it after copying. NULL becomes an empty
// string, so a caller can no longer tell a missing value from an empty one.
std::string ext_take(char *text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

std::string ext_manifest_name(Ext *self) { return ext_take(zul_extension_manifest_get_name(self->manifest)); }

// The " [connection: '<tag>']" tail of the stop, exit and metric lines on
// the server side; nothing on the client side.
std::string ext_tail(Ext *self) {
  // With tag "abc" the server side gets " [connection: 'abc']"; without a tag it still gets the
  // brackets, with empty quotes.
  if (!self->is_server) return {};
  return " [connection: '" + self->connection_tag.value_or("") + "']";
}

bool ext_running(Ext *self) { return self->api_processor != nullptr; }

// Clock handed to both rate limiters. It is monotonic, so a change of the wall clock does not
// disturb them.
std::int64_t ext_now_us() { return g_get_monotonic_time(); }

// --- Writing ---

void ext_send_next(Ext *self);

// Outcome of one write, carried from the worker to ext_on_sent. The error has meaning only when ok
// is false.
struct ExtWriteResult {
  bool ok = true;
  ext::WriteError error;
};

// Runs in a worker thread and may block for up to the timeout. It works from the task alone: the
// stream is the source object, the frame is the task data and the timeout is attached to the task,
// so it needs no access to the extension's unlocked fields.
void ext_write_in_thread(GTask *task, gpointer, gpointer data, GCancellable *cancellable) {
  const auto &frame = *static_cast<const wuk::Bytes *>(data);
  GOutputStream *out = G_OUTPUT_STREAM(g_task_get_source_object(task));
  const int timeout = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(task), "zul-write-timeout"));
  auto written = ext::write_frame(out, frame, cancellable, timeout);
  auto *result = new ExtWriteResult;
  if (!written) {
    result->ok = false;
    result->error = written.error();
  }
  // The deleter is for a result nobody collects; normally ext_on_sent takes it over through
  // g_task_propagate_pointer.
  g_task_return_pointer(task, result, [](gpointer p) { delete static_cast<ExtWriteResult *>(p); });
}

// May be reached more than once, for example from stop and then from a reply queued afterwards.
// Closing a GOutputStream that is already closed has no effect and succeeds.
void ext_close_output(Ext *self) {
  ZUL_LOG_DEBUG(kExtTarget, "{} - Closing output stream", self->log_prefix);
  if (self->output_stream != nullptr) g_output_stream_close(self->output_stream, nullptr, nullptr);
}

// Completion of the write started by ext_send_next. Success goes on to the next queued frame, a
// timeout stops the whole extension, and another failure just closes the output. A write that stop
// cancelled ends in that last branch, which is how the output gets closed when stop left it open.
void ext_on_sent(GObject *, GAsyncResult *result, gpointer data) {
  auto *self = static_cast<Ext *>(data);
  // Must come first: ext_send_next returns at once while the flag is set, and stop would leave the
  // output open.
  self->writing = false;
  std::unique_ptr<ExtWriteResult> r(static_cast<ExtWriteResult *>(g_task_propagate_pointer(G_TASK(result), nullptr)));
  if (r && r->ok) {
    ext_send_next(self);
  } else if (r && r->error.timed_out) {
    ZUL_LOG_WARN(kExtTarget, "{} - Timeout writing message to extension pipe connection", self->log_prefix);
    // No write runs now, so the stop closes the output too.
    zul_extensions_extension_stop(self, ZUL_EXTENSIONS_EXTENSION_STOP_REASON_WRITE_TIMEOUT);
  } else {
    ZUL_LOG_WARN(kExtTarget, "{} - Failed to send message: {}", self->log_prefix,
                 r ? r->error.message : std::string("unknown error"));
    ext_close_output(self);
  }
  // Gives back the reference taken for this write. It must stay the last use of self, which may be
  // freed here; a following write has already taken its own.
  zul_extensions_extension_unref(self);
}

// Starts the next write if nothing stands in the way. It is called after each enqueue and after
// each successful write, so the queue drains without a loop: with frames A and B queued, A's
// completion starts B.
void ext_send_next(Ext *self) {
  // One write at a time keeps frames whole and in order. The running write's completion comes back
  // here for the rest of the queue.
  if (self->writing) return;
  // After a stop the remaining frames are not sent; they stay queued until the struct is freed.
  if (g_cancellable_is_cancelled(self->cancellable)) {
    ext_close_output(self);
    return;
  }
  if (self->outgoing.empty() || self->output_stream == nullptr) return;
  // The frame moves to the heap because the worker needs it after this call returns. The task owns
  // it and deletes it.
  auto *frame = new wuk::Bytes(std::move(self->outgoing.front()));
  self->outgoing.pop_front();
  self->writing = true;
  // Held for the task and dropped at the end of ext_on_sent, so the extension cannot disappear
  // while a write is running.
  zul_extensions_extension_ref(self);
  GTask *task = g_task_new(self->output_stream, self->cancellable, ext_on_sent, self);
  // Read here, not in the worker, so the worker does not touch self.
  g_object_set_data(G_OBJECT(task), "zul-write-timeout", GINT_TO_POINTER(self->write_timeout_ms));
  g_task_set_task_data(task, frame, [](gpointer held) { delete static_cast<wuk::Bytes *>(held); });
  // The task's cancellable is only the worker's: the frame's own write decides.
  g_task_set_check_cancellable(task, FALSE);
  g_task_run_in_thread(task, ext_write_in_thread);
  g_object_unref(task);
}

// Encodes the message into a frame before returning, so the message and whatever it points to may
// live on the caller's stack. The senders below depend on this.
void ext_enqueue(Ext *self, const Zul__Extensions__ZulMessage &message) {
  self->outgoing.push_back(ext::encode_frame(message));
  ext_send_next(self);
}

// --- Responses and events ---

struct PbViews {
  // These vectors hold the storage that message points into. An instance must therefore stay where
  // it was built and outlive the encoding; a copy's message would still point into the original.
  std::vector<Zul__Extensions__StreamingViews__StreamingView> views;
  std::vector<Zul__Extensions__Rect> rects;
  std::vector<Zul__Extensions__Point> points;
  std::vector<Zul__Extensions__StreamingViews__StreamingView *> ptrs;
  Zul__Extensions__StreamingViews message = ZUL__EXTENSIONS__STREAMING_VIEWS__INIT;

  // Copies the list's values into protobuf-c structs. A null list gives a message with no views.
  // For two views of which the second has focus, the message gets n_streaming_view 2 and has_focus
  // 1.
  explicit PbViews(GPtrArray *list) {
    const guint n = list != nullptr ? list->len : 0;
    // All three vectors get their final size before addresses are taken. Growing them inside the
    // loop could move the elements and leave local_area and remote_offset dangling.
    views.resize(n);
    rects.resize(n);
    points.resize(n);
    for (guint i = 0; i < n; ++i) {
      auto *v = static_cast<ZulExtensionsStreamingView *>(list->pdata[i]);
      const ZulExtensionsRect *area = zul_extensions_streaming_view_get_local_area(v);
      const ZulExtensionsPoint *offset = zul_extensions_streaming_view_get_remote_offset(v);
      rects[i] = ZUL__EXTENSIONS__RECT__INIT;
      rects[i].x = area->x;
      rects[i].y = area->y;
      rects[i].width = static_cast<std::uint32_t>(area->width);
      rects[i].height = static_cast<std::uint32_t>(area->height);
      points[i] = ZUL__EXTENSIONS__POINT__INIT;
      points[i].x = offset->x;
      points[i].y = offset->y;
      views[i] = ZUL__EXTENSIONS__STREAMING_VIEWS__STREAMING_VIEW__INIT;
      views[i].view_id = zul_extensions_streaming_view_get_view_id(v);
      views[i].local_area = &rects[i];
      views[i].zoom_factor = zul_extensions_streaming_view_get_zoom_factor(v);
      views[i].remote_offset = &points[i];
      views[i].has_focus = zul_extensions_streaming_view_get_has_focus(v) ? 1 : 0;
      // The handle travels as a 64-bit number and is not dereferenced here.
      views[i].handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(zul_extensions_streaming_view_get_handle(v)));
      // The message as a whole has focus as soon as one of its views has it.
      if (views[i].has_focus) message.has_focus = 1;
    }
    for (auto &v : views) ptrs.push_back(&v);
    message.n_streaming_view = ptrs.size();
    // The pointer array is complete by now, so data() stays valid for as long as this object
    // lives.
    message.streaming_view = ptrs.empty() ? nullptr : ptrs.data();
  }
};

// Every payload message, empty; a handler fills the one its kind uses.
struct PbPayloads {
  Zul__Extensions__GetZulInfoResponse info = ZUL__EXTENSIONS__GET_ZUL_INFO_RESPONSE__INIT;
  Zul__Extensions__GetManifestResponse manifest = ZUL__EXTENSIONS__GET_MANIFEST_RESPONSE__INIT;
  Zul__Extensions__SetupVirtualChannelResponse setup = ZUL__EXTENSIONS__SETUP_VIRTUAL_CHANNEL_RESPONSE__INIT;
  Zul__Extensions__CloseVirtualChannelResponse close = ZUL__EXTENSIONS__CLOSE_VIRTUAL_CHANNEL_RESPONSE__INIT;
  Zul__Extensions__SetCursorPointResponse cursor = ZUL__EXTENSIONS__SET_CURSOR_POINT_RESPONSE__INIT;
  Zul__Extensions__GetStreamingViewsResponse views = ZUL__EXTENSIONS__GET_STREAMING_VIEWS_RESPONSE__INIT;
  Zul__Extensions__IsPointInsideStreamingViewsResponse inside =
      ZUL__EXTENSIONS__IS_POINT_INSIDE_STREAMING_VIEWS_RESPONSE__INIT;
  Zul__Extensions__UpdateMetricResponse metric = ZUL__EXTENSIONS__UPDATE_METRIC_RESPONSE__INIT;
};

// Builds and queues the reply to one request. The order is: log, count the error if it counts, let
// fill write the payload, attach the payload that matches kind, encode. fill runs at most once and
// before this function returns, so callers may capture locals by reference.
void ext_send_response(Ext *self, const char *request_id, Status status, Kind kind,
                       const std::function<void(PbPayloads &)> &fill = nullptr) {
  ZUL_LOG_DEBUG(kExtTarget, "{} - Sending response '{}' with status '{}' for request id '{}'", self->log_prefix,
                ext::response_log_name(kind), ext::status_display_name(status), request_id != nullptr ? request_id : "");
  // Decides which failures count towards the error limit. An invalid-parameter reply to
  // SetupVirtualChannel counts; the same status for SetCursorPoint does not, nor does a
  // not-implemented reply to whatever request. The limiter is consulted just for replies that pass
  // this test.
  if (status != ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS &&
      status != ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_NOT_IMPLEMENTED &&
      kind != ZUL__EXTENSIONS__RESPONSE__RESPONSE_SET_CURSOR_POINT_RESPONSE &&
      kind != ZUL__EXTENSIONS__RESPONSE__RESPONSE_IS_POINT_INSIDE_STREAMING_VIEWS_RESPONSE &&
      kind != ZUL__EXTENSIONS__RESPONSE__RESPONSE_UPDATE_METRIC_RESPONSE) {
    if (self->errors_limiter->is_over()) {
      // The reply that crosses the limit is dropped, not sent. Stop clears api_processor, so a
      // caller must not assume the extension is still running after this function returns.
      zul_extensions_extension_stop(self, ZUL_EXTENSIONS_EXTENSION_STOP_REASON_TOO_MANY_ERRORS);
      return;
    }
  }
  // Lives on this stack frame; response points into it until ext_enqueue has encoded the message.
  PbPayloads p;
  if (fill) fill(p);
  Zul__Extensions__Response response = ZUL__EXTENSIONS__RESPONSE__INIT;
  // The generated struct wants a mutable char pointer, hence the cast. A missing id is sent as an
  // empty string.
  response.request_id = const_cast<char *>(request_id != nullptr ? request_id : "");
  response.status = status;
  response.response_case = kind;
  switch (kind) {
    case ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_ZUL_INFO_RESPONSE: response.get_zul_info_response = &p.info; break;
    case ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_MANIFEST_RESPONSE: response.get_manifest_response = &p.manifest; break;
    case ZUL__EXTENSIONS__RESPONSE__RESPONSE_SETUP_VIRTUAL_CHANNEL_RESPONSE:
      response.setup_virtual_channel_response = &p.setup;
      break;
    case ZUL__EXTENSIONS__RESPONSE__RESPONSE_CLOSE_VIRTUAL_CHANNEL_RESPONSE:
      response.close_virtual_channel_response = &p.close;
      break;
    case ZUL__EXTENSIONS__RESPONSE__RESPONSE_SET_CURSOR_POINT_RESPONSE:
      response.set_cursor_point_response = &p.cursor;
      break;
    case ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_STREAMING_VIEWS_RESPONSE:
      response.get_streaming_views_response = &p.views;
      break;
    case ZUL__EXTENSIONS__RESPONSE__RESPONSE_IS_POINT_INSIDE_STREAMING_VIEWS_RESPONSE:
      response.is_point_inside_streaming_views_response = &p.inside;
      break;
    case ZUL__EXTENSIONS__RESPONSE__RESPONSE_UPDATE_METRIC_RESPONSE: response.update_metric_response = &p.metric; break;
    // A kind with no payload, such as the not-set kind used for unsupported requests, goes out
    // with status and request id alone.
    default: response.response_case = ZUL__EXTENSIONS__RESPONSE__RESPONSE__NOT_SET; break;
  }
  Zul__Extensions__ZulMessage message = ZUL__EXTENSIONS__ZUL_MESSAGE__INIT;
  message.msg_case = ZUL__EXTENSIONS__ZUL_MESSAGE__MSG_RESPONSE;
  message.response = &response;
  ext_enqueue(self, message);
}

// Events share the queue with responses, so the extension gets both in the order they were queued.
// The event is encoded before this returns.
void ext_send_event(Ext *self, const char *log_name, Zul__Extensions__Event &event) {
  ZUL_LOG_DEBUG(kExtTarget, "{} - Sending event '{}'", self->log_prefix, log_name);
  Zul__Extensions__ZulMessage message = ZUL__EXTENSIONS__ZUL_MESSAGE__INIT;
  message.msg_case = ZUL__EXTENSIONS__ZUL_MESSAGE__MSG_EVENT;
  message.event = &event;
  ext_enqueue(self, message);
}

void ext_send_channel_event(Ext *self, bool ready, const std::string &name) {
  // Both payloads are declared outside the branches so that the one event points to is still alive
  // when it is encoded.
  Zul__Extensions__VirtualChannelReadyEvent r = ZUL__EXTENSIONS__VIRTUAL_CHANNEL_READY_EVENT__INIT;
  Zul__Extensions__VirtualChannelClosedEvent c = ZUL__EXTENSIONS__VIRTUAL_CHANNEL_CLOSED_EVENT__INIT;
  Zul__Extensions__Event event = ZUL__EXTENSIONS__EVENT__INIT;
  if (ready) {
    r.virtual_channel_name = const_cast<char *>(name.c_str());
    event.event_case = ZUL__EXTENSIONS__EVENT__EVENT_VIRTUAL_CHANNEL_READY_EVENT;
    event.virtual_channel_ready_event = &r;
  } else {
    c.virtual_channel_name = const_cast<char *>(name.c_str());
    event.event_case = ZUL__EXTENSIONS__EVENT__EVENT_VIRTUAL_CHANNEL_CLOSED_EVENT;
    event.virtual_channel_closed_event = &c;
  }
  ext_send_event(self, ready ? "VirtualChannelReady" : "VirtualChannelClosed", event);
}

// --- Processor notifications ---

bool ext_channel_is_ours(Ext *self, guint connection_id, guint extension_id) {
  return connection_id == self->connection_id && extension_id == self->extension_id;
}

// Reports a channel as ready, but just for one whose setup has succeeded and put it in the map.
// The map entry stays as it is.
void ext_on_vc_connected(GObject *, guint connection_id, guint extension_id, ZulChannelName *name, gpointer data) {
  auto *self = static_cast<Ext *>(data);
  if (!ext_channel_is_ours(self, connection_id, extension_id) || name == nullptr) return;
  const char *text = zul_channel_name_get_representation(name);
  if (!self->virtual_channels.contains(text)) {
    ZUL_LOG_DEBUG(kExtTarget, "{} - Virtual channel '{}' connected, but not expected", self->log_prefix, text);
    return;
  }
  ZUL_LOG_INFO(kExtTarget, "{} - Virtual channel '{}' connected", self->log_prefix, text);
  // The event carries the name as ChannelNaming reports it to the extension, not the text used as
  // the map key.
  ext_send_channel_event(self, true, self->naming->reported_name(name));
}

// Drops the channel from the map and tells the extension. If a close reply or a stop has already
// removed the entry, no closed event is sent.
void ext_on_vc_disconnected(GObject *, guint connection_id, guint extension_id, ZulChannelName *name,
                            gpointer data) {
  auto *self = static_cast<Ext *>(data);
  if (!ext_channel_is_ours(self, connection_id, extension_id) || name == nullptr) return;
  const char *text = zul_channel_name_get_representation(name);
  auto found = self->virtual_channels.find(text);
  if (found == self->virtual_channels.end()) {
    ZUL_LOG_DEBUG(kExtTarget, "{} - Virtual channel '{}' disconnected, but not expected", self->log_prefix, text);
    return;
  }
  ZUL_LOG_INFO(kExtTarget, "{} - Virtual channel '{}' disconnected", self->log_prefix, text);
  // Release the map's reference before erasing, since the map holds plain pointers. The name used
  // below is the signal's argument, not the released entry.
  zul_channel_name_unref(found->second);
  self->virtual_channels.erase(found);
  ext_send_channel_event(self, false, self->naming->reported_name(name));
}

// Connected by the first GetStreamingViews request, so an extension that has not asked for views
// gets no such events. Unlike the channel handlers it receives no ids to compare.
void ext_on_views_changed(GObject *, GPtrArray *views, gpointer data) {
  auto *self = static_cast<Ext *>(data);
  ZUL_LOG_DEBUG(kExtTarget, "{} - Streaming views changed", self->log_prefix);
  PbViews pb(views);
  Zul__Extensions__StreamingViewsChangedEvent e = ZUL__EXTENSIONS__STREAMING_VIEWS_CHANGED_EVENT__INIT;
  e.streaming_views = &pb.message;
  Zul__Extensions__Event event = ZUL__EXTENSIONS__EVENT__INIT;
  event.event_case = ZUL__EXTENSIONS__EVENT__EVENT_STREAMING_VIEWS_CHANGED_EVENT;
  event.streaming_views_changed_event = &e;
  ext_send_event(self, "StreamingViewsChangedEvent", event);
}

// Needs api_processor still set, because the ids belong to that object. Callers therefore run it
// before they clear the pointer; afterwards it does nothing.
void ext_disconnect_handlers(Ext *self) {
  if (self->api_processor == nullptr) return;
  for (gulong id : self->handlers) g_signal_handler_disconnect(self->api_processor, id);
  self->handlers.clear();
}

// --- Requests ---

Zul__Extensions__SoftwareInfo__VersionNumber ext_version(guint32 a, guint32 b, guint32 c) {
  Zul__Extensions__SoftwareInfo__VersionNumber v = ZUL__EXTENSIONS__SOFTWARE_INFO__VERSION_NUMBER__INIT;
  v.major = a;
  v.minor = b;
  v.revision = c;
  return v;
}

// Owns the strings and the version that message points at. It must not be copied or moved after
// construction, as the copy's message would still refer to the old object; ext_get_info builds it
// in place with emplace.
struct PbSoftware {
  std::string name, os, arch, host;
  Zul__Extensions__SoftwareInfo__VersionNumber version;
  Zul__Extensions__SoftwareInfo message = ZUL__EXTENSIONS__SOFTWARE_INFO__INIT;
  explicit PbSoftware(ZulSoftwareInfo *info)
      : name(ext_take(zul_software_info_get_name(info))),
        os(ext_take(zul_software_info_get_os(info))),
        arch(ext_take(zul_software_info_get_arch(info))),
        host(ext_take(zul_software_info_get_hostname(info))),
        version(ext_version(zul_software_info_get_major(info), zul_software_info_get_minor(info),
                            zul_software_info_get_revision(info))) {
    message.name = name.data();
    message.version = &version;
    message.os = os.data();
    message.arch = arch.data();
    message.hostname = host.data();
  }
};

// Answers from stored data, without the processor, so it has no running check. Software info that
// was not given to the constructor is left unset in the reply.
void ext_get_info(Ext *self, const char *rid) {
  ZUL_LOG_DEBUG(kExtTarget, "{} - Received GetZulInfoRequest request", self->log_prefix);
  ZUL_LOG_DEBUG(kExtTarget, "{} - Sending GetZulInfoResponse response", self->log_prefix);
  // Declared here and not inside the lambda, because the payload keeps pointers to them until the
  // reply has been encoded.
  std::optional<PbSoftware> server, client;
  if (self->server_info != nullptr) server.emplace(self->server_info);
  if (self->client_info != nullptr) client.emplace(self->client_info);
  auto sdk = ext_version(ext::kSdkVersionMajor, ext::kSdkVersionMinor, ext::kSdkVersionRevision);
  ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS,
                    ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_ZUL_INFO_RESPONSE, [&](PbPayloads &p) {
                      p.info.zul_role = self->is_server ? ZUL__EXTENSIONS__GET_ZUL_INFO_RESPONSE__ZUL_ROLE__Server
                                                        : ZUL__EXTENSIONS__GET_ZUL_INFO_RESPONSE__ZUL_ROLE__Client;
                      p.info.zul_process_id = ::getpid();
                      if (server) p.info.server_info = &server->message;
                      if (client) p.info.client_info = &client->message;
                      p.info.ext_sdk_version = &sdk;
                    });
}

void ext_get_manifest(Ext *self, const char *rid) {
  ZUL_LOG_DEBUG(kExtTarget, "{} - Received GetManifestRequest request", self->log_prefix);
  std::string path = ext_take(zul_extension_manifest_get_manifest_path(self->manifest));
  ZUL_LOG_DEBUG(kExtTarget, "{} - Sending GetManifestResponse response manifest path '{}'", self->log_prefix, path);
  ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS,
                    ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_MANIFEST_RESPONSE,
                    [&](PbPayloads &p) { p.manifest.manifest_path = path.data(); });
}

// Context of one asynchronous channel operation. It owns a reference to the extension and one to
// the name, and copies the request id and the asked name, because the decoded request is freed
// long before the callback runs. Its destructor releases both references, so a callback that wraps
// it in a unique_ptr cleans up on every return.
struct ExtPendingOp {
  Ext *self;
  std::string request_id;
  std::string asked;
  ZulChannelName *name;
  ~ExtPendingOp() {
    zul_channel_name_unref(name);
    zul_extensions_extension_unref(self);
  }
};

// Finishes a setup started by ext_setup. Success registers the channel and returns the relay's
// path, process id and token; failure returns a generic error. Both replies echo the name as the
// extension wrote it.
void ext_on_setup_done(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<ExtPendingOp> op(static_cast<ExtPendingOp *>(data));
  // Valid until op is destroyed at the end of the callback, even if the reply below stops the
  // extension.
  Ext *self = op->self;
  GError *error = nullptr;
  ZulExtensionRelayInfo *info = zul_extensions_api_processor_setup_virtual_channel_finish(
      ZUL_EXTENSIONS_API_PROCESSOR(source), result, &error);
  if (info == nullptr) {
    ZUL_LOG_WARN(kExtTarget, "{} - Failed to initialize virtual channel: {}", self->log_prefix,
                 error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    ext_send_response(self, op->request_id.c_str(), ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_GENERIC,
                      ZUL__EXTENSIONS__RESPONSE__RESPONSE_SETUP_VIRTUAL_CHANNEL_RESPONSE,
                      [&](PbPayloads &p) { p.setup.virtual_channel_name = op->asked.data(); });
    return;
  }
  const char *text = zul_channel_name_get_representation(op->name);
  // Setting up the same channel again keeps the existing entry. The check is needed because
  // emplace would evaluate zul_channel_name_ref even when it inserts nothing, and that reference
  // would leak.
  if (!self->virtual_channels.contains(text))
    self->virtual_channels.emplace(text, zul_channel_name_ref(op->name));
  ZUL_LOG_INFO(kExtTarget, "{} - Initializing virtual channel '{}'", self->log_prefix, text);
  std::string path = zul_extension_relay_info_get_path(info);
  GBytes *token = zul_extension_relay_info_get_auth_token(info);
  gsize token_size = 0;
  // token_size stays 0 when there is no token, so the reply then carries an empty field.
  const void *token_data = token != nullptr ? g_bytes_get_data(token, &token_size) : nullptr;
  const guint32 server_pid = zul_extension_relay_info_get_server_process_id(info);
  ext_send_response(self, op->request_id.c_str(), ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS,
                    ZUL__EXTENSIONS__RESPONSE__RESPONSE_SETUP_VIRTUAL_CHANNEL_RESPONSE, [&](PbPayloads &p) {
                      p.setup.virtual_channel_name = op->asked.data();
                      p.setup.relay_path = path.data();
                      p.setup.relay_server_process_id = server_pid;
                      p.setup.virtual_channel_auth_token.data =
                          static_cast<std::uint8_t *>(const_cast<void *>(token_data));
                      p.setup.virtual_channel_auth_token.len = token_size;
                    });
  // Released after the reply has been encoded, since the payload points at token bytes obtained
  // through info.
  zul_extension_relay_info_unref(info);
}

// Validates a setup request and hands it to the processor; the success reply comes later from
// ext_on_setup_done. The checks run in order: empty name, naming rules and channel count, then
// whether the extension is still running. Each refusal is answered at once.
void ext_setup(Ext *self, const char *rid, const Zul__Extensions__SetupVirtualChannelRequest &r) {
  const std::string asked = r.virtual_channel_name != nullptr ? r.virtual_channel_name : "";
  constexpr Kind kind = ZUL__EXTENSIONS__RESPONSE__RESPONSE_SETUP_VIRTUAL_CHANNEL_RESPONSE;
  if (asked.empty()) {
    ZUL_LOG_WARN(kExtTarget, "{} - Received SetupVirtualChannel request, channel name is NULL or empty",
                 self->log_prefix);
    ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_INVALID_PARAMETER, kind);
    return;
  }
  ZUL_LOG_DEBUG(kExtTarget, "{} - Received SetupVirtualChannel request for channel '{}'", self->log_prefix, asked);
  // Captures asked by reference. That works because ext_send_response calls it before this
  // function returns.
  auto with_name = [&](PbPayloads &p) { p.setup.virtual_channel_name = const_cast<char *>(asked.c_str()); };
  const Status refused = self->naming->check_setup(asked, self->virtual_channels.size());
  if (refused != ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS) {
    if (refused == ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_TOO_MANY_VIRTUAL_CHANNELS)
      ZUL_LOG_WARN(kExtTarget, "{} - Too many outstanding virtual channels", self->log_prefix);
    else if (!zul_extension_manifest_get_virtual_channel_namespace(self->manifest))
      ZUL_LOG_WARN(kExtTarget, "{} - Virtual channel namespace is invalid", self->log_prefix);
    else
      ZUL_LOG_WARN(kExtTarget, "{} - Virtual channel namespace is reserved", self->log_prefix);
    ext_send_response(self, rid, refused, kind, with_name);
    return;
  }
  if (!ext_running(self)) {
    ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_GENERIC, kind, with_name);
    return;
  }
  // From here the full channel name is used towards the processor, while asked is kept for the
  // reply. The reference passes to op.
  ZulChannelName *name = self->naming->channel_name(asked);
  ZUL_LOG_DEBUG(kExtTarget, "{} - Request to open virtual channel '{}'", self->log_prefix,
                zul_channel_name_get_representation(name));
  // Takes its own extension reference: a stop may come while the processor is still working. A
  // null request id becomes an empty string here, since std::string cannot be built from NULL.
  auto *op = new ExtPendingOp{zul_extensions_extension_ref(self), rid != nullptr ? rid : "", asked, name};
  zul_extensions_api_processor_setup_virtual_channel_async(self->api_processor, self->connection_id,
                                                          self->extension_id, name, r.relay_client_process_id,
                                                          nullptr, ext_on_setup_done, op);
}

// Finishes a close requested by the extension. The channel leaves the map whether or not the close
// succeeded, so a second close of the same name is refused as non-existent.
void ext_on_close_done(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<ExtPendingOp> op(static_cast<ExtPendingOp *>(data));
  Ext *self = op->self;
  GError *error = nullptr;
  const bool ok =
      zul_extensions_api_processor_close_virtual_channel_finish(ZUL_EXTENSIONS_API_PROCESSOR(source), result, &error);
  const char *text = zul_channel_name_get_representation(op->name);
  // The disconnect signal may have removed the entry first. Looking it up again avoids a second
  // unref.
  if (auto found = self->virtual_channels.find(text); found != self->virtual_channels.end()) {
    zul_channel_name_unref(found->second);
    self->virtual_channels.erase(found);
  }
  if (ok) {
    ZUL_LOG_INFO(kExtTarget, "{} - Virtual channel '{}' closed", self->log_prefix, text);
  } else {
    ZUL_LOG_WARN(kExtTarget, "{} - Failed to close virtual channel '{}': {}", self->log_prefix, text,
                 error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
  }
  ext_send_response(self, op->request_id.c_str(),
                    ok ? ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS : ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_GENERIC,
                    ZUL__EXTENSIONS__RESPONSE__RESPONSE_CLOSE_VIRTUAL_CHANNEL_RESPONSE,
                    [&](PbPayloads &p) { p.close.virtual_channel_name = op->asked.data(); });
}

// Answers an empty or unknown name with invalid parameter, and otherwise starts the close. The
// channel stays in the map until ext_on_close_done or the disconnect signal removes it.
void ext_close_request(Ext *self, const char *rid, const Zul__Extensions__CloseVirtualChannelRequest &r) {
  const std::string asked = r.virtual_channel_name != nullptr ? r.virtual_channel_name : "";
  constexpr Kind kind = ZUL__EXTENSIONS__RESPONSE__RESPONSE_CLOSE_VIRTUAL_CHANNEL_RESPONSE;
  if (asked.empty()) {
    ZUL_LOG_WARN(kExtTarget, "{} - Received CloseVirtualChannel request, channel name is NULL or empty",
                 self->log_prefix);
    ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_INVALID_PARAMETER, kind);
    return;
  }
  ZUL_LOG_DEBUG(kExtTarget, "{} - Received CloseVirtualChannel request for channel '{}'", self->log_prefix, asked);
  auto with_name = [&](PbPayloads &p) { p.close.virtual_channel_name = const_cast<char *>(asked.c_str()); };
  ZulChannelName *name = self->naming->channel_name(asked);
  const char *text = zul_channel_name_get_representation(name);
  // Limits an extension to channels it set up itself. After a stop has emptied the map, a late
  // close is refused here before the running check is reached.
  if (!self->virtual_channels.contains(text)) {
    ZUL_LOG_WARN(kExtTarget, "{} - Failed to close virtual channel '{}' because it does not exist", self->log_prefix,
                 text);
    // No operation has been created yet to own the name, so each early return below this point
    // releases it itself.
    zul_channel_name_unref(name);
    ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_INVALID_PARAMETER, kind, with_name);
    return;
  }
  if (!ext_running(self)) {
    zul_channel_name_unref(name);
    ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_GENERIC, kind, with_name);
    return;
  }
  ZUL_LOG_DEBUG(kExtTarget, "{} - Request to close virtual channel '{}'", self->log_prefix, text);
  auto *op = new ExtPendingOp{zul_extensions_extension_ref(self), rid != nullptr ? rid : "", asked, name};
  zul_extensions_api_processor_close_virtual_channel_async(self->api_processor, self->connection_id,
                                                          self->extension_id, name, nullptr, ext_on_close_done, op);
}

// Turns a processor error into a reply status: G_IO_ERROR_NOT_SUPPORTED becomes not-implemented,
// which is exempt from the error limit, and everything else becomes generic. A null error counts
// as generic too, since g_error_matches returns FALSE for it.
Status ext_error_status(const GError *error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)
             ? ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_NOT_IMPLEMENTED
             : ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_GENERIC;
}

// Runs the request synchronously and answers before returning. The point is optional in the
// protobuf message, so its absence is reported as an invalid parameter.
void ext_cursor(Ext *self, const char *rid, const Zul__Extensions__SetCursorPointRequest &r) {
  constexpr Kind kind = ZUL__EXTENSIONS__RESPONSE__RESPONSE_SET_CURSOR_POINT_RESPONSE;
  ZUL_LOG_DEBUG(kExtTarget, "{} - Received SetCursorPoint request", self->log_prefix);
  if (r.point == nullptr) {
    ZUL_LOG_WARN(kExtTarget, "{} - Point is empty", self->log_prefix);
    ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_INVALID_PARAMETER, kind);
    return;
  }
  if (!ext_running(self)) {
    ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_GENERIC, kind);
    return;
  }
  const ZulExtensionsPoint point{r.point->x, r.point->y};
  GError *error = nullptr;
  if (zul_extensions_api_processor_set_cursor_point(self->api_processor, self->connection_id, self->extension_id,
                                                    &point, &error)) {
    ZUL_LOG_DEBUG(kExtTarget, "{} - SetCursorPoint successfully executed", self->log_prefix);
    ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS, kind);
    return;
  }
  ZUL_LOG_WARN(kExtTarget, "{} - Failed to execute SetCursorPoint: {}", self->log_prefix,
               error != nullptr ? error->message : "unknown error");
  // Read the status before the error is freed on the next line.
  const Status status = ext_error_status(error);
  g_clear_error(&error);
  ext_send_response(self, rid, status, kind);
}

// Returns the current views and, the first time, subscribes to later changes. The subscription is
// made before the query and remains in place even if the query fails.
void ext_views(Ext *self, const char *rid) {
  constexpr Kind kind = ZUL__EXTENSIONS__RESPONSE__RESPONSE_GET_STREAMING_VIEWS_RESPONSE;
  ZUL_LOG_DEBUG(kExtTarget, "{} - Received GetStreamingViewsRequest request", self->log_prefix);
  if (!ext_running(self)) {
    ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_GENERIC, kind);
    return;
  }
  if (!self->streaming_views_subscribed) {
    self->streaming_views_subscribed = true;
    // Recorded with the other handler ids so that stop and the last unref disconnect it too.
    self->handlers.push_back(
        g_signal_connect(self->api_processor, "streaming-views-changed", G_CALLBACK(ext_on_views_changed), self));
  }
  GError *error = nullptr;
  GPtrArray *views = zul_extensions_api_processor_get_streaming_views(self->api_processor, self->connection_id,
                                                                      self->extension_id, &error);
  if (views == nullptr) {
    ZUL_LOG_WARN(kExtTarget, "{} - Failed to execute GetStreamingViewsRequest: {}", self->log_prefix,
                 error != nullptr ? error->message : "unknown error");
    const Status status = ext_error_status(error);
    g_clear_error(&error);
    ext_send_response(self, rid, status, kind);
    return;
  }
  ZUL_LOG_DEBUG(kExtTarget, "{} - GetStreamingViewsRequest successfully executed", self->log_prefix);
  PbViews pb(views);
  // The list can go before the reply is sent: pb has copied the values it needs out of the views.
  g_ptr_array_unref(views);
  ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS, kind,
                    [&](PbPayloads &p) { p.views.streaming_views = &pb.message; });
}

void ext_inside(Ext *self, const char *rid, const Zul__Extensions__IsPointInsideStreamingViewsRequest &r) {
  constexpr Kind kind = ZUL__EXTENSIONS__RESPONSE__RESPONSE_IS_POINT_INSIDE_STREAMING_VIEWS_RESPONSE;
  ZUL_LOG_DEBUG(kExtTarget, "{} - Received IsPointInsideStreamingViews request", self->log_prefix);
  if (r.point == nullptr) {
    ZUL_LOG_WARN(kExtTarget, "{} - Point is empty", self->log_prefix);
    ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_INVALID_PARAMETER, kind);
    return;
  }
  if (!ext_running(self)) {
    ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_GENERIC, kind);
    return;
  }
  const ZulExtensionsPoint point{r.point->x, r.point->y};
  GError *error = nullptr;
  const gint32 view = zul_extensions_api_processor_is_point_inside_streaming_views(
      self->api_processor, self->connection_id, self->extension_id, &point, &error);
  // Success is judged by the error alone. The return value is the view id to report and is passed
  // on whatever number it is.
  if (error == nullptr) {
    ZUL_LOG_DEBUG(kExtTarget, "{} - IsPointInsideStreamingViews successfully executed", self->log_prefix);
    ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS, kind,
                      [&](PbPayloads &p) { p.inside.view_id = view; });
    return;
  }
  ZUL_LOG_WARN(kExtTarget, "{} - Failed to execute IsPointInsideStreamingViews: {}", self->log_prefix, error->message);
  const Status status = ext_error_status(error);
  g_clear_error(&error);
  ext_send_response(self, rid, status, kind);
}

// Metric updates are accepted from first-party extensions only; others get a not-implemented reply
// with no payload, the same form as for an unknown request.
void ext_metric(Ext *self, const char *rid, const Zul__Extensions__UpdateMetricRequest &r) {
  constexpr Kind kind = ZUL__EXTENSIONS__RESPONSE__RESPONSE_UPDATE_METRIC_RESPONSE;
  if (!self->first_party) {
    ZUL_LOG_DEBUG(kExtTarget, "{} - UpdateMetricRequest: not supported for this extension", self->log_prefix);
    ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_NOT_IMPLEMENTED,
                      ZUL__EXTENSIONS__RESPONSE__RESPONSE__NOT_SET);
    return;
  }
  // Also keeps a late request from creating the metrics again after stop has freed them.
  if (!ext_running(self)) {
    ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_GENERIC, kind);
    return;
  }
  // Created on first use, so an extension that sends no metrics has none. The dimensions are name
  // and value pairs closed by a null pointer, for example "connection", "7", "side", "client".
  if (self->metrics == nullptr) {
    const std::string cid = std::to_string(self->connection_id);
    const std::string name = ext_manifest_name(self);
    const char *dims[] = {"connection", cid.c_str(), "extension_name", name.c_str(),
                          "side", self->is_server ? "server" : "client", nullptr};
    self->metrics = zul_extension_metrics_new(self->manifest, dims);
  }
  const char *metric = r.name != nullptr ? r.name : "";
  const int op = static_cast<int>(r.operation);
  // As handled here, 0 is success, 1 an undeclared metric and 2 a bad operation or value. Other
  // results are treated as metrics being switched off and answered as not implemented.
  switch (zul_extension_metrics_update(self->metrics, metric, op, r.value)) {
    case 0:
      ZUL_LOG_DEBUG(kExtTarget, "{} - Extension metric '{}', operation {}: {}{}", self->log_prefix, metric, op,
                    r.value, ext_tail(self));
      ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__SUCCESS, kind);
      return;
    case 1:
      ZUL_LOG_WARN(kExtTarget, "{} - Metric '{}' is not declared in the manifest", self->log_prefix, metric);
      ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_UNKNOWN_METRIC, kind);
      return;
    case 2:
      ZUL_LOG_WARN(kExtTarget, "{} - Invalid operation {} or value {} for metric '{}'", self->log_prefix, op, r.value,
                   metric);
      ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_INVALID_PARAMETER, kind);
      return;
    default:
      ZUL_LOG_DEBUG(kExtTarget, "{} - UpdateMetricRequest: the metrics of extensions are not enabled",
                    self->log_prefix);
      ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_NOT_IMPLEMENTED,
                        ZUL__EXTENSIONS__RESPONSE__RESPONSE__NOT_SET);
  }
}

// Routes a decoded request to its handler. The request, including rid, belongs to the caller's
// message and lives until this returns, so handlers that finish later must copy what they need.
// Payload pointers are dereferenced on the strength of request_case, which protobuf-c sets
// together with the matching pointer.
void ext_dispatch(Ext *self, const Zul__Extensions__Request &r) {
  const char *rid = r.request_id;
  switch (r.request_case) {
    case ZUL__EXTENSIONS__REQUEST__REQUEST_GET_ZUL_INFO_REQUEST: ext_get_info(self, rid); return;
    case ZUL__EXTENSIONS__REQUEST__REQUEST_GET_MANIFEST_REQUEST: ext_get_manifest(self, rid); return;
    case ZUL__EXTENSIONS__REQUEST__REQUEST_SETUP_VIRTUAL_CHANNEL_REQUEST:
      ext_setup(self, rid, *r.setup_virtual_channel_request);
      return;
    case ZUL__EXTENSIONS__REQUEST__REQUEST_CLOSE_VIRTUAL_CHANNEL_REQUEST:
      ext_close_request(self, rid, *r.close_virtual_channel_request);
      return;
    case ZUL__EXTENSIONS__REQUEST__REQUEST_SET_CURSOR_POINT_REQUEST: ext_cursor(self, rid, *r.set_cursor_point_request); return;
    case ZUL__EXTENSIONS__REQUEST__REQUEST_GET_STREAMING_VIEWS_REQUEST: ext_views(self, rid); return;
    case ZUL__EXTENSIONS__REQUEST__REQUEST_IS_POINT_INSIDE_STREAMING_VIEWS_REQUEST:
      ext_inside(self, rid, *r.is_point_inside_streaming_views_request);
      return;
    case ZUL__EXTENSIONS__REQUEST__REQUEST_UPDATE_METRIC_REQUEST: ext_metric(self, rid, *r.update_metric_request); return;
    default:
      ZUL_LOG_DEBUG(kExtTarget, "{} - Message '{}': not supported", self->log_prefix,
                    static_cast<int>(ZUL__EXTENSIONS__EXTENSION_MESSAGE__MSG_REQUEST));
      // An unknown request is still answered, so the extension does not wait for nothing. The
      // status is exempt from the error limit.
      ext_send_response(self, rid, ZUL__EXTENSIONS__RESPONSE__STATUS__ERROR_NOT_IMPLEMENTED,
                        ZUL__EXTENSIONS__RESPONSE__RESPONSE__NOT_SET);
  }
}

// --- Reading ---

void ext_start_read(Ext *self);

// Outcome of one read, passed from the worker to ext_on_read. It holds either a frame or an error
// text, plus whether the cancellable was set when the read ended.
struct ExtReadResult {
  wuk::Result<wuk::Bytes, std::string> frame = wuk::err(std::string());
  bool cancelled = false;
};

// Blocks in a worker thread until read_frame returns. It uses the stream and the cancellable but
// not the extension.
void ext_read_in_thread(GTask *task, gpointer source, gpointer, GCancellable *cancellable) {
  auto *result = new ExtReadResult{ext::read_frame(G_INPUT_STREAM(source), cancellable)};
  // Sampled right after the read, so ext_on_read can tell a read ended by our own stop from a real
  // pipe error.
  result->cancelled = g_cancellable_is_cancelled(cancellable);
  g_task_return_pointer(task, result, [](gpointer p) { delete static_cast<ExtReadResult *>(p); });
}

// Ends the read loop for good: closes the input and drops the reference taken in start. self may
// be freed here, so callers return straight afterwards.
void ext_end_reading(Ext *self) {
  ZUL_LOG_DEBUG(kExtTarget, "{} - Closing input stream", self->log_prefix);
  g_input_stream_close(self->input_stream, nullptr, nullptr);
  zul_extensions_extension_unref(self);
}

// One turn of the read loop. It either starts the next read or calls ext_end_reading, exactly one
// of the two, because both depend on the single reader reference.
void ext_on_read(GObject *, GAsyncResult *result, gpointer data) {
  auto *self = static_cast<Ext *>(data);
  std::unique_ptr<ExtReadResult> r(static_cast<ExtReadResult *>(g_task_propagate_pointer(G_TASK(result), nullptr)));
  // Asked before the result is looked at, so failed and cancelled reads go through the limiter as
  // well. A frame that arrives over the limit is discarded unprocessed.
  if (self->requests_limiter->is_over()) {
    zul_extensions_extension_stop(self, ZUL_EXTENSIONS_EXTENSION_STOP_REASON_TOO_MANY_REQUESTS);
    ext_end_reading(self);
    return;
  }
  if (!r || !r->frame) {
    // A cancelled read is the normal end after a stop, so it is logged at debug level and does not
    // stop the extension again.
    if (!r || r->cancelled) {
      ZUL_LOG_DEBUG(kExtTarget, "{} - Read from extension pipe connection has been cancelled", self->log_prefix);
    } else {
      ZUL_LOG_WARN(kExtTarget, "{} - Failed to read from extension pipe connection: {}", self->log_prefix,
                   r->frame.error());
      zul_extensions_extension_stop(self, ZUL_EXTENSIONS_EXTENSION_STOP_REASON_READ_ERROR);
    }
    ext_end_reading(self);
    return;
  }
  // False means the message could not be decoded and the extension has already been stopped.
  if (!ext::extension_process_message(self, std::span(r->frame.value().data(), r->frame.value().size()))) {
    ext_end_reading(self);
    return;
  }
  // Also reached when a handler stopped the extension, for instance over the error limit. That
  // next read runs with a cancelled cancellable, and the loop ends through the cancelled branch.
  ext_start_read(self);
}

// Takes no reference: the one from start is carried from read to read until ext_end_reading.
void ext_start_read(Ext *self) {
  GTask *task = g_task_new(self->input_stream, self->cancellable, ext_on_read, self);
  // With the check on, a cancelled task would report cancellation in place of the worker's result,
  // and ext_on_read would not see what the read returned.
  g_task_set_check_cancellable(task, FALSE);
  g_task_run_in_thread(task, ext_read_in_thread);
  g_object_unref(task);
}

// --- Termination ---

gboolean ext_on_kill_timeout(gpointer data) {
  auto *self = static_cast<Ext *>(data);
  if (!self->exited && self->subprocess != nullptr) {
    ZUL_LOG_WARN(kExtTarget, "{} - Extension still running {} ms after SIGINT, killing it", self->log_prefix,
                 self->kill_after_ms);
    g_subprocess_force_exit(self->subprocess);
  }
  return G_SOURCE_REMOVE;
}

// Runs fn on the main context after ms milliseconds. The source owns a reference to the extension
// and drops it through the destroy notify once fn returns G_SOURCE_REMOVE, so a callback must not
// unref self.
void ext_attach_timer(Ext *self, guint ms, GSourceFunc fn) {
  GSource *source = g_timeout_source_new(ms);
  g_source_set_callback(source, fn, zul_extensions_extension_ref(self),
                        reinterpret_cast<GDestroyNotify>(zul_extensions_extension_unref));
  g_source_attach(source, zul::main_context());
  // The context keeps the attached source alive, so the local reference can go.
  g_source_unref(source);
}

// Asks the process to end with SIGINT and arms the forced kill. If the child has already exited,
// or was never launched, there is nothing to signal and no timer is set.
void ext_terminate(Ext *self) {
  ZUL_LOG_INFO(kExtTarget, "{} - Terminating extension process", self->log_prefix);
  if (self->subprocess == nullptr || self->exited) return;
  g_subprocess_send_signal(self->subprocess, SIGINT);
  // An extension that ignores SIGINT does not outlive its connection.
  ext_attach_timer(self, self->kill_after_ms, ext_on_kill_timeout);
}

gboolean ext_on_termination_timeout(gpointer data) {
  ext_terminate(static_cast<Ext *>(data));
  return G_SOURCE_REMOVE;
}

// Runs once when the child exits, for whatever reason, and records the exit for the timers. It
// does not stop the extension.
void ext_on_wait_check(GObject *source, GAsyncResult *result, gpointer data) {
  auto *self = static_cast<Ext *>(data);
  GError *error = nullptr;
  // clean is false for a non-zero exit code or death by a signal, and then error describes it. An
  // extension ended by our SIGINT can therefore be logged with an error text.
  const gboolean clean = g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, &error);
  self->exited = true;
  GSubprocess *p = G_SUBPROCESS(source);
  std::string status;
  if (g_subprocess_get_if_exited(p))
    status = fmt::format("status: {}", g_subprocess_get_exit_status(p));
  else if (g_subprocess_get_if_signaled(p))
    status = "killed";
  else
    status = "status: unknown";
  if (clean)
    ZUL_LOG_INFO(kExtTarget, "{} - Extension '{}' process terminated ({}){}", self->log_prefix,
                 ext_manifest_name(self), status, ext_tail(self));
  else
    ZUL_LOG_INFO(kExtTarget, "{} - Extension '{}' process terminated ({}): {}{}", self->log_prefix,
                 ext_manifest_name(self), status, error != nullptr ? error->message : "", ext_tail(self));
  g_clear_error(&error);
  // Releases the reference taken when the wait was started, after the last use of self.
  zul_extensions_extension_unref(self);
}

// Falls back to the number when the value is not in the registered enum, so the stop line still
// shows something useful.
std::string ext_reason_name(ZulExtensionsExtensionStopReason reason) {
  const GEnumValue *value = zul::enum_value(ZUL_TYPE_EXTENSIONS_EXTENSION_STOP_REASON, reason);
  return value != nullptr ? value->value_name : std::to_string(static_cast<int>(reason));
}

// Collects a close started by stop. The result is ignored because there is no longer an extension
// to answer; the reference taken per channel is dropped here.
void ext_on_close_from_stop(GObject *source, GAsyncResult *result, gpointer data) {
  zul_extensions_api_processor_close_virtual_channel_finish(ZUL_EXTENSIONS_API_PROCESSOR(source), result, nullptr);
  zul_extensions_extension_unref(static_cast<Ext *>(data));
}

}  // namespace

namespace zul::features::extensions {

// Decodes one frame body and dispatches it. The return value tells the read loop whether to go on:
// undecodable bytes stop the extension and return false, while a message that is empty or not a
// request is logged and skipped.
bool extension_process_message(ZulExtensionsExtension *self, std::span<const std::uint8_t> body) {
  ExtensionMessagePtr message = decode_extension_message(body);
  if (!message) {
    ZUL_LOG_WARN(kExtTarget, "{} - Invalid protobuf message", self->log_prefix);
    zul_extensions_extension_stop(self, ZUL_EXTENSIONS_EXTENSION_STOP_REASON_READ_ERROR);
    return false;
  }
  if (message->msg_case == ZUL__EXTENSIONS__EXTENSION_MESSAGE__MSG__NOT_SET) {
    ZUL_LOG_WARN(kExtTarget, "{} - Failed to decode message", self->log_prefix);
    return true;
  }
  if (message->msg_case != ZUL__EXTENSIONS__EXTENSION_MESSAGE__MSG_REQUEST || message->request == nullptr) {
    ZUL_LOG_WARN(kExtTarget, "{} - Unexpected message type '{}'", self->log_prefix, static_cast<int>(message->msg_case));
    return true;
  }
  const Zul__Extensions__Request &r = *message->request;
  ZUL_LOG_DEBUG(kExtTarget, "{} - Received request '{}' with request id '{}'", self->log_prefix,
                request_log_name(r.request_case), r.request_id != nullptr ? r.request_id : "");
  // The handlers read pointers owned by message, which is freed when this function returns.
  ext_dispatch(self, r);
  return true;
}

// Scales the termination delays. With ms_per_second 10, a manifest timeout of 3 s becomes a 30 ms
// timer. Timers already attached keep their old delay.
void extension_set_timing_for_tests(ZulExtensionsExtension *self, guint ms_per_second, guint kill_after_ms) {
  self->ms_per_second = ms_per_second;
  self->kill_after_ms = kill_after_ms;
}

// Leaves out the frame being written: after three enqueues with the first write still running,
// this returns 2.
std::size_t extension_queued_frames(ZulExtensionsExtension *self) { return self->outgoing.size(); }

}  // namespace zul::features::extensions

// Builds an extension that is not yet running and starts no process. It takes its own references
// to the manifest and the optional software infos, copies the tag, and returns the one reference
// the caller must release.
ZulExtensionsExtension *zul_extensions_extension_new(guint32 extension_id, ZulExtensionManifest *manifest,
                                                     ZulSoftwareInfo *server_info, ZulSoftwareInfo *client_info,
                                                     guint32 connection_id, gboolean is_server,
                                                     const char *connection_tag, gboolean first_party) {
  ZUL_REQUIRE_NON_NULL(manifest);
  auto *self = new ZulExtensionsExtension();
  self->extension_id = extension_id;
  self->manifest = zul_extension_manifest_ref(manifest);
  self->server_info = server_info != nullptr ? zul_software_info_ref(server_info) : nullptr;
  self->client_info = client_info != nullptr ? zul_software_info_ref(client_info) : nullptr;
  self->connection_id = connection_id;
  self->is_server = is_server != FALSE;
  if (connection_tag != nullptr) self->connection_tag = connection_tag;
  self->first_party = first_party != FALSE;
  self->log_prefix = fmt::format("cid={} extid={}", connection_id, extension_id);
  char *ns = zul_extension_manifest_get_virtual_channel_namespace(manifest);
  self->naming = std::make_unique<ext::ChannelNaming>(self->first_party,
                                                      ns != nullptr ? std::optional<std::string>(ns) : std::nullopt);
  // ChannelNaming was given a std::string copy, so the C string can be freed here.
  g_free(ns);
  self->cancellable = g_cancellable_new();
  // Named as the C interface names a limiter (logged id, " - ", category):
  // the count lines of several extensions stay apart.
  self->requests_limiter =
      std::make_unique<ext::RateLimiter>(self->log_prefix + " - Requests", kRequestsLimit, ext_now_us);
  self->errors_limiter = std::make_unique<ext::RateLimiter>(self->log_prefix + " - Errors", kErrorsLimit, ext_now_us);
  return self;
}

// Returns its argument, so a reference can be taken inside a call's argument list. Relaxed
// ordering is enough because the caller already holds a reference.
ZulExtensionsExtension *zul_extensions_extension_ref(ZulExtensionsExtension *self) {
  if (self == nullptr) {
    ZUL_LOG_WARN(kExtTarget, "self != NULL");
    return nullptr;
  }
  self->ref_count.fetch_add(1, std::memory_order_relaxed);
  return self;
}

// The last release frees everything. A started extension cannot get here while its child is
// running or a read is pending, since the exit watch and the read loop each hold a reference.
void zul_extensions_extension_unref(ZulExtensionsExtension *self) {
  if (self == nullptr) {
    ZUL_LOG_WARN(kExtTarget, "self != NULL");
    return;
  }
  // fetch_sub returns the old count, so 1 marks the last holder. The acquire-release order makes
  // writes done under other references visible before the fields are torn down.
  if (self->ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  ZUL_LOG_DEBUG(kExtTarget, "{} - Freeing extension", self->log_prefix);
  // Has to precede clearing api_processor, which it needs. After a stop both steps find nothing
  // left to do.
  ext_disconnect_handlers(self);
  g_clear_object(&self->api_processor);
  if (self->metrics != nullptr) zul_extension_metrics_free(self->metrics);
  for (auto &[k, n] : self->virtual_channels) zul_channel_name_unref(n);
  g_clear_object(&self->input_stream);
  g_clear_object(&self->output_stream);
  g_clear_object(&self->subprocess);
  g_clear_object(&self->cancellable);
  if (self->server_info != nullptr) zul_software_info_unref(self->server_info);
  if (self->client_info != nullptr) zul_software_info_unref(self->client_info);
  zul_extension_manifest_unref(self->manifest);
  delete self;
}

// Launches the program with redirected pipes, then sets up the exit watch, the read loop and the
// processor signals. If the launch fails, the extension stays in its not-running state and the
// launcher's error is passed on.
gboolean zul_extensions_extension_start(ZulExtensionsExtension *self, ZulExtensionsApiProcessor *api_processor,
                                        GError **error) {
  if (self == nullptr) {
    ZUL_LOG_WARN(kExtTarget, "self != NULL");
    return FALSE;
  }
  if (!ZUL_IS_EXTENSIONS_API_PROCESSOR(api_processor)) {
    ZUL_LOG_WARN(kExtTarget, "ZUL_IS_EXTENSIONS_API_PROCESSOR(api_processor)");
    return FALSE;
  }
  ZUL_LOG_INFO(kExtTarget, "{} - Starting extension", self->log_prefix);
  const std::string path = ext_take(zul_extension_manifest_get_path(self->manifest));
  const char *argv[] = {path.c_str(), nullptr};
  char *log_dir = nullptr;
  if (!zul_log_get_logdir(&log_dir)) log_dir = nullptr;
  GSubprocess *child = nullptr;
  GOutputStream *in = nullptr;
  GInputStream *out = nullptr;
  const gboolean ok = zul_extensions_launch_process_with_redirected_io(
      argv, &child, &in, &out, log_dir, self->connection_tag ? self->connection_tag->c_str() : nullptr, error);
  g_free(log_dir);
  if (!ok) return FALSE;
  self->subprocess = child;
  // No cancellable is passed, so a stop does not end the wait and the exit is still noticed and
  // logged.
  g_subprocess_wait_check_async(child, nullptr, ext_on_wait_check, zul_extensions_extension_ref(self));
  // The names are the child's: its output is what we read, its input is what we write.
  self->input_stream = out;
  self->output_stream = in;
  zul_extensions_extension_ref(self);  // the reader's
  ext_start_read(self);
  // Set after the launch succeeded, so ext_running stays false on failure. Doing it after
  // ext_start_read is fine: a GTask delivers its result through the main context, so no request is
  // handled inside this call.
  self->api_processor = ZUL_EXTENSIONS_API_PROCESSOR(g_object_ref(api_processor));
  self->handlers.push_back(
      g_signal_connect(api_processor, "virtual-channel-connected", G_CALLBACK(ext_on_vc_connected), self));
  self->handlers.push_back(
      g_signal_connect(api_processor, "virtual-channel-disconnected", G_CALLBACK(ext_on_vc_disconnected), self));
  return TRUE;
}

// Winds the extension down in stages: cancel pipe traffic, close the channels, then SIGINT at once
// or after the manifest's timeout, with a forced kill behind it. It returns without waiting for
// the process to exit. Calling it again, or before start, logs the reason and returns TRUE without
// repeating the shutdown. The caller must hold a reference.
gboolean zul_extensions_extension_stop(ZulExtensionsExtension *self, ZulExtensionsExtensionStopReason reason) {
  if (self == nullptr) {
    ZUL_LOG_WARN(kExtTarget, "self != NULL");
    return FALSE;
  }
  ZUL_LOG_INFO(kExtTarget, "{} - Stopping extension '{}' for reason {}{}", self->log_prefix, ext_manifest_name(self),
               ext_reason_name(reason), ext_tail(self));
  if (self->metrics != nullptr) {
    zul_extension_metrics_free(self->metrics);
    self->metrics = nullptr;
  }
  if (!ext_running(self)) return TRUE;
  const guint timeout = zul_extension_manifest_get_termination_timeout(self->manifest);
  ZUL_LOG_DEBUG(kExtTarget, "{} - Stopping virtual channels", self->log_prefix);
  // Comes before the output is closed and the channels are torn down, so no further frame is
  // written.
  g_cancellable_cancel(self->cancellable);
  // A running write still uses the stream; in that case ext_on_sent closes it when the write ends.
  if (!self->writing) ext_close_output(self);
  // The map is emptied before the loop, so a disconnect signal raised by a close finds no entry:
  // it can neither change the map being walked nor release a name twice.
  auto channels = std::exchange(self->virtual_channels, {});
  for (auto &[text, name] : channels) {
    // The processor pointer is still needed here, which is why it is cleared only at the end.
    zul_extensions_api_processor_close_virtual_channel_async(self->api_processor, self->connection_id,
                                                            self->extension_id, name, nullptr, ext_on_close_from_stop,
                                                            zul_extensions_extension_ref(self));
    zul_channel_name_unref(name);
  }
  if (timeout == 0) {
    ext_terminate(self);
  } else {
    // Caps the wait at 10 s: a manifest value of 30 gives 10, a value of 3 stays 3. At 1000 ms per
    // second these become timers of 10000 and 3000 ms.
    const guint seconds = std::min<guint>(timeout, 10);
    ZUL_LOG_INFO(kExtTarget, "{} - Will terminate extension in {} s", self->log_prefix, seconds);
    ext_attach_timer(self, seconds * self->ms_per_second, ext_on_termination_timeout);
  }
  // First the handlers, then the pointer: the ids can be disconnected only while the processor is
  // known.
  ext_disconnect_handlers(self);
  g_clear_object(&self->api_processor);
  return TRUE;
}

// Returns a copy the caller must g_free. NULL means not started, stopped, or already exited. After
// a stop it is NULL even while the process is still shutting down, because the running check comes
// first.
char *zul_extensions_extension_get_pid(ZulExtensionsExtension *self) {
  if (self == nullptr) {
    ZUL_LOG_WARN(kExtTarget, "self != NULL");
    return nullptr;
  }
  if (!ext_running(self) || self->subprocess == nullptr) {
    ZUL_LOG_WARN(kExtTarget, "{} - Cannot get pid, not started", self->log_prefix);
    return nullptr;
  }
  // GSubprocess gives NULL here once the process has exited.
  const char *id = g_subprocess_get_identifier(self->subprocess);
  if (id == nullptr) {
    ZUL_LOG_WARN(kExtTarget, "{} - Cannot get pid, already terminated", self->log_prefix);
    return nullptr;
  }
  return g_strdup(id);
}

// Takes a snapshot for display or listing. It works in every state: without a running process the
// pid is NULL, and after a stop the channel list is normally empty.
ZulExtensionInfo *zul_extensions_extension_get_info(ZulExtensionsExtension *self) {
  if (self == nullptr) {
    ZUL_LOG_WARN(kExtTarget, "self != NULL");
    return nullptr;
  }
  const std::string name = ext_manifest_name(self);
  const std::string description = ext_take(zul_extension_manifest_get_description(self->manifest));
  const std::string path = ext_take(zul_extension_manifest_get_path(self->manifest));
  // First-party extensions are shown under the fixed namespace "zul", whatever their manifest
  // says. For others a missing namespace becomes an empty string.
  const std::string ns =
      self->first_party ? std::string("zul") : ext_take(zul_extension_manifest_get_virtual_channel_namespace(self->manifest));
  char *pid = zul_extensions_extension_get_pid(self);
  std::vector<ZulVirtualChannelInfo *> infos;
  for (auto &[text, channel] : self->virtual_channels) {
    ZulVirtualChannelInfo *info = zul_virtual_channel_info_new(zul_channel_name_get_name(channel));
    // On the client side a running processor gets the chance to update the entry; on the server
    // side the entry keeps what the constructor gave it.
    if (!self->is_server && self->api_processor != nullptr)
      zul_extensions_api_processor_update_virtual_channel_info(self->api_processor, self->connection_id, channel, info);
    infos.push_back(info);
  }
  ZulExtensionInfo *result = zul_extension_info_new(
      name.c_str(), description.c_str(), path.c_str(), ns.c_str(),
      zul_extension_manifest_get_start_on_server(self->manifest), zul_extension_manifest_get_start_on_client(self->manifest),
      pid, infos.data(), infos.size());
  for (auto *info : infos) zul_virtual_channel_info_unref(info);
  g_free(pid);
  return result;
}
