// The one GStreamer pipeline in which playback and capture run side by side.
// The player and the grabber each add a bin of their own; the engine watches
// the pipeline's bus on the creating thread's thread-default main context
// and hands every message to the bin (or bins) it concerns: an error to
// every bin, anything else only to the bin its source lies in. Single
// thread; no removal of bins.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <vector>

#include <wuk/runtime/result.h>
#include <zul/channel/message_stream.hpp>

namespace zul::features::audio {

using ErrorPtr = zul::channel::ErrorPtr;
// A bin owner's bus handler: (its bin, the message).
using BusCallback = std::function<void(GstElement *bin, GstMessage *message)>;

class AudioEngine {
 public:
  // Initialises GStreamer, creates the pipeline and installs the bus watch.
  static wuk::Result<std::unique_ptr<AudioEngine>, ErrorPtr> create();
  ~AudioEngine();
  AudioEngine(const AudioEngine &) = delete;
  AudioEngine &operator=(const AudioEngine &) = delete;

  // "Failed to add bin of audio elements to pipeline." when the pipeline
  // refuses the bin (e.g. it holds it already).
  wuk::Result<wuk::Ok, ErrorPtr> add_bin(GstElement *bin, BusCallback callback);
  // PLAYING / NULL; failures are only logged.
  void start();
  void stop();
  // Not referenced.
  GstElement *pipeline() const noexcept { return pipeline_; }

  struct BusWatch {
    GstElement *bin;  // one reference
    BusCallback callback;
  };

 private:
  AudioEngine() = default;
  GstElement *pipeline_ = nullptr;
  GstBus *bus_ = nullptr;
  GSource *watch_ = nullptr;
  std::shared_ptr<std::vector<BusWatch>> watches_;
};

// How a player or grabber holds the engine it was set up with: the whole
// engine (private use) or only its own bin (shared engine).
class AudioController {
 public:
  explicit AudioController(std::unique_ptr<AudioEngine> engine) : engine_(std::move(engine)) {}
  explicit AudioController(GstElement *bin) : bin_(GST_ELEMENT(gst_object_ref(bin))) {}
  ~AudioController() {
    if (bin_ != nullptr) gst_object_unref(bin_);
  }
  AudioController(const AudioController &) = delete;
  AudioController &operator=(const AudioController &) = delete;
  // A new reference to the element whose state start and stop switch.
  GstElement *get_bin() const {
    return GST_ELEMENT(gst_object_ref(engine_ ? engine_->pipeline() : bin_));
  }

 private:
  std::unique_ptr<AudioEngine> engine_;
  GstElement *bin_ = nullptr;
};

// True when `source` is `bin` or lies anywhere inside it.
bool audio_message_from_bin(GstObject *source, GstElement *bin) noexcept;

// The GIO "failed" error with a text.
ErrorPtr audio_failed_error(const char *text);

}  // namespace zul::features::audio
