#include "log/sanitize.h"

#include <glib.h>

#include <zul/core/utf8.hpp>

namespace {

// Walks the characters of valid UTF-8 text (invalid input is read lossily).
template <typename F>
void for_each_char(std::string_view text, F &&fn) {
  std::string owned;
  if (!zul::utf8_valid(text)) {
    owned = zul::utf8_lossy(text);
    text = owned;
  }
  const char *p = text.data();
  const char *end = p + text.size();
  while (p < end) {
    const char *next = g_utf8_next_char(p);
    if (!fn(static_cast<gunichar>(g_utf8_get_char(p)), std::string_view(p, static_cast<std::size_t>(next - p))))
      break;
    p = next;
  }
}

bool is_format_char(gunichar c) noexcept {
  struct Range { gunichar lo, hi; };
  static constexpr Range kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}};
  for (const Range &r : kRanges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

bool is_control(gunichar c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The Unicode White_Space property.
bool is_white_space(gunichar c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

namespace zul::log {

std::string log_escape(std::string_view text) {
  std::string out;
  std::size_t count = 0;
  bool truncated = false;
  bool control = false;
  for_each_char(text, [&](gunichar c, std::string_view bytes) {
    if (count == 128) {
      truncated = true;
      return false;
    }
    ++count;
    if (c < 0x20 || c == 0x7F) {
      out.push_back(' ');
      control = true;
    } else {
      out.append(bytes);
    }
    return true;
  });
  if (truncated) out.append(" [truncated]");
  if (control) out.append(" [contains control characters]");
  return out;
}

}  // namespace zul::log

namespace zul::sanitize {

std::string sanitize_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](gunichar c, std::string_view bytes) {
    if (!is_control(c) && !is_format_char(c) && c != 0x2028 && c != 0x2029) out.append(bytes);
    return true;
  });
  return out;
}

std::string sanitize_display_string(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for_each_char(text, [&](gunichar c, std::string_view bytes) {
    if (is_format_char(c)) return true;
    if (is_control(c) || is_white_space(c)) {
      pending_space = !out.empty();
      return true;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(bytes);
    return true;
  });
  return out;
}

std::string sanitize_display_string(std::string_view text, std::size_t max_chars) {
  if (max_chars == 0) return {};
  // Four bytes a character at most, and white space collapses: what lies
  // past the first 4 x max_chars bytes (plus one to see that there is more)
  // cannot be shown.
  const bool longer = text.size() > 4 * max_chars;
  std::string out = sanitize_display_string(longer ? text.substr(0, 4 * max_chars) : text);
  const glong chars = g_utf8_strlen(out.data(), static_cast<gssize>(out.size()));
  if (!longer && static_cast<std::size_t>(chars) <= max_chars) return out;
  if (static_cast<std::size_t>(chars) >= max_chars) {
    const char *end = g_utf8_offset_to_pointer(out.data(), static_cast<glong>(max_chars - 1));
    out.resize(static_cast<std::size_t>(end - out.data()));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out.append("\u2026");
  return out;
}

}  // namespace zul::sanitize
