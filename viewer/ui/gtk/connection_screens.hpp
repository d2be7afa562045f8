// A session window's main view before streaming: one connection screen at a
// time, chosen by the flow state, and the window's sheet above it. The three
// loading states share one screen, so its slow-connection timer runs on
// across them; any other change of state builds the new screen afresh.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/enums.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/widget.h>

#include <optional>

#include "ui/gtk/screens.hpp"

namespace zul::viewer::ui {

class ConnectionScreens : public Gtk::Box {
 public:
  ConnectionScreens(WindowState &window, StartViewModel::Filter history, ScreenCoordinator &coordinator,
                    Services services, MainLoop &loop);

  void show_flow(const FlowState &state);
  void show_sheet(const std::optional<SheetContent> &sheet);
  // A sheet made elsewhere (managed; null dismisses), such as the
  // diagnostics sheet.
  void show_widget_sheet(Gtk::Widget *sheet);
  // Gives the keyboard to the screen shown: the loading screen itself while
  // connecting (Escape stops the attempt; Space and Return typed on do not),
  // Connect Again on the start view after a lost session, else (with
  // `or_the_field`) the start view's address field. The window calls it
  // when the remote desktop that had the keyboard is taken away: otherwise
  // the keys went on to the desktop's view, out of sight, and Escape
  // stopped nothing.
  void take_keyboard(bool or_the_field);

  // The screen shown now (null while connected) and the sheet, if any.
  Gtk::Widget *screen() const { return screen_; }
  Gtk::Widget *sheet() const { return sheet_; }
  int screen_id() const { return screen_id_; }

 private:
  Gtk::Widget *build(const FlowState &state);
  WindowState &window_;
  StartViewModel::Filter history_;
  ScreenCoordinator &coordinator_;
  Services services_;
  MainLoop &loop_;
  Gtk::Box content_{Gtk::Orientation::VERTICAL};
  // The screens scroll up and down where the window is shorter than they
  // are (a 720-line laptop, a screen at 200 %): a prompt never sets the
  // window's least height, so the window fits its screen.
  Gtk::ScrolledWindow scroller_;
  SheetHost host_{scroller_};
  Gtk::Widget *screen_ = nullptr;
  Gtk::Widget *sheet_ = nullptr;
  int screen_id_ = -1;
};

}  // namespace zul::viewer::ui
