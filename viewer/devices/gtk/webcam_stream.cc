// The camera preview's stream: the camera of the exact display name from
// GStreamer's device monitor, at its smallest format, converted to RGBA in
// an app sink; each frame goes to the picture as a memory texture on the
// main context.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gdkmm/memorytexture.h>
#include <glibmm/wrap.h>
#include <gtkmm/picture.h>

#include "devices/gtk/devices_popover.hpp"
#include "zul/log.hpp"

namespace zul::viewer::devices {

namespace {

// The preview has two kinds of thread: GStreamer's own call on_sample and on_bus, while the
// picture and the completion are used only in work that post queues for the main context.
constexpr const char *kWebcamStreamLog = "ZUL:viewer";
// The preview row's height (the popover's, kDevicesListHeight there).
constexpr std::uint32_t kWebcamPreviewHeight = 180;

// Gives one entry for each caps structure with a single fixed size. A width or height offered as a
// range or list is not a plain int, so that structure is skipped; null caps give an empty list.
std::vector<WebcamFormat> webcam_stream_formats(GstCaps *caps) {
  std::vector<WebcamFormat> out;
  for (guint i = 0; caps && i < gst_caps_get_size(caps); ++i) {
    const GstStructure *s = gst_caps_get_structure(caps, i);
    int w = 0, h = 0;
    if (!gst_structure_get_int(s, "width", &w) || !gst_structure_get_int(s, "height", &h) || w <= 0 || h <= 0)
      continue;
    WebcamFormat f{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
    // A fixed rate of 30000/1001 becomes about 29.97. A rate given as a list or range fails the
    // read and leaves the rates empty, so start later asks for no rate.
    int num = 0, den = 1;
    if (gst_structure_get_fraction(s, "framerate", &num, &den) && den > 0)
      f.min_frame_rates.push_back(static_cast<double>(num) / den);
    out.push_back(std::move(f));
  }
  return out;
}

class GstWebcamSession final : public WebcamSession {
 public:
  GstWebcamSession(Gtk::Picture &picture, std::function<void(bool)> done)
      : picture_(picture), done_(std::move(done)) {}
  ~GstWebcamSession() override {
    *alive_ = false;
    // Null when start failed before building the pipeline. Otherwise going to NULL first stops the
    // streaming thread, whose callbacks hold a raw pointer to this session, and an element must be
    // in NULL before its last reference goes.
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
  }

  // Returns false on failure without calling the completion itself. Whatever was already put into
  // pipeline_ stays there for the destructor to release.
  bool start(const std::string &name) {
    GstDeviceMonitor *monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    GstDevice *found = nullptr;
    GList *devices = gst_device_monitor_get_devices(monitor);
    for (GList *d = devices; d != nullptr; d = d->next) {
      gchar *shown = gst_device_get_display_name(GST_DEVICE(d->data));
      // The first camera of that name wins when two share it. The extra reference keeps it alive
      // after the list is freed below.
      if (!found && shown && name == shown) found = GST_DEVICE(gst_object_ref(d->data));
      g_free(shown);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
    if (!found) {
      ZUL_LOG_WARN(kWebcamStreamLog, "No camera named {}", name);
      return false;
    }
    GstCaps *caps = gst_device_get_caps(found);
    const auto formats = webcam_stream_formats(caps);
    if (caps) gst_caps_unref(caps);
    GstElement *source = gst_device_create_element(found, nullptr);
    gst_object_unref(found);
    if (!source) return false;
    pipeline_ = gst_pipeline_new("zul-webcam-preview");
    GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement *convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement *scale = gst_element_factory_make("videoscale", nullptr);
    GstElement *sink = gst_element_factory_make("appsink", nullptr);
    // The elements are not in the pipeline yet, so each one that was made has to be released by
    // hand here.
    if (!filter || !convert || !scale || !sink) {
      for (GstElement *e : {source, filter, convert, scale, sink})
        if (e) gst_object_unref(e);
      return false;
    }
    // RGBA at the size the preview's row shows: the picture's own size is
    // what the popover grows to.
    GstCaps *rgba = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBA", nullptr);
    // With no fixed size known, the filter gets no caps and lets the camera negotiate freely, and
    // the frames arrive as RGBA in whatever size results.
    if (const auto pick = smallest_webcam_format(formats)) {
      const WebcamFormat &f = formats[*pick];
      const auto [shown_width, shown_height] = webcam_preview_size(f, kWebcamPreviewHeight);
      // Square pixels are fixed together with the size because the texture has no pixel aspect of
      // its own; otherwise the scaler could make up a changed shape with a non-square ratio.
      gst_caps_set_simple(rgba, "width", G_TYPE_INT, static_cast<int>(shown_width), "height", G_TYPE_INT,
                          static_cast<int>(shown_height), "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
      GstCaps *want = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, static_cast<int>(f.width), "height",
                                          G_TYPE_INT, static_cast<int>(f.height), nullptr);
      if (!f.min_frame_rates.empty())
        gst_caps_set_simple(want, "framerate", GST_TYPE_FRACTION, static_cast<int>(webcam_frame_rate(f)), 1, nullptr);
      g_object_set(filter, "caps", want, nullptr);
      gst_caps_unref(want);
    }
    // One buffer with dropping keeps just the newest frame when the reader falls behind, and
    // without sync a frame is handed over as it arrives instead of waiting for the clock.
    g_object_set(sink, "caps", rgba, "max-buffers", 1u, "drop", TRUE, "sync", FALSE, nullptr);
    gst_caps_unref(rgba);
    gst_bin_add_many(GST_BIN(pipeline_), source, filter, scale, convert, sink, nullptr);
    // The pipeline owns the elements from the add onwards, so a failed link needs no cleanup here.
    if (!gst_element_link_many(source, filter, scale, convert, sink, nullptr)) return false;
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &GstWebcamSession::on_sample;
    // The sink copies the struct, so a local one is enough. Callbacks and bus handler are both set
    // before PLAYING so that no early frame or error is missed.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    GstBus *bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, &GstWebcamSession::on_bus, this, nullptr);
    gst_object_unref(bus);
    // An asynchronous change counts as started. Success is reported only by the first frame shown,
    // and a later error comes through on_bus.
    return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }

  // Where a failure goes before the session is handed out.
  void fail_later() { post([](GstWebcamSession &me) { me.answer(false); }); }

 private:
  struct Frame {
    int width = 0, height = 0, stride = 0;
    GBytes *bytes = nullptr;
  };

  // Runs `work` on the main context unless the session is gone by then.
  void post(std::function<void(GstWebcamSession &)> work) {
    // The weak pointer expires with the session's alive_, so it must be checked before the raw
    // pointer is used. This relies on the session being destroyed on the main context's thread,
    // where the check runs too.
    struct Hop {
      std::weak_ptr<bool> alive;
      GstWebcamSession *me;
      std::function<void(GstWebcamSession &)> work;
    };
    // A source of the main context, never run here: invoking would run it
    // on the streaming thread whenever the main context is free.
    GSource *source = g_idle_source_new();
    // Idle sources start at a lower priority, which would let frames wait behind other main loop
    // work.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean {
          auto *hop = static_cast<Hop *>(data);
          if (hop->alive.lock()) hop->work(*hop->me);
          return G_SOURCE_REMOVE;
        },
        new Hop{alive_, this, std::move(work)}, +[](gpointer data) { delete static_cast<Hop *>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }

  void answer(bool ok) {
    // The completion is taken out before it is called, so the first answer wins: later frames and
    // an error after the first frame find it empty. Nothing here touches the session after the
    // call.
    if (auto done = std::exchange(done_, nullptr)) done(ok);
  }

  static GstFlowReturn on_sample(GstAppSink *sink, gpointer self) {
    auto *me = static_cast<GstWebcamSession *>(self);
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    Frame frame;
    const GstStructure *s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    // Mapping is the last condition, so the block is entered only with a mapped buffer and the
    // unmap always has its match.
    if (s && gst_structure_get_int(s, "width", &frame.width) && gst_structure_get_int(s, "height", &frame.height) &&
        frame.width > 0 && frame.height > 0 && buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // RGBA rows are packed to four bytes: whole pixels.
      frame.stride = frame.width * 4;
      // A 320 by 180 frame needs 1280 * 180 = 230400 bytes; a smaller buffer is dropped rather
      // than read past its end. The bytes are copied because the mapping ends below.
      if (map.size >= static_cast<gsize>(frame.stride) * static_cast<gsize>(frame.height))
        frame.bytes = g_bytes_new(map.data, static_cast<gsize>(frame.stride) * static_cast<gsize>(frame.height));
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    if (frame.bytes) {
      // The copy goes with the posted work, whether it runs or not.
      std::shared_ptr<GBytes> bytes(frame.bytes, g_bytes_unref);
      me->post([frame, bytes](GstWebcamSession &session) {
        // The wrapper takes over one reference, so it is given its own, and the texture can
        // outlive the posted work.
        auto texture = Gdk::MemoryTexture::create(frame.width, frame.height, Gdk::MemoryTexture::Format::R8G8B8A8,
                                                  Glib::wrap(g_bytes_ref(bytes.get())), frame.stride);
        session.picture_.set_paintable(texture);
        session.frames_ += 1;
        session.answer(true);
      });
    }
    return GST_FLOW_OK;
  }

  // Runs on whichever thread posts the message, so the failure is posted on to the main context
  // like a frame.
  static GstBusSyncReply on_bus(GstBus *, GstMessage *message, gpointer self) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError *error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      ZUL_LOG_WARN(kWebcamStreamLog, "Camera preview failed: {}", error ? error->message : "unknown error");
      g_clear_error(&error);
      static_cast<GstWebcamSession *>(self)->post([](GstWebcamSession &me) { me.answer(false); });
    }
    return GST_BUS_PASS;
  }

  // Held by reference: the picture must outlive the session.
  Gtk::Picture &picture_;
  std::function<void(bool)> done_;
  std::uint64_t frames_ = 0;
  GstElement *pipeline_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

// Never returns null. Even a camera that is not found reports false through posted work, so the
// completion does not run inside this call.
std::unique_ptr<WebcamSession> open_gst_webcam(const std::string &name, Gtk::Picture &picture,
                                               std::function<void(bool)> done) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  auto session = std::make_unique<GstWebcamSession>(picture, std::move(done));
  if (!session->start(name)) session->fail_later();
  return session;
}

}  // namespace zul::viewer::devices
