/*
 * Wraps a GstDevice in a shared record of name, id and device reference, and answers from that
 * record under its mutex. Creation works out the name and id once and stores them, while the
 * device class and launch line are asked of the GstDevice on each call. The id fallback and the
 * launch line both make a throwaway element from the device and read back the property that
 * selects it. The mutex is not recursive, so a method holding it must not call another locking
 * method on the same handle.
 */
#include "devices/audio_device.h"

#include <fmt/format.h>

namespace zul::features::audio {
namespace {

std::string audio_device_string_property(GstStructure *properties, const char *key) {
  if (properties == nullptr) return {};
  const gchar *value = gst_structure_get_string(properties, key);
  return value != nullptr ? value : "";
}

std::string audio_device_element_device(GstDevice *device) {
  GstElement *element = gst_device_create_element(device, nullptr);
  if (element == nullptr) return {};
  std::string id;
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "device");
  // g_object_get writes a value of the property's own type through the pointer, so a "device" that
  // is not a string must not be read into a gchar pointer.
  if (spec != nullptr && G_PARAM_SPEC_VALUE_TYPE(spec) == G_TYPE_STRING) {
    gchar *value = nullptr;
    g_object_get(element, "device", &value, nullptr);
    if (value != nullptr) id = value;
    g_free(value);
  }
  // A newly made element carries a floating reference; sinking it gives a real one, which the
  // unref then drops.
  gst_object_unref(gst_object_ref_sink(element));
  return id;
}

}  // namespace

std::string audio_device_quote(const std::string &value) {
  std::string out = "\"";
  for (char c : value) {
    // A backslash goes before each quote or backslash, so a"b\c comes out as "a\"b\\c".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

AudioDevice AudioDevice::create(GstDevice *device) {
  AudioDevice handle;
  handle.record_ = std::make_shared<Record>();
  // The record takes its own reference, released in its destructor when the last copy of the
  // handle goes.
  handle.record_->device = GST_DEVICE(gst_object_ref(device));
  gchar *name = gst_device_get_display_name(device);
  handle.record_->name = name != nullptr ? name : "";
  g_free(name);
  GstStructure *properties = gst_device_get_properties(device);
  std::string id = audio_device_string_property(properties, "node.name");
  if (id.empty()) id = audio_device_string_property(properties, "device.name");
  if (properties != nullptr) gst_structure_free(properties);
  if (id.empty()) id = audio_device_element_device(device);
  handle.record_->device_id = id;
  return handle;
}

std::string AudioDevice::name() const {
  std::lock_guard lock(record_->mutex);
  return record_->name;
}

std::string AudioDevice::device_id() const {
  std::lock_guard lock(record_->mutex);
  return record_->device_id;
}

bool AudioDevice::wraps_gst_device(GstDevice *device) const {
  std::lock_guard lock(record_->mutex);
  return record_->device == device;
}

std::string AudioDevice::device_class() const {
  std::lock_guard lock(record_->mutex);
  gchar *klass = gst_device_get_device_class(record_->device);
  std::string text = klass != nullptr ? klass : "";
  g_free(klass);
  return text;
}

std::optional<std::string> AudioDevice::launch_line() const {
  std::lock_guard lock(record_->mutex);
  GstElement *element = gst_device_create_element(record_->device, nullptr);
  if (element == nullptr) return std::nullopt;
  gst_object_ref_sink(element);
  GstElementFactory *factory = gst_element_get_factory(element);
  if (factory == nullptr) {
    gst_object_unref(element);
    return std::nullopt;
  }
  const std::string factory_name = GST_OBJECT_NAME(factory);
  const char *property =
      factory_name == "pwaudiosrc" || factory_name == "pwaudiosink" ? "target-object" : "device";
  std::string line = factory_name;
  if (GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property)) {
    const GType type = G_PARAM_SPEC_VALUE_TYPE(spec);
    if (type == G_TYPE_INT) {
      gint value = 0;
      g_object_get(element, property, &value, nullptr);
      // An integer needs no quoting: 53 gives the factory name followed by device=53.
      line = fmt::format("{} {}={}", factory_name, property, value);
    } else if (type == G_TYPE_STRING) {
      gchar *value = nullptr;
      g_object_get(element, property, &value, nullptr);
      // A null string leaves the line as the bare factory name.
      if (value != nullptr) line = fmt::format("{} {}={}", factory_name, property, audio_device_quote(value));
      g_free(value);
    }
  }
  gst_object_unref(element);
  return line;
}

}  // namespace zul::features::audio
