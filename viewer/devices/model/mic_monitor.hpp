// The microphone's live level for the devices popover: a GStreamer pipeline
// from the local audio input (the first "Audio/Source" device the device
// monitor lists) to an app sink; each buffer's level (see
// `microphone_level`) is handed to `on_change` on the given main context.
// Local only: nothing it measures leaves the machine.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <string>

namespace zul::viewer::devices {

class MicMonitor {
 public:
  MicMonitor(GMainContext *context, std::function<void(float)> on_change);
  ~MicMonitor();
  MicMonitor(const MicMonitor &) = delete;
  MicMonitor &operator=(const MicMonitor &) = delete;

  // Starts from the system's first audio input; false (logged) when there
  // is none or the pipeline does not start.
  bool start();
  // Starts from a source element given as a pipeline description (tests:
  // "audiotestsrc wave=square volume=0.1").
  bool start_with_source(const std::string &description);
  void stop();
  bool running() const { return pipeline_ != nullptr; }

 private:
  bool start_from(GstElement *source);
  static GstFlowReturn on_sample(GstElement *sink, gpointer self);
  GMainContext *context_;
  std::function<void(float)> on_change_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  GstElement *pipeline_ = nullptr;
};

}  // namespace zul::viewer::devices
