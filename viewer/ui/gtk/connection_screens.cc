#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gdkmm/frameclock.h>
#include <glibmm/main.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/box.h>
#include <gtkmm/enums.h>
#include <gtkmm/object.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include "ui/gtk/connection_screens.hpp"
#include "ui/gtk/common.hpp"
#include "platform/constants.hpp"
#include "ui/gtk/window_helpers.hpp"
#include "ui/model/about.hpp"
#include "zul/log.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace zul::viewer::ui {

namespace {

// The flow's cases as the log names them, in the order of FlowState.
constexpr std::array<const char *, std::variant_size_v<FlowState>> kScreenCaseNames = {
    "authenticationPrompt", "certificatePrompt", "sessionPrompt", "authenticating",
    "connecting",           "configuring",       "connected",     "start"};

const char *screen_case_name(std::size_t index) {
  return index < kScreenCaseNames.size() ? kScreenCaseNames[index] : "none";
}

}  // namespace

ScreenPanel::ScreenPanel(int spacing) : Gtk::Box(Gtk::Orientation::VERTICAL, spacing) {
  // Off the screen (the desktop took the window), nothing is drawn to
  // finish, and what was drawn is no longer on show: the next screen
  // starts clean.
  signal_unmap().connect([this] {
    settle();
    if (shown_) gsk_render_node_unref(std::exchange(shown_, nullptr));
  });
}

ScreenPanel::~ScreenPanel() {
  if (outgoing_) gsk_render_node_unref(outgoing_);
  if (shown_) gsk_render_node_unref(shown_);
}

bool ScreenPanel::replace() {
  if (!get_mapped() || !ui::animations_enabled(*this)) {
    settle();
    return false;
  }
  // What was on show of the screen that goes: all of it, or as far as it
  // had come in when a change comes during a change.
  const double shown = tick_ ? progress_ : 1.0;
  // The old screen's picture is the screen as the last frame drew it:
  // what the person saw (a screen replaced before it was ever drawn leaves
  // the one before it on show), taken in the frame, never drawn afresh
  // outside one.
  if (outgoing_) gsk_render_node_unref(std::exchange(outgoing_, nullptr));
  outgoing_ = shown_ ? gsk_render_node_ref(shown_) : nullptr;
  outgoing_opacity_ = shown;
  start_us_ = 0;
  progress_ = 0;
  if (!tick_)
    tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock> &clock) {
      const std::int64_t now = clock->get_frame_time();
      if (start_us_ == 0) start_us_ = now;
      const double t = std::clamp(double(now - start_us_) / double(kTransitionUs), 0.0, 1.0);
      progress_ = ease_in_out(t);
      queue_draw();
      if (t < 1) return true;
      tick_ = 0;
      finish();
      return false;
    });
  queue_draw();
  return true;
}

void ScreenPanel::settle() {
  if (tick_) remove_tick_callback(std::exchange(tick_, 0));
  finish();
}

void ScreenPanel::finish() {
  const bool ran = outgoing_ || progress_ < 1;
  if (outgoing_) gsk_render_node_unref(std::exchange(outgoing_, nullptr));
  progress_ = 1;
  if (ran) {
    ZUL_LOG_DEBUG("ZUL:viewer", "Connection screen transition ended");
    queue_draw();
  }
}

