// The Printer button of the session toolbars and its popover in gtkmm: the
// documents the remote computer printed to this viewer while they are
// fetched, each with its received size and a cancel button, and "Cancel
// All" from two on. The button is disabled while nothing is fetched, shows
// the number of fetches in a badge, follows the queue by itself and closes
// its popover when the last fetch leaves.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/widget.h>
#include <sigc++/connection.h>

#include <functional>
#include <memory>
#include <string>

#include "devices/model/print_queue.hpp"
#include "platform/reread.hpp"
#include "toolbar/gtk/toolbar_buttons.hpp"

namespace zul::viewer::devices {

class PrinterButton final : public toolbar::PopoverButton {
 public:
  // `on_cancel` gets the identifier of each job to cancel, one call each.
  PrinterButton(const PrintQueue &queue, std::function<void(const std::string &)> on_cancel,
                session::PopoverTracker *tracker);
  ~PrinterButton() override;
  void refresh() override;
  // What the tests read: the badge's text ("" hidden) and the popover's
  // form.
  const std::string &badge_text() const { return badge_text_; }
  Gtk::Box *content() const { return content_.get(); }
  Gtk::Button *cancel_all() const { return cancel_all_; }

 private:
  void follow();
  const PrintQueue &queue_;
  std::function<void(const std::string &)> on_cancel_;
  Gtk::Widget *badge_ = nullptr;
  std::string badge_text_;
  std::unique_ptr<Gtk::Box> content_;
  Gtk::Button *cancel_all_ = nullptr;
  sigc::connection pulse_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Reread reread_{[this] { refresh(); }};
};

}  // namespace zul::viewer::devices
