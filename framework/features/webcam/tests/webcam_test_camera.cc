// Test cameras: a GstDevice subclass and the element it makes.
#include "webcam_test_camera.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

namespace zul::features::webcam::test {

namespace {

// The element: a bin around a live videotestsrc with a ghost source pad
// and the identity property; a unique id that begins with "jpeg:" puts a
// jpegenc behind the source (so a launch line alone makes a JPEG camera).
struct ZulTestCamSrc {
  GstBin parent;
  gchar *unique_id;
  GstElement *source;
  GstPad *ghost;
  gboolean jpeg;
};
struct ZulTestCamSrcClass {
  GstBinClass parent_class;
};

G_DEFINE_TYPE(ZulTestCamSrc, zul_test_cam_src, GST_TYPE_BIN)

// After its first frame, the frames of an "untimed:" camera carry no time
// (as those of a PipeWire node that sends no timestamps).
GstPadProbeReturn zul_test_cam_untime(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *seen = static_cast<guint64 *>(data);
  if (++*seen == 1) return GST_PAD_PROBE_OK;
  GstBuffer *buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

void zul_test_cam_src_set_property(GObject *object, guint, const GValue *value, GParamSpec *) {
  auto *self = reinterpret_cast<ZulTestCamSrc *>(object);
  g_free(self->unique_id);
  self->unique_id = g_value_dup_string(value);
  if (self->unique_id != nullptr && g_str_has_prefix(self->unique_id, "untimed:")) {
    GstPad *pad = gst_element_get_static_pad(self->source, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, zul_test_cam_untime, g_new0(guint64, 1), g_free);
    gst_object_unref(pad);
  }
  if (!self->jpeg && self->unique_id != nullptr && g_str_has_prefix(self->unique_id, "jpeg:")) {
    self->jpeg = TRUE;
    GstElement *enc = gst_element_factory_make("jpegenc", nullptr);
    gst_bin_add(GST_BIN(self), enc);
    // The source's pad is the ghost pad's target until the encoder takes over.
    gst_ghost_pad_set_target(GST_GHOST_PAD(self->ghost), nullptr);
    gst_element_link(self->source, enc);
    GstPad *pad = gst_element_get_static_pad(enc, "src");
    gst_ghost_pad_set_target(GST_GHOST_PAD(self->ghost), pad);
    gst_object_unref(pad);
  }
}
void zul_test_cam_src_get_property(GObject *object, guint, GValue *value, GParamSpec *) {
  g_value_set_string(value, reinterpret_cast<ZulTestCamSrc *>(object)->unique_id);
}
void zul_test_cam_src_finalize(GObject *object) {
  g_free(reinterpret_cast<ZulTestCamSrc *>(object)->unique_id);
  G_OBJECT_CLASS(zul_test_cam_src_parent_class)->finalize(object);
}
void zul_test_cam_src_class_init(ZulTestCamSrcClass *klass) {
  GObjectClass *o = G_OBJECT_CLASS(klass);
  o->set_property = zul_test_cam_src_set_property;
  o->get_property = zul_test_cam_src_get_property;
  o->finalize = zul_test_cam_src_finalize;
  g_object_class_install_property(o, 1,
                                  g_param_spec_string("device-unique-id", "Unique id", "The camera's identity", nullptr,
                                                      static_cast<GParamFlags>(G_PARAM_READWRITE)));
  static GstStaticPadTemplate src = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
  gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &src);
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Test camera", "Source/Video", "A test camera",
                                        "zul");
}
void zul_test_cam_src_init(ZulTestCamSrc *self) {
  self->source = gst_element_factory_make("videotestsrc", nullptr);
  g_object_set(self->source, "is-live", TRUE, nullptr);
  gst_bin_add(GST_BIN(self), self->source);
  GstPad *pad = gst_element_get_static_pad(self->source, "src");
  self->ghost = gst_ghost_pad_new("src", pad);
  gst_object_unref(pad);
  gst_element_add_pad(GST_ELEMENT(self), self->ghost);
}

// Registered once, so that launch lines can name it.
void zul_test_cam_register() {
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    gst_element_register(nullptr, "zultestcamsrc", GST_RANK_NONE, zul_test_cam_src_get_type());
    g_once_init_leave(&once, 1);
  }
}

