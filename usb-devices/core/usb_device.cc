/*
 * Turns text reported for a device into labels and filter strings that hold valid UTF-8. Both
 * public text functions decode lossily first, because the trimming helper steps by whole
 * characters and relies on valid input. The filter string begins with the label, and cleaning has
 * already replaced any commas in that label, so the commas added later are the only separators.
 */
#include "core/usb_device.hpp"

#include <glib.h>

#include <zul/core/utf8.hpp>

namespace zul::usb_devices {

namespace {

bool usb_device_is_trim_space(gunichar c) {
  return c == '\t' || g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR;
}

// The text is valid UTF-8 here: every caller decodes lossily first.
std::string usb_device_trim_valid(std::string_view text) {
  const char *begin = text.data();
  const char *end = text.data() + text.size();
  while (begin < end && usb_device_is_trim_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char *last = g_utf8_find_prev_char(begin, end);
    // A null result falls back to begin, so there is a character to test and end cannot drop below
    // begin.
    if (last == nullptr) last = begin;
    if (!usb_device_is_trim_space(g_utf8_get_char(last))) break;
    end = last;
  }
  return std::string(begin, end);
}

}  // namespace

std::string trimSpaces(std::string_view text) { return usb_device_trim_valid(zul::utf8_lossy(text)); }

std::string clean(std::string_view text) {
  const std::string valid = zul::utf8_lossy(text);
  std::string replaced;
  replaced.reserve(valid.size());
  for (const char *p = valid.data(), *end = valid.data() + valid.size(); p < end;) {
    const char *next = g_utf8_next_char(p);
    const gunichar c = g_utf8_get_char(p);
    const GUnicodeType type = g_unichar_type(c);
    // A tab counts as a control character, so it becomes a space here and the final trim removes
    // it at the ends.
    if (type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT || c == ',' || c == '#' || c == '"' || c == '\\')
      replaced.push_back(' ');
    else
      replaced.append(p, next);
    p = next;
  }
  return usb_device_trim_valid(replaced);
}

bool UsbDevice::isInfrastructure() const noexcept { return baseClass == 9 || baseClass == 17; }

std::string UsbDevice::label() const {
  // Emptiness is tested after cleaning: a name of "#," leaves nothing and falls through to the
  // manufacturer.
  if (std::string cleaned = clean(name); !cleaned.empty()) return cleaned;
  if (std::string cleaned = clean(manufacturer); !cleaned.empty()) return cleaned;
  return "USB device " + clean(devname);
}

std::string UsbDevice::filterString() const {
  std::string out = label();
  for (std::int64_t value : {baseClass, subClass, proto, vendorId, productId}) {
    out += ',';
    out += std::to_string(value);
  }
  out += ",0,0";
  return out;
}

}  // namespace zul::usb_devices
