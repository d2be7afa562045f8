// The webcam grabber: set-up of the capture pipeline, start and stop, the
// bounded hand-over of samples to the main context, and its bus watch.
#include "capture/webcam_grabber.h"

#include <gio/gio.h>
#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include <wuk/runtime/main_context.h>
#include <wuk/runtime/task.h>
#include <zul/core/gobject.hpp>
#include <zul/core/main-context.hpp>
#include <zul/log.hpp>

#include "playback/audio_handoff_queue.h"
#include "zul/core/ascii.hpp"

namespace {

// Captures camera frames through a GStreamer pipeline and emits them as encoded packets in the
// new-sample signal. The pipeline is built from a text description and wired to an appsink
// callback, a coroutine and a bus watch. The callback pushes samples into a queue from a streaming
// thread and does not touch the grabber; the coroutine takes them out on the main context, where
// packets are made and the signal is emitted. The bus watch supplies the time base for packet
// timestamps and stops the grabber on camera errors. setup has to succeed before start, and is
// refused until stop has run.
constexpr const char *kWebcamTarget = "ZUL:webcam";

// A sample handed from the streaming thread (one reference).
struct WebcamGrabberSample {
  GstSample *sample = nullptr;
  explicit WebcamGrabberSample(GstSample *s) : sample(s) {}
  // The source is left null so that the reference is dropped once. Declaring the moves also
  // removes copying, which would unref twice.
  WebcamGrabberSample(WebcamGrabberSample &&o) noexcept : sample(std::exchange(o.sample, nullptr)) {}
  // Swapping hands the old sample to the other object, whose destructor then releases it.
  WebcamGrabberSample &operator=(WebcamGrabberSample &&o) noexcept {
    std::swap(sample, o.sample);
    return *this;
  }
  ~WebcamGrabberSample() {
    if (sample != nullptr) gst_sample_unref(sample);
  }
};
using WebcamGrabberQueue = zul::features::audio::AudioHandoffQueue<WebcamGrabberSample>;

enum { WEBCAM_GRABBER_SIGNAL_NEW_SAMPLE, WEBCAM_GRABBER_N_SIGNALS };
guint webcam_grabber_signals[WEBCAM_GRABBER_N_SIGNALS];

}  // namespace

struct _ZulWebcamGrabber {
  GObject parent;
  GstElement *pipeline;
  GstElement *camera_src;
  GstElement *sink;
  GSource *bus_watch;
  // Held by pointer because GObject allocates zeroed memory and runs no C++ constructors. Null
  // means no pipeline is configured.
  std::shared_ptr<WebcamGrabberQueue> *queue;
  // Monotonic time in microseconds at which the pipeline's running time was zero; 0 means not
  // known, and packets then get their time of creation.
  gint64 base_time;
  gboolean started;
  std::string *description;
};

G_DEFINE_FINAL_TYPE(ZulWebcamGrabber, zul_webcam_grabber, G_TYPE_OBJECT)

