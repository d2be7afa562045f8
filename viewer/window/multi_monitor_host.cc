/*
 * Carries out on the session window what the multi-monitor mode decides, and answers what the mode
 * asks about screens, display and settings. The mode is created on this host and calls back into
 * it; display work goes through the flow to the framework's display, window work to the session
 * window. When heads are mapped, the primary one goes into the session window and each other one
 * into a window of its own. The screen given to the session window is remembered and preferred
 * over GDK's answer until full screen is left through this host.
 */
#include "window/multi_monitor_host.hpp"

#include <zul/cocoa/client.hpp>
#include <zul/cocoa/feature_objects.hpp>
#include <gdkmm/display.h>
#include <gdkmm/monitor.h>
#include <gdkmm/rectangle.h>
#include <glibmm/main.h>
#include <glibmm/refptr.h>
#include <gtkmm/widget.h>

#include <utility>

#include "bridge/cocoa_flow_client.hpp"
#include "model/settings.hpp"
#include "platform/i18n.hpp"
#include "window/screen_watch.hpp"
#include "window/session_extras.hpp"
#include "window/session_window.hpp"
#include "zul/log.hpp"

namespace zul::viewer {

namespace {

// Null without a coordinator, a client or a framework client behind it. Callers look the display
// up on each call and test it, so none is kept past its session.
std::shared_ptr<ZulCocoaDisplay> host_display(FlowScreens &flow) {
  const auto &client = flow.coordinator() ? flow.coordinator()->client() : nullptr;
  const auto cocoa = client ? cocoa_client_of(*client) : nullptr;
  return cocoa ? cocoa->display() : nullptr;
}

}  // namespace

WindowMultiMonitorHost::WindowMultiMonitorHost(SessionWindow &window, FlowScreens &flow)
    : window_(window), flow_(flow), mode_(session::MultiMonitor::create(*this)) {}

WindowMultiMonitorHost::~WindowMultiMonitorHost() {
  *screens_watched_ = false;
  // The flag is cleared first: the watch's callback shares it and would otherwise reach a mode
  // that is going away. The picker is only lent to the window, so its sheet is dismissed while the
  // object still exists.
  screens_watch_.reset();
  if (picker_) window_.dismiss_sheet();
  heads_.close_all();
}

std::vector<session::Screen> WindowMultiMonitorHost::screens() { return toolbar::gdk_screens(gdk_display_get_default()); }

session::Screen WindowMultiMonitorHost::window_screen() {
  if (on_screen_) return on_screen_;
  auto surface = window_.get_surface();
  auto display = Gdk::Display::get_default();
  auto monitor = surface && display ? display->get_monitor_at_surface(surface) : Glib::RefPtr<Gdk::Monitor>();
  const auto all = screens();
  if (monitor) {
    Gdk::Rectangle g;
    monitor->get_geometry(g);
    // Matched by position and width: a monitor at (1920, 0), 2560 wide, finds the screen with x
    // 1920, y 0 and width 2560.
    for (const auto &s : all)
      if (int(s->x) == g.get_x() && int(s->y) == g.get_y() && int(s->width) == g.get_width()) return s;
  }
  // Null only when there are no screens at all.
  return all.empty() ? nullptr : all.front();
}

bool WindowMultiMonitorHost::has_client() { return host_display(flow_) != nullptr; }

std::shared_ptr<ZulCocoaDisplayLayout> WindowMultiMonitorHost::display_layout() {
  auto d = host_display(flow_);
  return d ? d->layout() : nullptr;
}

std::shared_ptr<ZulCocoaDisplayCaps> WindowMultiMonitorHost::display_caps() {
  auto d = host_display(flow_);
  return d ? d->caps() : nullptr;
}

bool WindowMultiMonitorHost::supports_resize() { return flow_.status()->supports_resize.get(); }
bool WindowMultiMonitorHost::high_pixel_density() { return flow_.settings().high_pixel_density().get(); }

void WindowMultiMonitorHost::request_layout(const ZulCocoaDisplayLayout &layout) {
  if (auto d = host_display(flow_)) {
    // The coordinator is told before the request goes out, and not at all when there is no display
    // to ask.
    flow_.coordinator()->layout_requested();
    d->requestLayout(layout);
  }
}

void WindowMultiMonitorHost::clear_display_views() { flow_.unmap_heads(); }

void WindowMultiMonitorHost::rebuild_display_views() { flow_.remap_heads(); }

void WindowMultiMonitorHost::update_resolutions(ZulCocoaSize size, std::size_t heads) {
  flow_.update_resolutions(static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height), heads);
}