struct ZulTestCamDevice {
  GstDevice parent;
  gchar *unique_id;
  gboolean element;
};
struct ZulTestCamDeviceClass {
  GstDeviceClass parent_class;
};

G_DEFINE_TYPE(ZulTestCamDevice, zul_test_cam_device, GST_TYPE_DEVICE)

GstElement *zul_test_cam_device_create_element(GstDevice *device, const gchar *name) {
  auto *self = reinterpret_cast<ZulTestCamDevice *>(device);
  if (!self->element) return nullptr;
  // "v4l2:<path>": Debian's v4l2src, which has "device" and no unique id.
  if (self->unique_id != nullptr && g_str_has_prefix(self->unique_id, "v4l2:")) {
    GstElement *v = gst_element_factory_make("v4l2src", name);
    if (v != nullptr) g_object_set(v, "device", self->unique_id + 5, nullptr);
    return v;
  }
  // "pipewire:<serial>": pipewiresrc as PipeWire's device provider makes it
  // (the node's serial in "target-object", "path" left empty).
  if (self->unique_id != nullptr && g_str_has_prefix(self->unique_id, "pipewire:")) {
    GstElement *p = gst_element_factory_make("pipewiresrc", name);
    if (p != nullptr) g_object_set(p, "target-object", self->unique_id + 9, nullptr);
    return p;
  }
  zul_test_cam_register();
  GstElement *e = gst_element_factory_make("zultestcamsrc", name);
  if (self->unique_id != nullptr) g_object_set(e, "device-unique-id", self->unique_id, nullptr);
  return e;
}
void zul_test_cam_device_finalize(GObject *object) {
  g_free(reinterpret_cast<ZulTestCamDevice *>(object)->unique_id);
  G_OBJECT_CLASS(zul_test_cam_device_parent_class)->finalize(object);
}
void zul_test_cam_device_class_init(ZulTestCamDeviceClass *klass) {
  GST_DEVICE_CLASS(klass)->create_element = zul_test_cam_device_create_element;
  G_OBJECT_CLASS(klass)->finalize = zul_test_cam_device_finalize;
}
void zul_test_cam_device_init(ZulTestCamDevice *) {}

std::vector<GstDevice *> &test_camera_list() {
  static std::vector<GstDevice *> list;
  return list;
}
GstDeviceProvider *test_camera_provider_instance = nullptr;

struct ZulTestCamProvider {
  GstDeviceProvider parent;
};
struct ZulTestCamProviderClass {
  GstDeviceProviderClass parent_class;
};

G_DEFINE_TYPE(ZulTestCamProvider, zul_test_cam_provider, GST_TYPE_DEVICE_PROVIDER)

GList *zul_test_cam_provider_probe(GstDeviceProvider *) {
  GList *out = nullptr;
  for (GstDevice *d : test_camera_list()) out = g_list_append(out, gst_object_ref(d));
  return out;
}
gboolean zul_test_cam_provider_start(GstDeviceProvider *provider) {
  test_camera_provider_instance = provider;
  for (GstDevice *d : test_camera_list()) gst_device_provider_device_add(provider, d);
  return TRUE;
}
void zul_test_cam_provider_stop(GstDeviceProvider *) {}
void zul_test_cam_provider_class_init(ZulTestCamProviderClass *klass) {
  auto *c = GST_DEVICE_PROVIDER_CLASS(klass);
  c->probe = zul_test_cam_provider_probe;
  c->start = zul_test_cam_provider_start;
  c->stop = zul_test_cam_provider_stop;
  gst_device_provider_class_set_static_metadata(c, "Test cameras", "Video/Source", "Cameras of the webcam tests",
                                                "zul");
}
void zul_test_cam_provider_init(ZulTestCamProvider *) {}

