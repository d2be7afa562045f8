#include <zul/features/webcam.hpp>

#include <utility>

#include "component/webcam_component.h"

namespace zul::features::webcam_commands {

namespace {
ZulWebcam *commands_webcam(GObject *object) {
  return object != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(object, ZUL_TYPE_WEBCAM) ? ZUL_WEBCAM(object) : nullptr;
}
}  // namespace

std::vector<Camera> cameras(GObject *object) {
  std::vector<Camera> out;
  ZulWebcam *webcam = commands_webcam(object);
  if (webcam == nullptr) return out;
  for (const auto &device : webcam_component::devices(webcam)) out.push_back(Camera{device.id(), device.name()});
  return out;
}

bool attach(GObject *object, std::uint32_t id, std::function<void(GError *)> done) {
  ZulWebcam *webcam = commands_webcam(object);
  if (webcam == nullptr) return false;
  g_object_set(webcam, "device-id", id, nullptr);
  webcam_component::attach(webcam, std::move(done));
  return true;
}

bool detach(GObject *object) {
  ZulWebcam *webcam = commands_webcam(object);
  if (webcam == nullptr) return false;
  webcam_component::detach(webcam);
  return true;
}

}  // namespace zul::features::webcam_commands
