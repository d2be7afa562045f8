#include "ui/model/controls.hpp"

#include <vector>

#include "platform/i18n.hpp"

namespace zul::viewer::ui {

std::string format_key(const char *key, const std::string &value) {
  std::string text = tr(key);
  if (auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, value);
  return text;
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
  resets_.emplace_back(now + kCopiedFor, loop_.start_timer(kCopiedFor, [this] { set_copied(false); }));
}

std::string badge_count_text(std::int64_t count) { return count < 10 ? std::to_string(count) : "9+"; }

}  // namespace zul::viewer::ui