void ScreenPanel::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot> &snapshot) {
  GtkSnapshot *s = snapshot->gobj();
  GtkWidget *self = GTK_WIDGET(gobj());
  // The screen as drawn this frame, kept as the picture a change starts
  // from.
  GtkSnapshot *own = gtk_snapshot_new();
  for (GtkWidget *child = gtk_widget_get_first_child(self); child; child = gtk_widget_get_next_sibling(child))
    gtk_widget_snapshot_child(self, child, own);
  if (shown_) gsk_render_node_unref(shown_);
  shown_ = gtk_snapshot_free_to_node(own);
  if (progress_ >= 1) {
    if (shown_) gtk_snapshot_append_node(s, shown_);
    return;
  }
  const double p = progress_;
  // The old screen rises and goes out of focus.
  const double old_opacity = outgoing_opacity_ * (1 - p);
  if (outgoing_ && old_opacity > 0) {
    gtk_snapshot_save(s);
    const graphene_point_t up = GRAPHENE_POINT_INIT(0.f, float(-kTravel * p));
    gtk_snapshot_translate(s, &up);
    gtk_snapshot_push_opacity(s, old_opacity);
    gtk_snapshot_push_blur(s, kBlurRadius * p);
    gtk_snapshot_append_node(s, outgoing_);
    gtk_snapshot_pop(s);
    gtk_snapshot_pop(s);
    gtk_snapshot_restore(s);
  }
  // The new one rises from below into focus.
  if (!shown_) return;
  gtk_snapshot_save(s);
  const graphene_point_t below = GRAPHENE_POINT_INIT(0.f, float(kTravel * (1 - p)));
  gtk_snapshot_translate(s, &below);
  gtk_snapshot_push_opacity(s, p);
  gtk_snapshot_push_blur(s, kBlurRadius * (1 - p));
  gtk_snapshot_append_node(s, shown_);
  gtk_snapshot_pop(s);
  gtk_snapshot_pop(s);
  gtk_snapshot_restore(s);
}

ConnectionScreens::ConnectionScreens(WindowState &window, StartViewModel::Filter history,
                                     ScreenCoordinator &coordinator, Services services, MainLoop &loop)
    : Gtk::Box(Gtk::Orientation::VERTICAL),
      window_(window),
      history_(std::move(history)),
      coordinator_(coordinator),
      services_(services),
      loop_(loop) {
  install_style();
  content_.set_hexpand(true);
  content_.set_vexpand(true);
  content_.set_margin(kEdge);
  auto flexible = [] {
    auto *spacer = Gtk::make_managed<Gtk::Box>();
    spacer->set_vexpand(true);
    return spacer;
  };
  content_.append(*flexible());
  // An icon looked up at the widget's own size and scale: the SVG is drawn
  // sharp at 120 logical pixels on any screen (a texture of the file's
  // own 128 pixels would be stretched at a scale of 2).
  {
    GFile *file = g_file_new_for_path((resources_dir() + "/" + kBrandFile).c_str());
    GIcon *icon = g_file_icon_new(file);
    gtk_image_set_from_gicon(brand_.gobj(), icon);
    g_object_unref(icon);
    g_object_unref(file);
  }
  brand_.set_pixel_size(kBrandHeight);
  brand_.set_halign(Gtk::Align::CENTER);
  set_accessible_label(brand_, app_name());
  content_.append(brand_);
  brand_gap_.set_size_request(-1, kBrandGap);
  content_.append(brand_gap_);
  panel_.set_size_request(kPanelWidth, kPanelHeight);
  panel_.set_halign(Gtk::Align::CENTER);
  panel_.set_valign(Gtk::Align::START);
  content_.append(panel_);
  content_.append(*flexible());
  scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller_.set_hexpand(true);
  scroller_.set_vexpand(true);
  scroller_.set_child(content_);
  scroll_to_focus(scroller_);
  // Where the screen stands (the placed buttons are logged unscrolled).
  scroller_.get_vadjustment()->signal_changed().connect(sigc::track_obj([this] { check_brand(); }, *this));
  scroller_.get_vadjustment()->signal_value_changed().connect([this] {
    auto adjustment = scroller_.get_vadjustment();
    ZUL_LOG_INFO("ZUL:viewer", "Connection screen scrolled: {} of {}", static_cast<int>(adjustment->get_value()),
                 static_cast<int>(adjustment->get_upper() - adjustment->get_page_size()));
  });
  host_.set_hexpand(true);
  host_.set_vexpand(true);
  append(host_);
  show_flow(StartState{});
}

