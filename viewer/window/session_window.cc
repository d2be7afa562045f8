#include "window/session_window.hpp"

#include "window/multi_monitor_host.hpp"
#include "window/session_extras.hpp"
#include "window/session_features.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/enums.h>
#include <gtkmm/windowgroup.h>
#include <gtkmm/droptarget.h>
#include <gtkmm/eventcontrollerlegacy.h>
#include <gtkmm/fixed.h>
#include <gtkmm/object.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include "platform/constants.hpp"
#include "platform/helpers.hpp"
#include "dashboard/gtk/dashboard_view.hpp"
#include "flow/session_registry.hpp"
#include "model/preferences.hpp"
#include "platform/i18n.hpp"
#include "platform/user_defaults.hpp"
#include "platform/reread.hpp"
#include "storage/gtk/filestorage_window.hpp"
#include "ui/gtk/controls.hpp"
#include "ui/gtk/window_helpers.hpp"
#include "ui/model/icons.hpp"
#include "zul/log.hpp"
// Last: X11's macros (None, Status) would clash with names above.
#include <gdk/x11/gdkx.h>
#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>

namespace zul::viewer {

namespace {

// Closes every menu open under `widget`, the innermost first (a submenu
// before the menu it opened from); the number closed.
int pop_down_menus(GtkWidget *widget) {
  int closed = 0;
  for (GtkWidget *child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
    closed += pop_down_menus(child);
  if (GTK_IS_POPOVER(widget) && gtk_widget_get_visible(widget)) {
    gtk_popover_popdown(GTK_POPOVER(widget));
    ++closed;
  }
  return closed;
}

constexpr const char *kWindowLog = "ZUL:viewer";

// What the reconnect strip says once a key is typed into it.
std::string keys_not_sent() {
  return tr("What you type while reconnecting does not reach the remote computer: type it again once the session is "
            "back.");
}

// The remote desktop's description for a screen reader.
std::string remote_desktop_keys() {
  return tr("Keys typed here go to the remote computer. Press Ctrl+Alt, then F10, for this viewer's controls.");
}

// The session windows that exist: a new one opens at the kept place only
// while no other one shows (it would lie exactly over it).
std::vector<const Gtk::Window *> &session_windows() {
  static std::vector<const Gtk::Window *> windows;
  return windows;
}

// The window manager's frame around an X11 window (left, top), from
// _NET_FRAME_EXTENTS; none where it draws none or does not say.
session::FramePoint frame_extents(GdkSurface *surface) {
  Display *display = GDK_SURFACE_XDISPLAY(surface);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  session::FramePoint out;
  const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", True);
  if (extents != 0 &&
      XGetWindowProperty(display, GDK_SURFACE_XID(surface), extents, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 32 && count == 4) {
    const auto *v = reinterpret_cast<const long *>(data);
    out = session::FramePoint{static_cast<int>(v[0]), static_cast<int>(v[2])};
  }
  if (data) XFree(data);
  return out;
}
constexpr int kBannerSide = 300;
// The rows between the menu bar and the remote display (see the constructor).
constexpr int kBelowMenuBar = 1;

// Until the connection flow's coordinator takes over, connecting is a
// request written to the log (its URL with secrets masked).
class StandInCoordinator final : public ui::ScreenCoordinator {
 public:
  void connect(const std::string &text) override {
    ZUL_LOG_INFO(kWindowLog, "Connect requested: {}", loggable_url(text));
  }
  void diagnose() override { ZUL_LOG_INFO(kWindowLog, "Diagnostics requested"); }
  void disconnect() override { ZUL_LOG_INFO(kWindowLog, "Disconnect requested"); }
};

}  // namespace

HeadsCanvas::HeadsCanvas() {
  set_name("heads");
  set_overflow(Gtk::Overflow::HIDDEN);
}

HeadsCanvas::~HeadsCanvas() {
  report_.disconnect();
  if (clock_ != nullptr) {
    g_signal_handler_disconnect(clock_, after_paint_);
    g_object_unref(clock_);
  }
  for (auto *head : heads_) head->unparent();
}

void HeadsCanvas::set_plan(const session::DisplayViewsPlan &plan, std::vector<Gtk::Widget *> heads) {
  for (auto *head : heads_) head->unparent();
  plan_ = plan;
  heads_ = std::move(heads);
  for (auto *head : heads_) head->set_parent(*this);
  queue_resize();
}

void HeadsCanvas::set_scale_to_fit(bool fit) {
  if (fit == fit_) return;
  fit_ = fit;
  queue_resize();
}

Gtk::SizeRequestMode HeadsCanvas::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::CONSTANT_SIZE; }

void HeadsCanvas::measure_vfunc(Gtk::Orientation orientation, int, int &minimum, int &natural, int &minimum_baseline,
                                int &natural_baseline) const {
  const double size = orientation == Gtk::Orientation::HORIZONTAL ? plan_.width : plan_.height;
  const int own = static_cast<int>(std::lround(size));
  // Fitted, the document takes whatever room it is given.
  minimum = fit_ ? 0 : own;
  natural = own;
  minimum_baseline = natural_baseline = -1;
}

// Where the desktop is in the window is looked at after every frame, not
// only when this widget is given a new size: a row above the view that
// grows or shrinks (the header bar taking the session's controls, say)
// moves the view without a new allocation of its own size, and GTK then
// runs no size_allocate here.
void HeadsCanvas::on_realize() {
  Gtk::Widget::on_realize();
  if (clock_ != nullptr) return;
  clock_ = gtk_widget_get_frame_clock(GTK_WIDGET(gobj()));
  if (clock_ == nullptr) return;
  g_object_ref(clock_);
  after_paint_ = g_signal_connect(clock_, "after-paint", G_CALLBACK(&HeadsCanvas::after_paint), this);
}

void HeadsCanvas::on_unrealize() {
  report_.disconnect();
  if (clock_ != nullptr) {
    g_signal_handler_disconnect(clock_, after_paint_);
    g_object_unref(clock_);
    clock_ = nullptr;
    after_paint_ = 0;
  }
  Gtk::Widget::on_unrealize();
}

void HeadsCanvas::after_paint(GdkFrameClock *, gpointer data) {
  auto *self = static_cast<HeadsCanvas *>(data);
  // A burst of changes (a drag, a scroll) is told once it pauses.
  if (self->report_.connected() || self->current_shown() == self->shown_) return;
  self->report_ = Glib::signal_timeout().connect(
      [self] {
        self->report_shown();
        return false;
      },
      100);
}

std::optional<HeadsCanvas::Shown> HeadsCanvas::current_shown() {
  if (plan_.heads.empty()) return std::nullopt;
  double wx = 0, wy = 0;
  auto *root = dynamic_cast<Gtk::Widget *>(get_root());
  if (!root || !translate_coordinates(*root, 0, 0, wx, wy)) return std::nullopt;
  // In the X window's coordinates: GTK's frame around the content too.
  double fx = 0, fy = 0;
  if (auto *native = get_native()) gtk_native_get_surface_transform(native->gobj(), &fx, &fy);
  return Shown{plan_.width, plan_.height, fit_, area_width_, area_height_, placement_,
               std::lround(wx + fx), std::lround(wy + fy)};
}

void HeadsCanvas::report_shown() {
  const auto shown = current_shown();
  if (!shown || shown == shown_) return;
  shown_ = shown;
  ZUL_LOG_INFO("ZUL:viewer", "Remote desktop {}x{} shown {} in {}x{}: scale {:.3f}, at {:.0f},{:.0f}, window {},{}",
               shown->width, shown->height, shown->fit ? "fitted" : "1:1", shown->area_width, shown->area_height,
               shown->placement.scale, shown->placement.x_offset, shown->placement.y_offset, shown->window_x,
               shown->window_y);
  if (shown_listener_) shown_listener_(*shown);
}

void HeadsCanvas::size_allocate_vfunc(int width, int height, int) {
  const auto placed = session::place_document(fit_, width, height, plan_.width, plan_.height);
  // Told once for each new way the desktop is shown (after the next frame,
  // report_shown), not only for a new placement: a desktop larger than the
  // area at 1:1 sits at 0,0 scale 1, where an allocation before the first
  // layout put the empty document too.
  area_width_ = width;
  area_height_ = height;
  placement_ = placed;
  const auto &p = placement_;
  for (std::size_t i = 0; i < heads_.size() && i < plan_.heads.size(); ++i) {
    const auto &f = plan_.heads[i];
    // Edges rounded, not sizes: neighbouring heads meet without a gap.
    const int x0 = static_cast<int>(std::lround(p.x_offset + f.x * p.scale));
    const int y0 = static_cast<int>(std::lround(p.y_offset + f.y * p.scale));
    const int x1 = static_cast<int>(std::lround(p.x_offset + (f.x + f.width) * p.scale));
    const int y1 = static_cast<int>(std::lround(p.y_offset + (f.y + f.height) * p.scale));
    int min = 0, nat = 0, mb = 0, nb = 0;
    heads_[i]->measure(Gtk::Orientation::HORIZONTAL, -1, min, nat, mb, nb);
    heads_[i]->measure(Gtk::Orientation::VERTICAL, -1, min, nat, mb, nb);
    heads_[i]->size_allocate(Gtk::Allocation(x0, y0, std::max(1, x1 - x0), std::max(1, y1 - y0)), -1);
  }
}

StreamingView::StreamingView() {
  set_overlay_scrolling(true);
  set_has_frame(false);
  add_css_class("zul-streaming");
  set_child(document_);
  set_scale_to_fit(true);
  clear();
}

void StreamingView::set_scale_to_fit(bool fit) {
  fit_ = fit;
  // Fitted, nothing scrolls; 1:1 shows scrollbars while the desktop is larger.
  const auto policy = fit ? Gtk::PolicyType::NEVER : Gtk::PolicyType::AUTOMATIC;
  set_policy(policy, policy);
  document_.set_scale_to_fit(fit);
}

void StreamingView::clear() { show_plan({}); }

std::vector<Gtk::Widget *> StreamingView::show_plan(const session::DisplayViewsPlan &plan) {
  document_.set_scale_to_fit(fit_);
  std::vector<Gtk::Widget *> heads;
  for (std::size_t i = 0; i < plan.heads.size(); ++i) {
    auto *head = Gtk::make_managed<Gtk::Box>();
    head->set_name("head-" + std::to_string(i));
    // What a screen reader says as the desktop takes the keyboard (its
    // display view is read as this box): what it is, and the way to this
    // viewer's own controls, which no other key reaches from there.
    ui::set_accessible_label(*head, plan.heads.size() > 1 ? tr("Remote Desktop") + " " + std::to_string(i + 1)
                                                          : tr("Remote Desktop"));
    ui::set_accessible_description(*head, remote_desktop_keys());
    heads.push_back(head);
  }
  // The same document stays: the scroller keeps its position.
  document_.set_plan(plan, heads);
  return heads;
}

std::vector<Gtk::Widget *> StreamingView::show_layout(const ZulCocoaDisplayLayout &layout, double scale_factor) {
  return show_plan(session::plan_display_views(layout, scale_factor));
}

Gtk::Widget *StreamingView::single_container(double width, double height) {
  session::DisplayViewsPlan plan;
  plan.width = width;
  plan.height = height;
  plan.heads.push_back({0, 0, width, height});
  return show_plan(plan).front();
}

Announcer::Announcer()
    : box_(Gtk::manage(
          Glib::wrap(GTK_BOX(g_object_new(GTK_TYPE_BOX, "accessible-role", GTK_ACCESSIBLE_ROLE_ALERT, nullptr))))) {
  box_->set_size_request(1, 1);
  box_->set_halign(Gtk::Align::START);
  box_->set_valign(Gtk::Align::START);
  box_->set_opacity(0);
  box_->set_can_target(false);
  box_->set_can_focus(false);
}

void Announcer::say(const std::string &text, const std::string &detail) {
  ui::set_accessible_label(*box_, text);
  ui::set_accessible_description(*box_, detail);
  // Taken away and added again: told as an alert added, and read out.
  box_->set_visible(false);
  box_->set_visible(true);
  ZUL_LOG_INFO(kWindowLog, "Said to a screen reader: {}", detail.empty() ? text : text + ": " + detail);
}

BannerOverlay::BannerOverlay() : Gtk::Box(Gtk::Orientation::VERTICAL) {
  set_size_request(kBannerSide, kBannerSide);
  set_halign(Gtk::Align::CENTER);
  set_valign(Gtk::Align::CENTER);
  set_can_target(false);  // clicks reach the window below
  set_can_focus(false);
  add_css_class("zul-banner");
  set_margin(0);
  auto *inner = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
  inner->set_margin(24);
  inner->set_vexpand(true);
  icon_.set_pixel_size(90);
  icon_.set_vexpand(true);
  // The title on up to two lines: on one, "Connection Status: Unstable",
  // "Settings File Replaced" and "Keyboard Forwarding Unavailable" were
  // cut to "Connection Status: …", leaving out what the banner is about.
  message_.set_lines(2);
  message_.set_wrap(true);
  message_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  message_.set_ellipsize(Pango::EllipsizeMode::END);
  message_.set_justify(Gtk::Justification::CENTER);
  message_.add_css_class("title-3");
  // The texts keep to the card's width: a label asks for its whole text's
  // width unless told otherwise, and a long submessage then ran across the
  // window on one line, over the desktop.
  message_.set_max_width_chars(1);
  message_.set_hexpand(true);
  // Eight lines fit the card under its icon and title: an error's text says
  // what to do, and two lines cut the speakers' advice after its first
  // sentence.
  submessage_.set_lines(8);
  submessage_.set_wrap(true);
  submessage_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  submessage_.set_max_width_chars(1);
  submessage_.set_hexpand(true);
  submessage_.set_ellipsize(Pango::EllipsizeMode::END);
  submessage_.set_justify(Gtk::Justification::CENTER);
  inner->append(icon_);
  inner->append(message_);
  inner->append(submessage_);
  append(*inner);
  set_visible(false);
  set_opacity(1);
}

BannerOverlay::~BannerOverlay() {
  tick_.disconnect();
  expiry_.disconnect();
}

void BannerOverlay::animate_to(double target, std::chrono::milliseconds duration, std::function<void()> done) {
  tick_.disconnect();
  const double from = get_opacity();
  if (duration.count() <= 0) {
    set_opacity(target);
    if (done) done();
    return;
  }
  const gint64 start = g_get_monotonic_time();
  const double total_us = static_cast<double>(duration.count()) * 1000.0;
  tick_ = Glib::signal_timeout().connect(
      [this, from, target, start, total_us, done = std::move(done)] {
        const double t = std::min(1.0, static_cast<double>(g_get_monotonic_time() - start) / total_us);
        const double eased = t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2;  // ease in and out
        set_opacity(from + (target - from) * eased);
        if (t < 1) return true;
        if (done) done();
        return false;
      },
      16);
}

void BannerOverlay::set_banner(const std::optional<session::Banner> &banner) {
  expiry_.disconnect();
  if (!banner) {
    told_id_.clear();
    animate_to(0, fade_.clear(), [this] {
      if (fade_.fade_out_finished()) set_visible(false);
    });
    return;
  }
  const double alpha = get_visible() ? get_opacity() : 1.0;
  const auto fade_in = fade_.show(banner->id, alpha);
  // The banner names its symbol as the session's texts do; the theme's
  // icon for it, or the kind's own where the table has none (a name the
  // theme lacks drew the broken-image icon on the card).
  icon_.set_from_icon_name(ui::has_icon(banner->icon) ? ui::icon_name(banner->icon)
                           : banner->kind == session::Banner::Kind::info  ? "dialog-information-symbolic"
                           : banner->kind == session::Banner::Kind::error ? "dialog-error-symbolic"
                                                                          : "dialog-warning-symbolic");
  message_.set_text(banner->message);
  submessage_.set_text(banner->submessage.value_or(""));
  submessage_.set_visible(banner->submessage.has_value());
  if (told_ && told_id_ != banner->id) {
    told_id_ = banner->id;
    told_(*banner);
  }
  set_visible(true);
  animate_to(1, fade_in, nullptr);
  if (const auto life = banner->lifetime()) {
    const std::string id = banner->id;
    expiry_ = Glib::signal_timeout().connect(
        [this, id] {
          if (fade_.visible_id() == std::optional<std::string>(id)) set_banner(std::nullopt);
          return false;
        },
        static_cast<unsigned>(life->count()));
  }
}

ReconnectStrip::ReconnectStrip(std::function<void()> cancel, Announcer &announcer)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 12), announcer_(announcer) {
  set_name("reconnect-strip");
  add_css_class("osd");
  add_css_class("zul-reconnect-strip");
  set_halign(Gtk::Align::FILL);
  set_valign(Gtk::Align::START);
  set_hexpand(true);
  set_margin(8);
  auto *inner = this;
  message_.set_xalign(0);
  message_.add_css_class("heading");
  message_.set_ellipsize(Pango::EllipsizeMode::END);
  detail_.set_xalign(0);
  detail_.set_wrap(true);
  texts_.set_hexpand(true);
  texts_.set_margin_start(12);
  texts_.set_margin_top(8);
  texts_.set_margin_bottom(8);
  unheard_.set_xalign(0);
  unheard_.set_wrap(true);
  unheard_.set_visible(false);
  typed_.set_xalign(0);
  typed_.set_wrap(true);
  typed_.set_text(keys_not_sent());
  typed_.set_visible(false);
  texts_.append(message_);
  texts_.append(detail_);
  texts_.append(unheard_);
  texts_.append(typed_);
  inner->append(texts_);
  cancel_.set_label(tr("Cancel"));
  cancel_.set_name("reconnect-cancel");
  cancel_.set_valign(Gtk::Align::CENTER);
  cancel_.set_margin_end(12);
  cancel_.signal_clicked().connect(std::move(cancel));
  inner->append(cancel_);
  set_visible(false);
}

void ReconnectStrip::set_notice(const std::optional<ReconnectNotice> &notice) {
  if (!notice) {
    set_visible(false);
    unheard_.set_visible(false);
    typed_.set_visible(false);
    return;
  }
  message_.set_text(notice->message);
  detail_.set_text(notice->detail);
  // Said as the strip comes up; its countdown after that is not.
  if (!get_visible()) announcer_.say(notice->message);
  set_visible(true);
}

void ReconnectStrip::keys_unheard(const std::string &text) {
  unheard_.set_text(text);
  unheard_.set_visible(true);
}

bool ReconnectStrip::keys_typed() {
  if (!get_visible() || typed_.get_visible()) return false;
  typed_.set_visible(true);
  return true;
}

NoticeStrip::NoticeStrip(Announcer &announcer) : Gtk::Box(Gtk::Orientation::VERTICAL, 2), announcer_(announcer) {
  set_name("notice-strip");
  add_css_class("osd");
  add_css_class("zul-notice-strip");
  set_halign(Gtk::Align::FILL);
  set_valign(Gtk::Align::END);
  set_hexpand(true);
  set_margin(8);
  // Clicks reach the desktop below, and nothing in it takes the keyboard.
  set_can_target(false);
  set_can_focus(false);
  set_focusable(false);
  title_.set_xalign(0);
  title_.add_css_class("heading");
  title_.set_margin_start(12);
  title_.set_margin_top(6);
  text_.set_xalign(0);
  text_.set_wrap(true);
  text_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  text_.set_margin_start(12);
  text_.set_margin_end(12);
  text_.set_margin_bottom(6);
  append(title_);
  append(text_);
  set_visible(false);
}

NoticeStrip::~NoticeStrip() { expiry_.disconnect(); }

void NoticeStrip::show_notice(const std::string &title, const std::string &text) {
  expiry_.disconnect();
  title_.set_text(title);
  text_.set_text(text);
  announcer_.say(title, text);
  set_visible(true);
  expiry_ = Glib::signal_timeout().connect(
      [this] {
        set_visible(false);
        ZUL_LOG_INFO(kWindowLog, "Notice: gone");
        return false;
      },
      static_cast<unsigned>(error_reading_time(title, text).count()));
}

BannerPanel::BannerPanel() {
  set_decorated(false);
  set_resizable(false);
  set_focusable(false);
  set_title("Banner");
  add_css_class("zul-banner-panel");
  set_child(card_);
  // Clicks go to whatever is below: an empty input region once realised.
  signal_realize().connect([this] {
    if (auto surface = get_surface()) {
      cairo_region_t *none = cairo_region_create();
      gdk_surface_set_input_region(surface->gobj(), none);
      cairo_region_destroy(none);
    }
  });
  // The card fades out before it hides: the panel follows it.
  card_.property_visible().signal_changed().connect([this] {
    if (!card_.get_visible()) set_visible(false);
  });
}

void BannerPanel::set_banner(const std::optional<session::Banner> &banner, toolbar::SeamlessToolbar &toolbar) {
  card_.set_banner(banner);
  if (!banner || !card_.get_visible()) return;
  toolbar.adopt_child_panel(*this);
  present();
  place_below(toolbar);
  // Again once laid out, when its width is its own: at the second frame
  // (the first one's layout is done by then). Not from an idle callback,
  // which a main loop drawing a streaming desktop without a pause never ran.
  auto frames = std::make_shared<int>(0);
  add_tick_callback(sigc::track_obj(
      [this, &toolbar, frames](const Glib::RefPtr<Gdk::FrameClock> &) {
        if (++*frames < 2) return true;
        place_below(toolbar);
        return false;
      },
      toolbar));
}

void BannerPanel::place_below(toolbar::SeamlessToolbar &toolbar) {
  int x = 0, y = 0;
  if (!toolbar::window_origin(toolbar, x, y)) return;
  toolbar::move_window(*this, x + toolbar.get_width() / 2 - get_width() / 2, y + toolbar.get_height() + 12);
}

void SessionWindow::show_banner(std::optional<session::Banner> banner) {
  banner_up_ = banner;
  banner_.set_banner(banner);
  if (seamless_ && seamless_->get_visible()) {
    if (!banner_panel_) banner_panel_ = std::make_unique<BannerPanel>();
    banner_panel_->set_banner(banner, *seamless_);
  } else if (banner_panel_) {
    banner_panel_->set_visible(false);
  }
}

namespace {

// What the program's list of session windows reads of one: the flow's
// state and status, the coordinator's alias, the window and its seamless
// toolbar.
class SessionWindowEntry final : public RegisteredWindow {
 public:
  SessionWindowEntry(FlowScreens &flow, Gtk::Window &window, std::function<const void *()> seamless)
      : flow_(flow), window_(window), seamless_(std::move(seamless)) {}
  const WindowState &window_state() const override { return *flow_.window_state(); }
  const SessionStatus &status() const override { return *flow_.status(); }
  std::optional<std::string> dock_alias() const override {
    return flow_.coordinator() ? flow_.coordinator()->dock_alias() : std::nullopt;
  }
  const void *platform_window() const override { return window_.gobj(); }
  const void *seamless_toolbar_panel() const override { return seamless_(); }

