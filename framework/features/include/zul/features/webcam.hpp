// The webcam component as the client interface drives it: the local
// cameras it offers and the attach and detach commands. Main context only,
// like the component.
#pragma once

#include <glib-object.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zul::features::webcam_commands {

struct Camera {
  std::uint32_t id = 0;
  std::string name;
};

// The cameras the component lists (infrared ones left out); empty when
// `object` is no webcam component.
std::vector<Camera> cameras(GObject *object);

// Attaches the camera `id` names, the first one when it names none; `done`
// gets null or the error (it owns it). False, and `done` is not called,
// when `object` is no webcam component.
bool attach(GObject *object, std::uint32_t id, std::function<void(GError *)> done);
bool detach(GObject *object);

}  // namespace zul::features::webcam_commands
