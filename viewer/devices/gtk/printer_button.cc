#include "devices/gtk/printer_button.hpp"

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/enums.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/object.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/scrolledwindow.h>

#include "platform/helpers.hpp"
#include "platform/i18n.hpp"
#include "ui/gtk/controls.hpp"

namespace zul::viewer::devices {

namespace {
constexpr int kPrinterPopoverWidth = 320;
}

PrinterButton::PrinterButton(const PrintQueue &queue, std::function<void(const std::string &)> on_cancel,
                             session::PopoverTracker *tracker)
    : toolbar::PopoverButton("Printer", "printer", tracker), queue_(queue), on_cancel_(std::move(on_cancel)) {
  set_name("printer-button");
  refresh();
  follow();
}

PrinterButton::~PrinterButton() {
  *alive_ = false;
  pulse_.disconnect();
  popover().unset_child();
}

void PrinterButton::follow() {
  // The queue announces before it changes: read once the change is done,
  // then wait for the next one. The queue outlives the toolbars.
  reread_.follow_value(queue_);
}

void PrinterButton::refresh() {
  const auto state = printer_button_state(queue_);
  set_sensitive(state.enabled);
  const std::string badge = state.badge.value_or("");
  if (badge != badge_text_) {
    if (badge_) icon_overlay_.remove_overlay(*badge_);
    badge_ = nullptr;
    badge_text_ = badge;
    if (!badge.empty()) {
      badge_ = ui::make_badge_count(static_cast<std::int64_t>(queue_.count()));
      badge_->set_halign(Gtk::Align::END);
      badge_->set_valign(Gtk::Align::START);
      ui::hide_from_accessibility(*badge_);
      icon_overlay_.add_overlay(*badge_);
    }
  }
  ui::set_accessible_description(*this, queue_.is_empty() ? std::string() : std::to_string(queue_.count()));
  // The last fetch left: the list closes.
  if (queue_.is_empty() && presented()) close();

  pulse_.disconnect();
  auto content = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  content->set_margin_top(2);
  content->set_margin_bottom(2);
  content->set_size_request(kPrinterPopoverWidth, -1);
  auto *rows = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  auto *scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller->set_propagate_natural_height(true);
  scroller->set_max_content_height(kPrinterPopoverWidth);
  scroller->set_child(*rows);
  content->append(*scroller);
  std::vector<Gtk::ProgressBar *> bars;
  for (const auto &[id, job] : queue_.items()) {
    auto *row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    row->set_margin_top(4);
    row->set_margin_bottom(4);
    row->set_margin_start(8);
    row->set_margin_end(8);
    auto *icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(toolbar::toolbar_icon("square.and.arrow.down.badge.clock"));
    icon->set_icon_size(Gtk::IconSize::LARGE);
    icon->add_css_class("accent");
    row->append(*icon);
    auto *texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    texts->set_hexpand(true);
    auto *name = Gtk::make_managed<Gtk::Label>(tr("Document ") + id);
    name->set_xalign(0);
    name->set_single_line_mode(true);
    name->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    texts->append(*name);
    auto *line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto *bar = Gtk::make_managed<Gtk::ProgressBar>();
    bar->set_hexpand(true);
    bar->set_valign(Gtk::Align::CENTER);
    bar->set_pulse_step(0.1);
    bars.push_back(bar);
    line->append(*bar);
    auto *cancel = Gtk::make_managed<Gtk::Button>();
    cancel->set_icon_name(toolbar::toolbar_icon("xmark.circle.fill"));
    cancel->add_css_class("flat");
    cancel->set_name("cancel-" + id);
    ui::set_accessible_label(*cancel, tr("Cancel"));
    cancel->signal_clicked().connect([this, id = id] {
      if (on_cancel_) on_cancel_(id);
    });
    line->append(*cancel);
    texts->append(*line);
    auto *received = Gtk::make_managed<Gtk::Label>(tr("Retrieving ") + format_file_size(job.bytes_transferred));
    received->set_xalign(0);
    received->add_css_class("caption");
    received->add_css_class("dim-label");
    texts->append(*received);
    row->append(*texts);
    rows->append(*row);
  }
  cancel_all_ = nullptr;
  if (state.show_cancel_all) {
    auto *all = Gtk::make_managed<Gtk::Button>(tr("Cancel All"));
    all->add_css_class("destructive-action");
    all->set_hexpand(true);
    all->set_margin_start(8);
    all->set_margin_end(8);
    all->set_margin_bottom(8);
    if (auto *label = dynamic_cast<Gtk::Label *>(all->get_child())) label->set_xalign(1);
    all->signal_clicked().connect([this] { cancel_all_print_jobs(queue_, on_cancel_); });
    content->append(*all);
    cancel_all_ = all;
  }
  // The fetches have no known size: the bars show activity only.
  if (!bars.empty())
    pulse_ = Glib::signal_timeout().connect(
        [bars] {
          for (auto *b : bars) b->pulse();
          return true;
        },
        100);
  set_content(*content);
  content_ = std::move(content);
}

}  // namespace zul::viewer::devices
