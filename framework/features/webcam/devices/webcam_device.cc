// Webcam devices: modes from caps, mode choice, identity, launch line and
// the infrared-camera rule.
#include "devices/webcam_device.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fmt/format.h>

#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>

#include "devices/audio_device.h"

namespace zul::features::webcam {

namespace {

constexpr const char *kWebcamDeviceTarget = "ZUL:webcam";

std::atomic<std::uint32_t> webcam_device_counter{0};

std::uint32_t webcam_device_next_id() {
  std::uint32_t id = webcam_device_counter.fetch_add(1);
  if (id == 0) id = webcam_device_counter.fetch_add(1);
  return id;
}

std::string webcam_device_structure_text(const GstStructure *s) {
  gchar *text = gst_structure_to_string(s);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// a/b compared as exact fractions (denominators positive).
int webcam_device_compare_rate(std::int64_t an, std::int64_t ad, std::int64_t bn, std::int64_t bd) {
  const std::int64_t l = an * bd, r = bn * ad;
  return l < r ? -1 : (l > r ? 1 : 0);
}

struct WebcamDeviceRate {
  std::int32_t n = 0, d = 1;
};

WebcamDeviceRate webcam_device_reduced(std::int32_t n, std::int32_t d) {
  if (d < 0) {
    n = -n;
    d = -d;
  }
  std::int64_t a = std::llabs(n), b = d;
  while (b != 0) {
    const std::int64_t t = a % b;
    a = b;
    b = t;
  }
  if (a == 0) return {0, 1};
  return {static_cast<std::int32_t>(n / a), static_cast<std::int32_t>(d / a)};
}

std::optional<WebcamDeviceRate> webcam_device_clamped(const GValue *range) {
  const GValue *lo = gst_value_get_fraction_range_min(range);
  const GValue *hi = gst_value_get_fraction_range_max(range);
  if (lo == nullptr || hi == nullptr) return std::nullopt;
  const WebcamDeviceRate min = webcam_device_reduced(gst_value_get_fraction_numerator(lo),
                                                     gst_value_get_fraction_denominator(lo));
  const WebcamDeviceRate max = webcam_device_reduced(gst_value_get_fraction_numerator(hi),
                                                     gst_value_get_fraction_denominator(hi));
  if (webcam_device_compare_rate(30, 1, min.n, min.d) < 0) return min;
  if (webcam_device_compare_rate(30, 1, max.n, max.d) > 0) return max;
  return WebcamDeviceRate{30, 1};
}

std::optional<WebcamDeviceRate> webcam_device_rate(const GstStructure *s) {
  const GValue *v = gst_structure_get_value(s, "framerate");
  if (v == nullptr) return std::nullopt;
  if (GST_VALUE_HOLDS_FRACTION(v))
    return webcam_device_reduced(gst_value_get_fraction_numerator(v), gst_value_get_fraction_denominator(v));
  if (GST_VALUE_HOLDS_FRACTION_RANGE(v)) return webcam_device_clamped(v);
  if (GST_VALUE_HOLDS_LIST(v)) {
    std::optional<WebcamDeviceRate> best;
    std::int64_t best_distance = 0;
    for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
      const GValue *e = gst_value_list_get_value(v, i);
      std::optional<WebcamDeviceRate> candidate;
      if (GST_VALUE_HOLDS_FRACTION(e))
        candidate = webcam_device_reduced(gst_value_get_fraction_numerator(e), gst_value_get_fraction_denominator(e));
      else if (GST_VALUE_HOLDS_FRACTION_RANGE(e))
        candidate = webcam_device_clamped(e);
      if (!candidate) continue;
      // (n/d - 30) truncated towards zero.
      const std::int64_t distance =
          std::llabs((static_cast<std::int64_t>(candidate->n) - 30 * static_cast<std::int64_t>(candidate->d)) /
                     candidate->d);
      if (!best || distance < best_distance) {
        best = candidate;
        best_distance = distance;
      }
    }
    return best;
  }
  return std::nullopt;
}

}  // namespace

const char *media_type_name(MediaType type) noexcept {
  static constexpr auto kMediaTypeTexts = zul::enum_texts<MediaType>({
      {MediaType::None, "None"},
      {MediaType::VideoRaw, "VideoRaw"},
      {MediaType::ImageJpeg, "ImageJpeg"},
  });
  static_assert(kMediaTypeTexts.covers(MediaType::None, MediaType::ImageJpeg));
  return kMediaTypeTexts.c_str(type, "None");
}

bool operator<(const StreamingMode &a, const StreamingMode &b) noexcept {
  if (a.height != b.height) return a.height < b.height;
  if (a.width != b.width) return a.width < b.width;
  if (a.media_type != b.media_type) return static_cast<int>(a.media_type) < static_cast<int>(b.media_type);
  return webcam_device_compare_rate(a.fps_n, a.fps_d, b.fps_n, b.fps_d) < 0;
}

bool operator==(const StreamingMode &a, const StreamingMode &b) noexcept {
  return a.height == b.height && a.width == b.width && a.media_type == b.media_type && a.fps_n == b.fps_n &&
         a.fps_d == b.fps_d;
}

std::optional<StreamingMode> parse_mode(const GstStructure *s) {
  gint width = 0, height = 0;
  if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height) || width < 0 ||
      height < 0) {
    ZUL_LOG_WARN(kWebcamDeviceTarget, "Invalid resolution in caps structure {}", webcam_device_structure_text(s));
    return std::nullopt;
  }
  StreamingMode mode;
  mode.width = static_cast<std::uint32_t>(width);
  mode.height = static_cast<std::uint32_t>(height);
  // The caps names of the media types a camera mode may have.
  static constexpr auto kMediaTypeCapsNames = zul::enum_texts<MediaType>({
      {MediaType::VideoRaw, "video/x-raw"},
      {MediaType::ImageJpeg, "image/jpeg"},
  });
  const auto media_type = kMediaTypeCapsNames.parse(gst_structure_get_name(s));
  if (!media_type) {
    ZUL_LOG_DEBUG(kWebcamDeviceTarget, "Unsupported media type in caps structure {}", webcam_device_structure_text(s));
    return std::nullopt;
  }
  mode.media_type = *media_type;
  const auto rate = webcam_device_rate(s);
  if (!rate) {
    ZUL_LOG_DEBUG(kWebcamDeviceTarget, "No framerate in caps structure {}", webcam_device_structure_text(s));
    return std::nullopt;
  }
  if (rate->n / rate->d <= 4) {
    ZUL_LOG_DEBUG(kWebcamDeviceTarget, "Unsupported framerate={}/{} in caps structure {}", rate->n, rate->d,
                  webcam_device_structure_text(s));
    return std::nullopt;
  }
  mode.fps_n = rate->n;
  mode.fps_d = rate->d;
  return mode;
}

