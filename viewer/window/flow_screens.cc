#include "window/flow_screens.hpp"

#include "session/model/display_views.hpp"
#include "session/model/multi_monitor.hpp"
#include "ui/gtk/window_helpers.hpp"
#include "window/session_extras.hpp"
#include "storage/gtk/filestorage_window.hpp"
#include "window/session_features.hpp"

#include <zul/cocoa/client.hpp>
#include <zul/display/display_mapper.hpp>
#include <zul/zul-mappable-view.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/object.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <cmath>
#include <utility>

#include "platform/helpers.hpp"
#include "bridge/cocoa_flow_client.hpp"
#include "dashboard/gtk/dashboard_view.hpp"
#include "diagnostics/gtk/diagnostics_sheet.hpp"
#include "diagnostics/model/diagnostics_report.hpp"
#include "diagnostics/model/system_probes.hpp"
#include "devices/gtk/security_key_prompts.hpp"
#include "platform/i18n.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"
#include "ui/gtk/common.hpp"
#include "ui/gtk/controls.hpp"
#include "ui/model/dialogs.hpp"
#include "flow/session_registry.hpp"
#include "model/connection_data.hpp"
#include "model/options.hpp"
#include "model/preferences.hpp"
#include "model/settings.hpp"
#include "zul/log.hpp"

namespace zul::viewer {

namespace {

constexpr const char *kFlowScreensLog = "ZUL:viewer";

// The sign-in prompt edits credentials of the screens' own type; the answer
// carries them back into the attempt's, and the screens' copy of the
// password is wiped as soon as it is handed over.
ui::AuthenticationPromptState flow_screens_auth_prompt(const flow::AuthenticationPrompt &p) {
  auto typed = std::make_shared<ui::Credentials>(p.model ? p.model->username() : std::string(),
                                                 p.model ? p.model->password() : std::string());
  ui::AuthenticationPromptState out;
  out.host = p.host;
  out.credentials = typed.get();
  out.failed = p.failed;
  out.name = p.name;
  out.completion = [typed, model = p.model, completion = p.completion](bool retry) {
    if (model) {
      model->set_username(typed->username());
      model->set_password(typed->password());
    }
    typed->clear_password();
    if (completion) completion(retry);
  };
  return out;
}

ui::FlowState flow_screens_state(const FlowState &flow) {
  return std::visit(
      [](const auto &s) -> ui::FlowState {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, flow::AuthenticationPrompt>) return flow_screens_auth_prompt(s);
        else if constexpr (std::is_same_v<S, flow::CertificatePrompt>)
          return ui::CertificatePromptState{s.host, s.info, s.flags, s.completion, s.previous, s.expired_trust, s.name};
        else if constexpr (std::is_same_v<S, flow::SessionPrompt>)
          return ui::SessionPromptState{s.host, s.session_ids, s.completion, s.name};
        else if constexpr (std::is_same_v<S, flow::Authenticating>) return ui::AuthenticatingState{s.host};
        else if constexpr (std::is_same_v<S, flow::Connecting>) return ui::ConnectingState{s.host};
        else if constexpr (std::is_same_v<S, flow::Configuring>) return ui::ConfiguringState{s.host};
        else if constexpr (std::is_same_v<S, flow::Connected>) return ui::ConnectedState{s.host};
        else return ui::StartState{};
      },
      flow.value());
}

// The flow's notices go to the window's notice board (and from there to
// the desktop's notifications and the tile's badge).
class FlowScreensNotices final : public FlowNotifications {
 public:
  explicit FlowScreensNotices(std::shared_ptr<Notifications> board) : board_(std::move(board)) {}
  std::string add(NotificationSeverity severity, const std::string &title, const std::string &message,
                  const std::optional<std::string> &subtitle, const std::optional<std::string> &resource, bool pinned,
                  bool system_only) override {
    return board_->add(severity, title, message, subtitle, std::nullopt,
                       Notifications::Extra{resource, pinned, system_only, false});
  }
  std::string add_with_action(NotificationSeverity severity, const std::string &title, const std::string &message,
                              const std::optional<std::string> &subtitle, const NotificationAction &action,
                              bool pinned) override {
    return board_->add(severity, title, message, subtitle, action, Notifications::Extra{std::nullopt, pinned, false, false});
  }
  std::string add_with_buttons(NotificationSeverity severity, const std::string &title, const std::string &message,
                               const std::optional<std::string> &resource, std::vector<NoticeButton> buttons,
                               std::function<void()> dismissed) override {
    return board_->add_owned(severity, title, message, resource, std::move(buttons), std::move(dismissed));
  }
  void remove(std::optional<std::string> &id) override { board_->remove(id); }
  void clear() override { board_->clear(); }

 private:
  std::shared_ptr<Notifications> board_;
};

// Ends one watcher of the window's minimise and restore when released.
class FlowScreensWindowWatch final : public ClientObservation {
 public:
  FlowScreensWindowWatch(std::function<void()> end) : end_(std::move(end)) {}
  ~FlowScreensWindowWatch() override {
    if (end_) end_();
  }

 private:
  std::function<void()> end_;
};

session::Banner flow_screens_banner(const Banner &banner) {
  session::Banner out;
  out.id = banner.id;  // the flow's id: the overlay's guard compares the same ids
  out.kind = banner.kind == Banner::Kind::Critical ? session::Banner::Kind::critical
             : banner.kind == Banner::Kind::Error  ? session::Banner::Kind::error
                                                   : session::Banner::Kind::info;
  out.icon = banner.icon;
  out.message = banner.message;
  out.submessage = banner.submessage;
  return out;
}

}  // namespace

ui::SessionResult screen_session_result(const SessionResult &result) {
  ui::SessionResult out;
  out.detail = result.detail_label();
  out.advice = result.advice();
  std::visit(
      [&out](const auto &v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, SessionResult::Disconnected>) {
          out.kind = ui::SessionResult::Kind::Disconnected;
          out.code = v.reason;
        } else if constexpr (std::is_same_v<V, SessionResult::ConnectionError>) {
          out.kind = ui::SessionResult::Kind::ConnectionError;
          out.code = v.code;
        } else if constexpr (std::is_same_v<V, SessionResult::AuthenticationFailure>) {
          // Only a refusal by the server is an authentication error to the
          // user; a network or TLS failure on the way reads as a connection
          // error.
          out.kind = is_refusal(v.error) ? ui::SessionResult::Kind::AuthenticationError
                                         : ui::SessionResult::Kind::ConnectionError;
          out.code = static_cast<std::uint32_t>(v.error);
        } else {
          out.kind = ui::SessionResult::Kind::InvalidData;
        }
      },
      result.value());
  return out;
}

