// What a table of the file-storage window does with the primary button
// beyond selecting rows: a double click opens the row's item, a single click
// on the row that already was the only selected one starts a rename 0.7 s
// later (any other press first cancels it), and a change of the item under
// rename names the rows whose cells must be bound again. Generic over the
// row item, which needs an `id()` text; the toolkit reports each press with
// the row under it and the selection as it was before the press.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/main_loop.hpp"

namespace zul::viewer::storage {

// One press of the primary button in the table's window.
struct TablePress {
  std::optional<std::size_t> row;  // none: not on a row of the table
  int click_count = 1;
  bool command_or_shift = false;    // the primary modifier or Shift held
  bool row_only_selected = false;   // the row was the one selected row before the press
};

template <class Item>
class TableInteraction {
 public:
  static constexpr std::chrono::milliseconds kRenameDelay{700};

  explicit TableInteraction(MainLoop &loop) : loop_(loop) {}
  ~TableInteraction() {
    *alive_ = false;
    cancel();
  }
  TableInteraction(const TableInteraction &) = delete;
  TableInteraction &operator=(const TableInteraction &) = delete;

  std::function<void(const Item &)> on_double_click;
  std::function<void(const Item &)> on_click_selected;
  // Asked when the rename delay ends: whether the item still is the only
  // selection (a rename of a row the user has since left would surprise).
  std::function<bool(const Item &)> still_only_selected;

  // The rows as shown (row i is element i; the vector must outlive its use
  // here) and the item under rename. Returns the rows to bind again, in
  // order: those of the old and the new item under rename when it changed.
  std::vector<std::size_t> update(const std::vector<Item> &items, const std::optional<std::string> &editing_id) {
    const std::optional<std::string> old = editing_;
    items_ = &items;
    editing_ = editing_id;
    std::vector<std::size_t> rows;
    if (old == editing_id) return rows;
    std::set<std::string> ids;
    if (old) ids.insert(*old);
    if (editing_id) ids.insert(*editing_id);
    for (std::size_t i = 0; i < items.size(); ++i)
      if (ids.count(items[i].id()) != 0) rows.push_back(i);
    return rows;
  }

  void mouse_down(const TablePress &press) {
    // Every press ends a pending rename, wherever it lands.
    cancel();
    if (items_ == nullptr || !press.row || *press.row >= items_->size()) return;
    const Item &item = (*items_)[*press.row];
    if (press.click_count >= 2) {
      if (on_double_click) on_double_click(item);
      return;
    }
    if (press.click_count != 1 || !press.row_only_selected || press.command_or_shift) return;
    auto weak = std::weak_ptr<bool>(alive_);
    pending_ = loop_.start_timer(kRenameDelay, [this, weak, held = item] {
      if (!weak.lock()) return;
      pending_.reset();
      // After the event that is being handled has run its course.
      loop_.post([this, weak, held] {
        if (!weak.lock()) return;
        if (still_only_selected && !still_only_selected(held)) return;
        if (on_click_selected) on_click_selected(held);
      });
    });
  }

  bool rename_pending() const { return pending_ != nullptr; }

 private:
  void cancel() {
    if (pending_) std::exchange(pending_, nullptr)->invalidate();
  }
  MainLoop &loop_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  const std::vector<Item> *items_ = nullptr;
  std::optional<std::string> editing_;
  std::shared_ptr<Timer> pending_;
};

}  // namespace zul::viewer::storage
