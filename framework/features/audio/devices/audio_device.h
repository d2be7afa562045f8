// One GStreamer audio device: display name, stable id and the launch line
// that opens exactly that device. Handles are shared (copies refer to one
// record) and may be used from any thread.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zul::features::audio {

class AudioDevice {
 public:
  // Reads the name and id now and keeps a reference to the device. The id is
  // the device's "node.name", else "device.name", else the "device" string
  // of the element it makes (the pulse provider sets neither property).
  static AudioDevice create(GstDevice *device);

  std::string name() const;
  std::string device_id() const;
  bool wraps_gst_device(GstDevice *device) const;
  // "<factory> <property>=<value>" (integers in decimal, strings in
  // GStreamer's quoting), the factory name alone when the element has no
  // such property or another type, none when no element can be made.
  std::optional<std::string> launch_line() const;
  // Exactly "Audio/Source", "Audio/Sink" or anything else.
  std::string device_class() const;

 private:
  struct Record {
    mutable std::mutex mutex;
    std::string name;
    std::string device_id;
    GstDevice *device = nullptr;
    ~Record() {
      if (device != nullptr) gst_object_unref(device);
    }
  };
  std::shared_ptr<Record> record_;
};

// GStreamer's quoting of a property value in a launch line.
std::string audio_device_quote(const std::string &value);

}  // namespace zul::features::audio
