// A session window's main view before streaming: one connection screen at a
// time, chosen by the flow state, and the window's sheet above it. The three
// loading states share one screen, so its slow-connection timer runs on
// across them; any other change of state builds the new screen afresh.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/enums.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/snapshot.h>
#include <gtkmm/widget.h>

#include <cstdint>
#include <optional>
#include <variant>

#include "ui/gtk/screens.hpp"

namespace zul::viewer::ui {

// The panel that holds the connection screen. A new screen takes the old
// one's place at once, so its controls have the keyboard and the pointer
// from the first frame; for 0.3 s the panel draws the old screen's last
// picture rising and going out of focus and the new screen rising from
// below into focus, both on an ease-in-out curve. A change during a change
// starts over from what was on show, and the old picture goes with the
// last frame: nothing half drawn stays. With the desktop's animations off
// (gtk-enable-animations), a screen is simply replaced.
class ScreenPanel : public Gtk::Box {
 public:
  static constexpr std::int64_t kTransitionUs = 300'000;
  // The blur's radius and the distance travelled at the far end of a
  // change, in logical pixels.
  static constexpr double kBlurRadius = 12;
  static constexpr double kTravel = 24;

  explicit ScreenPanel(int spacing);
  ~ScreenPanel() override;
  ScreenPanel(const ScreenPanel &) = delete;
  ScreenPanel &operator=(const ScreenPanel &) = delete;
  // Called as another screen takes the place of the one shown: keeps the
  // old one's picture (as the last frame drew it) and starts the
  // transition. False when the screen is replaced at once (animations
  // off, the panel not on the screen).
  bool replace();
  // Ends a transition under way (the screens give way to the desktop).
  void settle();

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot> &snapshot) override;

 private:
  void finish();
  GskRenderNode *outgoing_ = nullptr;  // the old screen's last picture, in the panel's coordinates
  GskRenderNode *shown_ = nullptr;     // the screen as the last frame drew it
  // How visible the old picture was when the change began: a change during
  // a change starts from what was on show.
  double outgoing_opacity_ = 1;
  std::int64_t start_us_ = 0;
  double progress_ = 1;  // eased, 0 at the start of a change, 1 at its end
  guint tick_ = 0;
};

// The screens stand in a column: the program's brand image, then a panel
// of a fixed least size whose screen is aligned to its top, so that the
// image and the screen's first row stay put from one screen to the next;
// the column is centred in the window. A screen too tall to stand under
// the image in the window (a changed certificate's prompt with its
// confirmation, in a window of 768 lines) takes the image's room: its
// controls stay in sight, where they would otherwise need scrolling to.
class ConnectionScreens : public Gtk::Box {
 public:
  // Logical pixels, so the image grows with the screen's scale.
  static constexpr int kBrandHeight = 120;
  static constexpr int kBrandGap = 40;
  static constexpr int kPanelWidth = 360;
  static constexpr int kPanelHeight = 480;
  static constexpr int kSpacing = 8;
  static constexpr int kEdge = 24;
  // The brand image: the program's own icon, from its installed data.
  static constexpr const char *kBrandFile = "zul.svg";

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
  // How the screen shown last came to be there, for the log.
  void log_change(const char *how, const FlowState &state) const;
  // Shows or hides the image (and the space under it) as the screen and
  // the room for it ask.
  void show_brand();
  bool screen_fits_under_brand(int height) const;
  void check_brand();
  WindowState &window_;
  StartViewModel::Filter history_;
  ScreenCoordinator &coordinator_;
  Services services_;
  MainLoop &loop_;
  Gtk::Box content_{Gtk::Orientation::VERTICAL, kSpacing};
  Gtk::Image brand_;
  Gtk::Box brand_gap_;
  // Whether the screen shown fits under the image, as last laid out.
  bool brand_fits_ = true;
  bool brand_check_posted_ = false;
  ScreenPanel panel_{kSpacing};
  // The screens scroll up and down where the window is shorter than they
  // are (a 720-line laptop, a screen at 200 %): a prompt never sets the
  // window's least height, so the window fits its screen.
  Gtk::ScrolledWindow scroller_;
  SheetHost host_{scroller_};
  Gtk::Widget *screen_ = nullptr;
  Gtk::Widget *sheet_ = nullptr;
  int screen_id_ = -1;
  std::size_t shown_case_ = std::variant_npos;  // the flow state shown last
};

}  // namespace zul::viewer::ui
