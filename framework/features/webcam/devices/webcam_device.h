// One local camera as the webcam component knows it: a process-wide id
// (from 1, never reused), the display name, the streaming modes its caps
// offer (at most one per size, sorted), its stable identity and the source
// part of a capture pipeline. Handles are shared: copies refer to one
// record, guarded by a mutex.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zul::features::webcam {

enum class MediaType : int { None = 0, VideoRaw = 1, ImageJpeg = 2 };
const char *media_type_name(MediaType type) noexcept;

struct StreamingMode {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  MediaType media_type = MediaType::None;
  // Reduced.
  std::int32_t fps_n = 0;
  std::int32_t fps_d = 1;
};
// Height, width, media type, then frame rate, ascending.
bool operator<(const StreamingMode &a, const StreamingMode &b) noexcept;
bool operator==(const StreamingMode &a, const StreamingMode &b) noexcept;

// One caps structure as a mode, or none (rejected, logged).
std::optional<StreamingMode> parse_mode(const GstStructure *structure);
// Every mode of `caps` (normalised), at most one per size, sorted.
std::vector<StreamingMode> modes_of_caps(const GstCaps *caps);
// The first mode at least as large as requested, else the largest; none
// for no modes.
std::optional<StreamingMode> choose_mode(const std::vector<StreamingMode> &modes, std::uint32_t width,
                                         std::uint32_t height);

// The capture element's identity: the first of its "device-unique-id",
// "device" (Debian's v4l2src, which has no unique id), "target-object"
// (pipewiresrc: the PipeWire node's serial) and "path" that holds a value;
// none when no element can be made or none holds a value.
std::optional<std::string> device_unique_id(GstDevice *device);
// Grey-only caps, or "IR " / " IR " / " IR" in the display name or the
// "device.nick" property.
bool is_ir_camera(GstDevice *device);
// Whether `text` names an infrared camera by the rule above.
bool ir_name_matches(const std::string &text);

class WebcamDevice {
 public:
  static WebcamDevice create(GstDevice *device);

  std::uint32_t id() const;
  std::string name() const;
  std::vector<StreamingMode> modes() const;
  bool has_modes() const;
  std::optional<StreamingMode> mode(std::uint32_t width, std::uint32_t height) const;
  // "<factory> <property>=<value in GStreamer's quoting>" with the property
  // `device_unique_id` reads; none without an element, the property, or
  // when the value holds control characters.
  std::optional<std::string> launch_line() const;
  bool wraps_gst_device(GstDevice *device) const;

 private:
  struct Record {
    mutable std::mutex mutex;
    std::uint32_t id = 0;
    std::string name;
    std::vector<StreamingMode> modes;
    std::optional<std::string> unique_id;
    GstDevice *device = nullptr;
    ~Record() {
      if (device != nullptr) gst_object_unref(device);
    }
  };
  std::shared_ptr<Record> record_;
};

}  // namespace zul::features::webcam
