/*
 * Builds one pipeline with a bus watch on the creating thread's main context and routes its
 * messages to the bins added to it. add_bin appends a bin and its callback to a shared list;
 * engine_on_bus_message, called by GLib, reaches that list through a weak link, logs errors and
 * warnings and runs the callbacks concerned. The destructor takes the list away before the watch,
 * so the link tells whether the engine still lives.
 */
#include "playback/audio_engine.h"

#include <gio/gio.h>

#include <zul/log.hpp>

namespace zul::features::audio {
namespace {

constexpr const char *kEngineTarget = "ZUL:audio";

using EngineWatchList = std::vector<AudioEngine::BusWatch>;

struct EngineWatchLink {
  std::weak_ptr<EngineWatchList> list;
};

std::string engine_source_name(GstMessage *message) {
  if (GST_MESSAGE_SRC(message) == nullptr) return "unknown";
  // The name comes back as a copy, which is why it is freed.
  gchar *name = gst_object_get_name(GST_MESSAGE_SRC(message));
  std::string text = name != nullptr ? name : "unknown";
  g_free(name);
  return text;
}

// Returns just the debug detail, empty when the element gave none; the GError's own message is not
// part of it.
std::string engine_debug_text(GstMessage *message, bool error) {
  GError *err = nullptr;
  gchar *debug = nullptr;
  if (error)
    gst_message_parse_error(message, &err, &debug);
  else
    gst_message_parse_warning(message, &err, &debug);
  std::string text = debug != nullptr ? debug : "";
  g_clear_error(&err);
  g_free(debug);
  return text;
}

gboolean engine_on_bus_message(GstBus *, GstMessage *message, gpointer data) {
  auto *link = static_cast<EngineWatchLink *>(data);
  auto list = link->list.lock();
  // The list is gone once the engine's destructor has reset it; G_SOURCE_REMOVE then takes the
  // source off the context.
  if (!list) {
    ZUL_LOG_DEBUG(kEngineTarget, "Failed to upgrade `bus_watches`");
    return G_SOURCE_REMOVE;
  }
  const bool is_error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
  if (is_error)
    ZUL_LOG_WARN(kEngineTarget, "Error from audio element {}: {}", engine_source_name(message),
                 engine_debug_text(message, true));
  else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING)
    ZUL_LOG_WARN(kEngineTarget, "Warning on audio pipeline {}: {}", engine_source_name(message),
                 engine_debug_text(message, false));
  // Copy the entries first: a callback may drop its owner's last reference
  // to the list's bins only through the engine, never while we walk it.
  const EngineWatchList entries = *list;
  // A bin added by a callback is not in this copy and gets its first message with a later
  // dispatch.
  for (const auto &entry : entries) {
    if (is_error || audio_message_from_bin(GST_MESSAGE_SRC(message), entry.bin)) entry.callback(entry.bin, message);
  }
  return G_SOURCE_CONTINUE;
}

void engine_free_link(gpointer data) { delete static_cast<EngineWatchLink *>(data); }

}  // namespace

bool audio_message_from_bin(GstObject *source, GstElement *bin) noexcept {
  if (source == nullptr || bin == nullptr) return false;
  return source == GST_OBJECT(bin) || gst_object_has_as_ancestor(source, GST_OBJECT(bin));
}

ErrorPtr audio_failed_error(const char *text) { return ErrorPtr(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text)); }

wuk::Result<std::unique_ptr<AudioEngine>, ErrorPtr> AudioEngine::create() {
  GError *init_error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &init_error)) return wuk::err(ErrorPtr(init_error));
  // From here on an early return destroys the engine, and its destructor skips the members that
  // are still null.
  std::unique_ptr<AudioEngine> engine(new AudioEngine());
  // A new pipeline is floating; sinking it gives the engine the one reference its destructor
  // drops.
  engine->pipeline_ = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
  engine->bus_ = gst_element_get_bus(engine->pipeline_);
  if (engine->bus_ == nullptr) return wuk::err(audio_failed_error("Failed to get bus"));
  engine->watches_ = std::make_shared<EngineWatchList>();
  GMainContext *context = g_main_context_ref_thread_default();
  // Fails when another thread owns the context, so only a successful acquire is paired with a
  // release.
  const bool acquired = g_main_context_acquire(context);
  GSource *watch = gst_bus_create_watch(engine->bus_);
  if (watch == nullptr) {
    if (acquired) g_main_context_release(context);
    g_main_context_unref(context);
    return wuk::err(audio_failed_error("Failed to watch bus"));
  }
  g_source_set_priority(watch, G_PRIORITY_DEFAULT);
  // A bus watch calls its callback with the three arguments of engine_on_bus_message although GLib
  // stores it as a GSourceFunc, hence the cast. The link is deleted by engine_free_link when the
  // source lets its callback go.
  g_source_set_callback(watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&engine_on_bus_message)),
                        new EngineWatchLink{engine->watches_}, &engine_free_link);
  g_source_attach(watch, context);
  // Attaching took a reference for the context; the one from the creation stays with the engine.
  engine->watch_ = watch;
  if (acquired) g_main_context_release(context);
  g_main_context_unref(context);
  return engine;
}

// The pipeline must be in NULL by now, through stop() or audio_bin_release: nothing here switches
// it.
AudioEngine::~AudioEngine() {
  if (watches_) {
    for (auto &entry : *watches_) gst_object_unref(entry.bin);
    watches_.reset();
  }
  if (watch_ != nullptr) {
    g_source_destroy(watch_);
    g_source_unref(watch_);
  }
  if (bus_ != nullptr) gst_object_unref(bus_);
  if (pipeline_ != nullptr) gst_object_unref(pipeline_);
}

wuk::Result<wuk::Ok, ErrorPtr> AudioEngine::add_bin(GstElement *bin, BusCallback callback) {
  if (!gst_bin_add(GST_BIN(pipeline_), bin))
    return wuk::err(audio_failed_error("Failed to add bin of audio elements to pipeline."));
  // Reached only when the pipeline took the bin, so a refused bin gets no messages. The list holds
  // a reference of its own beside the pipeline's.
  watches_->push_back(BusWatch{GST_ELEMENT(gst_object_ref(bin)), std::move(callback)});
  return wuk::ok;
}

void AudioEngine::start() {
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    ZUL_LOG_WARN(kEngineTarget, "Unable to start audio engine: unable to change pipeline state: {}",
                 "state change failed");
}

void AudioEngine::stop() {
  if (gst_element_set_state(pipeline_, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    ZUL_LOG_WARN(kEngineTarget, "Unable to stop audio engine: unable to change pipeline state: {}",
                 "state change failed");
}

}  // namespace zul::features::audio