namespace zul::features::webcam_grabber {

namespace {

// The literal form takes the text as it is, so a percent sign in a camera name or codec is not
// read as a format.
ErrorPtr webcam_grabber_failed(const std::string &message) {
  return ErrorPtr(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str()));
}


// Releases all that setup stored and nulls each pointer, so it can run on a fresh grabber and
// again on a cleared one. The pipeline goes to NULL first, which ends its streaming threads before
// the queue is closed. It leaves started alone: setup calls it only when that is false.
void webcam_grabber_clear(ZulWebcamGrabber *self) {
  if (self->pipeline != nullptr &&
      gst_element_set_state(self->pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    ZUL_LOG_WARN(kWebcamTarget, "Unable to stop clear pipeline: {}", "state change failed");
  if (self->queue != nullptr) {
    (*self->queue)->close();
    // Only this holder goes; the forwarder and the appsink callback have their own shared pointers
    // to the queue.
    delete self->queue;
    self->queue = nullptr;
  }
  if (self->bus_watch != nullptr) {
    // Destroying detaches the watch from the main context; the unref then drops the reference kept
    // from its creation.
    g_source_destroy(self->bus_watch);
    g_source_unref(self->bus_watch);
    self->bus_watch = nullptr;
  }
  g_clear_pointer(&self->camera_src, gst_object_unref);
  g_clear_pointer(&self->sink, gst_object_unref);
  g_clear_pointer(&self->pipeline, gst_object_unref);
}

// Runs on a streaming thread. Its data is the callback's own shared pointer to the queue, so it
// stays valid whatever happens to the grabber.
GstFlowReturn webcam_grabber_new_sample(GstAppSink *sink, gpointer data) {
  auto *queue = static_cast<std::shared_ptr<WebcamGrabberQueue> *>(data);
  GstSample *sample = gst_app_sink_pull_sample(sink);
  // A null sample is normal at end of stream, so only the other case is logged. Neither is
  // reported upstream as a flow error, which would halt the pipeline.
  if (sample == nullptr) {
    if (!gst_app_sink_is_eos(sink)) ZUL_LOG_WARN(kWebcamTarget, "Could not pull sample");
    return GST_FLOW_OK;
  }
  // A full queue drops the sample rather than hold the pipeline.
  (*queue)->try_push(WebcamGrabberSample(sample));
  return GST_FLOW_OK;
}

// Both parameters are taken by value so that they live in the coroutine frame across suspensions;
// references would dangle once setup returns.
wuk::rt::Task<void> webcam_grabber_forwarder(std::shared_ptr<WebcamGrabberQueue> queue,
                                             std::shared_ptr<GWeakRef> weak) {
  for (;;) {
    auto next = queue->next();
    std::optional<WebcamGrabberSample> item = co_await std::move(next);
    if (!item) break;
    // A strong reference is taken for one sample and dropped before the next wait, so an idle
    // forwarder does not keep the grabber alive. It also keeps the grabber valid if a signal
    // handler releases it.
    auto *self = static_cast<ZulWebcamGrabber *>(g_weak_ref_get(weak.get()));
    if (self == nullptr) break;
    // Samples still queued when stop ran are discarded here rather than emitted after the stop.
    if (self->started) {
      if (ZulWebcamPacket *packet = create_packet(self, item->sample)) {
        g_signal_emit(self, webcam_grabber_signals[WEBCAM_GRABBER_SIGNAL_NEW_SAMPLE], 0, packet);
        zul_webcam_packet_unref(packet);
      }
    }
    g_object_unref(self);
  }
}

// The references are weak because the grabber owns the watch and the watch owns this data; strong
// ones would form a cycle and the grabber would never be disposed.
struct WebcamGrabberWatch {
  std::shared_ptr<GWeakRef> grabber, camera_src, pipeline;
  std::string camera_name;
};

// Handles one bus message on the main context. The weak references become strong for the whole
// call, so stop cannot pull an object away midway, and all are dropped at the end. If one object
// is already gone, the watch removes itself.
gboolean webcam_grabber_on_bus(GstBus *, GstMessage *message, gpointer data) {
  auto *w = static_cast<WebcamGrabberWatch *>(data);
  auto *self = static_cast<ZulWebcamGrabber *>(g_weak_ref_get(w->grabber.get()));
  auto *src = static_cast<GstElement *>(g_weak_ref_get(w->camera_src.get()));
  auto *pipeline = static_cast<GstElement *>(g_weak_ref_get(w->pipeline.get()));
  gboolean keep = G_SOURCE_CONTINUE;
  auto source_name = [&] {
    return std::string(GST_MESSAGE_SRC(message) != nullptr ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : "unknown");
  };
  if (self == nullptr || src == nullptr || pipeline == nullptr) {
    keep = G_SOURCE_REMOVE;
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    // The camera source's element, or an element inside it (a bin).
    const bool from_camera = GST_MESSAGE_SRC(message) != nullptr &&
                             (GST_MESSAGE_SRC(message) == GST_OBJECT(src) ||
                              gst_object_has_as_ancestor(GST_MESSAGE_SRC(message), GST_OBJECT(src)));
    // Only an error from the camera of a started grabber stops it; other errors are just logged.
    // After the stop, started is false, so further errors from the same camera take the logging
    // branch.
    if (self->started && from_camera) {
      std::string reason = error->message;
      // Error codes are unique only within their domain, so the domain is compared as well.
      if (error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_NOT_FOUND) reason = "device not found";
      if (error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_BUSY) reason = "device busy";
      ZUL_LOG_WARN(kWebcamTarget, "Unable to grab frames from {}: {}", w->camera_name, reason);
      // Going to NULL waits for the streaming threads, so it has to be done from here and not from
      // one of them.
      stop(self);
    } else {
      ZUL_LOG_WARN(kWebcamTarget, "Error from element {}", source_name());
    }
    if (debug != nullptr) ZUL_LOG_DEBUG(kWebcamTarget, "Additional debug information: {}", debug);
    g_clear_error(&error);
    g_free(debug);
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_warning(message, &error, &debug);
    ZUL_LOG_WARN(kWebcamTarget, "Warning from element {}", source_name());
    if (debug != nullptr) ZUL_LOG_DEBUG(kWebcamTarget, "Additional debug information: {}", debug);
    g_clear_error(&error);
    g_free(debug);
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STATE_CHANGED &&
             GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline)) {
    GstState old_state, new_state, pending;
    gst_message_parse_state_changed(message, &old_state, &new_state, &pending);
    ZUL_LOG_DEBUG(kWebcamTarget, "Webcam grabber pipeline state changed: {} -> {}",
                  gst_element_state_get_name(old_state), gst_element_state_get_name(new_state));
    // Each state change of the pipeline makes the old base invalid; only PLAYING sets a new one.
    // With the monotonic clock at 5000000 us and a running time of 2000000000 ns, the base becomes
    // 5000000 - 2000000 = 3000000 us.
    self->base_time = 0;
    if (new_state == GST_STATE_PLAYING) {
      if (GstClock *clock = gst_element_get_clock(src)) {
        const GstClockTime now = gst_clock_get_time(clock);
        const GstClockTime base = gst_element_get_base_time(src);
        // Clock times are unsigned, so a base later than now would wrap round to a huge value.
        if (now != GST_CLOCK_TIME_NONE && now >= base)
          self->base_time = g_get_monotonic_time() - static_cast<gint64>((now - base) / 1000);
        gst_object_unref(clock);
      }
    }
  }
  if (self != nullptr) g_object_unref(self);
  if (src != nullptr) gst_object_unref(src);
  if (pipeline != nullptr) gst_object_unref(pipeline);
  return keep;
}

// Stamps a camera frame that comes without a presentation time with the
// running time at which it arrived. videorate drops every untimed frame
// after the first: a PipeWire camera whose node sends no timestamps (a
// node made by pipewiresink, a program's virtual camera) streamed one
// frame and then nothing.
GstPadProbeReturn webcam_grabber_stamp(GstPad *pad, GstPadProbeInfo *info, gpointer) {
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  GstElement *element = gst_pad_get_parent_element(pad);
  if (element == nullptr) return GST_PAD_PROBE_OK;
  if (GstClock *clock = gst_element_get_clock(element)) {
    const GstClockTime now = gst_clock_get_time(clock);
    const GstClockTime base = gst_element_get_base_time(element);
    gst_object_unref(clock);
    if (GST_CLOCK_TIME_IS_VALID(now) && now >= base) {
      // This may return a copy and consumes the old reference, so the result has to be put back
      // into the probe info below. With the clock at 12 s and a base time of 10 s, the frame is
      // stamped 2 s.
      buffer = gst_buffer_make_writable(buffer);
      GST_BUFFER_PTS(buffer) = now - base;
      GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
      GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
  }
  gst_object_unref(element);
  return GST_PAD_PROBE_OK;
}

}  // namespace

// Builds the text that setup parses, or an error message. For a 1280x720 JPEG mode at 30/1, a
// request for 640x360 at 15 fps gives: camera, decodebin, raw caps of 1280x720 at 30/1, videorate
// with max-rate=15, videoscale, videoconvert, queue, encoder, appsink. The names camera_src and
// appsink must stay, as setup looks both elements up by them.
wuk::Result<std::string, std::string> describe_pipeline(const webcam::WebcamDevice &camera, std::uint32_t width,
                                                        std::uint32_t height, std::uint32_t fps,
                                                        const std::string &codec, std::uint32_t bitrate_kbps) {
  const auto mode = camera.mode(width, height);
  const auto launch = camera.launch_line();
  if (!mode) return wuk::Err(fmt::format("Resolution {}x{} not supported by device {}", width, height, camera.id()));
  // Said as it is: the size was never the matter.
  if (!launch)
    return wuk::Err(fmt::format("Device {} ({}) cannot be opened: its capture element names no camera", camera.id(),
                                camera.name()));
  // These caps hold the camera to the size and rate of its own mode; the requested size appears
  // only in the sink caps.
  const std::string source_caps =
      fmt::format("video/x-raw,width={},height={},framerate={}/{}", mode->width, mode->height, mode->fps_n, mode->fps_d);
  const bool scale = mode->width != width || mode->height != height;
  ZUL_LOG_INFO(kWebcamTarget, "Configuring grabber: device={}, resolution={}x{} ({}), fps={}, codec={}, bitrate={} kbps",
               camera.name(), width, height, scale ? "videoscale" : "native", fps, codec, bitrate_kbps);
  std::string encoder, media;
  const std::string lower = zul::ascii_lower(codec);
  if (lower == "vp8") {
    // vp8enc's bit/s property is a signed 32-bit integer.
    const std::uint32_t kbps = std::clamp<std::uint32_t>(bitrate_kbps, 10, 100000);
    // The clamp keeps the product in range: 2500 kbps gives 2500000, 5 is raised to 10 and gives
    // 10000, and the top of 100000 gives 100000000, below the signed limit of 2147483647. The JPEG
    // branch does not use the bitrate.
    encoder = fmt::format("vp8enc target-bitrate={} deadline=1 name=encoder", static_cast<std::uint64_t>(kbps) * 1000);
    media = "video/x-vp8";
  } else if (lower == "jpeg") {
    encoder = "jpegenc name=encoder";
    media = "image/jpeg";
  } else {
    return wuk::Err(fmt::format("Unsupported codec {}", codec));
  }
  // Square pixels are demanded so that scaling cannot reach the size by changing the pixel shape
  // instead.
  const std::string sink_caps = fmt::format("{},width={},height={},pixel-aspect-ratio=1/1", media, width, height);
  std::string d = *launch;
  d += " name=camera_src ";
  // A JPEG mode has to be decoded before the raw caps that follow can match.
  if (mode->media_type == webcam::MediaType::ImageJpeg) d += "! decodebin";
  d += " ! " + source_caps;
  // With drop-only, videorate thins out frames above the limit but never repeats any to fill a
  // slower camera up to fps.
  d += fmt::format(" ! videorate drop-only=true max-rate={} name=grabber ! ", fps);
  if (scale) d += "videoscale ! ";
  // videoconvert supplies a pixel format the encoder accepts, and the queue gives the encoder a
  // thread apart from the capture side.
  d += " videoconvert ! queue ! " + encoder;
  // With sync=false samples are delivered as soon as they are encoded, not held until their
  // presentation time.
  d += " ! appsink sync=false name=appsink caps=\"" + sink_caps + "\"";
  return d;
}

ZulWebcamGrabber *create() { return ZUL_WEBCAM_GRABBER(g_object_new(ZUL_TYPE_WEBCAM_GRABBER, nullptr)); }

// Replaces any earlier pipeline. The old one is cleared before the new description is made, so a
// failure there or in parsing leaves the grabber unconfigured and start will only warn.
wuk::Result<wuk::Ok, ErrorPtr> setup(ZulWebcamGrabber *self, const webcam::WebcamDevice &camera, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t fps, const std::string &codec,
                                     std::uint32_t bitrate_kbps) {
  if (self->started) return wuk::Err(webcam_grabber_failed("Unable to configure grabber while streaming"));
  webcam_grabber_clear(self);
  auto described = describe_pipeline(camera, width, height, fps, codec, bitrate_kbps);
  if (described.is_err()) return wuk::Err(webcam_grabber_failed(described.error()));
  const std::string description = described.value();
  ZUL_LOG_DEBUG(kWebcamTarget, "Grabbing pipeline: {}", description);
  *self->description = description;
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  // The parser can return a pipeline together with an error for a partly understood description;
  // that counts as failure too.
  if (pipeline == nullptr || error != nullptr) {
    // The result has a floating reference, which is sunk first so that the unref frees it.
    if (pipeline != nullptr) gst_object_unref(gst_object_ref_sink(pipeline));
    if (error == nullptr) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "Unable to parse the pipeline");
    return wuk::Err(ErrorPtr(error));
  }
  gst_object_ref_sink(pipeline);
  // Drops the pipeline and makes the error. Callers must release src and sink themselves
  // beforehand, if they hold them.
  auto fail = [&](const char *message) {
    gst_object_unref(pipeline);
    return wuk::Err(webcam_grabber_failed(message));
  };
  if (!GST_IS_BIN(pipeline)) return fail("Failed to get camera_src");
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "camera_src");
  if (src == nullptr) return fail("Failed to get camera_src");
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "appsink");
  if (sink == nullptr) {
    gst_object_unref(src);
    return fail("Failed to get appsink");
  }
  if (!GST_IS_APP_SINK(sink)) {
    gst_object_unref(src);
    gst_object_unref(sink);
    return fail("appsink is not an Appsink");
  }
  // A source element stamps its own untimed frames (it owns them: a
  // PipeWire buffer is not copied for it); a bin's frames get the stamp
  // from the probe.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(src), "do-timestamp") != nullptr)
    g_object_set(src, "do-timestamp", TRUE, nullptr);
  // Elements whose source pad appears only later have no static one and get no probe.
  if (GstPad *pad = gst_element_get_static_pad(src, "src")) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, webcam_grabber_stamp, nullptr, nullptr);
    gst_object_unref(pad);
  }
  // One queue with three holders: the appsink callback, the forwarder and the grabber. It is freed
  // when the last lets go.
  auto queue = std::make_shared<WebcamGrabberQueue>(10);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = webcam_grabber_new_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::shared_ptr<WebcamGrabberQueue>(queue),
                             +[](gpointer p) { delete static_cast<std::shared_ptr<WebcamGrabberQueue> *>(p); });
  auto weak = zul::shared_weak_ref(self);
  // Spawned on the main context, so new-sample handlers run there and not on a streaming thread.
  wuk::rt::spawn_local(zul::main_context(), webcam_grabber_forwarder(queue, weak));
  GstBus *bus = gst_element_get_bus(pipeline);
  if (bus == nullptr) {
    // The forwarder is already running on this queue, so this exit has to close it; the earlier
    // ones had no queue yet.
    queue->close();
    gst_object_unref(src);
    gst_object_unref(sink);
    return fail("Failed to get bus");
  }
  GSource *watch = gst_bus_create_watch(bus);
  gst_object_unref(bus);
  auto *w = new WebcamGrabberWatch{weak, zul::shared_weak_ref(src), zul::shared_weak_ref(pipeline), camera.name()};
  g_source_set_callback(watch, G_SOURCE_FUNC(webcam_grabber_on_bus), w,
                        +[](gpointer p) { delete static_cast<WebcamGrabberWatch *>(p); });
  g_source_attach(watch, zul::main_context());
  // Ownership of the references passes to the grabber here, before the last state change, so clear
  // can release everything even if that fails.
  self->camera_src = src;
  self->sink = sink;
  self->pipeline = pipeline;
  self->bus_watch = watch;
  self->queue = new std::shared_ptr<WebcamGrabberQueue>(queue);
  if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    return wuk::Err(webcam_grabber_failed("Failed to set pipeline state"));
  return wuk::Ok{};
}