FlowScreens::FlowScreens(const WindowFlowServices &services, MainLoop &loop, ui::WindowState &screen_state,
                         FlowSurface surface)
    : loop_(loop), screen_state_(screen_state), surface_(std::move(surface)) {
  settings_ = std::make_unique<Settings>(services.cli, *services.defaults);
  preferences_ = services.preferences;
  state_ = WindowState::create(loop_, services.defaults);
  state_->set_flow_listener([this](const FlowState &flow) { on_flow(flow); });

  CoordinatorServices s;
  s.context = g_main_context_default();  // GTK's context, the framework's main queue too
  s.loop = &loop_;
  s.window_state = state_;
  s.history = services.history;
  s.preferences = services.preferences;
  s.settings = settings_.get();
  s.status = status_;
  s.certificate_store = services.certificate_store;
  if (services.cli.reconnect_seconds) s.reconnect_limit = std::chrono::seconds(*services.cli.reconnect_seconds);
  s.close_window = [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.lock() && surface_.close_window) surface_.close_window();
  };
  const ClientFactory make_client = services.make_client ? services.make_client : ClientFactory(make_cocoa_flow_client);
  // The session's client knows its window from the start: the print dialog
  // of a job the server sends as the session opens stands over this window,
  // whichever session window was used last.
  s.make_client = [make_client, window = surface_.window](const ClientParams &params) {
    auto client = make_client(params);
    if (const auto cocoa = client && window ? cocoa_client_of(*client) : nullptr)
      if (Gtk::Window *w = window()) cocoa->setPrintDialogParent(G_OBJECT(w->gobj()));
    return client;
  };
  if (surface_.notifications) {
    notifications_ = std::make_unique<FlowScreensNotices>(surface_.notifications);
    s.notifications = notifications_.get();
  }

  // The window's diagnostics: told of every attempt, run on request.
  SecretStore *secrets = services.diagnostics_secrets;
  if (!secrets) {
    diagnostics_secrets_ = make_libsecret_store(DiagnosticsCredentialStore::service());
    secrets = diagnostics_secrets_.get();
  }
  SystemProbeServices probes;
  probes.context = s.context;
  if (services.defaults) probes.targets = probe_targets_from(*services.defaults);
  probes.make_client = make_client;
  DiagnosticsController::Services d;
  d.context = s.context;
  d.certificate_store = services.certificate_store;
  d.secrets = secrets;
  d.probes = make_system_probes(std::move(probes));
  diagnostics_ = DiagnosticsController::create(std::move(d));
  s.diagnostics = diagnostics_.get();
  metrics_ = Metrics::create(loop_);
  s.hooks.copy_to_pasteboard = [](const std::string &text) { ui::GdkTextClipboard().set_text(text); };
  // The seamless toolbar's disconnect question: an alert over the toolbar,
  // with the sheet's own texts; Escape or closing it is "Cancel".
  s.hooks.confirm_disconnect_alert = [this, alive = std::weak_ptr<bool>(alive_)](const std::string &host,
                                                                                std::function<void(bool)> answer) {
    if (!alive.lock()) return;
    auto model = std::make_shared<ui::ConfirmDisconnectModel>(ui::ConfirmDisconnectSheet{host, std::move(answer)});
    auto dialog = std::make_unique<Gtk::MessageDialog>(model->sheet().title, false, Gtk::MessageType::QUESTION,
                                                       Gtk::ButtonsType::NONE, true);
    dialog->set_secondary_text(model->question());
    dialog->set_title(model->sheet().title);
    dialog->add_button(model->actions().cancel_text(), Gtk::ResponseType::CANCEL);
    dialog->add_button(model->actions().confirm_text(), Gtk::ResponseType::OK);
    dialog->set_default_response(Gtk::ResponseType::OK);
    if (Gtk::Window *bar = surface_.seamless_toolbar ? surface_.seamless_toolbar() : nullptr)
      dialog->set_transient_for(*bar);
    auto *raw = dialog.get();
    dialog->signal_response().connect([model, raw](int response) {
      raw->hide();
      ZUL_LOG_INFO(kFlowScreensLog, "Disconnect question answered: {}",
                   response == Gtk::ResponseType::OK ? "Disconnect" : "Cancel");
      if (response == Gtk::ResponseType::OK)
        model->actions().press_confirm();
      else
        model->actions().press_cancel();
    });
    ZUL_LOG_INFO(kFlowScreensLog, "Disconnect question asked over the seamless toolbar");
    disconnect_alert_ = std::move(dialog);
    disconnect_alert_->present();
  };
  s.save_panel = [this, alive = std::weak_ptr<bool>(alive_)](SavePanelRequest request,
                                                              std::function<void(std::optional<std::string>)> done) {
    Gtk::Window *parent = alive.lock() && surface_.window ? surface_.window() : nullptr;
    ui::show_save_panel(parent,
                        ui::SavePanelSpec{tr("Save"), std::move(request.proposed_name), std::move(request.type_name),
                                          std::move(request.extension), std::move(request.mime_type),
                                          std::move(request.folder)},
                        std::move(done));
  };
  const std::weak_ptr<bool> alive = alive_;
  s.hooks.handle_network_status_change = [this, alive, metrics = metrics_](std::uint32_t status) {
    metrics->set_network_status(status);
    if (alive.lock()) coordinator_->handle_network_status_change(status);
  };
  // The connection's transport as it changes (QUIC, or TCP after a fall
  // back), for the window's metrics.
  s.hooks.set_network_protocol = [metrics = metrics_](std::uint32_t transport) { metrics->set_network_protocol(transport); };
  // The session's end empties the metrics (its series, time to the first
  // frame, transport and network status), before the session's transfers
  // and queues: the next session's dashboard starts from nothing.
  s.hooks.clear_session_models = [metrics = metrics_] { metrics->clear(); };
  s.hooks.handle_display_layout_change = [this, alive](const DisplayLayoutInfo &) {
    if (!alive.lock()) return;
    if (multi_ && multi_->request()) {
      const auto &client = coordinator_->client();
      const auto cocoa = client ? cocoa_client_of(*client) : nullptr;
      const auto layout = cocoa && cocoa->display() ? cocoa->display()->layout() : nullptr;
      if (layout) multi_->handleMultiMonitorLayoutChange(*layout);
      return;
    }
    // A burst of layouts (a server that reports the steps of its own
    // resize) is mapped once, as the last of it: each mapping makes the
    // head's views again.
    if (layout_settling_) return;
    layout_settling_ = true;
    loop_.post([this, alive] {
      if (!alive.lock()) return;
      layout_settling_ = false;
      // The session that sent the layout ended before its turn came (its
      // last layout and the connection's end read together): sizing now
      // would take the loss's record of how the window showed it, and the
      // reconnected session would come back in the start-up mode.
      if (!state_->flow().get().is_connected()) {
        ZUL_LOG_INFO(kFlowScreensLog, "Layout not mapped: its session ended ({})", state_->flow().get().name());
        return;
      }
      if (multi_ && multi_->request()) return;
      map_display();
      if (!sized_session_) {
        sized_session_ = true;
        if (auto shown = std::exchange(shown_at_loss_, std::nullopt))
          show_as_before_the_loss(*shown);
        else
          apply_start_up_full_screen();
        schedule_layout_if_auto();
        return;
      }
      follow_remote_size();
    });
  };
  s.hooks.window_events = [this, alive](std::string_view event, std::function<void(const ClientValue &)> handler)
      -> std::unique_ptr<ClientObservation> {
    if (!alive.lock()) return nullptr;
    bool minimised = false;
    if (event == "windowDidMiniaturize")
      minimised = true;
    else if (event != "windowDidDeminiaturize")
      return nullptr;
    const auto id = next_watcher_++;
    window_watchers_[id] = WindowWatcher{minimised, std::move(handler)};
    return std::make_unique<FlowScreensWindowWatch>([this, alive, id] {
      if (alive.lock()) window_watchers_.erase(id);
    });
  };
  s.hooks.handle_miniaturize_change = [this, alive](bool minimised) {
    if (!alive.lock()) return;
    const auto &client = coordinator_->client();
    const auto cocoa = client ? cocoa_client_of(*client) : nullptr;
    const auto display = cocoa ? cocoa->display() : nullptr;
    if (!display) return;
    ZUL_LOG_INFO(kFlowScreensLog, "Display {}", minimised ? "paused" : "resumed");
    if (minimised)
      display->pause();
    else
      display->resume();
  };
  // The answer to the last outstanding layout request: a pending
  // multi-monitor request checks it against the layout it wished for.
  // The answer itself is judged: the display's layout takes it only with
  // the layout change that follows, so reading that here judged the layout
  // before the answer (a server that gave every head asked for was told it
  // does not support the mode).
  s.hooks.handle_layout_received = [this, alive](const DisplayLayoutInfo &answer) {
    if (!alive.lock() || !multi_ || !multi_->request()) return;
    std::vector<std::shared_ptr<ZulCocoaDisplayHead>> heads;
    for (const auto &r : answer.head_rects) {
      auto head = std::make_shared<ZulCocoaDisplayHead>();
      head->x = r.x, head->y = r.y, head->width = r.width, head->height = r.height;
      heads.push_back(std::move(head));
    }
    multi_->handleLayoutAnswer(ZulCocoaDisplayLayout(heads));
  };
  s.hooks.apply_layout = [this, alive] {
    if (alive.lock()) apply_layout();
  };
  s.hooks.request_classic_single_head = [this, alive] {
    if (alive.lock()) request_classic_single_head();
  };
  s.hooks.rebuild_display_views = [this, alive] {
    if (!alive.lock() || (multi_ && multi_->request())) return;
    mapped_layout_.reset();
    map_display();
  };
  s.hooks.reset_multi_monitor_state = [this, alive] {
    if (!alive.lock()) return;
    // The session ends here, before the window leaves full screen.
    if (sized_session_)
      shown_at_loss_ = ShownAs{multi_ ? multi_->request() : std::nullopt,
                               surface_.is_full_screen && surface_.is_full_screen()};
    if (multi_) multi_->resetMultiMonitorState();
    unmap_display();
  };
  if (services.preferences) {
    SessionExtras::Window window;
    window.is_key = surface_.is_key;
    window.is_full_screen = surface_.is_full_screen;
    window.enter_full_screen = surface_.enter_full_screen;
    window.enter_full_screen_all = surface_.enter_full_screen_all;
    // The connection's Ctrl+Alt+Del and lock shortcuts (the coordinator is
    // made below, before any shortcut can fire).
    window.send_sas = [this] {
      if (coordinator_) coordinator_->send_sas();
    };
    window.lock_session = [this] {
      if (coordinator_) coordinator_->lock_session();
    };
    window.toplevel = surface_.toplevel;
    window.keyboard_grab_changed = surface_.keyboard_grab_changed;
    window.multi_monitor = [this] { return multi_; };
    window.rebuild_display_views = [this] { remap_heads(); };
    window.schedule_layout_if_auto = [this] { schedule_layout_if_auto(); };
    window.schedule_layout = [this] { schedule_layout(); };
    window.quiet_notice = [this](const std::string &title, const std::string &text) {
      ZUL_LOG_INFO(kFlowScreensLog, "Notice: {}: {}", title, text);
      if (surface_.show_notice) surface_.show_notice(title, text);
    };
    extras_ = std::make_unique<SessionExtras>(*settings_, *services.preferences, loop_, state_, status_, nullptr,
                                              std::move(window));
    extras_->install(s.hooks);
  }
  if (services.defaults) {
    SessionFeatures::Services f;
    f.defaults = services.defaults;
    f.loop = &loop_;
    f.settings = settings_.get();
    f.window_state = state_;
    f.status = status_;
    f.notifications = notifications_.get();
    f.objects_of = services.feature_objects;
    f.window = surface_.window;
    features_ = std::make_unique<SessionFeatures>(std::move(f));
    features_->install(s.hooks);
  }
  // The remote's ask for the security key: each prompt says what the
  // person must do with the key at this step (touch it, type its PIN, the
  // attempts left after a wrong one, choose a passkey, agree to register
  // it, set a new PIN) and takes the person's answer; Cancel ends the
  // request's wait for that step, and the remote hears how the step ended
  // ("Request cancelled (pin input)", "Registration not confirmed", ...).
  // Without them the request waited unseen until it timed out.
  s.hooks.register_webauthn_handlers = [this, alive = std::weak_ptr<bool>(alive_),
                                        before = std::move(s.hooks.register_webauthn_handlers)](
                                           const std::shared_ptr<FlowClient> &client) {
    if (before) before(client);
    if (!client) return;
    std::weak_ptr<FlowClient> weak_client = client;
    FlowClient::SecurityKeyHandlers handlers;
    handlers.touch = [this, alive, weak_client](std::uint32_t type, const std::string &site) {
      if (!alive.lock()) return;
      ZUL_LOG_INFO(kFlowScreensLog, "Security key asked for ({}): {}", type, site);
      if (type == 0 || type == 1) {
        security_key_client_ = weak_client;
        show_security_key_prompt(std::make_pair(type, site));
      } else {
        show_security_key_prompt(std::nullopt);
      }
    };
    handlers.pin = [this, alive, weak_client](bool retry, std::uint64_t attempts_left) {
      if (!alive.lock()) return;
      ZUL_LOG_INFO(kFlowScreensLog, "Security key PIN asked for (retry {}, {} attempts left)", retry, attempts_left);
      security_key_client_ = weak_client;
      show_security_key_pin_prompt(retry, attempts_left);
    };
    handlers.pin_blocked = [this, alive](const std::string &message) {
      if (!alive.lock()) return;
      ZUL_LOG_INFO(kFlowScreensLog, "Security key PIN blocked: {}", message);
      show_security_key_prompt(std::nullopt);
      // What the person can do now: the key itself refuses PINs until it
      // is inserted again (or reset).
      state_->set_sheet(sheet::Alert{tr("Security key locked"), message});
    };
    handlers.timed_out = [this, alive](const std::string &message) {
      if (!alive.lock()) return;
      ZUL_LOG_INFO(kFlowScreensLog, "Security key wait ran out: {}", message);
      show_security_key_prompt(std::nullopt);
      // The prompt goes as the wait ends: said, or it seemed to vanish.
      state_->set_sheet(sheet::Alert{tr("Security key request timed out"), message});
    };
    handlers.removed = [this, alive](const std::string &message) {
      if (!alive.lock()) return;
      ZUL_LOG_INFO(kFlowScreensLog, "Security key removed during the request: {}", message);
      show_security_key_prompt(std::nullopt);
      // The prompt goes as the key does: said, or it seemed to vanish.
      state_->set_sheet(sheet::Alert{tr("Security key removed"), message});
    };
    handlers.credential_selection = [this, alive, weak_client](const std::vector<std::string> &names,
                                                               const std::string &site) {
      if (!alive.lock()) return;
      ZUL_LOG_INFO(kFlowScreensLog, "Security key credential choice asked for: {} credentials for {}", names.size(),
                   site);
      security_key_client_ = weak_client;
      show_security_key_credential_prompt(names, site);
    };
    handlers.confirmation = [this, alive, weak_client](const std::string &site, const std::string &user) {
      if (!alive.lock()) return;
      ZUL_LOG_INFO(kFlowScreensLog, "Security key registration asked for: {} at {}", user, site);
      security_key_client_ = weak_client;
      show_security_key_confirmation_prompt(site, user);
    };
    handlers.pin_setup = [this, alive, weak_client] {
      if (!alive.lock()) return;
      ZUL_LOG_INFO(kFlowScreensLog, "Security key new PIN asked for");
      security_key_client_ = weak_client;
      show_security_key_pin_setup_prompt();
    };
    handlers.complete = [this, alive] {
      if (!alive.lock()) return;
      ZUL_LOG_INFO(kFlowScreensLog, "Security key request answered");
      show_security_key_prompt(std::nullopt);
    };
    client->register_security_key_handlers(std::move(handlers));
  };
  coordinator_ = SessionCoordinator::create(std::move(s));
  if (extras_) extras_->set_coordinator(coordinator_);
  poller_ = std::make_unique<ExtensionPoller>(loop_, [this] { return coordinator_->client(); }, *status_);
  watch_sheet();
  watch_banner();
  watch_reconnect();
  watch_result();
}