void ConnectionScreens::show_flow(const FlowState &state) {
  const int id = flow_state_id(state);
  if (id == screen_id_ && id == flow_state_id(ConnectingState{})) {
    if (auto *loading = dynamic_cast<LoadingViewWidget *>(screen_)) {
      loading->model().set_step(*LoadingViewModel::step_of(state));
      log_change("updated in place", state);
      shown_case_ = state.index();
      return;
    }
  }
  // A start view already up shows the new result itself: the flow's start
  // state and the session's result each ask for the start view as a
  // session ends, and building it for both put up two start views, one
  // after the other.
  if (id == screen_id_ && std::holds_alternative<StartState>(state))
    if (auto *start = dynamic_cast<StartViewWidget *>(screen_)) {
      auto *root = dynamic_cast<Gtk::Window *>(start->get_root());
      auto *focus = root ? root->get_focus() : nullptr;
      const bool had_keyboard = focus && (focus == start || focus->is_ancestor(*start));
      ZUL_LOG_INFO("ZUL:viewer", "Start view updated");
      log_change("updated in place", state);
      shown_case_ = state.index();
      if (start->refresh() && had_keyboard) start->take_keyboard(true);
      return;
    }
  // The screen that goes had the keyboard: the loading and start screens
  // give it to their own control. Left to GTK, which moves the keyboard of
  // a widget taken away to the first control near it (later on, over any
  // given meanwhile), the start view's address field took it and opened
  // its suggestions over the Connect Again button below. (The prompts
  // place it themselves, or GTK does.)
  bool had_keyboard = false;
  Gtk::Widget *next = build(state);
  const bool takes = dynamic_cast<LoadingViewWidget *>(next) || dynamic_cast<StartViewWidget *>(next);
  if (screen_) {
    auto *root = dynamic_cast<Gtk::Window *>(screen_->get_root());
    auto *focus = root ? root->get_focus() : nullptr;
    if (takes && focus && (focus == screen_ || focus->is_ancestor(*screen_))) {
      root->unset_focus();
      had_keyboard = true;
    }
    // The old screen's picture is kept for the transition; the screen
    // itself goes now, so that nothing of it takes a key or a click.
    // The same identity (a prompt asked again) is no change of screen.
    if (next && id != screen_id_)
      log_change(panel_.replace() ? "changed" : "replaced at once", state);
    else if (next)
      log_change("rebuilt in place", state);
    if (!next || id == screen_id_) panel_.settle();
    panel_.remove(*screen_);
  }
  screen_ = next;
  screen_id_ = id;
  shown_case_ = state.index();
  if (takes && dynamic_cast<StartViewWidget *>(next)) ZUL_LOG_INFO("ZUL:viewer", "Start view built");
  if (screen_) {
    screen_->set_hexpand(true);
    screen_->set_vexpand(true);
    panel_.append(*screen_);
    if (had_keyboard) take_keyboard(true);
  }
  show_brand();
}

void ConnectionScreens::log_change(const char *how, const FlowState &state) const {
  ZUL_LOG_DEBUG("ZUL:viewer", "Connection screen {}: {} to {}", how, screen_case_name(shown_case_),
                screen_case_name(state.index()));
}

void ConnectionScreens::show_brand() {
  // Nothing of the column while the desktop is shown.
  const bool shown = screen_ != nullptr && brand_fits_;
  brand_.set_visible(shown);
  brand_gap_.set_visible(shown);
}

// The image, the space under it and the column's spacing and edges over
// the screen's own height; the panel's least height is not counted (its
// lower part is empty).
bool ConnectionScreens::screen_fits_under_brand(int height) const {
  int minimum = 0, natural = 0, minimum_baseline = 0, natural_baseline = 0;
  screen_->measure(Gtk::Orientation::VERTICAL, screen_->get_width(), minimum, natural, minimum_baseline,
                   natural_baseline);
  return 2 * kEdge + 4 * kSpacing + kBrandHeight + kBrandGap + natural <= height;
}

