/*
 * Holds the text helpers behind the shared controls and the changing state of the click-to-copy
 * row. A click there fills the clipboard, raises the copied flag and starts a timer that lowers it
 * again; both flag changes go through set_copied(), which tells the widget through `changed`.
 */
#include "ui/model/controls.hpp"

#include <glib.h>

#include <vector>

#include "platform/i18n.hpp"

namespace zul::viewer::ui {

std::string format_key(const char *key, const std::string &value) {
  std::string text = tr(key);
  // Only the first "%@" is replaced; a translation without one comes back as it is.
  if (auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

std::string shown_text(const std::string &text, std::size_t longest) {
  // size() counts bytes, never fewer than the characters, so this shortcut cannot miss a long run.
  // Invalid UTF-8 is returned whole because the stepping below needs valid text.
  if (text.size() <= longest || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  // At the default 96 keep is 47: a run of 97 characters becomes 47, the ellipsis and 47 more.
  const std::size_t keep = std::max<std::size_t>(longest / 2, 1) - 1;
  std::string out;
  std::vector<const char *> run;  // the characters of the run being read
  auto flush = [&](const char *end) {
    if (run.size() > longest) {
      out.append(run.front(), run[keep]);
      out += "\u2026";
      out.append(run[run.size() - keep], end);
    } else if (!run.empty()) {
      out.append(run.front(), end);
    }
    run.clear();
  };
  const char *p = text.data();
  const char *end = text.data() + text.size();
  while (p < end) {
    const char *next = g_utf8_next_char(p);
    if (g_unichar_isspace(g_utf8_get_char(p))) {
      flush(p);
      out.append(p, next);
    } else {
      run.push_back(p);
    }
    p = next;
  }
  // The last run has no blank after it to flush it.
  flush(end);
  return out;
}

std::string DialogActionsModel::cancel_text() const { return tr(cancel_label.c_str()); }
std::string DialogActionsModel::confirm_text() const { return tr(confirm_label.c_str()); }

std::string CopyableTextModel::tooltip() { return tr("Copy"); }

void CopyableTextModel::set_hover(bool inside) {
  if (hover_ == inside) return;
  hover_ = inside;
  if (changed) changed();
}

void CopyableTextModel::set_copied(bool value) {
  if (copied_ == value) return;
  copied_ = value;
  if (changed) changed();
}

void CopyableTextModel::activate() {
  clipboard_.set_text(text_);
  set_copied(true);
  announce(tr("Copied"));
  // Timers that have fired are dropped as new ones come; the rest stay
  // owned here so none outlives the row.
  const auto now = loop_.now();
  std::erase_if(resets_, [now](const auto &reset) { return reset.first < now; });
  // Clicks at 0 and 600 ms: the first timer clears the flag at 1000, and the second finds it
  // already down at 1600 and reports nothing.
  resets_.emplace_back(now + kCopiedFor, loop_.start_timer(kCopiedFor, [this] { set_copied(false); }));
}

std::string badge_count_text(std::int64_t count) { return count < 10 ? std::to_string(count) : "9+"; }

}  // namespace zul::viewer::ui