FlowScreens::~FlowScreens() {
  *alive_ = false;
  disconnect_alert_.reset();
  dashboard_panel_.reset();
  features_.reset();
  poller_.reset();
  if (statistics_timer_) statistics_timer_->invalidate();
  state_->set_flow_listener(nullptr);
  unmap_display();
}

void FlowScreens::connect(const std::string &text) {
  // As the flow reads it: a typed "::1:8443" is the address [::1]:8443.
  const auto address = typed_address(trim_horizontal_space(text));
  ZUL_LOG_INFO(kFlowScreensLog, "Connect requested: {}", loggable_url(address ? address.value() : text));
  coordinator_->connect(std::string_view(text));
}

void FlowScreens::connect(const ConnectionData &data) {
  ZUL_LOG_INFO(kFlowScreensLog, "Connect requested: {}", loggable_url(data.config.url()));
  coordinator_->connect(data);
}

void FlowScreens::diagnose() {
  ZUL_LOG_INFO(kFlowScreensLog, "Diagnostics requested");
  diagnostics_->run();
  if (!surface_.show_widget_sheet) return;
  const std::weak_ptr<bool> alive = alive_;
  // Dismissed after the button's or key's handler has returned: the sheet
  // is destroyed with its dismissal.
  auto close = [this, alive] {
    loop_.post([this, alive] {
      if (alive.lock() && surface_.show_widget_sheet) surface_.show_widget_sheet(nullptr);
    });
  };
  std::weak_ptr<DiagnosticsController> weak = diagnostics_;
  auto report = [weak] {
    if (auto controller = weak.lock()) generate_report(*controller);
  };
  surface_.show_widget_sheet(Gtk::make_managed<DiagnosticsView>(DiagnosticsSheetModel(diagnostics_, close, report)));
}

