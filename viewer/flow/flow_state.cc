/*
 * Holds where a session window stands and tells its observers when that changes. A FlowState wraps
 * one case of a variant and derives its number, name and host from the case held, while
 * WindowState stores the current flow, banner, sheet and last result. These four change through
 * setters; setting the flow also calls the one listener afterwards, and setting a banner may start
 * a timer that later removes it by id. Timers hold the window state weakly, so it must be owned by
 * the shared pointer that create returns.
 */
#include "flow/flow_state.hpp"

#include <algorithm>

#include "platform/helpers.hpp"
#include "platform/user_defaults.hpp"

namespace zul::viewer {

namespace {
constexpr const char *kDashboardSidebarKey = "connectionDashboardSidebar";
}

// The cases follow the order of the alternatives in Value, so a case added or moved there shifts
// the numbers here. Index 7, the start state, falls to the default and gives 0.
int FlowState::id() const {
  switch (value_.index()) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    case 3:
    case 4:
    case 5: return 4;
    case 6: return 5;
    default: return 0;
  }
}

std::optional<std::string> FlowState::connected_host() const {
  if (auto *c = get_if<flow::Connected>()) return c->host;
  return std::nullopt;
}

std::string session_panel_title(std::string_view what, const FlowState &state) {
  const auto host = state.connected_host();
  return host && !host->empty() ? *host + " - " + std::string(what) : std::string(what);
}

std::string_view FlowState::name() const {
  // Indexed by the variant's position, so the names must stay in the order of Value's
  // alternatives: index 3 gives "authenticating".
  static constexpr std::string_view kFlowNames[] = {"authenticationPrompt", "certificatePrompt", "sessionPrompt",
                                                    "authenticating",       "connecting",        "configuring",
                                                    "connected",            "start"};
  return kFlowNames[value_.index()];
}

Banner::Banner(Kind kind, std::string icon, std::string message, std::optional<std::string> submessage)
    : id(random_uuid()), kind(kind), icon(std::move(icon)), message(std::move(message)),
      submessage(std::move(submessage)) {}

std::optional<std::chrono::milliseconds> Banner::duration(Kind kind) {
  switch (kind) {
    case Kind::Info: return std::chrono::milliseconds(2000);
    case Kind::Error: return std::chrono::milliseconds(4000);
    case Kind::Critical: break;
  }
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> Banner::lifetime() const {
  if (kind == Kind::Error) return error_reading_time(message, submessage.value_or(std::string()));
  return duration(kind);
}

std::chrono::milliseconds error_reading_time(std::string_view message, std::string_view submessage) {
  std::size_t characters = 0;
  for (const std::string_view text : {message, submessage}) {
    for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // UTF-8 lead bytes
  }
  // Sixty milliseconds a character, held between the limits: 40 characters give 2400 and so 4000,
  // 100 give 6000, and 250 reach 15000 exactly.
  return std::chrono::milliseconds(std::clamp<long>(static_cast<long>(characters) * 60, 4000, 15000));
}

std::string_view SheetContent::id() const {
  static constexpr std::string_view kSheetNames[] = {"alert", "unsafeDownloadPath", "confirmDisconnect",
                                                     "accessibilityPrompt"};
  return kSheetNames[value_.index()];
}

std::shared_ptr<WindowState> WindowState::create(MainLoop &loop, UserDefaults *defaults) {
  return std::shared_ptr<WindowState>(new WindowState(loop, defaults));
}

WindowState::WindowState(MainLoop &loop, UserDefaults *defaults) : loop_(loop), defaults_(defaults) {
  if (defaults_) dashboard_sidebar_preferred_.set(defaults_->boolean(kDashboardSidebarKey));
}

void WindowState::set_flow(FlowState value) {
  flow_.modify([&](FlowState &stored) { stored = std::move(value); });
  if (flow_listener_) flow_listener_(flow_.get());
}

void WindowState::set_banner(std::optional<Banner> value) {
  std::optional<std::chrono::milliseconds> delay;
  std::string id;
  // Both are read before the banner is moved into the observable, after which value can no longer
  // be relied on.
  if (value) {
    delay = value->lifetime();
    id = value->id;
  }
  banner_.set(std::move(value));
  // No banner, or a critical one, starts no timer. A timer from an earlier banner may still fire,
  // but its id no longer matches.
  if (!delay) return;
  std::weak_ptr<WindowState> weak = weak_from_this();
  // Each assignment has its own removal, counted from that assignment (the
  // same banner set again goes when the first one's time is up); the id
  // check keeps a later banner.
  const std::uint64_t key = next_banner_timer_++;
  banner_timers_[key] = loop_.start_timer(*delay, [weak, id, key] {
    auto self = weak.lock();
    if (!self) return;
    self->remove_banner(id);
    self->banner_timers_.erase(key);
  });
}

void WindowState::remove_banner(const std::string &id) {
  if (banner_.get() && banner_.get()->id == id) banner_.set(std::nullopt);
}

void WindowState::set_sheet(std::optional<SheetContent> value) {
  sheet_.modify([&](std::optional<SheetContent> &stored) { stored = std::move(value); });
}

void WindowState::set_last_session_result(std::optional<SessionResult> value) {
  last_session_result_.modify([&](std::optional<SessionResult> &stored) { stored = value; });
}

void WindowState::set_dashboard_sidebar_preferred(bool value) {
  dashboard_sidebar_preferred_.set(value);
  if (defaults_) defaults_->set(kDashboardSidebarKey, value);
}

}  // namespace zul::viewer
