// The diagnostics sheet of a session window and its rows, drawn with gtkmm
// from the toolkit-free models; the sheet follows its controller's changes.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/enums.h>
#include <gtkmm/label.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "diagnostics/model/diagnostics_sheet_model.hpp"
#include "ui/gtk/controls.hpp"

namespace zul::viewer {

// One check: spinner or symbol in a 16-pixel column, then the name, the
// detail (two lines at most) and the time.
class CheckRowView : public Gtk::Box {
 public:
  explicit CheckRowView(const DiagnosticCheck &check);
  const CheckRowModel &model() const { return model_; }

 private:
  CheckRowModel model_;
};

class DiagnosticsView : public ui::DialogSheet {
 public:
  explicit DiagnosticsView(DiagnosticsSheetModel model);
  ~DiagnosticsView() override;
  const DiagnosticsSheetModel &sheet_model() const { return sheet_; }
  std::vector<CheckRowView *> rows() const;
  const Gtk::Label &heading() const { return heading_; }

 private:
  void refresh();
  DiagnosticsSheetModel sheet_;
  std::uint64_t observer_ = 0;
  Gtk::Label heading_;
  Gtk::Box heading_spacer_;
  Gtk::Box rows_{Gtk::Orientation::VERTICAL, 6};
  Gtk::Box spacer_;
};

}  // namespace zul::viewer