 private:
  FlowScreens &flow_;
  Gtk::Window &window_;
  std::function<const void *()> seamless_;
};

}  // namespace

SessionWindow::SessionWindow(ui::StartViewModel::Filter history, ui::Services services, MainLoop &loop,
                             NotificationBadge &badge, const WindowFlowServices *flow)
    : notifications_(std::make_shared<Notifications>(badge)),
      hide_({[this] { return flow_ && flow_->window_state()->seamless_toolbar_active.get(); },
             [this] { activate_action("app.hide"); }, [this] { return multi_ && multi_->mode().isActive(); },
             [this] {
               if (multi_) multi_->mode().exitMultiMonitor();
             },
             [this] { exit_full_screen(); }, [this] { minimize(); }, [this] { enter_full_screen(); },
             [this] { return flow_ && flow_->coordinator()->client() != nullptr; },
             [this] {
               if (multi_ && multi_->mode().request()) hidden_request_ = multi_->mode().request();
             },
             [this] { return hidden_request_.has_value(); },
             [this] {
               const auto kept = std::exchange(hidden_request_, std::nullopt);
               auto back = multi_ && kept ? multi_->mode().restoreMultiMonitor(*kept) : std::nullopt;
               if (!back) return false;
               multi_->mode().applyMultiMonitor(*back);
               return true;
             },
             [this] { hidden_request_.reset(); }}) {
  // A window group of its own: a modal window over this session (the print
  // dialog of a job it prints, which joins its parent's group) takes the
  // keys of this window alone. In GTK's one default group the newest modal
  // window took every key of the program: with two sessions printing, the
  // keys typed into one session's print dialog answered the other's.
  Gtk::WindowGroup::create()->add_window(*this);
  // The remote desktop's view keeps the keyboard across a click on the
  // header bar and a popover of it: typing goes on without a click back.
  ui::return_focus_after_menus(*this, [this](GtkWidget *widget) {
    return gtk_widget_is_ancestor(widget, GTK_WIDGET(streaming_.gobj())) != FALSE;
  });
  if (flow) {
    FlowSurface surface;
    surface.show_flow = [this](const ui::FlowState &state) {
      screens_->show_flow(state);
      // "host - appName" as window lists and task bars show it, from the
      // sign-in on and while the session reconnects: with two sessions
      // open, the one reconnecting read only "appName" and was not told
      // from a start view.
      const auto host = ui::flow_host(state);
      set_title(host && !host->empty() ? *host + " - " + app_name() : app_name());
    };
    // The screens are shown before a sheet is put on them: a sheet takes the
    // keyboard focus as it is presented, which a hidden page cannot have
    // (the disconnect confirmation over a session then took no Return or
    // Escape, the remote display having lost the focus with its page).
    surface.show_sheet = [this](const std::optional<ui::SheetContent> &sheet) {
      if (sheet) sheet_shown(true);
      screens_->show_sheet(sheet);
      if (!sheet) sheet_shown(false);
    };
    surface.show_streaming = [this](bool streaming) {
      if (!streaming) hide_.cancel();  // the session ended: no way back to it
      // A session that ends leaves full screen: the desktop gets its panels
      // and the window its title bar and menu back.
      if (!streaming && is_fullscreen()) exit_full_screen();
      if (!streaming) grab_hint_due_ = true;  // the next session's grab shows it again
      streaming_shown_ = streaming;
      show_content();
      update_remote_gets_keys();
    };
    surface.layout_heads = [this](const ZulCocoaDisplayLayout &layout) {
      return streaming_.show_layout(layout, get_scale_factor());
    };
    surface.clear_heads = [this] {
      // The desktop's view had the keyboard (it is already gone when its
      // mapping is reset, leaving none): the screens take it once they
      // show, or the keys reach nothing (Escape did not stop a
      // reconnection). Let go first of what is left in the heads, or GTK
      // hands it to their container later on.
      auto *focus = get_focus();
      if (!focus || focus == &streaming_ || focus->is_ancestor(streaming_)) {
        if (focus) unset_focus();
        keyboard_to_screens_ = true;
      }
      streaming_.clear();
    };
    surface.close_window = [this] { close(); };
    surface.close_panels = [this] {
      if (sidebar_.get_visible()) toggle_dashboard_sidebar();
    };
    surface.is_key = [this] {
      return is_active() && !focus_left_while_grabbed_ && !secondary_window_active() && !popover_presented();
    };
    surface.is_full_screen = [this] { return is_fullscreen(); };
    surface.toplevel = [this]() -> GdkToplevel * {
      auto surface = get_surface();
      return surface && GDK_IS_TOPLEVEL(surface->gobj()) ? GDK_TOPLEVEL(surface->gobj()) : nullptr;
    };
    surface.enter_full_screen = [this] { enter_full_screen(); };
    surface.keyboard_grab_changed = [this](bool taken) {
      show_grab_hint(taken);
      grab_taken_ = taken;
      update_remote_gets_keys();
    };
    surface.enter_full_screen_all = [this] {
      if (multi_) multi_->mode().enterMultiMonitor(true);
    };
    surface.show_widget_sheet = [this](Gtk::Widget *sheet) {
      if (sheet) sheet_shown(true);
      screens_->show_widget_sheet(sheet);
      if (!sheet) sheet_shown(false);
    };
    surface.window = [this]() -> Gtk::Window * { return this; };
    surface.seamless_toolbar = [this]() -> Gtk::Window * {
      return stood_in_for_by_seamless() ? seamless_.get() : nullptr;
    };
    surface.show_banner = [this](const std::optional<session::Banner> &banner) { banner_.set_banner(banner); };
    surface.show_notice = [this](const std::string &title, const std::string &text) {
      notice_strip_.show_notice(title, text);
    };
    surface.show_reconnect = [this](const std::optional<ReconnectNotice> &notice) {
      const bool lost_now = notice && !reconnect_strip_.get_visible();
      reconnect_strip_.set_notice(notice);
      if (lost_now) say_keys_unheard();
    };
    surface.notifications = notifications_;
    surface.scale_factor = [this] { return static_cast<double>(get_scale_factor()); };
    surface.hiding = [this] { return hide_.running(); };
    auto adapter = std::make_unique<FlowScreens>(*flow, loop, state_, std::move(surface));
    flow_ = adapter.get();
    coordinator_ = std::move(adapter);
    registered_ = std::make_shared<SessionWindowEntry>(*flow_, *this, [this]() -> const void * {
      return seamless_ ? static_cast<const void *>(seamless_->gobj()) : nullptr;
    });
    SessionRegistry::shared().add(registered_);
    SessionRegistry::shared().focus(registered_.get());
  } else {
    coordinator_ = std::make_unique<StandInCoordinator>();
  }
  set_title(app_name());
  frame_defaults_ = flow ? flow->defaults : nullptr;
  fit_work_area();
  session_windows().push_back(this);
  screens_ = std::make_unique<ui::ConnectionScreens>(state_, std::move(history), *coordinator_, services, loop);
  stack_.add(*screens_, "screens");
  stack_.add(streaming_, "streaming");
  stack_.set_visible_child("screens");
  g_weak_ref_init(&focus_before_sheet_, nullptr);
  overlay_.add_overlay(announcer_.widget());
  overlay_.add_overlay(banner_);
  banner_.set_told([this](const session::Banner &banner) {
    announcer_.say(banner.message, banner.submessage.value_or(""));
  });
  overlay_.add_overlay(reconnect_strip_);
  overlay_.add_overlay(notice_strip_);
  grab_hint_.set_text(tr("Press Ctrl+Alt to release the keyboard"));
  grab_hint_.add_css_class("osd");
  grab_hint_.add_css_class("zul-grab-hint");
  grab_hint_.set_halign(Gtk::Align::CENTER);
  grab_hint_.set_valign(Gtk::Align::START);
  grab_hint_.set_margin_top(72);  // under the full-screen toolbar
  grab_hint_.set_can_target(false);
  grab_hint_.set_can_focus(false);
  grab_hint_.set_visible(false);
  overlay_.add_overlay(grab_hint_);
  // The remote display (with its sheets and banner) and, beside it, the
  // dashboard when its button shows it.
  overlay_.set_hexpand(true);
  body_.append(overlay_);
  sidebar_.set_name("dashboard-sidebar");
  sidebar_.set_visible(false);
  // A sidebar of its own width that scrolls up and down only: every tab of
  // the dashboard lays out within it, and the remote desktop is not squeezed.
  sidebar_scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  sidebar_scroller_.set_hexpand(false);
  sidebar_scroller_.set_size_request(kDashboardSidebarWidth, -1);
  sidebar_scroller_.set_propagate_natural_width(false);
  sidebar_scroller_.set_child(sidebar_);
  sidebar_scroller_.set_visible(false);
  body_.append(sidebar_scroller_);
  // One row between the menu bar and the remote display: GTK gives a press
  // on a row where two widgets meet to the menu bar, which the window picks
  // first, so the remote's top row took no clicks.
  body_.set_margin_top(kBelowMenuBar);
  set_child(body_);

  if (flow_) {
    multi_ = std::make_unique<WindowMultiMonitorHost>(*this, *flow_);
    flow_->set_multi_monitor(&multi_->mode());
  }
  add_action("fullscreen-all", [this] {
    if (multi_) multi_->mode().enterMultiMonitor(true);
  });
  add_action("monitor-selection", [this] {
    if (multi_) multi_->mode().enterMultiMonitor(false);
  });
  add_action("fullscreen", [this] {
    // Across several monitors, leaving full screen (F11, the menu) ends
    // that mode as the full-screen toolbar's control does: the other
    // monitors' windows close and the window shows the desktop alone.
    // Leaving only this window's full screen kept them over their
    // monitors, black, and this window's view sized for its monitor.
    if (multi_ && multi_->mode().request())
      multi_->mode().exitMultiMonitor();
    else if (is_fullscreen())
      exit_full_screen();
    else
      enter_full_screen();
  });
  property_fullscreened().signal_changed().connect([this] { full_screen_changed(); });
  // F11 in and out of full screen, as everywhere on this desktop. Watched in
  // the capture phase, press and release alike: the remote display, which
  // takes every other key, never sees it. The same watch sees the release
  // chord (Ctrl+Alt) before the remote does; those keys pass on.
  add_controller(window_keys());
  key_windows_.push_back(GTK_WIDGET(gobj()));
  full_screen_key_hook_ = g_signal_add_emission_hook(g_signal_lookup("event", GDK_TYPE_SURFACE), 0,
                                                     &SessionWindow::full_screen_key_hook, this, nullptr);
  watch_secondary_windows();
  // The toplevel's state is watched from the start (minimised, restored).
  signal_realize().connect([this] { watch_minimised(); }, true);
  if (flow_) {
    // The content's size: GTK has no resize signal for a window, but a
    // drawing area over the whole content is told each new size; it draws
    // nothing and takes no clicks. The flow asks the server for the size
    // once a drag pauses.
    content_probe_.set_can_target(false);
    content_probe_.set_can_focus(false);
    content_probe_.set_hexpand(true);
    content_probe_.set_vexpand(true);
    overlay_.add_overlay(content_probe_);
    content_probe_.signal_resize().connect([this](int width, int height) {
      if (flow_) flow_->content_size_changed(width, height);
    });
  }
  // Closing a connected window asks first (the flow's confirmation sheet;
  // its yes closes the window again); a closing window ends its session.
  // The window is hidden rather than destroyed by GTK: its owner deletes it
  // once hidden.
  signal_close_request().connect(
      [this] {
        // Logged, so that a close that ends nothing is told apart from one
        // that never reached the window.
        if (flow_ && flow_->coordinator()->confirm_disconnect()) {
          ZUL_LOG_INFO("ZUL:viewer", "Window close asked: the session's end is confirmed first");
          return true;
        }
        ZUL_LOG_INFO("ZUL:viewer", "Window close asked: closing");
        keep_frame();
        cleanup();
        set_visible(false);
        return true;
      },
      false);
  property_is_active().signal_changed().connect([this] {
    if (is_active() && registered_) SessionRegistry::shared().focus(registered_.get());
    if (!is_active()) {
      release_chord_.reset();
      full_screen_key_held_ = false;
    } else {
      focus_left_while_grabbed_ = false;
    }
    if (flow_ && flow_->extras()) {
      // Coming back to the window takes the keyboard again after the chord.
      if (is_active()) flow_->extras()->want_keyboard_again();
      flow_->extras()->update_keyboard_grab();
    }
    update_remote_gets_keys();
  });
  // The keyboard moved between the desktop and the window's controls (the
  // header bar and menus after Ctrl+Alt, F10; a sheet's fields).
  property_focus_widget().signal_changed().connect([this] { update_remote_gets_keys(); });
  if (flow_) {
    toolbar_context_.window_state = flow_->window_state();
    toolbar_context_.settings = &flow_->settings();
    toolbar_context_.status = flow_->status();
    toolbar_context_.notifications = notifications_;
    toolbar_context_.filestorage = [preferences = flow->preferences] {
      return preferences && preferences->filestorage();
    };
    // File Storage, Devices and Printer are drawn from the session's own models.
    toolbar_context_.make_control = [this](toolbar::ToolbarControl control,
                                           session::PopoverTracker &tracker) -> std::unique_ptr<Gtk::Widget> {
      if (control == toolbar::ToolbarControl::Dashboard) {
        if (!flow_ || !flow_->metrics()) return nullptr;
        // The window's sidebar, shown or hidden by each press; beside the
        // seamless toolbar, where the window is put away and its sidebar
        // would show nowhere, the dashboard's panel.
        auto pressed = [this] {
          if (!flow_) return;
          if (seamless_ && seamless_->get_visible())
            show_dashboard();
          else
            toggle_dashboard_sidebar();
        };
        auto button = std::make_unique<DashboardToolbarButton>(flow_->metrics(), show_toolbar_metrics(),
                                                               sidebar_.get_visible(), pressed);
        button->set_name("dashboard-button");
        button->set_tooltip_text(tr("Dashboard"));
        ui::set_accessible_label(*button, tr("Dashboard"));
        return button;
      }
      if (!flow_ || !flow_->features()) return nullptr;
      return flow_->features()->make_control(control, tracker, [this] { show_filestorage(); });
    };
    toolbar_context_.close = [this] { close(); };
    toolbar_context_.hide_app = [this] { hide_session(); };
    toolbar_context_.zoom = [this] {
      if (multi_ && multi_->mode().isActive())
        multi_->mode().exitMultiMonitor();
      else
        exit_full_screen();
    };
    toolbar_context_.disconnect = [this] { coordinator_->disconnect(); };
    toolbar_context_.send_sas = [this] {
      if (flow_ && flow_->coordinator()) flow_->coordinator()->send_sas();
    };
    toolbar_context_.lock_session = [this] {
      if (flow_ && flow_->coordinator()) flow_->coordinator()->lock_session();
    };
    // The Connection popover's idle notice: its Reset resets the server's
    // idle timer, as the desktop notice's does.
    toolbar_context_.reset_idle = [this] {
      if (flow_ && flow_->coordinator()) flow_->coordinator()->reset_idle_timeout();
    };
    toolbar_context_.disconnect_collaborator = [this](const std::optional<std::string> &user) {
      if (flow_) flow_->coordinator()->disconnect_collaborator(user);
    };
    toolbar_context_.enter_multi_monitor = [this](bool all) {
      if (multi_) multi_->mode().enterMultiMonitor(all);
    };
    toolbar_context_.show_settings = [this] { activate_action("app.connection-settings"); };
    toolbar_context_.monitor_count = &SessionRegistry::shared().monitor_count();
    // The seamless toolbar: the same buttons; its green light leaves
    // seamless mode and its yellow one hides the application.
    seamless_context_ = toolbar_context_;
    seamless_context_.hide_app = [this] { activate_action("app.hide"); };
    seamless_context_.zoom = [this] {
      if (flow_) flow_->coordinator()->toggle_seamless_windows();
    };
    seamless_context_.show_settings = nullptr;
    // View > Metrics in Toolbar: every toolbar's Dashboard button shows or
    // hides its frame rate and latency at once.
    preferences_ = flow->preferences;
    if (preferences_) {
      std::weak_ptr<bool> alive = alive_;
      preferences_->observe([this, alive](std::string_view property) {
        if (property != "metricsInToolbar" || alive.expired()) return;
        const bool show = show_toolbar_metrics();
        ZUL_LOG_INFO("ZUL:viewer", "Toolbar metrics {}", show ? "shown" : "hidden");
        for (toolbar::ToolbarRow *row : {header_ ? &header_->row() : nullptr, toolbar_ ? &toolbar_->row() : nullptr,
                                         seamless_ ? &seamless_->row() : nullptr}) {
          if (!row) continue;
          if (auto *button = dynamic_cast<DashboardToolbarButton *>(row->made_control(toolbar::ToolbarControl::Dashboard)))
            button->set_show_metrics(show);
        }
        // The readout widens the Dashboard button and moves the buttons
        // after it.
        if (header_) header_->log_placement();
      });
    }
    // The windowed toolbar: a header bar with the same controls.
    header_ = std::make_unique<toolbar::WindowToolbar>(toolbar_context_);
    header_->tracker().changed = popovers_changed();
    set_titlebar(*header_);
    install_drop_target();
    watch_seamless();
    watch_scaling();
  }
}

// The first size and the minimum come from the work area of the monitor the
// window opens on (the first, before it has a surface): a laptop's
// 1366x768 with its panels holds the whole window, title bar included. A
// frame kept by the last window closed gives the size, the place and the
// maximised state, fitted onto the monitors there are now.
namespace {

// The display's monitors now: each one's whole area and work area.
std::vector<session::MonitorArea> monitor_areas(const Glib::RefPtr<Gdk::Display> &display) {
  std::vector<session::MonitorArea> monitors;
  auto list = display ? display->get_monitors() : Glib::RefPtr<Gio::ListModel>();
  for (guint i = 0; list && i < list->get_n_items(); ++i) {
    auto *monitor = static_cast<GdkMonitor *>(g_list_model_get_item(list->gobj(), i));
    GdkRectangle whole{}, work{};
    gdk_monitor_get_geometry(monitor, &whole);
    if (GDK_IS_X11_MONITOR(monitor))
      gdk_x11_monitor_get_workarea(monitor, &work);
    else
      work = whole;
    g_object_unref(monitor);
    monitors.push_back({{whole.x, whole.y, whole.width, whole.height}, {work.x, work.y, work.width, work.height}});
  }
  return monitors;
}

}  // namespace

void SessionWindow::fit_work_area() {
  auto display = get_display();
  const auto monitors = monitor_areas(display);
  std::optional<session::KeptFrame> kept;
  const std::string key = session::kept_frame_key(app_name());
  if (frame_defaults_) {
    if (const auto text = frame_defaults_->string(key)) {
      kept = session::parse_kept_frame(*text);
      if (!kept)
        ZUL_LOG_WARN("ZUL:viewer", "Window frame \"{}\" in {} (key \"{}\") not understood: the first size is used",
                     *text, frame_defaults_->path(), key);
    }
  }
  bool another = false;
  for (const auto *w : session_windows())
    if (w != this && w->get_visible()) another = true;
  const bool on_x11 = display && GDK_IS_X11_DISPLAY(display->gobj());
  const auto restored = session::restored_frame(kept, monitors, on_x11 && !another);
  const auto &sizes = restored.sizes;
  set_default_size(sizes.width, sizes.height);
  set_size_request(sizes.min_width, sizes.min_height);
  const auto &area = monitors.empty() ? session::FrameRect{} : monitors.front().work_area;
  ZUL_LOG_INFO("ZUL:viewer", "Window size {}x{}, at least {}x{} (work area {}x{}){}{}", sizes.width, sizes.height,
               sizes.min_width, sizes.min_height, area.width, area.height, restored.note.empty() ? "" : ", ",
               restored.note);
  if (display && !monitors_watch_.connected())
    monitors_watch_ = display->get_monitors()->signal_items_changed().connect(
        [this](guint, guint, guint) { keep_on_monitors(); });
  pending_place_ = restored.place;
  // Maximised where it opens; at a kept place, once moved there.
  pending_maximise_ = restored.maximised && restored.place;
  if (restored.maximised && !restored.place) maximize();
  place_when_mapped();
  signal_realize().connect([this] {
    auto display = get_display();
    if (x_event_handler_ || !display || !GDK_IS_X11_DISPLAY(display->gobj())) return;
    x_event_display_ = GDK_DISPLAY(g_object_ref(display->gobj()));
    x_event_handler_ = g_signal_connect(x_event_display_, "xevent", G_CALLBACK(&SessionWindow::x_event), this);
  });
}

namespace {

// Whether the window manager has taken the X window in (it sets WM_STATE
// once it has placed and mapped it): a move asked before that is undone by
// its own placement of the new window.
bool managed_by_window_manager(GdkSurface *surface) {
  Display *display = GDK_SURFACE_XDISPLAY(surface);
  const Atom wm_state = XInternAtom(display, "WM_STATE", True);
  if (wm_state == 0) return false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  const bool set = XGetWindowProperty(display, GDK_SURFACE_XID(surface), wm_state, 0, 2, False, AnyPropertyType,
                                      &type, &format, &count, &after, &data) == Success &&
                   type != 0 && count > 0;
  if (data) XFree(data);
  return set;
}

}  // namespace

void SessionWindow::place_when_mapped() {
  signal_map().connect(
      [this] {
        if (place_watch_.connected()) return;
        // Looked at until the window manager has the window, for a few
        // seconds at most (a window manager that sets no WM_STATE: the
        // window is moved then all the same). Then the window goes to its
        // kept place, or where the window manager put it is noted as where
        // it goes back to from full screen.
        auto tries = std::make_shared<int>(0);
        place_watch_ = Glib::signal_timeout().connect(
            [this, tries] {
              auto surface = get_surface();
              if (!surface || !GDK_IS_X11_SURFACE(surface->gobj())) return false;
              if (!managed_by_window_manager(surface->gobj()) && ++*tries < 150) return true;
              if (!pending_place_) {
                constexpr auto kFilled = GDK_TOPLEVEL_STATE_MAXIMIZED | GDK_TOPLEVEL_STATE_FULLSCREEN;
                const auto shown = ui::window_frame(*this);
                if (shown && !windowed_place_ && (gdk_toplevel_get_state(GDK_TOPLEVEL(surface->gobj())) & kFilled) == 0) {
                  const auto extents = frame_extents(surface->gobj());
                  windowed_place_ = session::FramePoint{shown->get_x() - extents.x, shown->get_y() - extents.y};
                }
                return false;
              }
              const auto place = *std::exchange(pending_place_, std::nullopt);
              // The place is the frame's corner, where the window manager
              // puts its frame for a move asked with north-west gravity.
              XMoveWindow(GDK_SURFACE_XDISPLAY(surface->gobj()), GDK_SURFACE_XID(surface->gobj()), place.x, place.y);
              XFlush(GDK_SURFACE_XDISPLAY(surface->gobj()));
              windowed_place_ = place;
              ZUL_LOG_INFO("ZUL:viewer", "Window moved to its kept place {},{}", place.x, place.y);
              // Maximised on the monitor it was moved to.
              if (std::exchange(pending_maximise_, false)) maximize();
              return false;
            },
            20);
      },
      true);
}

void SessionWindow::keep_on_monitors() {
  // The window manager moves the window in its own time (a monitor gone,
  // full screen left): looked at until it has, for three seconds, and moved
  // once at most.
  on_monitors_watch_.disconnect();
  auto ticks = std::make_shared<int>(0);
  on_monitors_watch_ = Glib::signal_timeout().connect(
      [this, ticks] {
        auto surface = get_surface();
        if (!surface || !GDK_IS_X11_SURFACE(surface->gobj()) || ++*ticks > 30) return false;
        constexpr auto kFilled = GDK_TOPLEVEL_STATE_MAXIMIZED | GDK_TOPLEVEL_STATE_FULLSCREEN |
                                 GDK_TOPLEVEL_STATE_TILED | GDK_TOPLEVEL_STATE_MINIMIZED;
        if (!gdk_surface_get_mapped(surface->gobj()) ||
            (gdk_toplevel_get_state(GDK_TOPLEVEL(surface->gobj())) & kFilled) != 0)
          return true;
        const auto shown = ui::window_frame(*this);
        if (!shown) return true;
        const auto extents = frame_extents(surface->gobj());
        // The X window's size (GTK's border for resizing included), in the
        // screen's pixels as its place is.
        const int scale = gdk_surface_get_scale_factor(surface->gobj());
        const session::FrameRect frame{shown->get_x() - extents.x, shown->get_y() - extents.y,
                                       gdk_surface_get_width(surface->gobj()) * scale,
                                       gdk_surface_get_height(surface->gobj()) * scale};
        const auto place = session::frame_back_on_monitors(frame, monitor_areas(get_display()));
        if (!place) return true;
        // Asked of the window manager for the X window itself (static
        // gravity): where a plain move puts a managed window depends on
        // the window manager's reading of its gravity and frame.
        Display *x = GDK_SURFACE_XDISPLAY(surface->gobj());
        XEvent move{};
        move.xclient.type = ClientMessage;
        move.xclient.window = GDK_SURFACE_XID(surface->gobj());
        move.xclient.message_type = XInternAtom(x, "_NET_MOVERESIZE_WINDOW", False);
        move.xclient.format = 32;
        constexpr long kStaticGravity = 10, kX = 1L << 8, kY = 1L << 9, kFromApplication = 1L << 12;
        move.xclient.data.l[0] = kStaticGravity | kX | kY | kFromApplication;
        move.xclient.data.l[1] = shown->get_x() + (place->x - frame.x);
        move.xclient.data.l[2] = shown->get_y() + (place->y - frame.y);
        XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &move);
        XFlush(x);
        windowed_place_ = place;
        ZUL_LOG_INFO("ZUL:viewer", "Window moved onto a monitor: at {},{} most of it lay off the monitors, now at {},{}",
                     frame.x, frame.y, place->x, place->y);
        return false;
      },
      100);
}

