// Changes of the system's default audio output and input, on the local
// sound server (PulseAudio's native protocol through libpulse): a listener
// subscribes to server changes on its own libpulse thread, compares the
// default sink's (or source's) name with the last one seen and calls back
// with the new device's index. Without a sound server a listener cannot be
// registered. Callbacks run on the listener's thread, never on a main
// context: they must only hand the event over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <wuk/runtime/result.h>

namespace zul::features::audio {

enum class DeviceType { Input = 0, Output = 1 };
const char *device_type_name(DeviceType type) noexcept;

// A sound-server failure: libpulse's error number, printed in decimal.
struct AudioPlatformError {
  int code = 0;
  std::string display() const { return std::to_string(code); }
};

class DefaultDeviceChangedListener {
 public:
  using Callback = std::function<void(std::optional<std::uint32_t>)>;
  static wuk::Result<std::unique_ptr<DefaultDeviceChangedListener>, AudioPlatformError> create(DeviceType type,
                                                                                              Callback callback);
  ~DefaultDeviceChangedListener();
  DefaultDeviceChangedListener(const DefaultDeviceChangedListener &) = delete;
  DefaultDeviceChangedListener &operator=(const DefaultDeviceChangedListener &) = delete;

  struct State;

 private:
  explicit DefaultDeviceChangedListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The current default device's index of that direction; none without a
// sound server.
std::optional<std::uint32_t> get_default_device_id(DeviceType type);

}  // namespace zul::features::audio
