/*
 * Tracks PulseAudio's default sink or source and reports its index, once on request or through a
 * callback when the default moves to another device. Each listener or one-off query owns a State
 * with its own connection and threaded loop. A lookup takes two chained requests: server info
 * gives the default's name, then a lookup by name gives the index. The same reply handlers serve
 * set-up, where a caller blocks until the answer is in, and later changes, where the answer goes
 * to the callback; the done flag picks between them.
 */
#include "platform/audio_default_device.h"

#include <pulse/pulseaudio.h>

#include <zul/log.hpp>

namespace zul::features::audio {
namespace {

constexpr const char *kDefaultDeviceTarget = "ZUL:audio";

// Log text only: index 3 gives "Some(3)", no device gives "None".
std::string default_device_id_text(std::optional<std::uint32_t> id) {
  return id ? "Some(" + std::to_string(*id) + ")" : "None";
}

}  // namespace

const char *device_type_name(DeviceType type) noexcept { return type == DeviceType::Output ? "Output" : "Input"; }

// Shared by the creating thread and the loop's thread, so once the loop runs it is touched under
// the loop's lock. PulseAudio holds its raw address as callback data, so it must stay in place
// until the loop has stopped.
struct DefaultDeviceChangedListener::State {
  DeviceType type = DeviceType::Output;
  Callback callback;
  pa_threaded_mainloop *loop = nullptr;
  pa_context *context = nullptr;
  // The default's name as last seen; a server event that leaves it unchanged is not reported.
  std::string last_name;
  bool have_name = false;
  // Synchronous queries during set-up.
  bool done = false;
  // Empty means no default or a failed lookup; 0 is a valid PulseAudio index, so it cannot stand
  // for "none".
  std::optional<std::uint32_t> index;
  std::string name;
};

namespace {

using ListenerState = DefaultDeviceChangedListener::State;

// Wakes the wait in default_device_connect or default_device_query_now, which then reads the new
// state itself.
void default_device_context_state(pa_context *, void *data) {
  pa_threaded_mainloop_signal(static_cast<ListenerState *>(data)->loop, 0);
}

// The default sink's or source's name, from a server-info reply.
void default_device_take_name(ListenerState &s, const pa_server_info *info) {
  // Cleared first, so a failed request (null info) ends as an empty name, which the callers report
  // as no device.
  s.name.clear();
  if (info == nullptr) return;
  const char *name = s.type == DeviceType::Output ? info->default_sink_name : info->default_source_name;
  if (name != nullptr) s.name = name;
}

void default_device_sink_index(pa_context *, const pa_sink_info *info, int eol, void *data);
void default_device_source_index(pa_context *, const pa_source_info *info, int eol, void *data);

// Asks the index of the device s.name names; `notify` calls back with it.
void default_device_query_index(ListenerState &s, pa_context *context) {
  if (s.type == DeviceType::Output)
    pa_operation_unref(pa_context_get_sink_info_by_name(context, s.name.c_str(), &default_device_sink_index, &s));
  else
    pa_operation_unref(pa_context_get_source_info_by_name(context, s.name.c_str(), &default_device_source_index, &s));
}

void default_device_finish_index(ListenerState &s, std::optional<std::uint32_t> index) {
  s.index = index;
  if (!s.done) {
    // A set-up query: hand the answer to the waiting thread.
    s.done = true;
    pa_threaded_mainloop_signal(s.loop, 0);
    return;
  }
  // From here the code runs on the loop's thread with its lock held, so a callback that blocks
  // holds up further events.
  ZUL_LOG_DEBUG(kDefaultDeviceTarget, "default_device_property_listener called for device type {}, current id is {}",
                device_type_name(s.type), default_device_id_text(index));
  if (s.callback) s.callback(index);
}

void default_device_sink_index(pa_context *, const pa_sink_info *info, int eol, void *data) {
  auto &s = *static_cast<ListenerState *>(data);
  if (eol < 0) return default_device_finish_index(s, std::nullopt);
  // A lookup that succeeds calls this twice: with eol 0 and the device, then with eol 1 and no
  // info. The second call must not touch info or finish again.
  if (eol > 0) return;
  default_device_finish_index(s, info->index);
}

void default_device_source_index(pa_context *, const pa_source_info *info, int eol, void *data) {
  auto &s = *static_cast<ListenerState *>(data);
  if (eol < 0) return default_device_finish_index(s, std::nullopt);
  if (eol > 0) return;
  default_device_finish_index(s, info->index);
}

void default_device_server_changed(pa_context *context, const pa_server_info *info, void *data) {
  auto &s = *static_cast<ListenerState *>(data);
  default_device_take_name(s, info);
  // Server events also come for other changes: for an Output listener, a new default source leaves
  // the sink name equal to last_name and ends here.
  if (s.have_name && s.name == s.last_name) return;
  s.last_name = s.name;
  s.have_name = true;
  if (s.name.empty()) return default_device_finish_index(s, std::nullopt);
  default_device_query_index(s, context);
}

void default_device_subscription(pa_context *context, pa_subscription_event_type_t event, uint32_t, void *data) {
  // The event value also carries the kind of change, so only its facility bits are compared. The
  // event has no names in it, hence the new server-info request.
  if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
  pa_operation_unref(pa_context_get_server_info(context, &default_device_server_changed, data));
}

// Connects the state's context on its own threaded loop; the error number
// on failure. Called with the loop unlocked.
int default_device_connect(ListenerState &s) {
  s.loop = pa_threaded_mainloop_new();
  if (s.loop == nullptr) return PA_ERR_INTERNAL;
  pa_threaded_mainloop_lock(s.loop);
  s.context = pa_context_new(pa_threaded_mainloop_get_api(s.loop), "zul-audio-default-device");
  if (s.context == nullptr) {
    pa_threaded_mainloop_unlock(s.loop);
    return PA_ERR_INTERNAL;
  }
  // Set before connecting, so that no state change passes without waking the loop below.
  pa_context_set_state_callback(s.context, &default_device_context_state, &s);
  int code = 0;
  if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    code = pa_context_errno(s.context);
  } else if (pa_threaded_mainloop_start(s.loop) < 0) {
    code = PA_ERR_INTERNAL;
  } else {
    // The state is read before each wait, with the lock held, so a change cannot slip in between;
    // the wait releases the lock while it sleeps.
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(s.context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        code = pa_context_errno(s.context);
        // Code 0 means connected to the callers, so a dead context without an error number still
        // needs one.
        if (code == 0) code = PA_ERR_CONNECTIONREFUSED;
        break;
      }
      pa_threaded_mainloop_wait(s.loop);
    }
  }
  pa_threaded_mainloop_unlock(s.loop);
  return code;
}