// The size kept is the one the window goes back to out of full screen and
// maximised (GTK's default size follows the user's resizing); the place
// that of its frame's corner, where the display tells it; a window not
// shown (minimised, put away for seamless mode) keeps where it was last
// shown, else the place kept before.
void SessionWindow::keep_frame() {
  if (!frame_defaults_ || std::exchange(frame_kept_, true)) return;
  const std::string key = session::kept_frame_key(app_name());
  const auto before = session::parse_kept_frame(frame_defaults_->string(key).value_or(""));
  session::KeptFrame frame;
  get_default_size(frame.width, frame.height);
  if (frame.width <= 0 || frame.height <= 0) {
    frame.width = get_width();
    frame.height = get_height();
  }
  if (frame.width <= 0 || frame.height <= 0) return;
  frame.maximised = is_maximized();
  auto surface = get_surface();
  if ((frame.maximised || is_fullscreen()) && windowed_place_) {
    // Where it goes back to, not the monitor's corner it fills now.
    frame.place = windowed_place_;
  } else if (get_visible() && surface && GDK_IS_X11_SURFACE(surface->gobj()) &&
             gdk_surface_get_mapped(surface->gobj())) {
    if (const auto shown = ui::window_frame(*this)) {
      const auto extents = frame_extents(surface->gobj());
      frame.place = session::FramePoint{shown->get_x() - extents.x, shown->get_y() - extents.y};
    }
  } else if (windowed_place_) {
    // Minimised or put away for seamless mode: where it was last shown.
    frame.place = windowed_place_;
  } else if (before) {
    frame.place = before->place;
  }
  const std::string text = session::kept_frame_text(frame);
  ZUL_LOG_INFO("ZUL:viewer", "Window frame kept: {}", text);
  if (before != frame) frame_defaults_->set(key, text);
}