void WindowMultiMonitorHost::move_window_to(const session::Screen &screen) {
  on_screen_ = screen;
  // Not exit_full_screen() of this host, which would forget the screen just stored.
  if (window_.is_fullscreen()) window_.unfullscreen();
  toolbar::place_on_screen(window_, screen);
}

bool WindowMultiMonitorHost::window_is_full_screen() { return window_.is_fullscreen(); }

void WindowMultiMonitorHost::enter_full_screen() {
  if (auto monitor = toolbar::gdk_monitor_of(window_screen()))
    window_.fullscreen_on_monitor(monitor);
  else
    window_.enter_full_screen();
}

void WindowMultiMonitorHost::exit_full_screen() {
  // From here window_screen() asks GDK again where the window is.
  on_screen_.reset();
  window_.exit_full_screen();
}

// Collects one (container, head index) pair per placement, in the order given, and maps them in a
// single call. A primary head 0 and a second head 1 give {session window's container, 0} and {new
// window's content, 1}. The result and error code are the flow's.
bool WindowMultiMonitorHost::map_heads(const std::vector<session::HeadPlacement> &placements, int &error_code) {
  std::vector<std::pair<Gtk::Widget *, std::uint32_t>> targets;
  for (const auto &p : placements) {
    if (p.primary) {
      on_screen_ = p.screen;
      targets.emplace_back(window_.streaming_view().single_container(p.screen->width, p.screen->height), static_cast<std::uint32_t>(p.head_index));
      continue;
    }
    auto *content = heads_.open(p.screen, [this] {
      if (flow_.extras()) flow_.extras()->update_keyboard_grab();
    });
    // F11 and the release chord work in every window of the session.
    if (auto *head = dynamic_cast<Gtk::Window *>(content->get_root())) window_.watch_window_keys(*head);
    targets.emplace_back(content, static_cast<std::uint32_t>(p.head_index));
  }
  return flow_.map_heads_into(targets, error_code);
}

void WindowMultiMonitorHost::show_full_screen_failure(const std::string &reason) {
  flow_.window_state()->set_banner(
      Banner(Banner::Kind::Error, "exclamationmark.circle", tr("Can't Enter Full Screen"), reason));
  // The desktop's notice names the session it is about, as the session's
  // other notices do: with two windows the person can tell which one.
  std::optional<std::string> host;
  // Without connection info the host stays empty and the notice names no session.
  if (const auto &info = flow_.status()->connection_info().get()) host = info->host;
  window_.notifications()->add(NotificationSeverity::warning, tr("Can't Enter Full Screen"), reason, host);
}

void WindowMultiMonitorHost::set_is_multi_monitor(bool value) {
  flow_.window_state()->is_multi_monitor.set(value);
  // The keyboard grab is not held across the monitors' windows.
  if (flow_.extras()) flow_.extras()->update_keyboard_grab();
}

void WindowMultiMonitorHost::show_monitor_picker(
    std::function<void(std::optional<std::vector<session::Monitor>>)> completion) {
  // An earlier picker is taken down first, since assigning over picker_ would destroy a sheet the
  // window still shows.
  clear_sheet();
  picker_ = std::make_unique<toolbar::MonitorPickerSheet>([this] { return screens(); }, toolbar::gdk_monitor_of,
                                                          std::move(completion));
  window_.present_sheet(*picker_);
  ZUL_LOG_INFO("ZUL:viewer", "Monitor picker shown ({} tiles)", picker_->tiles().size());
}

void WindowMultiMonitorHost::clear_sheet() {
  if (!picker_) return;
  window_.dismiss_sheet();
  // The empty closure only owns the sheet, which dies with it; the move leaves picker_ null, so a
  // second call returns at once.
  ZUL_LOG_INFO("ZUL:viewer", "Monitor picker dismissed");
  // Not destroyed inside its own answer: later, on the main loop.
  run_when_idle([sheet = std::shared_ptr<toolbar::MonitorPickerSheet>(std::move(picker_))] {});
}

void WindowMultiMonitorHost::watch_screens(bool on) {
  // A monitor set to another resolution stays in GDK's list and only
  // changes its geometry: the list's signal alone missed it, and the mode
  // went on with a head of the old size squeezed onto the monitor.
  // The mode may end inside the watch's own signal: the watch goes later,
  // told to report nothing more.
  *screens_watched_ = false;
  if (screens_watch_) run_when_idle([gone = std::exchange(screens_watch_, nullptr)] {});
  if (!on) return;
  // Each watch gets its own flag: an old watch still waiting to be freed keeps its false one and
  // stays silent when watching is turned on again.
  screens_watched_ = std::make_shared<bool>(true);
  screens_watch_ = watch_gdk_screens(gdk_display_get_default(), [this, watched = screens_watched_] {
    if (*watched) mode_->screens_changed();
  });
}

}  // namespace zul::viewer
