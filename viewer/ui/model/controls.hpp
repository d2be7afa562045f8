// The shared controls' models: the dialog frame and its answer row, the
// pick-one list, the click-to-copy row, the password field's reveal state and
// the badges. Widgets only render these; every size is in logical pixels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/main_loop.hpp"
#include "ui/model/services.hpp"

namespace zul::viewer::ui {

// The keys the screens handle themselves; the widgets map theirs to these.
enum class Key { Return, Escape, Up, Down, Tab, Right, Other };

// A text key with its one "%@" replaced by `value` after translation.
std::string format_key(const char *key, const std::string &value);

// A text as a wrapped label shows it: each run of more than `longest`
// characters without a blank (a pasted host name, a long URL quoted in a
// message) keeps its first and last characters around "…". GTK measures a
// wrapped label by shaping the whole text again for each width it tries:
// one run of thousands of characters took it minutes, with the window
// frozen.
std::string shown_text(const std::string &text, std::size_t longest = 96);

// The frame of every dialog: a title over the content in a column of
// `width`, padded by 24 on each edge. Escape runs the completion, if any.
struct DialogSheetModel {
  static constexpr double kDefaultWidth = 260;
  static constexpr double kPadding = 24;
  static constexpr double kSpacing = 8;

  std::string title;
  double width = kDefaultWidth;
  std::function<void()> completion;

  double total_width() const { return width + 2 * kPadding; }
  // The exit command; false when the sheet has no completion for it.
  bool exit_command() const {
    if (!completion) return false;
    completion();
    return true;
  }
};

// The answer row: confirm (on Return, unless disabled) above cancel (on
// Escape, never disabled). Labels are text keys, translated here.
struct DialogActionsModel {
  std::string cancel_label;
  std::string confirm_label;
  bool confirm_disabled = false;
  std::function<void()> on_cancel;
  std::function<void()> on_confirm;

  std::string cancel_text() const;
  std::string confirm_text() const;
  bool press_confirm() const {
    if (confirm_disabled || !on_confirm) return false;
    on_confirm();
    return true;
  }
  bool press_cancel() const {
    if (!on_cancel) return false;
    on_cancel();
    return true;
  }
};

// One selected item among distinct rows. The selection may name an item that
// is not listed: then no row is highlighted until the user picks one.
template <class T>
class SelectionListModel {
 public:
  SelectionListModel(std::vector<T> items, std::function<std::string(const T &)> label, T selection)
      : items_(std::move(items)), label_(std::move(label)), selection_(std::move(selection)) {}

  const std::vector<T> &items() const { return items_; }
  std::string label(std::size_t row) const { return label_(items_.at(row)); }
  const T &selection() const { return selection_; }
  std::optional<std::size_t> selected_row() const {
    auto it = std::find(items_.begin(), items_.end(), selection_);
    if (it == items_.end()) return std::nullopt;
    return static_cast<std::size_t>(it - items_.begin());
  }
  // A click on a row, or an arrow key moving to it.
  void select_row(std::size_t row) {
    if (row < items_.size()) selection_ = items_[row];
  }
  void set_selection(T value) { selection_ = std::move(value); }

 private:
  std::vector<T> items_;
  std::function<std::string(const T &)> label_;
  T selection_;
};

// A row of machine-readable text that a click copies. `copied` holds for a
// second after each copy; every copy schedules its own reset, so a second
// click within the second does not prolong the first one's.
class CopyableTextModel {
 public:
  static constexpr std::chrono::milliseconds kCopiedFor{1000};
  CopyableTextModel(std::string text, Clipboard &clipboard, MainLoop &loop)
      : text_(std::move(text)), clipboard_(clipboard), loop_(loop) {}
  ~CopyableTextModel() {
    for (auto &reset : resets_) reset.second->invalidate();
  }
  CopyableTextModel(const CopyableTextModel &) = delete;
  CopyableTextModel &operator=(const CopyableTextModel &) = delete;

  const std::string &text() const { return text_; }
  bool copied() const { return copied_; }
  bool hover() const { return hover_; }
  bool highlighted() const { return copied_ || hover_; }
  // "doc.on.clipboard" while copied, else "doc.on.doc"; drawn only while
  // highlighted (it keeps its place otherwise).
  std::string symbol() const { return copied_ ? "doc.on.clipboard" : "doc.on.doc"; }
  static std::string tooltip();  // "Copy", also the accessibility hint

  void set_hover(bool inside);
  void activate();
  std::function<void()> changed;

 private:
  void set_copied(bool value);
  std::string text_;
  Clipboard &clipboard_;
  MainLoop &loop_;
  bool copied_ = false;
  bool hover_ = false;
  std::vector<std::pair<MainLoop::Clock::time_point, std::shared_ptr<Timer>>> resets_;
};

// The password field's state: one entry whose text is shown while
// `revealed`. The text is not kept here: it lives in the caller's binding.
struct PasswordFieldModel {
  enum class Style { Rounded, Plain };
  std::string placeholder;
  Style style = Style::Rounded;
  bool revealed = false;
  bool focused = false;
  std::function<void()> on_submit;
  // Return in the field: runs the submit action; a newline is never typed.
  bool submit() const {
    if (on_submit) on_submit();
    return true;
  }
};

// The count pill: the digits below 10 (a negative count too), "9+" from 10.
std::string badge_count_text(std::int64_t count);
struct BadgeGeometry {
  static constexpr double kDotSize = 8;
  static constexpr double kDotOffsetX = 4, kDotOffsetY = 4;
  static constexpr double kCountHeight = 12, kCountMinWidth = 12;
  static constexpr double kCountOffsetX = 4, kCountOffsetY = -6;
};

}  // namespace zul::viewer::ui