gboolean SessionWindow::x_event(GdkDisplay *, gpointer xevent, gpointer self) {
  const auto *event = static_cast<const XEvent *>(xevent);
  auto *window = static_cast<SessionWindow *>(self);
  // GDK takes the focus from XInput 2 where the server has it, from the
  // core events elsewhere.
  if (event->type == FocusIn || event->type == FocusOut) {
    window->focus_changed_while_grabbed(event->xfocus.window, event->type == FocusIn, event->xfocus.mode,
                                        event->xfocus.detail);
    return FALSE;
  }
  if (event->type == GenericEvent && event->xcookie.data &&
      (event->xcookie.evtype == XI_FocusIn || event->xcookie.evtype == XI_FocusOut)) {
    // The program's one display: its extension's number asked once.
    static const int opcode = [display = event->xcookie.display] {
      int major = 0, first_event = 0, first_error = 0;
      return XQueryExtension(display, "XInputExtension", &major, &first_event, &first_error) ? major : -1;
    }();
    if (event->xcookie.extension == opcode) {
      const auto *focus = static_cast<const XIFocusOutEvent *>(event->xcookie.data);
      window->focus_changed_while_grabbed(focus->event, event->xcookie.evtype == XI_FocusIn, focus->mode,
                                          focus->detail);
    }
    return FALSE;
  }
  if (event->type != ConfigureNotify) return FALSE;
  auto surface = window->get_surface();
  // Also before it is mapped: the window manager's own placement of the
  // new window comes as a move then.
  if (!surface || !GDK_IS_X11_SURFACE(surface->gobj()) || event->xconfigure.window != GDK_SURFACE_XID(surface->gobj()))
    return FALSE;
  // Seen before GDK takes the event in: the surface still has the size it
  // had, so an unchanged size is a move. A maximised or full-screen window
  // (which its configure brings with a new size) is not where it goes back to.
  constexpr auto kFilled = GDK_TOPLEVEL_STATE_MAXIMIZED | GDK_TOPLEVEL_STATE_FULLSCREEN | GDK_TOPLEVEL_STATE_TILED;
  if (event->xconfigure.width != gdk_surface_get_width(surface->gobj()) ||
      event->xconfigure.height != gdk_surface_get_height(surface->gobj()) ||
      (gdk_toplevel_get_state(GDK_TOPLEVEL(surface->gobj())) & kFilled) != 0)
    return FALSE;
  if (const auto shown = ui::window_frame(*window)) {
    const auto extents = frame_extents(surface->gobj());
    window->windowed_place_ = session::FramePoint{shown->get_x() - extents.x, shown->get_y() - extents.y};
  }
  return FALSE;
}

