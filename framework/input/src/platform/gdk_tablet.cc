// Pen samples from GDK events: the tablet axes of a pointer event, and the
// native sample the stylus event is made from.
#include <zul/input/components.hpp>

#include <gdk/gdk.h>

namespace zul::input {

// An axis the event did not carry counts as 0. Buttons 1, 2 and 3 become the bits 1, 2 and 4, so
// the first and third held together give a mask of 5.
NativeTabletSample tablet_sample_from_gdk(const GdkTabletAxes &axes) {
  NativeTabletSample sample;
  sample.tablet_point = axes.from_tool;
  sample.pressure = static_cast<float>(axes.pressure.value_or(0.0));
  // The axis value is taken as a fraction of a full turn: 0.25 gives 90 degrees.
  sample.rotation_degrees = axes.rotation.value_or(0.0) * 360.0;
  sample.tilt_x = axes.x_tilt.value_or(0.0);
  sample.tilt_y = axes.y_tilt.value_or(0.0);
  if (axes.modifier_state & GDK_BUTTON1_MASK) sample.button_mask |= 1;
  if (axes.modifier_state & GDK_BUTTON2_MASK) sample.button_mask |= 2;
  if (axes.modifier_state & GDK_BUTTON3_MASK) sample.button_mask |= 4;
  return sample;
}

GdkTabletAxes gdk_tablet_axes(GdkEvent *event) {
  GdkTabletAxes axes;
  GdkDeviceTool *tool = gdk_event_get_device_tool(event);
  axes.from_tool = tool != nullptr;
  // The tool type is asked only of a tool that exists; without one the event counts as neither pen
  // nor eraser.
  axes.eraser = tool != nullptr && gdk_device_tool_get_tool_type(tool) == GDK_DEVICE_TOOL_TYPE_ERASER;
  auto read = [event](GdkAxisUse use) -> std::optional<double> {
    double value = 0.0;
    if (gdk_event_get_axis(event, use, &value)) return value;
    // An absent axis stays empty, which keeps it apart from a real reading of 0.
    return std::nullopt;
  };
  axes.pressure = read(GDK_AXIS_PRESSURE);
  axes.x_tilt = read(GDK_AXIS_XTILT);
  axes.y_tilt = read(GDK_AXIS_YTILT);
  axes.rotation = read(GDK_AXIS_ROTATION);
  axes.modifier_state = gdk_event_get_modifier_state(event);
  return axes;
}

}  // namespace zul::input