void FlowScreens::disconnect() { coordinator_->disconnect(); }

void FlowScreens::connect_again() { coordinator_->connect_again(); }

void FlowScreens::sample_statistics() {
  if (const auto &client = coordinator_->client()) {
    if (auto stats = client->statistics()) metrics_->update(*stats);
  }
  statistics_timer_ = loop_.start_timer(std::chrono::milliseconds(1000), [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.lock() && statistics_timer_) sample_statistics();
  });
}

void FlowScreens::show_dashboard(Gtk::Window &parent, std::function<void()> attach) {
  dashboard_attach_ = std::move(attach);
  // The panel cannot be resized and asks for more height than a short
  // screen has (a laptop's 768 points, a 1080p one at 200 %): made to fit
  // the work area of the window's monitor, less its title bar, each time
  // it is shown (the window may have moved to another monitor), its
  // content scrolling, so that nothing is out of reach below the screen.
  const int height = ui::panel_content_limit(parent).value_or(kDashboardPanelHeight);
  if (dashboard_panel_)
    if (auto *view = ui::find_descendant<ConnectionDashboardView>(dashboard_panel_->get_child()))
      view->fit_height(height);
  const bool first = !dashboard_panel_;
  const std::string title = session_panel_title(tr("Dashboard"), state_->flow().get());
  ui::show_panel(dashboard_panel_, &parent, title, [this, height]() -> Gtk::Widget * {
    // "Pin": the panel closes and the window shows the dashboard as its
    // sidebar, which the window's state keeps as the person's preference.
    auto *view = Gtk::make_managed<ConnectionDashboardView>(dashboard_services(), false, state_->dashboard_tab, [this] {
      dashboard_panel_->hide();
      if (dashboard_attach_) dashboard_attach_();
    });
    view->fit_height(height);
    return view;
  });
  // Named for the session each time it is shown (the window may have
  // connected elsewhere since).
  dashboard_panel_->set_title(title);
  // What is typed as it closes goes to the desktop it stands over.
  if (first && dashboard_panel_)
    ui::hand_on_keys_after_close(*dashboard_panel_, [panel = dashboard_panel_.get()](GdkEvent *event) {
      Gtk::Window *over = panel->get_transient_for();
      return over && zul_display_window_hand_key(over->gobj(), event);
    });
}