void SessionWindow::focus_changed_while_grabbed(unsigned long xid, bool in, int mode, int detail) {
  auto surface = get_surface();
  if (!surface || !GDK_IS_X11_SURFACE(surface->gobj())) return;
  // The toplevel's X window or the one inside it that GDK gives the focus.
  if (gdk_x11_surface_lookup_for_display(gdk_surface_get_display(surface->gobj()), xid) != surface->gobj()) return;
  // Moves within the window, and the pointer's own focus, change nothing
  // (XInput 2 numbers the modes and details as the core events do).
  if (detail == NotifyInferior || detail == NotifyPointer) return;
  if (in) {
    if (mode != NotifyUngrab) focus_left_while_grabbed_ = false;
    return;
  }
  if (mode != NotifyWhileGrabbed || focus_left_while_grabbed_) return;
  // The window manager hands the focus to the toplevel and GDK on to the
  // window inside it: where it is now tells whether it left.
  ::Window now = 0;
  int revert = 0;
  XGetInputFocus(gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface->gobj())), &now, &revert);
  if (now != 0 && now != PointerRoot &&
      gdk_x11_surface_lookup_for_display(gdk_surface_get_display(surface->gobj()), now) == surface->gobj())
    return;
  focus_left_while_grabbed_ = true;
  ZUL_LOG_INFO("ZUL:viewer", "Keyboard focus went to another window while grabbed: letting the keyboard go");
  if (flow_ && flow_->extras()) flow_->extras()->update_keyboard_grab();
}

