/*
 * Carries one owner's bin through its life: audio_bin_parse turns a launch text into elements,
 * audio_bin_setup has the owner's build callback add them to an engine and stores the controller,
 * and start and stop switch the element that controller hands out. AudioBinRun holds the state
 * between these calls, so setup must come before start. A start ends in Starting; only the bin's
 * own state message, read in audio_bin_bus_message, moves it on to Playing. The owner lets go
 * through audio_bin_release.
 */
#include "playback/audio_bin.h"

#include <fmt/format.h>

#include <zul/log.hpp>

namespace zul::features::audio {

void audio_register_meta(const char *name) {
  // Asks first, since a meta name is registered for the whole process.
  if (gst_meta_get_info(name) != nullptr) return;
  const gchar *tags[] = {nullptr};
  gst_meta_register_custom(name, tags, nullptr, nullptr, nullptr);
}

// Does nothing without a controller, so repeated calls are fine. run.run is left as it is.
void audio_bin_release(const AudioBinKind &kind, AudioBinRun &run) {
  if (!run.controller) return;
  GstElement *element = run.controller->get_bin();
  // NULL has to come before the last reference goes: GStreamer elements must not be disposed of in
  // a higher state.
  if (gst_element_set_state(element, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    ZUL_LOG_WARN(kind.target, "Unable to stop bin: {}", "state change failed");
  gst_object_unref(element);
  run.controller.reset();
}

void AudioBinEnds::release() {
  // Each slot is emptied after its unref, so null slots and a second call do nothing.
  for (GstElement **e : {&src, &sink, &bin})
    if (*e != nullptr) {
      gst_object_unref(*e);
      *e = nullptr;
    }
}

wuk::Result<AudioBinEnds, ErrorPtr> audio_bin_parse(const AudioBinKind &kind, const std::string &description,
                                                    const char *src, const char *sink,
                                                    bool (*src_is)(GstElement *)) {
  ZUL_LOG_DEBUG(kind.target, "{} pipeline: {}", kind.title, description);
  GError *parse_error = nullptr;
  // FALSE adds no ghost pads for unlinked ends, so the description must run complete from source
  // to sink.
  GstElement *bin = gst_parse_bin_from_description_full(description.c_str(), FALSE, nullptr,
                                                        GST_PARSE_FLAG_FATAL_ERRORS, &parse_error);
  if (bin == nullptr) return wuk::err(ErrorPtr(parse_error));
  if (parse_error != nullptr) g_error_free(parse_error);
  // The parsed bin is floating; sinking it makes the reference our own, to be carried by `ends`.
  gst_object_ref_sink(bin);
  AudioBinEnds ends{bin};
  auto fail = [&](const char *form, const char *name) {
    ends.release();
    return wuk::err(audio_failed_error(fmt::format(fmt::runtime(form), name).c_str()));
  };
  // A lookup by name returns a new reference. `ends` has no destructor, so either fail() releases
  // it or the caller takes it over.
  ends.src = gst_bin_get_by_name(GST_BIN(bin), src);
  if (ends.src == nullptr) return fail("Failed to get {} element", src);
  if (src_is != nullptr && !src_is(ends.src)) return fail("Failed to cast {} element", src);
  ends.sink = gst_bin_get_by_name(GST_BIN(bin), sink);
  if (ends.sink == nullptr) return fail("Failed to get {} element", sink);
  return ends;
}

wuk::Result<wuk::Ok, ErrorPtr> audio_bin_setup(const AudioBinKind &kind, AudioBinRun &run, AudioEngine *shared,
                                               const std::function<wuk::Result<GstElement *, ErrorPtr>(const AudioAddBin &)> &build) {
  if (run.run != AudioRunState::Stopped)
    return wuk::err(audio_failed_error(fmt::format("Unable to configure {} while playing audio", kind.name).c_str()));
  std::unique_ptr<AudioEngine> own;
  if (shared == nullptr) {
    auto created = AudioEngine::create();
    if (!created) return wuk::err(std::move(created.error()));
    own = std::move(created.value());
  }
  // The engine keeps its address when `own` moves into the controller below. The function handed
  // to build only borrows it and must not be kept after build returns.
  AudioEngine &engine = own ? *own : *shared;
  auto built = build([&engine](GstElement *bin, BusCallback callback) { return engine.add_bin(bin, std::move(callback)); });
  if (!built) return wuk::err(std::move(built.error()));
  // A private engine is kept whole, so start and stop switch its pipeline; of a shared one only
  // the bin is kept, and they switch just that.
  run.controller = own ? std::make_unique<AudioController>(std::move(own)) : std::make_unique<AudioController>(built.value());
  return wuk::ok;
}

bool audio_bin_start(const AudioBinKind &kind, AudioBinRun &run, const std::function<void()> &starting) {
  if (run.run != AudioRunState::Stopped) {
    ZUL_LOG_DEBUG(kind.target, "{} already started.", kind.title);
    return false;
  }
  if (!run.controller) {
    ZUL_LOG_WARN(kind.target, "Unable to start audio {}: audio engine not configured.", kind.name);
    return false;
  }
  // Runs before the switch because buffers may start to flow while the state is still changing.
  starting();
  GstElement *element = run.controller->get_bin();
  const bool switched = gst_element_set_state(element, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  gst_object_unref(element);
  if (!switched) {
    ZUL_LOG_WARN(kind.target, "Unable to start {}: unable to change bin state: {}", kind.name, "state change failed");
    return false;
  }
  // The bin's state message waits on the bus until the main context dispatches it, so it finds
  // Starting already set.
  run.run = AudioRunState::Starting;
  return true;
}

bool audio_bin_stop(const AudioBinKind &kind, AudioBinRun &run) {
  if (run.run == AudioRunState::Stopped) {
    ZUL_LOG_DEBUG(kind.target, "{} already stopped.", kind.title);
    return false;
  }
  if (!run.controller) {
    ZUL_LOG_WARN(kind.target, "Unable to stop {}: audio engine not configured.", kind.name);
    return false;
  }
  ZUL_LOG_INFO(kind.target, "Stopping audio {}.", kind.name);
  GstElement *element = run.controller->get_bin();
  const bool switched = gst_element_set_state(element, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE;
  gst_object_unref(element);
  // A refused switch keeps the run state, so the stop can be tried again.
  if (!switched) {
    ZUL_LOG_WARN(kind.target, "Unable to stop audio {}: unable to change bin state: {}", kind.name,
                 "state change failed");
    return false;
  }
  run.run = AudioRunState::Stopped;
  return true;
}

AudioBusSeen audio_bin_bus_message(const AudioBinKind &kind, AudioBinRun &run, GstElement *bin, GstMessage *message,
                                   const std::function<void(GError *)> &failed) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      // The engine sends an error to every bin, so a stopped owner also hears its neighbour's.
      // Once a first error has stopped this one, later errors of the same failure end here too.
      if (run.run == AudioRunState::Stopped) return AudioBusSeen::Handled;
      GError *error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      ZUL_LOG_DEBUG(kind.target, "Stopping audio {} due to error on pipeline.", kind.name);
      // `failed` borrows the error, which is freed right after the call.
      failed(error);
      g_clear_error(&error);
      return AudioBusSeen::Handled;
    }
    case GST_MESSAGE_STATE_CHANGED: {
      // Elements inside the bin post state changes of their own; only the bin's counts.
      if (GST_MESSAGE_SRC(message) != GST_OBJECT(bin)) return AudioBusSeen::Handled;
      GstState old_state, new_state, pending;
      gst_message_parse_state_changed(message, &old_state, &new_state, &pending);
      ZUL_LOG_DEBUG(kind.target, "Audio {} pipeline state changed: {} -> {} (pending {})", kind.name,
                    gst_element_state_get_name(old_state), gst_element_state_get_name(new_state),
                    gst_element_state_get_name(pending));
      // While Starting, READY -> PAUSED is passed over and PAUSED -> PLAYING completes the start.
      if (run.run != AudioRunState::Starting || new_state != GST_STATE_PLAYING) return AudioBusSeen::Handled;
      ZUL_LOG_INFO(kind.target, "Audio {} pipeline started", kind.name);
      run.run = AudioRunState::Playing;
      return AudioBusSeen::Started;
    }
    default:
      return AudioBusSeen::Other;
  }
}

}  // namespace zul::features::audio