DashboardServices FlowScreens::dashboard_services() {
  DashboardServices d;
  d.metrics = metrics_;
  d.status = status_;
  d.loop = &loop_;
  d.copy_dashboard_info = [this] { coordinator_->copy_dashboard_info(); };
  d.start_fetching_extensions = [this] { poller_->start(); };
  d.stop_fetching_extensions = [this] { poller_->stop(); };
  return d;
}

Gtk::Widget *FlowScreens::make_attached_dashboard(std::function<void()> open_in_window) {
  return Gtk::make_managed<ConnectionDashboardView>(dashboard_services(), true, state_->dashboard_tab,
                                                    std::move(open_in_window));
}

void FlowScreens::on_flow(const FlowState &flow) {
  ZUL_LOG_INFO(kFlowScreensLog, "Flow state: {}", flow.name());
  if (extras_) extras_->update_keyboard_grab();
  sync_result();
  if (flow.is_start()) {
    shown_at_loss_.reset();
    close_panels();
  }
  // The one connected window's alias names the program and its tile.
  SessionRegistry::shared().update_dock_alias();
  surface_.show_flow(flow_screens_state(flow));
  if (flow.is_connected()) {
    surface_.show_streaming(true);
    map_display();
    if (!statistics_timer_) sample_statistics();
  } else {
    unmap_display();
    sized_session_ = false;
    surface_.show_streaming(false);
    if (statistics_timer_) statistics_timer_->invalidate();
    statistics_timer_.reset();
  }
}

void FlowScreens::close_panels() {
  if (dashboard_panel_ && dashboard_panel_->get_visible()) {
    dashboard_panel_->hide();
    ZUL_LOG_INFO(kFlowScreensLog, "Dashboard panel closed");
  }
  if (features_)
    if (Gtk::Window *storage = features_->filestorage_panel(); storage && storage->get_visible()) {
      storage->hide();
      ZUL_LOG_INFO(kFlowScreensLog, "File Storage closed");
    }
  if (surface_.close_panels) surface_.close_panels();
}

void FlowScreens::sync_result() {
  const auto &result = state_->last_session_result().get();
  screen_state_.last_session_result =
      result ? std::optional<ui::SessionResult>(screen_session_result(*result)) : std::nullopt;
  screen_state_.can_connect_again = coordinator_ && coordinator_->can_connect_again();
  // Whether the attempt that ended can be diagnosed (one that signed in):
  // the start view offers "Diagnose…" only then.
  screen_state_.can_diagnose = state_->can_diagnose.get();
  if (result) {
    const auto &shown = *screen_state_.last_session_result;
    ZUL_LOG_INFO(kFlowScreensLog, "Start screen: {}{}", shown.is_cancelled() ? shown.detail : shown.label(),
                 shown.advice.empty() ? "" : " | " + shown.advice);
  }
}

// The observables announce before they change: read the new value once the
// assignment is over, then watch again.
void FlowScreens::watch_sheet() {
  state_->sheet().track([this, alive = std::weak_ptr<bool>(alive_)] {
    loop_.post([this, alive] {
      if (!alive.lock()) return;
      watch_sheet();
      const auto &sheet = state_->sheet().get();
      if (!sheet) {
        surface_.show_sheet(std::nullopt);
        return;
      }
      ZUL_LOG_INFO(kFlowScreensLog, "Sheet shown: {}", sheet->id());
      std::visit(
          [this](const auto &s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, sheet::ConfirmDisconnect>)
              surface_.show_sheet(ui::SheetContent{ui::ConfirmDisconnectSheet{s.host, s.completion}});
            else if constexpr (std::is_same_v<S, sheet::UnsafeDownloadPath>)
              surface_.show_sheet(ui::SheetContent{ui::UnsafeDownloadPathSheet{s.path, s.completion}});
            else if constexpr (std::is_same_v<S, sheet::AccessibilityPrompt>)
              surface_.show_sheet(ui::SheetContent{ui::AccessibilityPromptSheet{s.completion}});
            else
              show_alert(s);
          },
          sheet->value());
    });
  });
}

// An alert: its title, its message and one button that dismisses it
// (Return too; Escape as well).
void FlowScreens::show_alert(const sheet::Alert &alert) {
  ZUL_LOG_WARN(kFlowScreensLog, "Alert: {}: {}", alert.title, alert.message);
  if (!surface_.show_widget_sheet) return;
  // Cleared after the button's or key's handler has returned: clearing the
  // sheet destroys it.
  auto dismiss = [this, alive = std::weak_ptr<bool>(alive_)] {
    loop_.post([this, alive] {
      if (alive.lock() && state_->sheet().get() && state_->sheet().get()->get_if<sheet::Alert>())
        state_->set_sheet(std::nullopt);
    });
  };
  auto *sheet = Gtk::make_managed<ui::DialogSheet>(ui::DialogSheetModel{alert.title, ui::DialogSheetModel::kDefaultWidth, dismiss});
  auto *message = ui::make_text(alert.message, "zul-secondary");
  message->set_max_width_chars(1);
  sheet->add(*message);
  auto *ok = ui::make_wide_button(tr("OK"));
  ok->add_css_class("suggested-action");
  ok->signal_clicked().connect(dismiss);
  sheet->add(*ok);
  sheet->set_default_action(dismiss);
  surface_.show_widget_sheet(sheet);
  ok->grab_focus();
}