bool SessionWindow::show_toolbar_metrics() const { return preferences_ && preferences_->metrics_in_toolbar(); }

void SessionWindow::watch_scaling() {
  std::weak_ptr<bool> alive = alive_;
  // The choice is read again once its change is over, at the default
  // priority, not an idle one: a window that streams under load never
  // leaves the context idle, and the stored choice (1:1 for this server)
  // would wait behind every frame, the desktop fitted and a layout for the
  // fitted size asked of the server meanwhile.
  streaming_.set_scale_to_fit(flow_->settings().scale_to_fit().track([this, alive] {
    run_soon(alive, [this] {
      if (flow_) watch_scaling();
    });
  }));
  ZUL_LOG_INFO("ZUL:viewer", "Remote desktop {}", streaming_.scale_to_fit() ? "scaled to fit" : "shown 1:1");
}

void SessionWindow::watch_seamless() {
  std::weak_ptr<bool> alive = alive_;
  flow_->window_state()->seamless_toolbar_active.track([this, alive] {
    // Announced before the change: read it once the assignment is over
    // (at the default priority, as the scaling choice: not behind frames).
    run_soon(alive, [this] {
      if (!flow_) return;
      seamless_changed(flow_->window_state()->seamless_toolbar_active.get());
      watch_seamless();
    });
  });
}

void SessionWindow::seamless_changed(bool active) {
  if (active) {
    if (!seamless_) seamless_ = std::make_unique<toolbar::SeamlessToolbar>(seamless_context_);
    session::Screen screen;
    if (multi_) screen = multi_->window_screen();
    seamless_->show_on(screen);
    // The window's panels stay with what the user keeps of it.
    if (flow_ && flow_->dashboard_panel()) seamless_->adopt_child_panel(*flow_->dashboard_panel());
    if (flow_ && flow_->features() && flow_->features()->filestorage_panel())
      seamless_->adopt_child_panel(*flow_->features()->filestorage_panel());
    // A banner that is up goes with it too.
    if (banner_up_) {
      if (!banner_panel_) banner_panel_ = std::make_unique<BannerPanel>();
      banner_panel_->set_banner(banner_up_, *seamless_);
    }
    set_visible(false);
    return;
  }
  if (seamless_) {
    for (auto *panel : seamless_->take_child_panels())
      if (panel != banner_panel_.get()) panel->set_transient_for(*this);
    seamless_->set_visible(false);
  }
  // The window shows its own card again.
  if (banner_panel_) banner_panel_->set_visible(false);
  set_visible(true);
  present();
}

bool SessionWindow::stood_in_for_by_seamless() const { return seamless_ && seamless_->get_visible(); }

void SessionWindow::show_dashboard() {
  if (!flow_) return;
  const bool seamless = seamless_ && seamless_->get_visible();
  // The person's choice: the sidebar, unless the seamless toolbar stands in
  // for the window.
  if (!seamless && flow_->window_state()->dashboard_sidebar_preferred().get()) {
    if (!sidebar_.get_visible()) toggle_dashboard_sidebar();
    return;
  }
  // Already beside the seamless toolbar: shown where it is.
  if (seamless && flow_->dashboard_panel()) {
    seamless_->adopt_child_panel(*flow_->dashboard_panel());
    flow_->dashboard_panel()->present();
    return;
  }
  flow_->show_dashboard(*this, [this] {
    // "Attach to main window": the sidebar from now on.
    run_soon(alive_, [this] {
      if (!flow_) return;
      flow_->window_state()->set_dashboard_sidebar_preferred(true);
      if (!sidebar_.get_visible()) toggle_dashboard_sidebar();
    });
  });
  if (seamless && flow_->dashboard_panel()) seamless_->adopt_child_panel(*flow_->dashboard_panel());
}

void SessionWindow::toggle_dashboard_sidebar() {
  if (!flow_) return;
  const bool show = !sidebar_.get_visible();
  if (auto *old = sidebar_.get_first_child()) sidebar_.remove(*old);
  if (show) {
    auto *view = flow_->make_attached_dashboard([this] {
      // "Open in separate window": the panel takes over from the sidebar,
      // and stays the person's choice.
      run_soon(alive_, [this] {
        if (!flow_) return;
        if (sidebar_.get_visible()) toggle_dashboard_sidebar();
        flow_->window_state()->set_dashboard_sidebar_preferred(false);
        show_dashboard();
      });
    });
    view->set_vexpand(true);
    sidebar_.append(*view);
  }
  sidebar_.set_visible(show);
  sidebar_scroller_.set_visible(show);
  flow_->window_state()->dashboard_visible.set(show);
  ZUL_LOG_INFO("ZUL:viewer", "Dashboard sidebar {}", show ? "shown" : "hidden");
  // Every toolbar's Dashboard button stands pressed while the sidebar shows.
  for (toolbar::ToolbarRow *row : {header_ ? &header_->row() : nullptr, toolbar_ ? &toolbar_->row() : nullptr,
                                   seamless_ ? &seamless_->row() : nullptr})
    if (row)
      if (auto *button = dynamic_cast<DashboardToolbarButton *>(row->made_control(toolbar::ToolbarControl::Dashboard)))
        button->set_active(show);
  // The full-screen toolbar stays centred over the narrower desktop.
  if (toolbar_) log_full_screen_toolbar();
}

// Files dropped on the window open File Storage, where they are uploaded
// from; the drop is taken only while a session has the storage.
void SessionWindow::install_drop_target() {
  auto drop = Gtk::DropTarget::create(GDK_TYPE_FILE_LIST, Gdk::DragAction::COPY);
  file_drop_ = drop;
  drop->signal_accept().connect(
      [this](const Glib::RefPtr<Gdk::Drop> &) {
        return flow_ && flow_->features() && flow_->window_state()->flow().get().is_connected();
      },
      false);
  drop->signal_drop().connect(
      [this](const Glib::ValueBase &value, double, double) {
        // (Offered only while connected: see the accept above.)
        if (!flow_ || !flow_->features()) return false;
        const auto paths = storage::dropped_local_paths(value);
        ZUL_LOG_INFO("ZUL:viewer", "Files dropped on the window: {} of this machine", paths.size());
        if (paths.empty()) return false;
        ZUL_LOG_INFO("ZUL:viewer", "File Storage shown");
        const bool seamless = seamless_ && seamless_->get_visible();
        if (seamless) {
          flow_->features()->upload_dropped(*seamless_, paths);
          seamless_->adopt_child_panel(*flow_->features()->filestorage_panel());
        } else {
          flow_->features()->upload_dropped(*this, paths);
        }
        return true;
      },
      false);
  add_controller(drop);
}

void SessionWindow::show_filestorage() {
  if (!flow_ || !flow_->features()) return;
  ZUL_LOG_INFO("ZUL:viewer", "File Storage shown");
  auto &features = *flow_->features();
  const bool seamless = seamless_ && seamless_->get_visible();
  if (seamless) {
    features.show_filestorage(*seamless_);
    seamless_->adopt_child_panel(*features.filestorage_panel());
  } else {
    features.show_filestorage(*this);
  }
}

void SessionWindow::present_sheet(Gtk::Widget &sheet) {
  if (!overlay_.presenting()) g_weak_ref_set(&focus_before_sheet_, get_focus() ? get_focus()->gobj() : nullptr);
  overlay_.present(sheet);
}

void SessionWindow::dismiss_sheet() {
  if (!overlay_.presenting()) return;
  overlay_.dismiss();
  auto *before = static_cast<GtkWidget *>(g_weak_ref_get(&focus_before_sheet_));
  g_weak_ref_set(&focus_before_sheet_, nullptr);
  // A sheet opened from a menu (Monitor Selection…) had the menu's item
  // before it, hidden with the menu: the keyboard was put back on that
  // item, and what was typed into the desktop next went nowhere until a
  // click. The desktop's view takes it then.
  const bool back = before && gtk_widget_get_root(before) == GTK_ROOT(gobj()) && gtk_widget_get_mapped(before);
  if (back)
    gtk_widget_grab_focus(before);
  else if (streaming_shown_ && !sheet_up_ && streaming_.get_mapped())
    streaming_.child_focus(Gtk::DirectionType::TAB_FORWARD);
  if (before) g_object_unref(before);
}

// The sheets live over the connection screens: while one is up during a
// session, the screens show with it and the session comes back after.
void SessionWindow::sheet_shown(bool shown) {
  sheet_up_ = shown;
  show_content();
  // The seamless toolbar stands in for this window, hidden: a sheet on it
  // (a security key's PIN, a certificate, an error) would wait unseen, and
  // with it the remote. The window shows for the sheet and hides again
  // after it, the remote's windows staying as they are.
  if (!stood_in_for_by_seamless()) return;
  if (shown && !get_visible()) {
    ZUL_LOG_INFO("ZUL:viewer", "Window shown for a sheet while the seamless toolbar stands in for it");
    set_visible(true);
    present();
  } else if (!shown && get_visible()) {
    set_visible(false);
  }
}

// A focused remote desktop gets every key typed into it, the program's
// own shortcuts (Quit, Hide, Open) too, as Linux users expect of a remote
// desktop: those stay in the menus, and the release chord and Ctrl+Alt
// then F10 stay the viewer's.
void SessionWindow::update_remote_gets_keys() {
  Gtk::Widget *focus = get_focus();
  const bool on_desktop = is_active() && streaming_shown_ && !sheet_up_ && focus != nullptr &&
                          (focus == &streaming_ || focus->is_ancestor(streaming_));
  const bool gets = grab_taken_ || on_desktop;
  if (gets == std::exchange(remote_gets_keys_, gets)) return;
  if (keyboard_taken_changed) keyboard_taken_changed(gets);
}

void SessionWindow::show_content() {
  const bool streaming = streaming_shown_ && !sheet_up_;
  stack_.set_visible_child(streaming ? "streaming" : "screens");
  if (!streaming && std::exchange(keyboard_to_screens_, false)) screens_->take_keyboard(false);
}