// Without a configured pipeline, or when already started, this logs and changes nothing.
void start(ZulWebcamGrabber *self) {
  if (self->started) {
    ZUL_LOG_DEBUG(kWebcamTarget, "Grabber already started.");
    return;
  }
  if (self->pipeline == nullptr) {
    ZUL_LOG_WARN(kWebcamTarget, "Unable to start grabber: pipeline not configured.");
    return;
  }
  ZUL_LOG_INFO(kWebcamTarget, "Starting webcam grabber.");
  // An asynchronous change also counts as started; if it fails later, the error arrives on the
  // bus.
  if (gst_element_set_state(self->pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE)
    self->started = TRUE;
  else
    ZUL_LOG_WARN(kWebcamTarget, "Unable to start grabber: unable to change pipeline state: {}", "state change failed");
}

// Keeps the pipeline, so start can follow without another setup. If the state change fails,
// started stays true and setup remains refused. The bus watch calls this as well.
void stop(ZulWebcamGrabber *self) {
  if (!self->started) {
    ZUL_LOG_DEBUG(kWebcamTarget, "Grabber already stopped.");
    return;
  }
  if (self->pipeline == nullptr) {
    ZUL_LOG_WARN(kWebcamTarget, "Unable to stop grabber: pipeline not configured.");
    return;
  }
  ZUL_LOG_INFO(kWebcamTarget, "Stopping webcam grabber.");
  if (gst_element_set_state(self->pipeline, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE)
    self->started = FALSE;
  else
    ZUL_LOG_WARN(kWebcamTarget, "Unable to stop grabber: unable to change pipeline state: {}", "state change failed");
}

bool is_started(ZulWebcamGrabber *self) { return self->started; }

std::string pipeline_description(ZulWebcamGrabber *self) { return *self->description; }

// Returns a packet the caller must unref, or null if the sample has no buffer or it cannot be
// mapped.
ZulWebcamPacket *create_packet(ZulWebcamGrabber *self, GstSample *sample) {
  GstBuffer *buffer = gst_sample_get_buffer(sample);
  if (buffer == nullptr) return nullptr;
  // Lives on the heap because unmapping needs the same map info, and that happens when the last
  // user of the bytes lets go, long after this call.
  struct Mapped {
    GstBuffer *buffer;
    GstMapInfo map;
  };
  // The buffer gets a reference of its own, since the sample may be released while the bytes are
  // still in use.
  auto *m = new Mapped{gst_buffer_ref(buffer), {}};
  if (!gst_buffer_map(m->buffer, &m->map, GST_MAP_READ)) {
    gst_buffer_unref(m->buffer);
    delete m;
    return nullptr;
  }
  // The bytes keep the mapped buffer alive: no copy.
  GBytes *bytes = g_bytes_new_with_free_func(m->map.data, m->map.size,
                                             +[](gpointer p) {
                                               auto *mm = static_cast<Mapped *>(p);
                                               gst_buffer_unmap(mm->buffer, &mm->map);
                                               gst_buffer_unref(mm->buffer);
                                               delete mm;
                                             },
                                             m);
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  // Buffer times are in nanoseconds, packet times in microseconds. With a base of 3000000 us, a
  // PTS of 2040000000 ns gives 3000000 + 2040000 = 5040000 us.
  const gint64 timestamp = GST_CLOCK_TIME_IS_VALID(pts) && self->base_time != 0
                               ? self->base_time + static_cast<gint64>(pts / 1000)
                               : g_get_monotonic_time();
  ZulWebcamPacket *packet = zul_webcam_packet_new(bytes, timestamp, 0);
  g_bytes_unref(bytes);
  return packet;
}

}  // namespace zul::features::webcam_grabber

// GObject may run dispose more than once, which clear allows for. The description is left for
// finalize, so it can still be read in between.
static void zul_webcam_grabber_dispose(GObject *object) {
  auto *self = ZUL_WEBCAM_GRABBER(object);
  ZUL_LOG_DEBUG(kWebcamTarget, "Disposing webcam grabber");
  zul::features::webcam_grabber::webcam_grabber_clear(self);
  G_OBJECT_CLASS(zul_webcam_grabber_parent_class)->dispose(object);
}

static void zul_webcam_grabber_finalize(GObject *object) {
  delete ZUL_WEBCAM_GRABBER(object)->description;
  G_OBJECT_CLASS(zul_webcam_grabber_parent_class)->finalize(object);
}

static void zul_webcam_grabber_class_init(ZulWebcamGrabberClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = zul_webcam_grabber_dispose;
  G_OBJECT_CLASS(klass)->finalize = zul_webcam_grabber_finalize;
  // Registered once for the class; handlers receive one argument, the packet, and return nothing.
  webcam_grabber_signals[WEBCAM_GRABBER_SIGNAL_NEW_SAMPLE] =
      g_signal_new("new-sample", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE,
                   1, zul_webcam_packet_get_type());
}

// Gives pipeline_description an empty string to return before the first setup. The other fields
// rely on GObject's zeroed memory, which clear reads as nothing to release.
static void zul_webcam_grabber_init(ZulWebcamGrabber *self) { self->description = new std::string(); }