void FlowScreens::show_security_key_prompt(std::optional<std::pair<std::uint32_t, std::string>> touch) {
  if (!surface_.show_widget_sheet) return;
  if (!touch) {
    // Only our own prompt goes: an alert shown since stays.
    if (security_key_prompt_ != nullptr) surface_.show_widget_sheet(nullptr);
    security_key_prompt_ = nullptr;
    return;
  }
  // Cancel answers the remote once; the prompt goes when the request is
  // answered (the complete handler), or at once here if the client is gone.
  auto cancel = [this, alive = std::weak_ptr<bool>(alive_)] {
    loop_.post([this, alive] {
      if (!alive.lock()) return;
      ZUL_LOG_INFO(kFlowScreensLog, "Security key request cancelled by the user");
      if (auto client = security_key_client_.lock()) client->cancel_security_key();
      show_security_key_prompt(std::nullopt);
    });
  };
  auto *sheet = Gtk::make_managed<devices::SecurityKeyTouchPrompt>(touch->first, touch->second, cancel);
  security_key_prompt_ = sheet;
  surface_.show_widget_sheet(sheet);
  // The keyboard goes to the prompt's Cancel, as the remote's typing
  // waits for the key anyway: Return or Space answers it, Escape too.
  sheet->child_focus(Gtk::DirectionType::TAB_FORWARD);
}

// The answer of a prompt that asks for a PIN: the PIN goes to the key's
// request once (and is wiped), or Cancel (Escape) ends the request's wait
// for it; the prompt goes at once either way.
std::function<void(std::optional<std::string>)> FlowScreens::security_key_pin_answer(const char *given) {
  return [this, given, alive = std::weak_ptr<bool>(alive_)](std::optional<std::string> pin) {
    auto held = std::make_shared<std::optional<std::string>>(std::move(pin));
    loop_.post([this, given, alive, held] {
      if (!alive.lock()) {
        if (*held) devices::wipe_secret(**held);
        return;
      }
      auto client = security_key_client_.lock();
      if (*held) {
        ZUL_LOG_INFO(kFlowScreensLog, "{}", given);
        if (client) client->set_security_key_pin(**held);
        devices::wipe_secret(**held);
      } else {
        ZUL_LOG_INFO(kFlowScreensLog, "Security key request cancelled by the user");
        if (client) client->cancel_security_key();
      }
      show_security_key_prompt(std::nullopt);
    });
  };
}

void FlowScreens::show_security_key_pin_prompt(bool retry, std::uint64_t attempts_left) {
  if (!surface_.show_widget_sheet) return;
  // The key checks the PIN and asks again, with the attempts left, when it
  // was wrong.
  auto *sheet = Gtk::make_managed<devices::SecurityKeyPinPrompt>(retry, attempts_left,
                                                                 security_key_pin_answer("Security key PIN given"));
  security_key_prompt_ = sheet;
  surface_.show_widget_sheet(sheet);
  // The keyboard goes to the PIN's field at once: the person types the PIN
  // without a click first, and none of it reaches the remote.
  if (!sheet->field().grab_focus()) ZUL_LOG_WARN(kFlowScreensLog, "The security key's PIN field did not take the keyboard");
}

void FlowScreens::show_security_key_confirmation_prompt(const std::string &site, const std::string &user) {
  if (!surface_.show_widget_sheet) return;
  // Next lets the key's request go on to register the key; Cancel (Escape)
  // ends it.
  auto answer = [this, alive = std::weak_ptr<bool>(alive_)](bool yes) {
    loop_.post([this, alive, yes] {
      if (!alive.lock()) return;
      auto client = security_key_client_.lock();
      if (yes) {
        ZUL_LOG_INFO(kFlowScreensLog, "Security key registration confirmed");
        if (client) client->confirm_security_key();
      } else {
        ZUL_LOG_INFO(kFlowScreensLog, "Security key request cancelled by the user");
        if (client) client->cancel_security_key();
      }
      show_security_key_prompt(std::nullopt);
    });
  };
  auto *sheet = Gtk::make_managed<devices::SecurityKeyConfirmationPrompt>(user, site, answer);
  security_key_prompt_ = sheet;
  surface_.show_widget_sheet(sheet);
  // Return (Next) and Escape (Cancel) answer it without a click first.
  sheet->child_focus(Gtk::DirectionType::TAB_FORWARD);
}

void FlowScreens::show_security_key_pin_setup_prompt() {
  if (!surface_.show_widget_sheet) return;
  auto *sheet = Gtk::make_managed<devices::SecurityKeyPinSetupPrompt>(security_key_pin_answer("Security key new PIN given"));
  security_key_prompt_ = sheet;
  surface_.show_widget_sheet(sheet);
  if (!sheet->pin_field().grab_focus())
    ZUL_LOG_WARN(kFlowScreensLog, "The security key's new PIN field did not take the keyboard");
}

void FlowScreens::show_security_key_credential_prompt(const std::vector<std::string> &names, const std::string &site) {
  if (!surface_.show_widget_sheet) return;
  // The chosen credential goes to the key's request once, or Cancel
  // (Escape) ends the request's wait for the choice.
  auto answer = [this, alive = std::weak_ptr<bool>(alive_)](std::optional<std::size_t> index) {
    loop_.post([this, alive, index] {
      if (!alive.lock()) return;
      auto client = security_key_client_.lock();
      if (index) {
        ZUL_LOG_INFO(kFlowScreensLog, "Security key credential {} chosen", *index);
        if (client) client->select_security_key_credential(static_cast<std::int32_t>(*index));
      } else {
        ZUL_LOG_INFO(kFlowScreensLog, "Security key request cancelled by the user");
        if (client) client->cancel_security_key();
      }
      show_security_key_prompt(std::nullopt);
    });
  };
  auto *sheet = Gtk::make_managed<devices::SecurityKeyCredentialPrompt>(names, site, answer);
  security_key_prompt_ = sheet;
  surface_.show_widget_sheet(sheet);
  // Up and Down choose at once, Return takes the choice.
  sheet->list().grab_focus();
}

void FlowScreens::watch_banner() {
  state_->banner().track([this, alive = std::weak_ptr<bool>(alive_)] {
    loop_.post([this, alive] {
      if (!alive.lock()) return;
      watch_banner();
      const auto &banner = state_->banner().get();
      if (banner)
        ZUL_LOG_INFO(kFlowScreensLog, "Banner: {}{}", banner->message,
                     banner->submessage ? ": " + *banner->submessage : std::string());
      else
        ZUL_LOG_INFO(kFlowScreensLog, "Banner: gone");
      if (!surface_.show_banner) return;
      // The start view says how the session ended in its status line, where
      // the window's middle would have the same words a second time, lying
      // over that line and the Connect button until they faded.
      const auto &result = state_->last_session_result().get();
      if (banner && result && state_->flow().get().is_start() && banner->message == result->label()) {
        ZUL_LOG_INFO(kFlowScreensLog, "Banner not shown: the start screen says it");
        surface_.show_banner(std::nullopt);
        return;
      }
      surface_.show_banner(banner ? std::optional<session::Banner>(flow_screens_banner(*banner)) : std::nullopt);
    });
  });
}