void SessionWindow::enter_full_screen() { fullscreen(); }

void SessionWindow::hide_session() {
  watch_minimised();
  hide_.hideApp();
}

void SessionWindow::watch_minimised() {
  if (surface_state_.connected()) return;
  auto surface = get_surface();
  if (!surface || !GDK_IS_TOPLEVEL(surface->gobj())) return;
  // The toplevel's state through its C interface: the C++ wrapper of the
  // surface is not always the interface's.
  surface_state_ = surface->connect_property_changed("state", [this, surface] {
    const auto state = gdk_toplevel_get_state(GDK_TOPLEVEL(surface->gobj()));
    const bool minimised = (state & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
    if (minimised == minimised_) return;
    minimised_ = minimised;
    ZUL_LOG_INFO("ZUL:viewer", "Window {}", minimised ? "minimised" : "restored");
    if (flow_) flow_->window_minimised(minimised);
    if (minimised)
      hide_.did_miniaturize();
    else
      hide_.did_deminiaturize();
  });
}

void SessionWindow::exit_full_screen() {
  // Window levels are only recorded here: the normal level is the default.
  unfullscreen();
}

void SessionWindow::release_keyboard() {
  // The way out: the keyboard goes back to the desktop and full screen ends.
  if (flow_ && flow_->extras()) flow_->extras()->release_keyboard_by_user();
  grab_hint_due_ = true;  // the next grab is the user's new one
  if (is_fullscreen()) exit_full_screen();
}

namespace {

Gdk::ModifierType shortcut_modifiers(const Glib::RefPtr<const Gdk::Event> &event) {
  return event->get_modifier_state() & (Gdk::ModifierType::SHIFT_MASK | Gdk::ModifierType::CONTROL_MASK |
                                        Gdk::ModifierType::ALT_MASK | Gdk::ModifierType::SUPER_MASK);
}

}  // namespace

// F11 and the release chord, watched before the remote display sees them:
// on the session window and on every other window of its session.
Glib::RefPtr<Gtk::EventControllerLegacy> SessionWindow::window_keys() {
  auto keys = Gtk::EventControllerLegacy::create();
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  keys->set_name("full-screen-key");
  keys->signal_event().connect(
      [this](const Glib::RefPtr<const Gdk::Event> &event) {
        const auto type = event->get_event_type();
        if (type != Gdk::Event::Type::KEY_PRESS && type != Gdk::Event::Type::KEY_RELEASE) return false;
        const auto keyval = event->get_keyval();
        using Chord = session::ReleaseChord::Key;
        const Chord chord_key = keyval == GDK_KEY_Control_L || keyval == GDK_KEY_Control_R ? Chord::Control
                                : keyval == GDK_KEY_Alt_L || keyval == GDK_KEY_Alt_R || keyval == GDK_KEY_Meta_L ||
                                        keyval == GDK_KEY_Meta_R
                                    ? Chord::Alt
                                    : Chord::Other;
        if (release_chord_.key(chord_key, type == Gdk::Event::Type::KEY_PRESS)) {
          // After this handler: the remote gets this release first.
          run_soon(alive_, [this] { release_keyboard(); });
          return false;
        }
        const auto pressed = shortcut_modifiers(event);
        // The F10 that took the keyboard to the controls (the hook) opens
        // nothing there, and its release stays here too.
        if (keyval == GDK_KEY_F10 && controls_key_held_) {
          if (type == Gdk::Event::Type::KEY_RELEASE) controls_key_held_ = false;
          return true;
        }
        if (type == Gdk::Event::Type::KEY_PRESS && keyval == GDK_KEY_Escape && pressed == Gdk::ModifierType(0) &&
            keyboard_to_desktop(const_cast<GdkEvent *>(event->gobj())))
          return true;
        if (type == Gdk::Event::Type::KEY_PRESS && !reconnect_strip_.get_visible() &&
            !gdk_key_event_is_modifier(const_cast<GdkEvent *>(event->gobj())))
          last_typed_ = std::chrono::steady_clock::now();
        // Typed while the window reconnects: no session takes the key
        // (Escape stops the attempts).
        if (type == Gdk::Event::Type::KEY_PRESS && chord_key == Chord::Other && keyval != GDK_KEY_Escape &&
            !gdk_key_event_is_modifier(const_cast<GdkEvent *>(event->gobj())) && reconnect_strip_.keys_typed())
          ZUL_LOG_INFO(kWindowLog, "Reconnect strip: {}", keys_not_sent());
        // F11 itself was acted on as it reached the window (the hook): here
        // it only stays away from the remote display.
        return event->get_keyval() == GDK_KEY_F11 && pressed == Gdk::ModifierType(0);
      },
      false);
  return keys;
}

// The session lost after a silence (the network monitor heard nothing for
// its warning time) with keys typed during it: they went out into a
// connection that took them nowhere and ended, and were gone without a
// word (a silence the connection rides out only delays them: the server
// gets them as it is heard again).
void SessionWindow::say_keys_unheard() {
  const auto since = flow_ ? flow_->window_state()->server_unheard_since.get() : std::nullopt;
  if (!since || !last_typed_ || *last_typed_ < *since) return;
  const auto silent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *since);
  const std::string text = fmt::format(
      fmt::runtime(tr("What you typed in the {} s before the connection was lost may not have reached the remote "
                      "computer: check it once the session is back.")),
      silent.count() + 1);
  reconnect_strip_.keys_unheard(text);
  ZUL_LOG_INFO(kWindowLog, "Reconnect strip: {}", text);
  // Kept as a notice as well: the strip goes with the reconnection, often a
  // second later, before a person has read it.
  if (notifications_) notifications_->add(NotificationSeverity::warning, tr("Typing May Be Lost"), text);
}

std::array<Gtk::Widget *, 2> SessionWindow::controls_bars() {
  return {header_.get(), toolbar_ ? &toolbar_->capsule() : nullptr};
}

bool SessionWindow::keyboard_to_controls(GdkEvent *event) {
  // Only in this window (a monitor's window of the session has no controls).
  if (gtk_native_get_for_surface(gdk_event_get_surface(event)) != GTK_NATIVE(gobj())) return false;
  for (Gtk::Widget *bar : controls_bars()) {
    if (!bar || !bar->get_mapped()) continue;
    ui::keyboard_visits_bars(*this);
    if (bar->child_focus(Gtk::DirectionType::TAB_FORWARD)) {
      // Shown as keyboard focus is (GTK shows it after Tab, not after a
      // focus moved by the program).
      set_focus_visible(true);
      Gtk::Widget *focus = get_focus();
      ZUL_LOG_INFO(kWindowLog, "Keyboard to the window's controls (Ctrl+Alt, F10): {}",
                   focus ? std::string(focus->get_name()) : std::string());
      return true;
    }
    ui::keyboard_visits_bars(*this, false);
  }
  return false;
}

bool SessionWindow::keyboard_to_desktop(GdkEvent *event) {
  if (gtk_native_get_for_surface(gdk_event_get_surface(event)) != GTK_NATIVE(gobj())) return false;
  if (!streaming_shown_ || popover_presented()) return false;
  Gtk::Widget *focus = get_focus();
  if (!focus) return false;
  bool in_controls = false;
  for (Gtk::Widget *bar : controls_bars())
    in_controls = in_controls || (bar && (focus == bar || focus->is_ancestor(*bar)));
  in_controls = in_controls || gtk_widget_get_ancestor(focus->gobj(), GTK_TYPE_POPOVER_MENU_BAR);
  if (!in_controls || !streaming_.child_focus(Gtk::DirectionType::TAB_FORWARD)) return false;
  ZUL_LOG_INFO(kWindowLog, "Keyboard back on the remote desktop (Escape)");
  return true;
}

void SessionWindow::watch_window_keys(Gtk::Window &other) {
  other.add_controller(window_keys());
  key_windows_.push_back(GTK_WIDGET(other.gobj()));
  // Forgotten with the window.
  g_object_weak_ref(G_OBJECT(other.gobj()), &SessionWindow::forget_key_window, this);
}

void SessionWindow::forget_key_window(gpointer self, GObject *gone) {
  auto &windows = static_cast<SessionWindow *>(self)->key_windows_;
  windows.erase(std::remove(windows.begin(), windows.end(), GTK_WIDGET(gone)), windows.end());
}

gboolean SessionWindow::full_screen_key_hook(GSignalInvocationHint *, guint count, const GValue *params,
                                             gpointer self) {
  if (count < 2) return TRUE;
  auto *event = static_cast<GdkEvent *>(g_value_peek_pointer(&params[1]));
  if (event) static_cast<SessionWindow *>(self)->full_screen_key(event);
  return TRUE;  // stays for the next event
}

// Every event of every surface passes here: only F11 without modifiers on
// a window of this session counts, and only its first press (a held key's
// repeats do not flip full screen on and off).
bool SessionWindow::full_screen_key(GdkEvent *event) {
  const auto type = gdk_event_get_event_type(event);
  if (type != GDK_KEY_PRESS && type != GDK_KEY_RELEASE) return false;
  constexpr auto kModifiers = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK;
  // F10 right after the release chord: the focus moves before GTK picks
  // the widget the key goes to, so that the remote display, which has the
  // keyboard until then, never sees it.
  if (type == GDK_KEY_PRESS && gdk_key_event_get_keyval(event) == GDK_KEY_F10 &&
      (gdk_event_get_modifier_state(event) & kModifiers) == 0 && release_chord_.just_acted() &&
      keyboard_to_controls(event)) {
    controls_key_held_ = true;
    return true;
  }
  if (gdk_key_event_get_keyval(event) != GDK_KEY_F11) return false;
  if ((gdk_event_get_modifier_state(event) & kModifiers) != 0) return false;
  GtkNative *native = gtk_native_get_for_surface(gdk_event_get_surface(event));
  if (!native || std::find(key_windows_.begin(), key_windows_.end(), GTK_WIDGET(native)) == key_windows_.end())
    return false;
  if (type == GDK_KEY_RELEASE) {
    full_screen_key_held_ = false;
    return true;
  }
  if (full_screen_key_held_) return true;
  full_screen_key_held_ = true;
  ZUL_LOG_INFO("ZUL:viewer", "F11: {} full screen", is_fullscreen() ? "leaving" : "entering");
  activate_action("win.fullscreen");
  return true;
}

bool SessionWindow::transient_for_this(GtkWindow *other) const {
  const auto *self = GTK_WINDOW(const_cast<GtkApplicationWindow *>(gobj()));
  for (GtkWindow *up = gtk_window_get_transient_for(other); up; up = gtk_window_get_transient_for(up))
    if (up == self) return true;
  return false;
}