void test_camera_register_provider() {
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    gst_device_provider_register(nullptr, "zultestcamprovider", GST_RANK_PRIMARY, zul_test_cam_provider_get_type());
    g_once_init_leave(&once, 1);
  }
}

}  // namespace

void test_cameras_set(const std::vector<GstDevice *> &devices) {
  test_camera_register_provider();
  // The process's camera monitor outlives the components: once its provider
  // runs, the new set is plugged in and the old one unplugged, as a person
  // would.
  std::vector<GstDevice *> old;
  old.swap(test_camera_list());
  for (GstDevice *d : devices) test_camera_list().push_back(GST_DEVICE(gst_object_ref(d)));
  for (GstDevice *d : old) {
    if (test_camera_provider_instance != nullptr) gst_device_provider_device_remove(test_camera_provider_instance, d);
    gst_object_unref(d);
  }
  if (test_camera_provider_instance != nullptr)
    for (GstDevice *d : test_camera_list()) gst_device_provider_device_add(test_camera_provider_instance, d);
}

void test_camera_plug(GstDevice *device) {
  test_camera_list().push_back(GST_DEVICE(gst_object_ref(device)));
  if (test_camera_provider_instance != nullptr)
    gst_device_provider_device_add(test_camera_provider_instance, device);
}

void test_camera_unplug(GstDevice *device) {
  auto &list = test_camera_list();
  for (auto it = list.begin(); it != list.end(); ++it)
    if (*it == device) {
      list.erase(it);
      if (test_camera_provider_instance != nullptr) gst_device_provider_device_remove(test_camera_provider_instance, device);
      gst_object_unref(device);
      return;
    }
}

std::pair<int, int> vp8_decoded_size(const std::vector<std::string> &frames) {
  GstElement *p = gst_parse_launch(
      "appsrc name=src caps=video/x-vp8,width=0,height=0 format=time ! vp8dec ! appsink name=out sync=false", nullptr);
  GstElement *src = gst_bin_get_by_name(GST_BIN(p), "src");
  GstElement *out = gst_bin_get_by_name(GST_BIN(p), "out");
  gst_element_set_state(p, GST_STATE_PLAYING);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    GstBuffer *b = gst_buffer_new_memdup(frames[i].data(), frames[i].size());
    GST_BUFFER_PTS(b) = i * GST_SECOND / 30;
    gst_app_src_push_buffer(GST_APP_SRC(src), b);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  std::pair<int, int> size{0, 0};
  if (GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND)) {
    const GstStructure *st = gst_caps_get_structure(gst_sample_get_caps(s), 0);
    gst_structure_get_int(st, "width", &size.first);
    gst_structure_get_int(st, "height", &size.second);
    gst_sample_unref(s);
  }
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(out);
  gst_object_unref(p);
  return size;
}

GstDevice *make_test_camera(const std::string &name, const std::string &caps, const std::string &unique_id,
                            const std::string &nick, bool element) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  GstCaps *c = caps.empty() ? nullptr : gst_caps_from_string(caps.c_str());
  GstStructure *props = nullptr;
  if (!nick.empty()) props = gst_structure_new("properties", "device.nick", G_TYPE_STRING, nick.c_str(), nullptr);
  auto *d = static_cast<ZulTestCamDevice *>(g_object_new(zul_test_cam_device_get_type(), "display-name", name.c_str(),
                                                          "device-class", "Video/Source", "caps", c, "properties",
                                                          props, nullptr));
  if (c != nullptr) gst_caps_unref(c);
  if (props != nullptr) gst_structure_free(props);
  d->unique_id = unique_id.empty() ? nullptr : g_strdup(unique_id.c_str());
  d->element = element;
  return GST_DEVICE(gst_object_ref_sink(d));
}

}  // namespace zul::features::webcam::test