void FlowScreens::watch_reconnect() {
  state_->reconnect_notice.track([this, alive = std::weak_ptr<bool>(alive_)] {
    loop_.post([this, alive] {
      if (!alive.lock()) return;
      watch_reconnect();
      const auto &notice = state_->reconnect_notice.get();
      if (notice)
        ZUL_LOG_INFO(kFlowScreensLog, "Reconnect strip: {} {}", notice->message, notice->detail);
      else
        ZUL_LOG_INFO(kFlowScreensLog, "Reconnect strip: gone");
      if (surface_.show_reconnect) surface_.show_reconnect(notice);
    });
  });
}

// A result set while the start view shows: the start view shows it too.
void FlowScreens::watch_result() {
  state_->last_session_result().track([this, alive = std::weak_ptr<bool>(alive_)] {
    loop_.post([this, alive] {
      if (!alive.lock()) return;
      watch_result();
      sync_result();
      if (state_->flow().get().is_start()) surface_.show_flow(ui::StartState{});
    });
  });
}

void FlowScreens::window_minimised(bool minimised) {
  // A copy: a handler may end watchers.
  std::vector<std::function<void(const ClientValue &)>> handlers;
  for (const auto &[id, watcher] : window_watchers_)
    if (watcher.minimised == minimised) handlers.push_back(watcher.handler);
  for (const auto &handler : handlers) handler(ClientValue{});
}

void FlowScreens::content_size_changed(double width, double height) {
  if (width == content_width_ && height == content_height_) return;
  content_width_ = width;
  content_height_ = height;
  schedule_layout_if_auto();
}

// The remote took a size of its own (a person or program there changed its
// resolution) or answered with another than asked: on Auto it is asked for
// the window's size again, the desktop shown 1:1 rather than scaled into a
// letterbox. Asked a few times only: a server that keeps its own size is
// then shown scaled, and told so in the log.
void FlowScreens::follow_remote_size() {
  if (!std::holds_alternative<Resolution::Auto>(settings_->resolution().get().value)) return;
  if (!status_->supports_resize.get() || !status_->is_exclusive().get()) return;
  // The remote's windows shown as local ones: the window's size is not
  // what the desktop is for.
  if (status_->seamless_active.get()) return;
  // An answer still to come settles it.
  if (coordinator_->pending_layouts() > 0) return;
  const auto shown = current_layout();
  if (!shown) return;
  const auto wished = wished_size();
  if (!wished) return;
  // Heads of its own are no size the window asked for either.
  const session::PixelSize remote =
      shown->heads == 1 ? session::PixelSize{static_cast<std::uint32_t>(std::lround(shown->width)),
                                              static_cast<std::uint32_t>(std::lround(shown->height))}
                        : session::PixelSize{};
  switch (follower_.settled(remote, *wished, loop_.now())) {
    case session::AutoSizeFollower::Step::Matches:
    case session::AutoSizeFollower::Step::GaveUp:
      return;
    case session::AutoSizeFollower::Step::AskAgain:
      ZUL_LOG_INFO(kFlowScreensLog, "Remote desktop changed to {}x{} ({} heads): asking for the window's {}x{} again",
                   shown->width, shown->height, shown->heads, wished->width, wished->height);
      coordinator_->layout_changed();
      return;
    case session::AutoSizeFollower::Step::GiveUp:
      ZUL_LOG_INFO(kFlowScreensLog, "Remote desktop keeps {}x{} ({} heads), not the window's {}x{}: shown scaled",
                   shown->width, shown->height, shown->heads, wished->width, wished->height);
      return;
  }
}

std::optional<session::PixelSize> FlowScreens::wished_size() const {
  const double scale =
      settings_->high_pixel_density().get() && surface_.scale_factor ? surface_.scale_factor() : 1.0;
  const auto size = session::requested_size(settings_->resolution().get(), content_width_, content_height_, scale);
  if (!size || size->width == 0 || size->height == 0) return std::nullopt;
  return size;
}

void FlowScreens::show_as_before_the_loss(const ShownAs &shown) {
  if (shown.monitors && multi_) {
    auto monitors = multi_->present_monitors(*shown.monitors);
    if (!monitors.empty()) {
      ZUL_LOG_INFO(kFlowScreensLog, "Reconnected session shown as before: {} monitors", monitors.size());
      multi_->applyMultiMonitor(std::move(monitors));
      return;
    }
  }
  if (shown.monitors || shown.full_screen) {
    ZUL_LOG_INFO(kFlowScreensLog, "Reconnected session shown as before: full screen");
    if (surface_.enter_full_screen) surface_.enter_full_screen();
    return;
  }
  ZUL_LOG_INFO(kFlowScreensLog, "Reconnected session shown as before: in the window");
}

// The session's first layout: the full-screen mode asked for at start-up
// (the command line's, else the connection file's) is entered once.
void FlowScreens::apply_start_up_full_screen() {
  if (!preferences_) return;
  const auto &config = coordinator_->connection_config();
  switch (preferences_->resolved_fullscreen_mode(config ? config->fullscreen_mode : FullscreenMode::None)) {
    case FullscreenMode::Fullscreen:
      ZUL_LOG_INFO(kFlowScreensLog, "Start-up full screen: current monitor");
      if (surface_.enter_full_screen) surface_.enter_full_screen();
      break;
    case FullscreenMode::AllMonitors:
      ZUL_LOG_INFO(kFlowScreensLog, "Start-up full screen: all monitors");
      if (surface_.enter_full_screen_all) surface_.enter_full_screen_all();
      break;
    case FullscreenMode::None:
      break;
  }
}

void FlowScreens::schedule_layout_if_auto() {
  if (surface_.hiding && surface_.hiding()) return;
  if (multi_ && multi_->request()) return;
  if (!std::holds_alternative<Resolution::Auto>(settings_->resolution().get().value)) return;
  if (!status_->supports_resize.get() || !status_->is_exclusive().get()) return;
  follower_.restart();
  coordinator_->layout_changed();
}

void FlowScreens::schedule_layout() {
  if (!status_->supports_resize.get() || !status_->is_exclusive().get()) return;
  follower_.restart();
  coordinator_->layout_changed();
}

void FlowScreens::apply_layout() {
  if (multi_ && multi_->request()) return;
  if (!status_->supports_resize.get()) return;
  const auto &client = coordinator_->client();
  const auto cocoa = client ? cocoa_client_of(*client) : nullptr;
  const auto display = cocoa ? cocoa->display() : nullptr;
  if (!display) return;
  const auto size = wished_size();
  if (!size) return;
  // The remote at that size already, nothing asked and unanswered: a
  // request would only make it send its whole screen again.
  if (const auto shown = current_layout(); shown && shown->heads == 1 && shown->width == size->width &&
                                           shown->height == size->height && coordinator_->pending_layouts() == 0) {
    ZUL_LOG_INFO(kFlowScreensLog, "Layout {}x{} not requested: the remote desktop has it", size->width, size->height);
    return;
  }
  ZUL_LOG_INFO(kFlowScreensLog, "Requesting layout {}x{}", size->width, size->height);
  coordinator_->layout_requested();
  display->requestLayout(session::single_head_layout(*size));
}