// A popover of the toolbars has the keyboard while it is up: the grab,
// taken again as the window's activation flickered with the popover's own
// grab, broke that one, and a second click on the popover's button (in
// full screen, where the grab holds) no longer closed it.
bool SessionWindow::popover_presented() const {
  return (header_ && header_->tracker().isActive()) || (toolbar_ && toolbar_->tracker().isActive());
}

std::function<void()> SessionWindow::popovers_changed() {
  // Told as a popover opens, before it takes the keyboard, and as it
  // closes; not once the window is being taken down.
  return [this, alive = std::weak_ptr<bool>(alive_)] {
    auto held = alive.lock();
    if (!held || !*held || !flow_ || !flow_->extras()) return;
    flow_->extras()->update_keyboard_grab();
  };
}

bool SessionWindow::secondary_window_active() const {
  for (const auto &watch : secondary_watch_) {
    auto *other = GTK_WINDOW(watch.window);
    if (!gtk_widget_get_visible(GTK_WIDGET(other)) || !transient_for_this(other)) continue;
    if (watch.awaiting_focus || gtk_window_is_active(other)) return true;
  }
  return false;
}

// Every toplevel of the program is watched (a dialog may be made transient
// for this window after it was created); which ones count is decided when
// the grab is looked at.
void SessionWindow::watch_secondary_windows() {
  GListModel *toplevels = gtk_window_get_toplevels();
  if (!toplevels_changed_)
    toplevels_changed_ = g_signal_connect(toplevels, "items-changed", G_CALLBACK(&SessionWindow::toplevels_changed), this);
  const guint n = g_list_model_get_n_items(toplevels);
  for (guint i = 0; i < n; ++i) {
    GObject *other = G_OBJECT(g_list_model_get_item(toplevels, i));
    const bool known = other == G_OBJECT(gobj()) ||
                       std::any_of(secondary_watch_.begin(), secondary_watch_.end(),
                                   [other](const auto &watch) { return watch.window == other; });
    if (!known) {
      SecondaryWatch watch{other, 0, 0, gtk_widget_get_visible(GTK_WIDGET(other)) != FALSE};
      watch.active =
          g_signal_connect(other, "notify::is-active", G_CALLBACK(&SessionWindow::secondary_window_changed), this);
      watch.visible =
          g_signal_connect(other, "notify::visible", G_CALLBACK(&SessionWindow::secondary_window_changed), this);
      secondary_watch_.push_back(watch);
      g_object_weak_ref(other, &SessionWindow::forget_secondary_window, this);
    }
    g_object_unref(other);
  }
}

void SessionWindow::toplevels_changed(GListModel *, guint, guint, guint added, gpointer self) {
  if (added) static_cast<SessionWindow *>(self)->watch_secondary_windows();
}

void SessionWindow::secondary_window_changed(GObject *other, GParamSpec *pspec, gpointer data) {
  auto *self = static_cast<SessionWindow *>(data);
  auto *window = GTK_WINDOW(other);
  auto watch = std::find_if(self->secondary_watch_.begin(), self->secondary_watch_.end(),
                            [other](const auto &w) { return w.window == other; });
  if (watch == self->secondary_watch_.end()) return;
  const bool shown = gtk_widget_get_visible(GTK_WIDGET(window));
  const bool active = gtk_window_is_active(window);
  // Just shown: it counts until it has had the focus (then: while it has it).
  if (std::string_view(g_param_spec_get_name(pspec)) == "visible")
    watch->awaiting_focus = shown && !active;
  else if (active)
    watch->awaiting_focus = false;
  if (!self->transient_for_this(window) || !self->flow_ || !self->flow_->extras()) return;
  const char *title = gtk_window_get_title(window);
  ZUL_LOG_INFO("ZUL:viewer", "Window '{}' of the session: {}", title ? title : "",
               !shown ? "hidden" : active ? "active" : "shown");
  self->flow_->extras()->update_keyboard_grab();
}

void SessionWindow::forget_secondary_window(gpointer data, GObject *gone) {
  auto &watch = static_cast<SessionWindow *>(data)->secondary_watch_;
  watch.erase(std::remove_if(watch.begin(), watch.end(), [gone](const auto &w) { return w.window == gone; }),
              watch.end());
}

// Shown for this long after the grab is taken, then out of the desktop's way.
constexpr unsigned kGrabHintMs = 4000;

void SessionWindow::show_grab_hint(bool taken) {
  if (!taken) {
    grab_hint_timer_.disconnect();
    grab_hint_.set_visible(false);
    return;
  }
  if (!grab_hint_due_) return;
  grab_hint_due_ = false;
  grab_hint_timer_.disconnect();
  grab_hint_.set_visible(true);
  ZUL_LOG_INFO("ZUL:viewer", "Keyboard hint shown: {}", std::string(grab_hint_.get_text()));
  grab_hint_timer_ = Glib::signal_timeout().connect(
      [this] {
        grab_hint_.set_visible(false);
        return false;
      },
      kGrabHintMs);
}

void SessionWindow::full_screen_changed() {
  const bool full = is_fullscreen();
  ZUL_LOG_INFO("ZUL:viewer", "Full screen: {}", full ? "on" : "off");
  // The menu bar gives way to the floating toolbar, which then sits on the
  // screen's top edge.
  //
  // A menu of the bar still open then (View > Full Screen > All Monitors,
  // chosen there, starts the mode) kept GTK's grab once its bar was gone:
  // no key and no click reached anything in the program again, on any
  // monitor, in full screen or after. Such menus close first.
  if (full) {
    if (const int closed = pop_down_menus(GTK_WIDGET(gobj())))
      ZUL_LOG_INFO("ZUL:viewer", "Full screen: {} open menu(s) of the menu bar closed", closed);
  }
  set_show_menubar(!full);
  body_.set_margin_top(full ? 0 : kBelowMenuBar);
  if (full) grab_hint_due_ = true;
  if (full)
    hide_.did_enter_full_screen();
  else
    hide_.did_exit_full_screen();
  // Back from full screen on a monitor unplugged meanwhile, the window
  // manager put the window where it was, over nothing.
  if (!full) keep_on_monitors();
  if (flow_) {
    flow_->window_state()->is_full_screen.set(full);
    if (full && !toolbar_) {
      toolbar_ = std::make_unique<toolbar::FullScreenToolbar>(*this, overlay_, toolbar_context_);
      toolbar_->tracker().changed = popovers_changed();
      log_full_screen_toolbar();
    }
    if (!full) toolbar_.reset();  // a fresh toolbar next time: centred, revealed
    if (flow_->extras()) {
      if (full) flow_->extras()->want_keyboard_again();
      flow_->extras()->update_keyboard_grab();
    }
  }
}

// Where the full-screen toolbar's lights and buttons are, once laid out (for
// the logs and the drives): x in the window, y with the toolbar revealed (its
// top on the window's). Told again when the Dashboard sidebar moves it.
void SessionWindow::log_full_screen_toolbar() {
  Glib::signal_timeout().connect_once(
      [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired() || !toolbar_) return;
        auto log = [this](Gtk::Widget *widget, const char *what) {
          double x = 0, y = 0, rx = 0, ry = 0;
          if (widget &&
              widget->translate_coordinates(overlay_, widget->get_width() / 2.0, widget->get_height() / 2.0, x, y) &&
              widget->translate_coordinates(toolbar_->row(), widget->get_width() / 2.0, widget->get_height() / 2.0, rx,
                                            ry))
            ZUL_LOG_INFO("ZUL:viewer", "Full-screen toolbar shown, {} at {} {}", what, int(x), int(ry));
        };
        log(&toolbar_->row().lights().miniaturize_button(), "minimise light");
        log(toolbar_->row().made_control(toolbar::ToolbarControl::Filestorage), "file storage button");
        log(toolbar_->row().display_button(), "display button");
        log(toolbar_->row().input_button(), "input button");
        log(toolbar_->row().session_button(), "connection button");
        log(toolbar_->row().made_control(toolbar::ToolbarControl::Dashboard), "dashboard button");
      },
      400);
}

SessionWindow::~SessionWindow() {
  *alive_ = false;
  leave_registry();
  std::erase(session_windows(), this);
  place_watch_.disconnect();
  monitors_watch_.disconnect();
  on_monitors_watch_.disconnect();
  if (x_event_display_) {
    g_signal_handler_disconnect(x_event_display_, x_event_handler_);
    g_object_unref(x_event_display_);
  }
  g_signal_remove_emission_hook(g_signal_lookup("event", GDK_TYPE_SURFACE), full_screen_key_hook_);
  g_signal_handler_disconnect(gtk_window_get_toplevels(), toplevels_changed_);
  for (const auto &watch : secondary_watch_) {
    g_signal_handler_disconnect(watch.window, watch.active);
    g_signal_handler_disconnect(watch.window, watch.visible);
    g_object_weak_unref(watch.window, &SessionWindow::forget_secondary_window, this);
  }
  for (GtkWidget *other : key_windows_)
    if (other != GTK_WIDGET(gobj())) g_object_weak_unref(G_OBJECT(other), &SessionWindow::forget_key_window, this);
  grab_hint_timer_.disconnect();
  g_weak_ref_clear(&focus_before_sheet_);
  seamless_.reset();
  surface_state_.disconnect();
  hide_.cancel();
  toolbar_.reset();
  if (flow_) flow_->set_multi_monitor(nullptr);
  multi_.reset();
  // The flow ends while the views it fills are still there.
  flow_ = nullptr;
  coordinator_.reset();
  // The keyboard's focus leaves its widget now, while the window's state
  // is still there: the window's own destruction, after the members are
  // gone, moved it away and the start view's field answered that leave by
  // drawing itself again from the state already freed (the viewer quit
  // with the address field focused).
  gtk_window_set_focus(GTK_WINDOW(gobj()), nullptr);
}

void SessionWindow::connect(const ConnectionData &data) {
  state_.url_text = data.config.url();
  if (flow_)
    flow_->connect(data);
  else
    coordinator_->connect(state_.url_text);
}

void SessionWindow::show_invalid_data(const std::string &entry, const std::string &reason, bool file) {
  state_.url_text = entry;
  if (flow_) {
    flow_->coordinator()->show_invalid_input(entry, reason, file);
    return;
  }
  ui::SessionResult result;
  result.kind = ui::SessionResult::Kind::InvalidData;
  result.detail = "Invalid Connection Data";
  state_.last_session_result = result;
  screens_->show_flow(ui::StartState{});
}

void SessionWindow::leave_registry() {
  if (!registered_) return;
  // The program ends itself when its last window closes.
  SessionRegistry::shared().remove(registered_.get(), false);
  registered_.reset();
}

void SessionWindow::cleanup() {
  leave_registry();
  banner_.set_banner(std::nullopt);
  if (flow_) {
    flow_->coordinator()->close();
    // The session's notices go with its window, from the desktop too (a
    // download's stays: its file is still there to show).
    flow_->coordinator()->clear_all_notifications();
  } else {
    coordinator_->disconnect();
  }
}

}  // namespace zul::viewer
