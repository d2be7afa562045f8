#include "diagnostics/gtk/diagnostics_sheet.hpp"

#include <glibmm/ustring.h>
#include <glibmm/value.h>
#include <gtkmm/accessible.h>
#include <gtkmm/box.h>
#include <gtkmm/enums.h>
#include <gtkmm/label.h>
#include <gtkmm/object.h>
#include <gtkmm/spinner.h>
#include <gtkmm/widget.h>

#include "ui/gtk/common.hpp"

namespace zul::viewer {

CheckRowView::CheckRowView(const DiagnosticCheck &check)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 4), model_(CheckRowModel::from(check)) {
  set_valign(Gtk::Align::START);
  Gtk::Widget *status = nullptr;
  if (model_.spinner) {
    auto *spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->start();
    status = spinner;
  } else {
    status = ui::make_symbol(model_.symbol, model_.failed ? ui::Tint::Red : ui::Tint::Green);
  }
  status->set_size_request(16, -1);
  status->set_valign(Gtk::Align::START);
  Glib::Value<Glib::ustring> accessible;
  accessible.init(Glib::Value<Glib::ustring>::value_type());
  accessible.set(model_.accessible_label);
  status->update_property(Gtk::Accessible::Property::LABEL, accessible);
  append(*status);

  auto *texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  texts->set_hexpand(true);
  const char *tint = model_.failed ? "zul-red" : "zul-secondary";
  auto add = [&](const std::string &text, int lines) {
    auto *label = Gtk::make_managed<Gtk::Label>(text);
    label->set_xalign(0);
    label->set_wrap(true);
    label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    label->set_max_width_chars(1);
    label->set_hexpand(true);
    if (lines > 0) {
      label->set_lines(lines);
      label->set_ellipsize(Pango::EllipsizeMode::END);
    }
    label->add_css_class(tint);
    texts->append(*label);
  };
  add(model_.name, 0);
  if (model_.detail) add(*model_.detail, 2);
  if (model_.time) add(*model_.time, 0);
  append(*texts);
}

DiagnosticsView::DiagnosticsView(DiagnosticsSheetModel model)
    : ui::DialogSheet(ui::DialogSheetModel{DiagnosticsSheetModel::title(), DiagnosticsSheetModel::kWidth,
                                           [close = model] { close.close(); }}),
      sheet_(std::move(model)) {
  ui::install_style();
  heading_.set_xalign(0);
  heading_.set_wrap(true);
  heading_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  heading_.set_max_width_chars(1);  // wraps inside the sheet, never widens it
  heading_.set_hexpand(true);
  heading_.add_css_class("zul-secondary");
  heading_spacer_.set_size_request(-1, 8);
  spacer_.set_size_request(-1, 8);
  add(heading_);
  add(heading_spacer_);
  add(rows_);
  add(spacer_);
  ui::DialogActionsModel actions;
  actions.cancel_label = DiagnosticsSheetModel::close_label();
  actions.confirm_label = DiagnosticsSheetModel::report_label();
  actions.confirm_disabled = sheet_.report_disabled();
  actions.on_cancel = [this] { sheet_.close(); };
  actions.on_confirm = [this] { sheet_.generate(); };
  add_actions(std::move(actions));
  observer_ = sheet_.controller()->observe([this](std::string_view) { refresh(); });
  refresh();
}

DiagnosticsView::~DiagnosticsView() { sheet_.controller()->unobserve(observer_); }

std::vector<CheckRowView *> DiagnosticsView::rows() const {
  std::vector<CheckRowView *> out;
  for (auto *child = rows_.get_first_child(); child; child = child->get_next_sibling()) {
    if (auto *row = dynamic_cast<CheckRowView *>(const_cast<Gtk::Widget *>(child))) out.push_back(row);
  }
  return out;
}

void DiagnosticsView::refresh() {
  const auto heading = sheet_.heading();
  heading_.set_visible(heading.has_value());
  heading_spacer_.set_visible(heading.has_value());
  if (heading) heading_.set_text(*heading);
  while (auto *child = rows_.get_first_child()) rows_.remove(*child);
  for (const auto &check : sheet_.controller()->checks()) {
    if (check.status == DiagnosticStatus::Pending) continue;
    rows_.append(*Gtk::make_managed<CheckRowView>(check));
  }
  set_confirm_disabled(sheet_.report_disabled());
}

}  // namespace zul::viewer