void FlowScreens::request_classic_single_head() {
  if (multi_ && multi_->request()) return;
  const auto &client = coordinator_->client();
  const auto cocoa = client ? cocoa_client_of(*client) : nullptr;
  const auto display = cocoa ? cocoa->display() : nullptr;
  if (!display) return;
  const double scale =
      settings_->high_pixel_density().get() && surface_.scale_factor ? surface_.scale_factor() : 1.0;
  const auto size = session::window_pixels(content_width_, content_height_, scale);
  if (size.width == 0 || size.height == 0) return;
  ZUL_LOG_INFO(kFlowScreensLog, "Requesting classic single head {}x{}", size.width, size.height);
  coordinator_->layout_requested();
  display->requestLayout(session::single_head_layout(size));
}

std::optional<DisplayLayoutInfo> FlowScreens::current_layout() const {
  const auto &client = coordinator_ ? coordinator_->client() : nullptr;
  const auto cocoa = client ? cocoa_client_of(*client) : nullptr;
  const auto display = cocoa ? cocoa->display() : nullptr;
  const auto layout = display ? display->layout() : nullptr;
  if (!layout || layout->heads().empty()) return std::nullopt;
  return DisplayLayoutInfo{layout->virtualSize().width, layout->virtualSize().height,
                           static_cast<std::uint32_t>(layout->heads().size())};
}

void FlowScreens::remap_heads() {
  if (!views_.empty() && mapped_layout_ && mapped_layout_ == current_layout() && mapped_scale_ == view_scale() &&
      mapped_high_density_ == settings_->high_pixel_density().get()) {
    ZUL_LOG_INFO(kFlowScreensLog, "Display views kept: built for this layout ({}x{}, {} heads) already",
                 mapped_layout_->width, mapped_layout_->height, mapped_layout_->heads);
    return;
  }
  mapped_layout_.reset();
  map_display();
}

void FlowScreens::map_display() {
  if (!state_->flow().get().is_connected()) return;
  const auto &client = coordinator_->client();
  const auto cocoa = client ? cocoa_client_of(*client) : nullptr;
  const auto display = cocoa ? cocoa->display() : nullptr;
  const auto layout = display ? display->layout() : nullptr;
  if (!layout || layout->heads().empty()) return;
  // The remote's windows are shown as windows of this desktop: there is no
  // desktop of heads to show in the session window (leaving seamless
  // windows maps the layout it then has).
  if (coordinator_->is_seamless_active()) return;
  const DisplayLayoutInfo info{layout->virtualSize().width, layout->virtualSize().height,
                               static_cast<std::uint32_t>(layout->heads().size())};
  if (mapped_layout_ == info && !views_.empty()) return;

  // Unmap first: the old containers go with the old document.
  if (!views_.empty()) display->resetMappings();
  for (auto *view : views_) zul_display_view_unref(view);
  views_.clear();
  const auto heads = surface_.layout_heads(*layout);
  std::vector<zul::display::DisplayMapping> mappings;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    views_.push_back(zul_cocoa_display_view_new(GTK_WIDGET(heads[i]->gobj())));
    mappings.push_back({views_.back(), static_cast<std::uint32_t>(i)});
  }
  std::optional<zul::cocoa::ObjcError> error;
  if (!display->map(mappings, &error)) {
    // The session goes on: the resolutions offered still follow the
    // remote's layout.
    ZUL_LOG_ERROR(kFlowScreensLog, "Failed to map displays: {} ({})", error ? error->code : 0,
                  error ? error->localized_description() : "");
    update_resolutions(info.width, info.height, mappings.size());
    return;
  }
  mapped_layout_ = info;
  mapped_scale_ = view_scale();
  mapped_high_density_ = settings_->high_pixel_density().get();
  ZUL_LOG_INFO(kFlowScreensLog, "Display mapped: {} heads, {}x{}", mappings.size(), info.width, info.height);
  update_resolutions(info.width, info.height, mappings.size());
}

void FlowScreens::update_resolutions(std::uint32_t width, std::uint32_t height, std::size_t heads) {
  const auto &client = coordinator_ ? coordinator_->client() : nullptr;
  const auto cocoa = client ? cocoa_client_of(*client) : nullptr;
  const auto display = cocoa ? cocoa->display() : nullptr;
  const std::string label = session::resolution_label(width, height, heads);
  status_->current_resolution.set(Resolution::current(label));
  status_->fixed_resolutions.set(session::fixed_resolutions(width, height, display ? display->caps() : nullptr));
  settings_->set_resolution(session::adjusted_resolution(settings_->resolution().get(), width, height, label));
}

bool FlowScreens::map_heads_into(const std::vector<std::pair<Gtk::Widget *, std::uint32_t>> &targets,
                                 int &error_code) {
  const auto &client = coordinator_->client();
  const auto cocoa = client ? cocoa_client_of(*client) : nullptr;
  const auto display = cocoa ? cocoa->display() : nullptr;
  if (!display) return false;
  if (!views_.empty()) display->resetMappings();
  for (auto *view : views_) zul_display_view_unref(view);
  views_.clear();
  std::vector<zul::display::DisplayMapping> mappings;
  for (const auto &[widget, head] : targets) {
    views_.push_back(zul_cocoa_display_view_new(GTK_WIDGET(widget->gobj())));
    mappings.push_back({views_.back(), head});
  }
  std::optional<zul::cocoa::ObjcError> error;
  if (!display->map(mappings, &error)) {
    error_code = error ? error->code : 0;
    return false;
  }
  mapped_layout_.reset();
  ZUL_LOG_INFO(kFlowScreensLog, "Display mapped over {} monitors", mappings.size());
  return true;
}

void FlowScreens::unmap_display() {
  if (views_.empty()) return;
  const auto &client = coordinator_ ? coordinator_->client() : nullptr;
  const auto cocoa = client ? cocoa_client_of(*client) : nullptr;
  if (const auto display = cocoa ? cocoa->display() : nullptr) display->resetMappings();
  for (auto *view : views_) zul_display_view_unref(view);
  views_.clear();
  mapped_layout_.reset();
  if (surface_.clear_heads) surface_.clear_heads();
}

}  // namespace zul::viewer
