// The session toolbars' popover buttons in gtkmm: display, input, session
// (with its notification and collaborator rows) and multi monitor. Each is
// an icon button with its own Gtk::Popover; the popover's opening and its
// "closed" feed the toolbar's PopoverTracker. Contents are drawn from the
// toolkit-free models each time the popover opens or the toolbar refreshes.
#pragma once

#include <glibmm/refptr.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/popover.h>
#include <gtkmm/sizegroup.h>
#include <gtkmm/switch.h>
#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/notifications.hpp"
#include "flow/flow_state.hpp"
#include "flow/session_status.hpp"
#include "model/settings.hpp"
#include "platform/reread.hpp"
#include "session/model/popover_tracker.hpp"
#include "toolbar/model/menu_actions.hpp"
#include "toolbar/model/toolbar_buttons.hpp"

namespace zul::viewer::toolbar {

// What the toolbars read and what their controls do.
struct ToolbarContext {
  std::shared_ptr<WindowState> window_state;
  Settings *settings = nullptr;
  std::shared_ptr<SessionStatus> status;
  std::shared_ptr<Notifications> notifications;
  std::function<bool()> filestorage;  // the preference
  KeyOverrides overrides;
  std::function<void()> close, hide_app, zoom, show_settings;
  std::function<void()> disconnect, send_sas, lock_session, reset_idle;
  std::function<void(bool select_all)> enter_multi_monitor;
  // The screens attached to this computer (none: one).
  const Observable<int> *monitor_count = nullptr;
  std::function<void(const std::optional<std::string> &)> disconnect_collaborator;
  // The controls the session window draws from its own models (file
  // storage, devices, printer, dashboard), made anew for each row that
  // lists them; none made, or no maker: the row leaves that control out.
  std::function<std::unique_ptr<Gtk::Widget>(ToolbarControl, session::PopoverTracker &)> make_control;
};

// The freedesktop icon for one of the design's symbols.
std::string toolbar_icon(std::string_view symbol);
// Every symbol the toolbars, popovers and panels name, with its icon.
std::vector<std::pair<std::string, std::string>> toolbar_icons();

class PopoverButton : public Gtk::Button {
 public:
  PopoverButton(const std::string &title, const std::string &symbol, session::PopoverTracker *tracker);
  ~PopoverButton() override;
  Gtk::Popover &popover() { return popover_; }
  bool presented() const { return binding_.presented(); }
  void open();
  void close() { popover_.popdown(); }
  // Rebuilds the popover's content (also while it is open).
  virtual void refresh() = 0;

 protected:
  void set_content(Gtk::Widget &content);
  // Whether the popover shows or is about to (open() refreshes it first):
  // content nobody sees need not be built.
  bool showing() const { return opening_ || presented(); }
  // Where the open popover's switches are, by their rows' titles (for the
  // logs and the drives: which rows a popover has follows the session);
  // logged as it shows and again when its rows move.
  void log_switches(int attempt);
  Gtk::Overlay icon_overlay_;
  Gtk::Image icon_;

 private:
  Gtk::Popover popover_;
  session::PopoverTracker::Binding binding_;
  bool opening_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class DisplayButton final : public PopoverButton {
 public:
  DisplayButton(const ToolbarContext &context, session::PopoverTracker *tracker);
  ~DisplayButton() override;
  void refresh() override;

 private:
  DisplayFacts facts();
  // High Pixel Density's row as the model has it: greyed or not, and why.
  void show_density(const DisplayPopoverModel &m);
  // The row told again at the scale as it is now (the popover up).
  void tell_density();
  // Each monitor's scale watched (the monitors come and go).
  void watch_monitors();
  const ToolbarContext &c_;
  std::unique_ptr<Gtk::Box> content_;
  Gtk::Switch *density_ = nullptr;  // in content_
  std::vector<sigc::connection> watches_, monitor_watches_;
};

class InputButton final : public PopoverButton {
 public:
  InputButton(const ToolbarContext &context, session::PopoverTracker *tracker);
  void refresh() override;

 private:
  const ToolbarContext &c_;
  std::unique_ptr<Gtk::Box> content_;
};

class SessionButton final : public PopoverButton {
 public:
  SessionButton(const ToolbarContext &context, session::PopoverTracker *tracker);
  ~SessionButton() override;
  void refresh() override;
  // The badge's text ("" hidden) and the dot's colour, for tests.
  std::string badge_text() const { return badge_.get_visible() ? std::string(badge_.get_text()) : std::string(); }
  DotColour dot() const { return dot_colour_; }

 private:
  const ToolbarContext &c_;
  Gtk::Label badge_;
  Gtk::Box dot_;
  DotColour dot_colour_ = DotColour::None;
  // What the button last said of the session's people (logged on change).
  std::string people_;
  std::unique_ptr<Gtk::Box> content_;
  // The board's watch: a notice filed or gone refreshes the dot and an open
  // popover (soon after, never inside the change).
  std::shared_ptr<Notifications> board_;
  std::uint64_t watch_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The popover's rows, built while it shows (a closed one is built again
  // when it opens).
  void build_content(const SessionPopoverModel &m);
  Reread reread_{[this] { refresh(); }};
};

class MultiMonitorButton final : public PopoverButton {
 public:
  MultiMonitorButton(const ToolbarContext &context, session::PopoverTracker *tracker);
  void refresh() override;

 private:
  const ToolbarContext &c_;
  std::unique_ptr<Gtk::Box> content_;
};

// A row of a popover section: an icon in the section's common column, the
// title, and the shortcut's text at the end.
Gtk::Button *make_command_row(const std::string &symbol, const std::string &title,
                              const std::optional<std::string> &shortcut, const Glib::RefPtr<Gtk::SizeGroup> &icons);

}  // namespace zul::viewer::toolbar