// Also cleans up after a connect that failed halfway: a missing loop or context is skipped. It
// must not run on the loop's own thread, and so not from the listener's callback, because it takes
// the lock and joins that thread.
void default_device_disconnect(ListenerState &s) {
  if (s.loop == nullptr) return;
  pa_threaded_mainloop_lock(s.loop);
  if (s.context != nullptr) {
    // Detached before disconnecting, which itself changes the context's state and would call back.
    pa_context_set_subscribe_callback(s.context, nullptr, nullptr);
    pa_context_set_state_callback(s.context, nullptr, nullptr);
    pa_context_disconnect(s.context);
    pa_context_unref(s.context);
    s.context = nullptr;
  }
  // The lock has to be released before the stop, which waits for a thread that may need it to
  // finish.
  pa_threaded_mainloop_unlock(s.loop);
  pa_threaded_mainloop_stop(s.loop);
  pa_threaded_mainloop_free(s.loop);
  s.loop = nullptr;
}

// The current default device's name and index (set-up query; loop locked).
void default_device_query_now(ListenerState &s) {
  s.done = false;
  s.index.reset();
  pa_operation_unref(pa_context_get_server_info(
      s.context,
      [](pa_context *context, const pa_server_info *info, void *data) {
        auto &st = *static_cast<ListenerState *>(data);
        default_device_take_name(st, info);
        if (st.name.empty()) return default_device_finish_index(st, std::nullopt);
        default_device_query_index(st, context);
      },
      &s));
  while (!s.done && PA_CONTEXT_IS_GOOD(pa_context_get_state(s.context))) pa_threaded_mainloop_wait(s.loop);
  // Also covers a connection lost while waiting, where index stays empty; answers from now on go
  // to the callback.
  s.done = true;
}

}  // namespace

DefaultDeviceChangedListener::DefaultDeviceChangedListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

wuk::Result<std::unique_ptr<DefaultDeviceChangedListener>, AudioPlatformError> DefaultDeviceChangedListener::create(
    DeviceType type, Callback callback) {
  auto state = std::make_unique<State>();
  state->type = type;
  state->callback = std::move(callback);
  int code = default_device_connect(*state);
  if (code == 0) {
    pa_threaded_mainloop_lock(state->loop);
    default_device_query_now(*state);
    // The starting default counts as seen, so the callback hears only of later changes; create
    // does not report the first index.
    state->last_name = state->name;
    state->have_name = true;
    pa_context_set_subscribe_callback(state->context, &default_device_subscription, state.get());
    pa_operation_unref(pa_context_subscribe(state->context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
    pa_threaded_mainloop_unlock(state->loop);
  }
  ZUL_LOG_DEBUG(kDefaultDeviceTarget, "Registered DefaultDeviceChanged listener for device type {}, status code {}",
                device_type_name(type), code);
  if (code != 0) {
    default_device_disconnect(*state);
    return wuk::err(AudioPlatformError{code});
  }
  return std::unique_ptr<DefaultDeviceChangedListener>(new DefaultDeviceChangedListener(std::move(state)));
}

DefaultDeviceChangedListener::~DefaultDeviceChangedListener() {
  default_device_disconnect(*state_);
  ZUL_LOG_DEBUG(kDefaultDeviceTarget, "Unregistered DefaultDeviceChanged listener");
}

// Opens a connection for this one answer and blocks until it arrives or the connection fails. A
// failed connection and a missing default both give nullopt.
std::optional<std::uint32_t> get_default_device_id(DeviceType type) {
  ListenerState state;
  state.type = type;
  if (default_device_connect(state) != 0) {
    default_device_disconnect(state);
    return std::nullopt;
  }
  pa_threaded_mainloop_lock(state.loop);
  default_device_query_now(state);
  pa_threaded_mainloop_unlock(state.loop);
  const auto index = state.index;
  default_device_disconnect(state);
  return index;
}

}  // namespace zul::features::audio