// Told by the scroller as the screens are laid out (the room it shows or
// the content's height changed).
void ConnectionScreens::check_brand() {
  if (!screen_ || screen_->get_width() == 0 || brand_check_posted_) return;
  if (screen_fits_under_brand(static_cast<int>(scroller_.get_vadjustment()->get_page_size())) == brand_fits_) return;
  // Not while laying out: a change of what is shown asks for a new layout.
  brand_check_posted_ = true;
  run_soon(*this, [this] {
    brand_check_posted_ = false;
    if (!screen_ || screen_->get_width() == 0) return;
    const int room = static_cast<int>(scroller_.get_vadjustment()->get_page_size());
    const bool fits = screen_fits_under_brand(room);
    if (fits == brand_fits_) return;
    brand_fits_ = fits;
    ZUL_LOG_INFO("ZUL:viewer", "Connection screen shown {} the brand image ({} lines of room)",
                 fits ? "under" : "without", room);
    show_brand();
    // The screen moved up or down under the image: its controls' places,
    // logged once it was first laid out, are logged again.
    log_placed_again(*screen_);
  });
}

void ConnectionScreens::take_keyboard(bool or_the_field) {
  if (auto *loading = dynamic_cast<LoadingViewWidget *>(screen_))
    loading->take_keyboard();
  else if (auto *start = dynamic_cast<StartViewWidget *>(screen_))
    start->take_keyboard(or_the_field);
}

Gtk::Widget *ConnectionScreens::build(const FlowState &state) {
  return std::visit(
      [this](const auto &s) -> Gtk::Widget * {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, StartState>) {
          auto *start = Gtk::make_managed<StartViewWidget>(
              window_, history_, loop_, [this](const std::string &text) { coordinator_.connect(text); },
              [this] { coordinator_.diagnose(); });
          start->model().on_connect_again = [this] { coordinator_.connect_again(); };
          return start;
        } else if constexpr (std::is_same_v<S, AuthenticationPromptState>) {
          return Gtk::make_managed<AuthenticationPromptWidget>(s, *services_.clipboard, loop_);
        } else if constexpr (std::is_same_v<S, CertificatePromptState>) {
          return Gtk::make_managed<CertificatePromptWidget>(s, services_, loop_);
        } else if constexpr (std::is_same_v<S, SessionPromptState>) {
          return Gtk::make_managed<SessionPromptWidget>(s, *services_.clipboard, loop_);
        } else if constexpr (std::is_same_v<S, ConnectedState>) {
          return nullptr;
        } else {
          return Gtk::make_managed<LoadingViewWidget>(*LoadingViewModel::step_of(FlowState{s}), s.host,
                                                      [this] { coordinator_.disconnect(); }, loop_);
        }
      },
      state);
}

void ConnectionScreens::show_sheet(const std::optional<SheetContent> &sheet) {
  host_.dismiss();
  sheet_ = nullptr;
  if (!sheet) return;
  sheet_ = std::visit(
      [this](const auto &s) -> Gtk::Widget * {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ConfirmDisconnectSheet>)
          return Gtk::make_managed<ConfirmDisconnectWidget>(s);
        else if constexpr (std::is_same_v<S, UnsafeDownloadPathSheet>)
          return Gtk::make_managed<UnsafeDownloadPathWidget>(s, *services_.clipboard, loop_);
        else
          return Gtk::make_managed<AccessibilityPromptWidget>(s, services_, loop_);
      },
      *sheet);
  host_.present(*sheet_);
}

void ConnectionScreens::show_widget_sheet(Gtk::Widget *sheet) {
  host_.dismiss();
  sheet_ = sheet;
  if (sheet_) host_.present(*sheet_);
}

}  // namespace zul::viewer::ui