std::vector<StreamingMode> modes_of_caps(const GstCaps *caps) {
  std::vector<StreamingMode> kept;
  GstCaps *normal = gst_caps_normalize(gst_caps_copy(caps));
  for (guint i = 0; i < gst_caps_get_size(normal); ++i) {
    const auto mode = parse_mode(gst_caps_get_structure(normal, i));
    if (!mode) continue;
    auto it = std::find_if(kept.begin(), kept.end(),
                           [&](const StreamingMode &k) { return k.width == mode->width && k.height == mode->height; });
    if (it == kept.end()) {
      kept.push_back(*mode);
      continue;
    }
    const int c = webcam_device_compare_rate(mode->fps_n, mode->fps_d, it->fps_n, it->fps_d);
    if (c > 0 || (c == 0 && mode->media_type == MediaType::VideoRaw && it->media_type == MediaType::ImageJpeg))
      *it = *mode;
  }
  gst_caps_unref(normal);
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::optional<StreamingMode> choose_mode(const std::vector<StreamingMode> &modes, std::uint32_t width,
                                         std::uint32_t height) {
  if (modes.empty()) return std::nullopt;
  for (const auto &m : modes)
    if (m.width >= width && m.height >= height) return m;
  return modes.back();
}

namespace {

// The element's identity: the first of its string properties that names
// the camera and holds a value. "device-unique-id" where the element has
// one, else v4l2src's "device", else PipeWire's "target-object" (the node's
// serial, which pipewiresrc's device provider sets; its older "path" holds
// nothing then). None when no such property holds a value.
std::optional<std::string> webcam_device_identity(GstElement *element, const char **property) {
  if (property != nullptr) *property = nullptr;
  for (const char *name : {"device-unique-id", "device", "target-object", "path"}) {
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    if (spec == nullptr || spec->value_type != G_TYPE_STRING || (spec->flags & G_PARAM_READABLE) == 0) continue;
    gchar *value = nullptr;
    g_object_get(element, name, &value, nullptr);
    std::optional<std::string> out;
    if (value != nullptr && *value != '\0') out = std::string(value);
    g_free(value);
    if (!out) continue;
    if (property != nullptr) *property = name;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> device_unique_id(GstDevice *device) {
  GstElement *element = gst_device_create_element(device, nullptr);
  if (element == nullptr) return std::nullopt;
  gst_object_ref_sink(element);
  auto out = webcam_device_identity(element, nullptr);
  gst_object_unref(element);
  return out;
}

bool ir_name_matches(const std::string &text) {
  return text.rfind("IR ", 0) == 0 || text.find(" IR ") != std::string::npos ||
         (text.size() >= 3 && text.compare(text.size() - 3, 3, " IR") == 0);
}

bool is_ir_camera(GstDevice *device) {
  static GstCaps *ir_caps = gst_caps_from_string(
      "video/x-raw,format=GRAY8; video/x-raw,format=GRAY16_LE; video/x-raw,format=GRAY16_BE");
  if (GstCaps *caps = gst_device_get_caps(device)) {
    const bool grey = gst_caps_is_subset(caps, ir_caps);
    gst_caps_unref(caps);
    if (grey) return true;
  }
  gchar *display = gst_device_get_display_name(device);
  const std::string name = display != nullptr ? display : "";
  g_free(display);
  const bool name_matched = ir_name_matches(name);
  bool nick_matched = false;
  if (GstStructure *properties = gst_device_get_properties(device)) {
    const gchar *nick = gst_structure_get_string(properties, "device.nick");
    if (nick != nullptr) nick_matched = ir_name_matches(nick);
    gst_structure_free(properties);
  }
  if (!name_matched && !nick_matched) return false;
  ZUL_LOG_DEBUG(kWebcamDeviceTarget, "IR name match: display=\"{}\" nick_matched={}", name, nick_matched);
  return true;
}

WebcamDevice WebcamDevice::create(GstDevice *device) {
  WebcamDevice handle;
  handle.record_ = std::make_shared<Record>();
  Record &r = *handle.record_;
  r.id = webcam_device_next_id();
  gchar *display = gst_device_get_display_name(device);
  r.name = display != nullptr ? display : "";
  g_free(display);
  if (GstCaps *caps = gst_device_get_caps(device)) {
    ZUL_LOG_DEBUG(kWebcamDeviceTarget, "Parsing caps:");
    for (guint i = 0; i < gst_caps_get_size(caps); ++i)
      ZUL_LOG_DEBUG(kWebcamDeviceTarget, "  -> {}", webcam_device_structure_text(gst_caps_get_structure(caps, i)));
    r.modes = modes_of_caps(caps);
    gst_caps_unref(caps);
  }
  if (!r.modes.empty()) {
    const StreamingMode &last = r.modes.back();
    ZUL_LOG_INFO(kWebcamDeviceTarget, "New webcam device {} '{}': {} {}x{}, {}/{} fps", r.id, r.name,
                 media_type_name(last.media_type), last.width, last.height, last.fps_n, last.fps_d);
    ZUL_LOG_DEBUG(kWebcamDeviceTarget, "Parsed {} modes:", r.modes.size());
    for (const auto &m : r.modes)
      ZUL_LOG_DEBUG(kWebcamDeviceTarget, "  -> {} {}x{}, {}/{} fps", media_type_name(m.media_type), m.width, m.height,
                    m.fps_n, m.fps_d);
  } else {
    ZUL_LOG_WARN(kWebcamDeviceTarget, "New webcam device {} '{}': no modes", r.id, r.name);
  }
  r.unique_id = device_unique_id(device);
  r.device = GST_DEVICE(gst_object_ref(device));
  return handle;
}

std::uint32_t WebcamDevice::id() const {
  std::lock_guard lock(record_->mutex);
  return record_->id;
}
std::string WebcamDevice::name() const {
  std::lock_guard lock(record_->mutex);
  return record_->name;
}
std::vector<StreamingMode> WebcamDevice::modes() const {
  std::lock_guard lock(record_->mutex);
  return record_->modes;
}
bool WebcamDevice::has_modes() const {
  std::lock_guard lock(record_->mutex);
  return !record_->modes.empty();
}
std::optional<StreamingMode> WebcamDevice::mode(std::uint32_t width, std::uint32_t height) const {
  std::lock_guard lock(record_->mutex);
  return choose_mode(record_->modes, width, height);
}

std::optional<std::string> WebcamDevice::launch_line() const {
  std::lock_guard lock(record_->mutex);
  GstElement *element = gst_device_create_element(record_->device, nullptr);
  if (element == nullptr) return std::nullopt;
  gst_object_ref_sink(element);
  std::optional<std::string> line;
  GstElementFactory *factory = gst_element_get_factory(element);
  const char *property = nullptr;
  const auto value = webcam_device_identity(element, &property);
  // A value with control characters cannot be written in launch syntax.
  const bool printable =
      value && std::all_of(value->begin(), value->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
  if (factory != nullptr && value && printable)
    line = fmt::format("{} {}={}", gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), property,
                       zul::features::audio::audio_device_quote(*value));
  gst_object_unref(element);
  return line;
}

bool WebcamDevice::wraps_gst_device(GstDevice *device) const {
  std::lock_guard lock(record_->mutex);
  if (device == record_->device) return true;
  if (!record_->unique_id) return false;
  const auto other = device_unique_id(device);
  return other && *other == *record_->unique_id;
}

}  // namespace zul::features::webcam
