/*
 * Drives one window's session from the entered address to its end and, after a network loss,
 * through the attempts to bring it back. start_connection makes a task and run_sequence takes it
 * through sign-in, connect, configuration and fulfilment, each step returning either a value or a
 * failure that stop handles. The task lives in connection_task_ until fulfilment moves its client
 * to client_; reconnect_ is set while a lost session is being retried. Late callbacks hold the
 * coordinator weakly and stop compares tasks, so an attempt that has been replaced cannot end the
 * current one.
 */
#include "flow/session_coordinator.hpp"

#include <glib.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/constants.hpp"
#include "platform/helpers.hpp"
#include "app/run_outcome.hpp"
#include "platform/temp_dir.hpp"
#include "flow/auth_proxy_config.hpp"
#include "flow/channel_trouble.hpp"
#include "flow/idle_warning.hpp"
#include "flow/session_registry.hpp"
#include "model/connection_history.hpp"
#include "model/preferences.hpp"
#include "model/settings.hpp"
#include "platform/i18n.hpp"
#include "wuk/runtime/main_context.h"
#include "zul/log.hpp"

namespace zul::viewer {

namespace {

constexpr const char *kFlowLogTarget = "ZUL:viewer";
// layout_changed restarts this wait on each call, so a window dragged through many sizes leads to
// one layout request, half a second after the last change.
constexpr std::chrono::milliseconds kResizeDelay(500);

// Hooks are optional. Calling an empty std::function throws std::bad_function_call, so an unset
// hook is passed over here and the callers need no test of their own.
template <class F>
void call_hook(const F &hook, auto &&...args) {
  if (hook) hook(std::forward<decltype(args)>(args)...);
}

// Gives null when the value holds another type, which includes the empty monostate, so handlers
// test the pointer before they read it.
template <class T>
const T *coordinator_value(const ClientValue &value) {
  return std::get_if<T>(&value);
}

// Replaces the first occurrence alone and returns the text unchanged when the placeholder is
// missing, as in a translation that leaves it out: "%@ to toggle" with the label Ctrl+M becomes
// "Ctrl+M to toggle".
std::string coordinator_replace(std::string text, std::string_view placeholder, const std::string &value) {
  auto at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
  return text;
}

// The layout debounce's subscription: released, no more layout applies.
class LayoutSubscription final : public ClientObservation {
 public:
  // The flag is shared with the coordinator and with a waiting layout timer. Creating the
  // subscription turns it on and destroying it turns it off, so clearing kvo_subscriptions_ also
  // silences a timer that is already running.
  explicit LayoutSubscription(std::shared_ptr<bool> active) : active_(std::move(active)) { *active_ = true; }
  ~LayoutSubscription() override { *active_ = false; }

 private:
  std::shared_ptr<bool> active_;
};

}  // namespace

// The coroutine lambda captures nothing and takes its configuration by value, so what it needs
// sits in its own frame and it can outlive this call. A creation error is passed on unchanged for
// coordinator_auth_failure to translate, and a success is converted to the protocol type the
// sign-in steps work with.
AuthenticatorFactory library_authenticator_factory() {
  return [](zulauth::AuthenticatorConfig config)
             -> wuk::rt::Task<
                 wuk::Result<std::shared_ptr<zulauth::AuthenticatorProtocol>, zulauth::BindingError>> {
    auto made_future = zulauth::Authenticator::create(std::move(config));
    auto made = co_await made_future;
    if (!made) co_return wuk::err(std::move(made).error());
    co_return std::shared_ptr<zulauth::AuthenticatorProtocol>(std::move(made).value());
  };
}

// Instances must be owned by a shared pointer from the start: callbacks are built on
// weak_from_this and the steps on shared_from_this, which throws for an object that no shared
// pointer owns.
std::shared_ptr<SessionCoordinator> SessionCoordinator::create(CoordinatorServices services) {
  return std::shared_ptr<SessionCoordinator>(new SessionCoordinator(std::move(services)));
}

// Fills the services the caller left empty, so that later code finds a default there. Values the
// caller did set, such as its own authenticator factory or download roots, are kept.
SessionCoordinator::SessionCoordinator(CoordinatorServices services) : s_(std::move(services)) {
  if (!s_.make_authenticator) s_.make_authenticator = library_authenticator_factory();
  if (!s_.hooks.update_webcam_in_use)
    s_.hooks.update_webcam_in_use = [](std::uint32_t) { SessionRegistry::shared().update_webcam_in_use(); };
  if (s_.safe_download_roots.empty()) s_.safe_download_roots = standard_download_roots();
  if (!s_.default_download_folder) s_.default_download_folder = default_download_folder();
}

SessionCoordinator::~SessionCoordinator() = default;

// ---- download folder --------------------------------------------------------

namespace {

// The path with ".." and symbolic links resolved as the kernel would: the
// longest prefix that exists through realpath, the rest (nothing there can
// be a link yet) standardised as written.
std::string resolve_physically(const std::string &absolute) {
  // Cuts one component at a time off the end until realpath accepts what remains. For
  // /home/u/new/../x where /home/u exists and new does not, head shrinks to /home/u while rest
  // grows to /new/../x, and the result is /home/u/x.
  std::string head = absolute;
  std::string rest;
  for (;;) {
    if (char *real = realpath(head.c_str(), nullptr)) {
      std::string base(real);
      free(real);
      if (rest.empty()) return base;
      // The leading slash of rest is skipped because GLib ignores the base directory for a name
      // that is already absolute. Dots in rest are then folded against the resolved base.
      gchar *joined = g_canonicalize_filename(rest.c_str() + 1, base.c_str());
      std::string out(joined);
      g_free(joined);
      return out;
    }
    const auto slash = head.find_last_of('/');
    if (slash == std::string::npos) break;
    rest = head.substr(slash) + rest;
    // The root folder is the last candidate; without this exit the loop would try it again for
    // ever. The whole name is then standardised as text below.
    if (slash == 0 && head == "/") break;
    head.resize(slash);
    if (head.empty()) head = "/";
  }
  gchar *canonical = g_canonicalize_filename(absolute.c_str(), nullptr);
  std::string out(canonical);
  g_free(canonical);
  return out;
}

// The slash test keeps out a sibling with the same beginning: /home/u/Downloads2 starts with
// /home/u/Downloads, but the next character is 2 and not a slash. An empty root matches nothing,
// and the root folder matches whatever it is compared with.
bool is_at_or_below(const std::string &path, const std::string &root) {
  if (root.empty()) return false;
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

// Collects the folders a link's download path may not point into. Each is resolved the same way as
// the path it is compared with, since a symbolic link in either would otherwise make two names of
// one folder look different.
SessionCoordinator::PrivateFolders SessionCoordinator::private_folders() {
  PrivateFolders out;
  out.home = resolve_physically(g_get_home_dir());
  std::vector<std::string> trees = {g_get_user_config_dir(), g_get_user_data_dir(), g_get_user_state_dir(),
                                    g_get_user_cache_dir()};
  // The defaults too, wherever the environment moved the folders to.
  for (const char *dflt : {".config", ".local", ".cache"}) trees.push_back(out.home + "/" + dflt);
  // Listed on its own although it lies below the configuration folder: if it is a symbolic link to
  // elsewhere, resolving it adds the real target to the trees too.
  trees.push_back(std::string(g_get_user_config_dir()) + "/autostart");
  for (const auto &t : trees) out.trees.push_back(resolve_physically(t));
  return out;
}

// Stays empty when the desktop names no Downloads folder; then at most the folder chosen in the
// preferences is left as a root for a link's path to fall under.
std::vector<std::string> SessionCoordinator::standard_download_roots() {
  std::vector<std::string> roots;
  if (const char *path = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) roots.push_back(resolve_physically(path));
  return roots;
}

// Turns a path as written into an absolute one and judges it. The result starts as not safe and
// becomes safe in one place alone, below an accepted root and outside the private folders. The
// path is filled in either way, so the caller can show it to the user or use it as a root itself.
SessionCoordinator::DownloadFolder SessionCoordinator::resolve_download_folder(const std::string &path,
                                                                               const std::vector<std::string> &roots,
                                                                               const PrivateFolders &priv) {
  std::string expanded = path;
  // The tilde is expanded for the user's own home alone; a form such as ~other/files is not
  // absolute and so is taken as a name below the working folder.
  if (expanded == "~" || expanded.starts_with("~/")) expanded = std::string(g_get_home_dir()) + expanded.substr(1);
  if (!g_path_is_absolute(expanded.c_str())) {
    gchar *cwd = g_get_current_dir();
    expanded = std::string(cwd) + "/" + expanded;
    g_free(cwd);
  }
  DownloadFolder out{resolve_physically(expanded), false};
  // The home folder itself counts as private, but not everything below it: /home/u is refused,
  // /home/u/Downloads is left to the roots to judge, and /home/u/.config/x is refused through its
  // tree.
  auto is_private = [&](const std::string &p) {
    if (p == priv.home) return true;
    for (const auto &t : priv.trees)
      if (is_at_or_below(p, t)) return true;
    return false;
  };
  // Tested before the roots, so a private folder stays unsafe even when one of the roots contains
  // it.
  if (is_private(out.path)) return out;
  for (const auto &root : roots) {
    // A root reset to the home folder (or above it, or into a private
    // tree) would make the home's hidden folders safe.
    if (root.empty() || is_private(root) || is_at_or_below(priv.home, root)) continue;
    if (is_at_or_below(out.path, root)) {
      out.safe = true;
      break;
    }
  }
  return out;
}

// ---- connect ------------------------------------------------------------------

void SessionCoordinator::connect(std::string_view url_text) {
  // A text that does not parse ends here with a message. No running attempt is cancelled and the
  // bound settings stay as they are, because both happen in the overload that takes the parsed
  // data.
  auto data = ConnectionData::parse_url_text(url_text);
  if (!data) {
    ZUL_LOG_WARN(kFlowLogTarget, "Invalid connection URL");
    show_invalid_input(std::string(url_text), data.error(), false);
    return;
  }
  connect(std::move(data).value());
}

// Tells the user about an entry that could not be used, in the sheet, as the last result and in
// the log. A file is named by its base name in the message, while the address field gets the entry
// as it was given.
void SessionCoordinator::show_invalid_input(const std::string &entry, const std::string &reason, bool file) {
  std::string where = entry;
  if (file) {
    gchar *name = g_path_get_basename(entry.c_str());
    where = name;
    g_free(name);
  }
  // A link mistyped as a path ("zul//user:password@host?authToken=...")
  // is named without its secrets, on the screen as in the log.
  where = loggable_url(where);
  // The entry is named unless the reason already quotes it (GLib's file
  // errors do).
  const std::string said = file && reason.find(where) == std::string::npos ? "\u201c" + where + "\u201d: " + reason
                                                                            : reason;
  const SessionResult result = SessionResult::invalid_entry(said, entry, file);
  ZUL_LOG_WARN(kFlowLogTarget, "Invalid connection {}: {}", file ? "file" : "URL", said);
  s_.window_state->url_text.set(entry);
  s_.window_state->set_last_session_result(result);
  s_.window_state->set_sheet(sheet::Alert{file ? tr("Invalid Connection File") : tr("Invalid URL"),
                                          (file ? tr("Could not read the connection file") : tr("Could not parse URL")) +
                                              "\n\n" + result.advice()});
}

// Chooses the download folder and then starts the attempt. The folder comes from the command line
// first, then from the connection data, then from the preferences, and last from the default. The
// one in the connection data is the one that is checked, since a link can come from anywhere. A
// path outside the accepted folders stops here with a sheet, and the sheet's answer starts the
// connection instead.
void SessionCoordinator::connect(ConnectionData data) {
  // Refused before the sign-in, which would reach the server, so that the
  // person is not asked for a password for a session that cannot open.
  if (auto why = unusable_host_reason(data.config.host)) {
    const SessionResult result = SessionResult::invalid_data().with_reason(*why);
    ZUL_LOG_WARN(kFlowLogTarget, "Connection not started: {}", *why);
    s_.window_state->url_text.set(data.config.url());
    s_.window_state->set_last_session_result(result);
    report_failure(result, bracketed_host(data.config.host), s_.window_state.get());
    return;
  }
  // The earlier attempt is cancelled before connection_task_ is replaced; when it later reports
  // its end, stop finds another task there and leaves the window alone.
  if (connection_task_) connection_task_->cancel();
  if (s_.notifications) s_.notifications->remove(disconnect_notification_id_);
  // Bound before the attempt starts, because run_sequence reads the token and the extension data
  // through the settings and not from its own copy of the data.
  s_.settings->bind(&data.config);

  std::optional<std::string> folder;
  if (s_.preferences->cli().download_path) {
    folder = s_.preferences->cli().download_path;
  } else if (data.config.download_path) {
    // Safe: below the Downloads folder or the folder the user chose.
    std::vector<std::string> roots = s_.safe_download_roots;
    // The chosen folder is resolved with no roots because its path alone is wanted here; the safe
    // flag of that result is not read.
    if (auto chosen = s_.preferences->download_folder()) roots.push_back(resolve_download_folder(*chosen, {}).path);
    DownloadFolder resolved = resolve_download_folder(*data.config.download_path, roots);
    if (!resolved.safe) {
      ZUL_LOG_WARN(kFlowLogTarget, "Download path outside safe location, prompting user: {}", resolved.path);
      std::weak_ptr<SessionCoordinator> weak = weak_from_this();
      std::weak_ptr<WindowState> weak_state = s_.window_state;
      // Returning after this leaves the attempt waiting for the user. The closure keeps a copy of
      // the data, and an answer without a folder continues with the default folder; it does not
      // end the connection.
      s_.window_state->set_sheet(sheet::UnsafeDownloadPath{
          resolved.path, [weak, weak_state, data](std::optional<std::string> chosen) {
            // Clearing the sheet destroys this closure: copy what it holds first.
            auto self = weak.lock();
            auto target = data;
            if (auto state = weak_state.lock()) state->set_sheet(std::nullopt);
            if (!self) return;
            self->start_connection(target, chosen ? chosen : self->s_.default_download_folder);
          }});
      return;
    }
    folder = resolved.path;
  } else {
    folder = s_.preferences->download_folder();
  }
  if (!folder) folder = s_.default_download_folder;
  // Missing parent folders are made too, open to their owner alone. A failure is logged and does
  // not stop the connection.
  if (folder && g_mkdir_with_parents(folder->c_str(), 0700) != 0)
    ZUL_LOG_WARN(kFlowLogTarget, "Cannot make the download folder {}: {}", *folder, g_strerror(errno));
  start_connection(data, folder);
}

// Every way into an attempt ends here: a new address, the answer to the folder sheet, a
// reconnection and connecting again. The last two pass the credentials object of the earlier
// attempt, so a password typed then is used without asking; otherwise a new one is filled from the
// address.
void SessionCoordinator::start_connection(const ConnectionData &data, std::optional<std::string> download_folder,
                                          std::shared_ptr<Credentials> credentials) {
  const ConnectionConfig &config = data.config;
  if (!credentials)
    credentials = std::make_shared<Credentials>(config.username.value_or(""), data.password.value_or(""));
  // Shared with run_sequence, which overwrites it with the name the user finally signs in with. A
  // name in the credentials goes before the configured one, as it may have been typed at an
  // earlier prompt.
  auto username = std::make_shared<std::optional<std::string>>(config.username);
  if (!credentials->username().empty()) *username = credentials->username();
  auto task = ConnectionTask::create(data, *s_.preferences, download_folder, s_.certificate_store->path(),
                                     s_.make_client);
  // A reconnection keeps a certificate the user accepted for this session
  // only (an expired one).
  std::optional<std::string> session_fingerprint;
  // Must be read before started_with_ is replaced further down. Without a reconnection it stays
  // empty, so connecting again by hand does not carry over the earlier acceptance of an expired
  // certificate.
  if (started_with_ && reconnect_) session_fingerprint = started_with_->session_fingerprint;
  if (session_fingerprint) task->set_session_trusted_fingerprint(*session_fingerprint);
  started_with_ = StartedWith{data, download_folder, credentials, session_fingerprint};
  if (s_.diagnostics) {
    // Resolved from the same configuration, preferences, folder and certificate store as the task
    // was given, so the diagnosis describes the endpoints and the proxy of this very attempt.
    auto params = ConnectionTask::resolve_params(config, *s_.preferences, download_folder, s_.certificate_store->path());
    s_.diagnostics->set(DiagnosticInfo{params.host, params.web_port, params.quic_port, config.transport, params.proxy,
                                       config.session, task->certificate_policy(), params.transport_selection});
  }
  connection_config_ = config;
  call_hook(s_.hooks.resolve_keyboard_shortcuts, config);
  s_.window_state->url_text.set(config.url());
  s_.window_state->can_diagnose.set(false);
  // Stored before the sequence is spawned, since stop and reconnect_reached_the_server recognise
  // the current attempt by comparing their task with this pointer.
  connection_task_ = task;
  wuk::rt::spawn_local(s_.context, run_sequence(weak_from_this(), data, task, credentials, username));
}

// Runs the four steps in order and leaves at the first failure. The arguments are taken by value
// because the coroutine outlives its caller. The coordinator is locked anew for each step and
// released between them, so one that has gone ends the sequence without a result, while one with a
// step under way stays alive until that step returns.
wuk::rt::Task<void> SessionCoordinator::run_sequence(std::weak_ptr<SessionCoordinator> weak, ConnectionData data,
                                                     std::shared_ptr<ConnectionTask> task,
                                                     std::shared_ptr<Credentials> credentials,
                                                     std::shared_ptr<std::optional<std::string>> username) {
  const ConnectionConfig &config = data.config;
  SessionTargetChoice target;
  std::optional<std::string> extension_data;
  {
    auto self = weak.lock();
    if (!self) co_return;
    auto token = self->s_.settings->auth_token();
    extension_data = self->s_.settings->extension_data();
    // A token is of use only together with a session to open. That pair skips the sign-in; a token
    // alone is logged and ignored. On the token path the username stays as the address gave it,
    // possibly none, and the collaboration data may fill it in once the session runs.
    if (token && config.session) {
      ZUL_LOG_INFO(kFlowLogTarget, "{}Connecting with auth token", task->log_prefix());
      target = SessionTargetChoice{*config.session, *token};
    } else {
      // Diagnosis is offered from the sign-in onwards; start_connection turned it off, and an
      // attempt with a token leaves it off.
      self->s_.window_state->can_diagnose.set(true);
      if (token) ZUL_LOG_WARN(kFlowLogTarget, "{}Ignoring auth token without session ID", task->log_prefix());
      auto chosen_future = self->authenticate(task, config.session, credentials);
      auto chosen = co_await chosen_future;
      if (!chosen) {
        self->stop(task, chosen.error());
        co_return;
      }
      target = std::move(chosen).value();
      *username = credentials->username();
      // The recent connections and the saved connection file are written from this configuration,
      // so they get the name that was accepted and not the one in the address.
      if (self->connection_config_) self->connection_config_->username = credentials->username();
    }
  }
  {
    auto self = weak.lock();
    if (!self) co_return;
    auto connected_future = self->connect_client_step(task, extension_data, target);
    auto connected = co_await connected_future;
    if (!connected) {
      self->stop(task, connected.error());
      co_return;
    }
  }
  {
    auto self = weak.lock();
    if (!self) co_return;
    auto configured_future = self->configure_client_step(task);
    auto configured = co_await configured_future;
    if (!configured) {
      self->stop(task, configured.error());
      co_return;
    }
  }
  auto self = weak.lock();
  if (!self) co_return;
  // Fulfilment does not suspend, so on the main context no cancel or disconnection can come
  // between its check for a cancel and the point where the client becomes the live one.
  auto fulfilled = self->fulfill_client_step(task, *username, target.session_id);
  if (!fulfilled) self->stop(task, fulfilled.error());
}

namespace {

// A connection through a proxy of the user's (SOCKS, HTTP, HTTPS) that did
// not get through: the framework names the endpoint it could not reach,
// which is the proxy, so the reason says so and the advice is to check the
// proxy rather than the server's port.
SessionResult coordinator_through_proxy(const SessionResult &result, const FlowClient *client) {
  using R = SessionResult;
  // The result is returned as it came when there is no proxy to name: none set, a type below 2, no
  // host, or a reason that already speaks of the proxy.
  const ProxyConfigRef proxy = client ? client->proxy() : nullptr;
  if (!proxy || proxy->type < 2 || !proxy->host || result.reason().find("proxy") != std::string::npos) return result;
  const auto &value = result.value();
  bool unreachable = false;
  // Of the connection errors just these codes lead to the proxy being named, and of the sign-in
  // errors connection, I/O and transport. A wrong password, for example, keeps its own reason.
  if (const auto *c = std::get_if<R::ConnectionError>(&value)) unreachable = c->code == 0 || c->code == 2 || c->code == 8;
  if (const auto *a = std::get_if<R::AuthenticationFailure>(&value))
    unreachable = a->error == AuthenticationError::Connection || a->error == AuthenticationError::Io ||
                  a->error == AuthenticationError::Transport;
  if (!unreachable) return result;
  // The reason's own full stop goes after the proxy: "password (through
  // the proxy h:p).", not "password. (through the proxy h:p).".
  std::string reason = result.reason().empty() ? tr("Not reached") : result.reason();
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  // With a proxy host "relay" and port 3128, "connection refused." becomes "connection refused
  // (through the proxy relay:3128)"; an empty reason has become "Not reached" before this line.
  return result.with_reason(fmt::format("{} ({} {}:{})", reason, tr("through the proxy"), *proxy->host, proxy->port));
}

}  // namespace

// Ends an attempt that failed. The result is worded and logged, and then acted on if the task is
// still the current one. During a reconnection it counts as a failed attempt; otherwise the window
// returns to the start screen or closes, as the settings say.
void SessionCoordinator::stop(const std::shared_ptr<ConnectionTask> &task, const FlowFailure &failure) {
  const SessionResult *failed = failure.session_result();
  if (!failed) {
    ZUL_LOG_DEBUG(kFlowLogTarget, "{}Ended: {}", task->log_prefix(), std::get<std::string>(failure.value));
    return;
  }
  SessionResult through = coordinator_through_proxy(*failed, task->client().get());
  if (task->transport() == Transport::Quic) through = through.with_udp_only_port(task->quic_port(), task->transport_asked_by());
  const SessionResult *result = &through;
  // A cancel (the user's answer to a prompt, a closed window, a new
  // attempt) is no error.
  const std::string why = result->reason().empty() ? "" : " (" + result->reason() + ")";
  if (result->is_cancelled())
    ZUL_LOG_INFO(kFlowLogTarget, "{}Cancelled{}", task->log_prefix(), why);
  else
    ZUL_LOG_WARN(kFlowLogTarget, "{}Stopped: {}{}", task->log_prefix(), result->description(), why);
  // A task that has been replaced, or taken out by disconnect, is no longer in connection_task_,
  // and its end must not touch the flow or the sheet of whatever runs now. The log line above is
  // still written for it.
  if (connection_task_ != task) return;
  connection_task_.reset();
  // The reconnection decides whether this failure is final. connection_config_ must survive for
  // its next attempt, which is why this return comes before the reset below.
  if (reconnect_) {
    reconnect_attempt_failed(*result);
    return;
  }
  report_failure(*result, host_and_port(task->host(), task->port()), s_.window_state.get());
  s_.window_state->set_last_session_result(*result);
  connection_config_.reset();
  if (s_.settings->prompt_reconnect()) {
    s_.window_state->set_flow(flow::Start{});
    s_.window_state->set_sheet(std::nullopt);
  } else {
    s_.window_state->set_sheet(std::nullopt);
    // The flag is set before the call, so the window is closed once, and a disconnect that the
    // closing leads to finds the flag set and does not ask.
    if (!disconnect_confirmed_) {
      disconnect_confirmed_ = true;
      close_window();
    }
  }
}

void SessionCoordinator::close_window() { call_hook(s_.close_window); }

// Hands the failure over for the program's exit status. A result whose status is 0 counts as no
// failure and is left out. The owner is the window's state, the same pointer that fulfilment
// passes when a connection succeeds, so both calls speak of one window.
void SessionCoordinator::report_failure(const SessionResult &result, const std::string &where, const void *owner) {
  const int status = exit_status_of(result);
  if (status == 0) return;
  RunOutcome::failed(static_cast<ExitStatus>(status), where + ": " + result.label(), result.advice(), owner);
}

// ---- sign-in, certificate, session choice ---------------------------------------

namespace {
// Translates an authenticator error for the flow. Errors of the sign-in and of its configuration
// become session results with their own message, the first kind with the address path added;
// another kind is carried as its display text.
FlowFailure coordinator_auth_failure(const zulauth::BindingError &error, const std::string &path = {}) {
  if (auto *a = std::get_if<zulauth::AuthError>(&error))
    return FlowFailure::result(
        SessionResult::authentication_error(authentication_error_from_auth_error(static_cast<int>(a->kind)))
            .with_reason(a->message)
            .with_address_path(path));
  if (auto *c = std::get_if<zulauth::ConfigError>(&error))
    return FlowFailure::result(
        SessionResult::authentication_error(authentication_error_from_config_error(static_cast<int>(c->kind)))
            .with_reason(c->message));
  return FlowFailure::other(zulauth::display(error));
}

// An empty field goes to the authenticator as no value, so a blank prompt is not the same as
// offering an empty name or password.
std::optional<std::string> coordinator_non_empty(const std::string &text) {
  if (text.empty()) return std::nullopt;
  return text;
}
}  // namespace

// Signs in and ends with one session and its token. The order is the setup with its TLS handshake,
// the certificate question if one is needed, a second setup with the answer, the credentials loop,
// and the choice of a session. The credentials are passed to authenticate_step alone, so none are
// sent before the certificate is settled.
FlowStep<SessionTargetChoice> SessionCoordinator::authenticate(std::shared_ptr<ConnectionTask> task,
                                                               std::optional<std::string> requested_session,
                                                               std::shared_ptr<Credentials> credentials) {
  // Holds the coordinator while this coroutine is suspended; the code after each wait uses s_ and
  // would otherwise reach into a destroyed object if the last owner let go meanwhile.
  auto keep = shared_from_this();
  ZUL_LOG_INFO(kFlowLogTarget, "{}Authenticating", task->log_prefix());
  zulauth::AuthenticatorConfig config;
  config.host = task->host();
  config.port = task->port();
  config.web_url_path = task->client()->web_url_path();
  // The certificate stored for this host and port is trusted in the handshake from the start, so
  // it does not fail there; whether it has expired since is looked at after the handshake.
  if (auto known = s_.certificate_store->find(task->host(), task->port()))
    config.trusted_certificates.push_back(known->fingerprint);
  // A certificate the person accepted for this session alone (an expired
  // one, never stored) holds for the sign-in of its reconnections too: the
  // sign-in asked again for it after every loss, though the session's own
  // connection took it unasked.
  if (auto accepted = task->session_trusted_fingerprint()) config.trusted_certificates.push_back(*accepted);
  config.no_tls_verify = false;
  if (auto proxy = task->client()->proxy()) config.proxy = auth_proxy_config(*proxy);

  // Under the strict policy a failed handshake is an error at once; under the others the setup
  // reports it as a certificate to be accepted.
  const bool strict = task->certificate_policy() == CertificatePolicy::Strict;
  auto setup_future = setup_authentication_step(task, config, strict);
  auto setup = co_await setup_future;
  if (!setup) co_return wuk::err(std::move(setup).error());
  auto [authenticator, must_accept] = std::move(setup).value();
  // A handshake can succeed on a stored fingerprint although the certificate has run out since it
  // was trusted, and that case is turned into a certificate question here. The lookup below cannot
  // come back empty: the check just returned true, which needs a stored entry, and nothing
  // suspends in between.
  if (!must_accept && sign_in_certificate_expired_since_trusted(*task, *authenticator)) {
    // Asked again before any credential goes to it, as the session's own
    // connection would refuse it then.
    std::erase(config.trusted_certificates, s_.certificate_store->find(task->host(), task->port())->fingerprint);
    must_accept = true;
  }

  if (must_accept) {
    zulauth::HttpStatus https = authenticator->https_status();
    std::optional<Certificate> certificate;
    if (https.certificate) certificate = Certificate::from_pem(*https.certificate);
    // Without a certificate that can be read there is nothing to ask the user about, so the
    // attempt ends as a handshake failure.
    if (!certificate)
      co_return wuk::err(FlowFailure::result(SessionResult::authentication_error(AuthenticationError::Handshake)));
    auto accepted_future = accept_certificate_step(task, *certificate, https.flags);
    auto accepted = co_await accepted_future;
    if (!accepted) co_return wuk::err(std::move(accepted).error());
    // The accepted fingerprint joins the list and the setup runs again, since the first handshake
    // was made without it. Strict is passed as true this time, so a second handshake failure ends
    // the attempt and does not ask again without end.
    config.trusted_certificates.push_back(accepted.value());
    // An expired certificate is not stored, so its fingerprint goes to the task, where
    // connect_client_step finds it for the session's own connection and fulfilment finds it for
    // later reconnections.
    if (https.flags.expired) task->set_session_trusted_fingerprint(accepted.value());
    auto again_future = setup_authentication_step(task, config, true);
    auto again = co_await again_future;
    if (!again) co_return wuk::err(std::move(again).error());
    authenticator = std::move(again).value().first;
  }

  if (s_.diagnostics) s_.diagnostics->set_credentials(credentials->username(), credentials->password());
  // The credentials loop runs inside the step.
  auto signed_in_future = authenticate_step(task, authenticator, credentials);
  auto signed_in = co_await signed_in_future;
  if (!signed_in) co_return wuk::err(std::move(signed_in).error());
  std::vector<zulauth::SessionTarget> targets = std::move(signed_in).value();
  ZUL_LOG_INFO(kFlowLogTarget, "{}{} sessions available", task->log_prefix(), targets.size());

  // Points into targets, which must therefore stay unchanged until the choice has been returned.
  const zulauth::SessionTarget *chosen = nullptr;
  auto find = [&](const std::string &id) -> const zulauth::SessionTarget * {
    for (const auto &t : targets)
      if (t.session_id == id) return &t;
    return nullptr;
  };
  // A session named in the address must be among those offered; no other is taken in its place.
  // Without a name, a single session is opened unasked, several are put to the user, and none at
  // all is a failure.
  if (requested_session) {
    chosen = find(*requested_session);
    if (!chosen)
      co_return wuk::err(FlowFailure::result(SessionResult::connection_error(SessionResult::kInvalidSessionCode)));
  } else if (targets.empty()) {
    co_return wuk::err(FlowFailure::result(SessionResult::authentication_error(AuthenticationError::NoSessions)));
  } else if (targets.size() == 1) {
    chosen = &targets.front();
  } else {
    std::vector<std::string> ids;
    for (const auto &t : targets) ids.push_back(t.session_id);
    reconnect_reached_the_server(*task);
    auto state = s_.window_state;
    auto answer_future = task->prompt<std::optional<std::string>>(
        [state, host = task->host(), ids, name = task->display_name()](
            std::function<void(std::optional<std::string>)> reply) {
          state->set_flow(flow::SessionPrompt{host, ids, std::move(reply), name});
        });
    auto answer = co_await answer_future;
    // Three answers are told apart: the prompt itself ended with an error, the user gave up, or an
    // id came back. The id is looked up again and not taken as given, and an unknown one ends like
    // a missing requested session.
    if (!answer) co_return wuk::err(FlowFailure::result(answer.error()));
    if (!answer.value()) co_return wuk::err(FlowFailure::result(SessionResult::cancelled()));
    chosen = find(*answer.value());
    if (!chosen)
      co_return wuk::err(FlowFailure::result(SessionResult::connection_error(SessionResult::kInvalidSessionCode)));
  }
  co_return SessionTargetChoice{chosen->session_id, chosen->authentication_token};
}

// Makes an authenticator and performs its first connection. The flag in the result tells the
// caller that the handshake failed and a certificate has to be accepted; the authenticator comes
// back in that case as well, since its https_status holds the certificate to show.
FlowStep<std::pair<std::shared_ptr<zulauth::AuthenticatorProtocol>, bool>>
SessionCoordinator::setup_authentication_step(std::shared_ptr<ConnectionTask> task,
                                              zulauth::AuthenticatorConfig config, bool strict) {
  auto keep = shared_from_this();
  if (task->is_cancelled()) co_return wuk::err(FlowFailure::result(SessionResult::cancelled()));
  s_.window_state->set_flow(flow::Authenticating{task->display_name()});
  // Copied now because config is moved into the factory a few lines down, and the path is still
  // needed to word a failure.
  const std::string path = config.web_url_path.value_or("");
  // A cancel (the loading screen's Cancel, Escape, a closed window) stops
  // the sign-in's requests at once: left running, a frozen server's
  // request ran on to its time-out and then reported that as the failure.
  auto made_future = task->unless_cancelled(s_.make_authenticator(std::move(config)));
  auto made = co_await std::move(made_future);
  // The outer value is missing when the task was cancelled during the wait; the inner result holds
  // the authenticator or its error. They must be tested in this order, because after a cancel
  // there is no inner result to read.
  if (!made) co_return wuk::err(FlowFailure::result(SessionResult::cancelled()));
  if (!*made) co_return wuk::err(coordinator_auth_failure(made->error(), path));
  std::shared_ptr<zulauth::AuthenticatorProtocol> authenticator = std::move(*made).value();
  auto connected_future = task->unless_cancelled(authenticator->connect());
  auto connected = co_await std::move(connected_future);
  if (!connected) co_return wuk::err(FlowFailure::result(SessionResult::cancelled()));
  if (*connected) co_return std::make_pair(authenticator, false);
  const auto &error = connected->error();
  if (auto *a = std::get_if<zulauth::AuthError>(&error); a && a->kind == zulauth::AuthError::Kind::Handshake && !strict) {
    ZUL_LOG_INFO(kFlowLogTarget, "{}TLS handshake failed: {}", task->log_prefix(), a->display());
    co_return std::make_pair(authenticator, true);
  }
  // From here on the error is final. The note about the strict check is added just when the task's
  // own policy is strict and a certificate was shown. The second setup passes strict as well, but
  // under another policy its failure keeps the plain wording.
  FlowFailure failure = coordinator_auth_failure(error, path);
  // A certificate the strict check refused, no prompt allowed: said so.
  if (const auto *a = std::get_if<zulauth::AuthError>(&error);
      a && a->kind == zulauth::AuthError::Kind::Handshake &&
      task->certificate_policy() == CertificatePolicy::Strict && authenticator->https_status().certificate)
    if (const SessionResult *result = failure.session_result())
      failure = FlowFailure::result(result->with_refused_by_strict_check());
  co_return wuk::err(std::move(failure));
}

// Tells whether the server still shows the very certificate that was stored and that certificate
// has expired since it was trusted. The answer is false when nothing is stored, when another
// certificate is shown, or when the user has already accepted this one for the session, so a
// reconnection does not ask twice.
bool SessionCoordinator::sign_in_certificate_expired_since_trusted(const ConnectionTask &task,
                                                                   zulauth::AuthenticatorProtocol &authenticator) {
  const auto known = s_.certificate_store->find(task.host(), task.port());
  if (!known) return false;
  const zulauth::HttpStatus https = authenticator.https_status();
  if (!https.certificate || !https.flags.expired) return false;
  const auto certificate = Certificate::from_pem(*https.certificate);
  if (!certificate || certificate->sha256_fingerprint != known->fingerprint ||
      task.session_trusted_fingerprint() == known->fingerprint)
    return false;
  if (!expired_since_trusted(known->date, *certificate, std::time(nullptr))) return false;
  ZUL_LOG_WARN(kFlowLogTarget, "{}The certificate trusted on {} has expired since: asking again", task.log_prefix(),
               known->date);
  return true;
}

// Decides whether a certificate may be used and returns its fingerprint if so. A rejection, by the
// user or by the policy, comes back as a cancelled result, so the callers pass it on like any
// other failure. The port is where the certificate was shown; 0 stands for the web port.
FlowStep<std::string> SessionCoordinator::accept_certificate_step(std::shared_ptr<ConnectionTask> task,
                                                                  Certificate certificate, CertificateFlags flags,
                                                                  std::uint16_t port) {
  auto keep = shared_from_this();
  if (port == 0) port = task->port();
  // Over another port than the web port (QUIC's), the web port's trust is
  // the same server's, as the connection itself takes it.
  const auto known = s_.certificate_store->find(task->host(), port, port == task->port() ? 0 : task->port());
  const CertificateAcceptance acceptance = certificate_acceptance(flags);
  const CertificatePolicy policy = task->certificate_policy();
  // Another certificate than the one trusted for this host and port: the
  // prompt warns with both, and no policy accepts it unasked.
  std::optional<PreviousTrust> previous;
  if (known && known->fingerprint != certificate.sha256_fingerprint) {
    previous = PreviousTrust{known->fingerprint, known->date};
    ZUL_LOG_WARN(kFlowLogTarget, "{}The server's certificate changed: trusted {} since {}, now {}", task->log_prefix(),
                 known->fingerprint, known->date.empty() ? "an unknown date" : known->date,
                 certificate.sha256_fingerprint);
  }
  // The very certificate trusted for good, expired since: the prompt says
  // so; trusting it again holds for this session alone, the entry is kept.
  std::optional<PreviousTrust> expired_trust;
  if (known && known->fingerprint == certificate.sha256_fingerprint && flags.expired &&
      expired_since_trusted(known->date, certificate, std::time(nullptr)))
    expired_trust = PreviousTrust{known->fingerprint, known->date};
  bool trusted = false;
  // Three cases lead to a question: the policy is to ask, the certificate differs from the stored
  // one, or untrusted certificates are accepted but this one's flags call for a prompt regardless.
  // With the accepting policy, an unchanged or unknown certificate and overridable flags, no
  // question appears.
  if (policy == CertificatePolicy::AskUser || previous ||
      (policy == CertificatePolicy::AcceptUntrusted && acceptance == CertificateAcceptance::AlwaysPrompt)) {
    reconnect_reached_the_server(*task);
    auto state = s_.window_state;
    auto answer_future = task->prompt<bool>(
        [state, host = task->host(), certificate, flags, previous, expired_trust,
         name = task->display_name()](std::function<void(bool)> reply) {
          flow::CertificatePrompt prompt{host, certificate, flags, std::move(reply), previous, expired_trust, name};
          state->set_flow(std::move(prompt));
        });
    auto answer = co_await answer_future;
    if (!answer) co_return wuk::err(FlowFailure::result(answer.error()));
    trusted = answer.value();
  } else {
    // No question was asked, so the policy decides alone; the strict one gives false here and ends
    // in the rejection below.
    trusted = policy == CertificatePolicy::AcceptUntrusted && acceptance == CertificateAcceptance::Overridable;
  }
  if (!trusted) {
    ZUL_LOG_INFO(kFlowLogTarget, "{}Certificate rejected", task->log_prefix());
    co_return wuk::err(FlowFailure::result(SessionResult::cancelled()));
  }
  ZUL_LOG_INFO(kFlowLogTarget, "{}Certificate trusted (fingerprint: {})", task->log_prefix(),
               certificate.sha256_fingerprint);
  // Kept for the port it was shown on alone: a port of the host the person
  // never saw it on (the default QUIC port of a WebSocket server) may be
  // another server's.
  if (!flags.expired) s_.certificate_store->add(task->host(), {port}, certificate.sha256_fingerprint);
  // The callers add this fingerprint to what they trust. For an expired certificate they also put
  // it on the task, since nothing was stored for it above.
  co_return certificate.sha256_fingerprint;
}

// Signs in with the credentials until the server accepts them or the user gives up. The prompt
// edits the same Credentials object this loop reads, so the next round sends what was typed
// without copying it back. Only a missing or a wrong credential comes round again; another error
// ends the step.
FlowStep<std::vector<zulauth::SessionTarget>> SessionCoordinator::authenticate_step(
    std::shared_ptr<ConnectionTask> task, std::shared_ptr<zulauth::AuthenticatorProtocol> authenticator,
    std::shared_ptr<Credentials> credentials) {
  auto keep = shared_from_this();
  for (;;) {
    // A cancel may have come since the last wait, so each round looks for it before the loading
    // view is shown and another request is sent.
    if (task->is_cancelled()) co_return wuk::err(FlowFailure::result(SessionResult::cancelled()));
    s_.window_state->set_flow(flow::Authenticating{task->display_name()});
    auto targets_future = task->unless_cancelled(authenticator->authenticate(
        coordinator_non_empty(credentials->username()), coordinator_non_empty(credentials->password())));
    auto answered = co_await std::move(targets_future);
    if (!answered) co_return wuk::err(FlowFailure::result(SessionResult::cancelled()));
    auto &targets = *answered;
    if (targets) co_return std::move(targets).value();
    const auto &error = targets.error();
    const auto *auth = std::get_if<zulauth::AuthError>(&error);
    // A wrong credential and a missing one both lead to the prompt, but the first marks it as
    // refused, provided a password had been sent.
    const bool wrong = auth && auth->kind == zulauth::AuthError::Kind::WrongCredentials;
    const bool required = auth && auth->kind == zulauth::AuthError::Kind::CredentialsRequired;
    if (!wrong && !required) co_return wuk::err(coordinator_auth_failure(error));
    // The credentials loop: ends when the server accepts, fails otherwise,
    // or the user gives up.
    ZUL_LOG_INFO(kFlowLogTarget, "{}Missing or wrong credentials", task->log_prefix());
    // "Incorrect" only when a password was really tried: a server that
    // answers an attempt without one as wrong has refused nothing the user
    // typed.
    const bool refused = wrong && !credentials->password().empty();
    // A script that asked to end on a failure cannot answer a prompt: the
    // refusal ends the attempt with the sign-in's own status.
    if (refused && RunOutcome::ends_on_failure()) co_return wuk::err(coordinator_auth_failure(error));
    reconnect_reached_the_server(*task);
    auto state = s_.window_state;
    auto answer_future = task->prompt<bool>(
        [state, host = task->host(), credentials, refused, name = task->display_name()](
            std::function<void(bool)> reply) {
          state->set_flow(flow::AuthenticationPrompt{host, credentials, refused, std::move(reply), name});
        });
    auto answer = co_await answer_future;
    if (!answer) co_return wuk::err(FlowFailure::result(answer.error()));
    // Giving up is reported as a cancel, which stop logs as information and not as a warning.
    if (!answer.value()) co_return wuk::err(FlowFailure::result(SessionResult::cancelled()));
    // The diagnosis gets the new input too, so it works with what the user typed last and not with
    // what the server just turned down.
    if (s_.diagnostics) s_.diagnostics->set_credentials(credentials->username(), credentials->password());
  }
}

// ---- framework connect -----------------------------------------------------------

FlowStep<SessionCoordinator::ConnectOutcome> SessionCoordinator::perform_connect(
    std::shared_ptr<ConnectionTask> task, std::optional<std::string> extension_data, SessionTargetChoice target) {
  // Both are weak because the disconnection callback may be kept for as long as the connection
  // lasts; strong pointers in it would keep the coordinator and the task alive through their own
  // client.
  std::weak_ptr<SessionCoordinator> weak_self = weak_from_this();
  std::weak_ptr<ConnectionTask> weak_task = task;
  // The prompt turns the framework's callbacks into something to await: the completion hands its
  // outcome to reply, and a prompt that ended without one comes back as an error below.
  auto answer_future = task->prompt<ConnectOutcome>([&](std::function<void(ConnectOutcome)> reply) {
    task->set_connected();
    std::string prefix = task->log_prefix();
    auto on_disconnect = [weak_task, prefix, weak_self](std::uint32_t reason) {
      auto t = weak_task.lock();
      // A cancelled task has had its end dealt with already, so the notice is dropped. A task that
      // no longer exists still lets the notice through, and it has to: fulfill_client_step
      // releases the task once the session is live, and a loss hours later arrives here without
      // one.
      if (t && t->is_cancelled()) return;
      const SessionResult result = SessionResult::disconnected(reason);
      ZUL_LOG_INFO(kFlowLogTarget, "{}Disconnected: {}", prefix, result.description());
      if (auto self = weak_self.lock()) self->connection_did_disconnect(result);
    };
    auto completion = [reply](std::optional<ConnectFailure> failure) {
      if (!failure) {
        reply(ConnectOutcome{std::nullopt, std::nullopt});
        return;
      }
      std::optional<HttpsStatus> status;
      // The certificate is passed on when the failure has the TLS code and brings both the bytes
      // and the flags. In other cases, or when the bytes cannot be read, the status stays empty
      // and connect_client_step ends without asking.
      if (failure->code == SessionResult::kTlsErrorCode && failure->der && failure->flags) {
        if (auto certificate = Certificate::from_der(*failure->der))
          status = HttpsStatus{*certificate, CertificateFlags::from_mask(*failure->flags), failure->certificate_port};
      }
      reply(ConnectOutcome{SessionResult::connection_error(failure->code).with_reason(failure->message), status});
    };
    task->client()->connect_async(target.session_id, target.auth_token, extension_data, on_disconnect, completion);
  });
  auto answer = co_await answer_future;
  if (!answer) co_return wuk::err(FlowFailure::result(answer.error()));
  co_return std::move(answer).value();
}

// Makes one attempt with a temporary certificate store built from the permanent one and the given
// fingerprint, then puts the permanent store back. Both ports are passed, since the connection may
// use the web port or the QUIC port. Expired certificates are used this way because they are not
// written to the permanent store.
FlowStep<SessionCoordinator::ConnectOutcome> SessionCoordinator::perform_connect_with_fingerprint(
    std::shared_ptr<ConnectionTask> task, std::optional<std::string> extension_data, SessionTargetChoice target,
    std::string fingerprint) {
  auto keep = shared_from_this();
  const std::string permanent = s_.certificate_store->path();
  auto temporary =
      CertificateStore::temporary_store(task->host(), fingerprint, permanent, {task->port(), task->quic_port()});
  task->client()->set_certificate_store(temporary);
  auto outcome_future = perform_connect(task, extension_data, target);
  auto outcome = co_await outcome_future;
  // Restored before the outcome is looked at, so neither a failure nor a cancel leaves the client
  // with the temporary file, which is given up right after.
  task->client()->set_certificate_store(permanent);
  if (temporary) AppTempDir::unregister_file(*temporary);
  if (!outcome) co_return ConnectOutcome{SessionResult::cancelled(), std::nullopt};
  co_return std::move(outcome).value();
}

// Connects the client with at most one question about the certificate and at most two attempts. A
// fingerprint the user has already accepted gives a single attempt. Otherwise a TLS failure that
// brings a certificate leads to the question and, once accepted, to a second attempt whose result
// is final.
FlowStep<wuk::Ok> SessionCoordinator::connect_client_step(std::shared_ptr<ConnectionTask> task,
                                                          std::optional<std::string> extension_data,
                                                          SessionTargetChoice target) {
  auto keep = shared_from_this();
  ZUL_LOG_INFO(kFlowLogTarget, "{}Connecting to session '{}'", task->log_prefix(), target.session_id);
  if (task->is_cancelled()) co_return wuk::err(FlowFailure::result(SessionResult::cancelled()));
  s_.window_state->set_flow(flow::Connecting{task->display_name()});

  if (auto fingerprint = task->session_trusted_fingerprint()) {
    // No prompt follows an attempt with a fingerprint the user accepted.
    auto outcome_future = perform_connect_with_fingerprint(task, extension_data, target, *fingerprint);
    auto outcome = co_await outcome_future;
    if (!outcome) co_return wuk::err(std::move(outcome).error());
    if (!outcome.value().first) co_return wuk::ok;
    co_return wuk::err(FlowFailure::result(*outcome.value().first));
  }

  auto first_future = perform_connect(task, extension_data, target);
  auto first = co_await first_future;
  if (!first) co_return wuk::err(FlowFailure::result(SessionResult::cancelled()));
  // An empty result means connected. A result without a certificate is an ordinary failure; with
  // one, and unless the policy is strict, accept_certificate_step decides how it goes on.
  auto [result, https] = std::move(first).value();
  if (!result) co_return wuk::ok;
  if (!https) co_return wuk::err(FlowFailure::result(*result));
  if (task->certificate_policy() == CertificatePolicy::Strict)
    co_return wuk::err(FlowFailure::result(result->with_refused_by_strict_check()));
  ZUL_LOG_INFO(kFlowLogTarget, "{}TLS handshake failed during connection: {}", task->log_prefix(),
               result->description());
  auto accepted_future = accept_certificate_step(task, https->certificate, https->flags, https->port);
  auto accepted = co_await accepted_future;
  if (!accepted) co_return wuk::err(std::move(accepted).error());

  std::optional<ConnectOutcome> second;
  // A certificate that has not expired was stored by the step just finished, so the second attempt
  // finds it in the permanent store. An expired one was not, and needs the temporary store; its
  // fingerprint also stays with the task for later reconnections.
  if (https->flags.expired) {
    task->set_session_trusted_fingerprint(accepted.value());
    auto outcome_future = perform_connect_with_fingerprint(task, extension_data, target, accepted.value());
    auto outcome = co_await outcome_future;
    if (!outcome) co_return wuk::err(FlowFailure::result(SessionResult::cancelled()));
    second = std::move(outcome).value();
  } else {
    auto outcome_future = perform_connect(task, extension_data, target);
    auto outcome = co_await outcome_future;
    if (!outcome) co_return wuk::err(FlowFailure::result(SessionResult::cancelled()));
    second = std::move(outcome).value();
  }
  if (!second->first) co_return wuk::ok;
  co_return wuk::err(FlowFailure::result(*second->first));
}

// Waits until a display layout with a real size is there. The observation reports the current
// value at once, so a layout that came before this step completes it without waiting for another
// change.
FlowStep<wuk::Ok> SessionCoordinator::configure_client_step(std::shared_ptr<ConnectionTask> task) {
  auto keep = shared_from_this();
  ZUL_LOG_INFO(kFlowLogTarget, "{}Configuring", task->log_prefix());
  if (task->is_cancelled()) co_return wuk::err(FlowFailure::result(SessionResult::cancelled()));
  s_.window_state->set_flow(flow::Configuring{task->display_name()});
  auto answer_future = task->prompt<wuk::Ok>([&](std::function<void(wuk::Ok)> reply) {
    // The task holds the observation while the wait lasts, since releasing it ends the reports. A
    // width or height of 0 is passed over and the wait goes on.
    task->set_subscription(task->client()->observe("display.layout", [reply](const ClientValue &value) {
      if (auto *layout = coordinator_value<DisplayLayoutInfo>(value); layout && layout->width > 0 && layout->height > 0)
        reply(wuk::ok);
    }));
  });
  auto answer = co_await answer_future;
  // Ended before the answer is judged, so later layouts do not call the reply of a step that is
  // over, whether it succeeded or was cancelled.
  task->set_subscription(nullptr);
  if (!answer) co_return wuk::err(FlowFailure::result(answer.error()));
  co_return wuk::ok;
}

// ---- the live session ------------------------------------------------------------

void SessionCoordinator::subscribe(std::string_view key, std::function<void(const ClientValue &)> handler) {
  // When the client gives no observation there is nothing to keep. The list owns the others, and
  // disconnect_client ends them all by clearing it.
  if (auto observation = client_->observe(key, std::move(handler))) kvo_subscriptions_.push_back(std::move(observation));
}

void SessionCoordinator::layout_changed() {
  // Before the live session has added its layout subscription, and after that has been released,
  // changes are dropped without starting a timer.
  if (!*layout_subscribed_) return;
  std::weak_ptr<SessionCoordinator> weak = weak_from_this();
  auto active = layout_subscribed_;
  if (layout_timer_) layout_timer_->invalidate();
  layout_timer_ = s_.loop->start_timer(kResizeDelay, [weak, active] {
    // The session may end during the wait, so the flag is looked at again when the timer fires,
    // and the coordinator is locked anew.
    if (!*active) return;
    if (auto self = weak.lock()) call_hook(self->s_.hooks.apply_layout);
  });
}

// Turns a configured attempt into the live session: it closes a running reconnection, shows the
// window as connected, takes the client over from the task and subscribes to the client's
// properties. Observations report their current value at once, so handlers run while this function
// does, which is why client_ and the basic status are set before the first subscription.
wuk::Result<wuk::Ok, FlowFailure> SessionCoordinator::fulfill_client_step(const std::shared_ptr<ConnectionTask> &task,
                                                                          const std::optional<std::string> &username,
                                                                          const std::string &session_id) {
  ZUL_LOG_INFO(kFlowLogTarget, "{}Fullfilling", task->log_prefix());
  if (task->is_cancelled()) return wuk::err(FlowFailure::result(SessionResult::cancelled()));
  if (auto r = take_reconnect()) {
    ZUL_LOG_INFO(kFlowLogTarget, "{}Reconnected after {} attempts, {} s after the loss", task->log_prefix(), r->attempt,
                 std::chrono::duration_cast<std::chrono::seconds>(s_.loop->now() - r->since).count());
    s_.window_state->set_banner(Banner(Banner::Kind::Info, "checkmark.circle.fill", tr("Reconnected")));
  }
  // Kept with the start data so that a reconnection after the loss of this session can give it to
  // its new task; start_connection looks for it there.
  if (started_with_ && task->session_trusted_fingerprint())
    started_with_->session_fingerprint = task->session_trusted_fingerprint();
  s_.window_state->set_flow(flow::Connected{task->display_name()});
  RunOutcome::succeeded(s_.window_state.get());
  // Recorded now: a session that ends by a crash or a kill, hours later,
  // is among the recent connections all the same.
  if (connection_config_) remember_connection();
  // From here client_ marks a live session, and the empty connection_task_ says that no attempt is
  // under way. connection_did_disconnect, disconnect and can_connect_again tell their cases apart
  // by these two.
  client_ = task->client();
  connection_task_.reset();

  auto &status = *s_.status;
  status.username.set(username);
  status.session_id.set(session_id);
  status.server_info.set(client_->server_info());
  // The port the session runs on: QUIC's (UDP) once the connection went
  // that way, the web port (TCP) otherwise, also after Auto fell back.
  const std::uint32_t transport = client_->transport_type();
  // With web port 8443 and QUIC port 9000, transport 1 gives 9000; another transport, or a QUIC
  // port of 0, gives 8443.
  const std::uint16_t port = transport == 1 && task->quic_port() != 0 ? task->quic_port() : task->port();
  status.set_connection_info(ConnectionInfo{task->host(), port, transport, client_->proxy()});

  const SessionHooks &hooks = s_.hooks;
  call_hook(hooks.bind_settings, client_);
  if (s_.preferences->grab_keyboard_mode() == GrabKeyboardMode::Always) call_hook(hooks.with_accessibility_check);
  if (client_->seamless_windows()) {
    ZUL_LOG_INFO(kFlowLogTarget, "Seamless mode: showing the session toolbar strip");
    // Remembered so that disconnect_client knows it has to take the toolbar strip down and give
    // the hide shortcut back.
    entered_seamless_mode_ = true;
    enter_seamless_toolbar_mode();
    call_hook(hooks.set_app_hide_shortcut_enabled, false);
  }
  // Cleared for each new session, so the microphone and the webcam are restored once per session
  // and not once in the coordinator's life.
  microphone_restored_ = false;
  webcam_restored_ = false;

  std::weak_ptr<SessionCoordinator> weak = weak_from_this();
  auto statuses = s_.status;
  // Every handler holds the coordinator weakly and does nothing once it is
  // gone (the webcam registry update of row 12 excepted).
  auto on = [this, weak](std::string_view key, auto handler) {
    // The coordinator is locked for the length of each call and given to the handler as a
    // reference, so the handlers below need no pointer of their own and cannot run on a destroyed
    // object.
    subscribe(key, [weak, handler](const ClientValue &value) {
      if (auto self = weak.lock()) handler(*self, value);
    });
  };
  // A value of another type, or none, reads as 0 here and as false in flag, so a status falls back
  // to 0 and does not keep its last value.
  auto u32 = [](const ClientValue &v) { return coordinator_value<std::uint32_t>(v) ? *coordinator_value<std::uint32_t>(v) : 0u; };
  auto flag = [](const ClientValue &v) { return coordinator_value<bool>(v) && *coordinator_value<bool>(v); };

  // 1
  on("display.seamlessFailed", [flag](SessionCoordinator &self, const ClientValue &v) {
    // Takes the same steps as the switch to classic in toggle_seamless_windows, but without a call
    // to the client, and with the display views rebuilt before a layout is asked for.
    if (!flag(v)) return;
    ZUL_LOG_INFO(kFlowLogTarget, "Seamless failed to start \u2014 falling back to classic");
    self.exit_seamless_toolbar_mode();
    call_hook(self.s_.hooks.set_app_hide_shortcut_enabled, true);
    self.entered_seamless_mode_ = false;
    call_hook(self.s_.hooks.rebuild_display_views);
    if (std::holds_alternative<Resolution::Current>(self.s_.settings->resolution().get().value))
      call_hook(self.s_.hooks.request_classic_single_head);
    else
      call_hook(self.s_.hooks.apply_layout);
  });
  // 2: layout changes, debounced.
  kvo_subscriptions_.push_back(std::make_unique<LayoutSubscription>(layout_subscribed_));
  // 3-9
  on("networkStatus", [u32](SessionCoordinator &self, const ClientValue &v) {
    call_hook(self.s_.hooks.handle_network_status_change, u32(v));
  });
  on("display.isSeamlessWindowsActive",
     [flag](SessionCoordinator &self, const ClientValue &v) { self.s_.status->seamless_active.set(flag(v)); });
  on("info.statistics", [](SessionCoordinator &self, const ClientValue &v) { call_hook(self.s_.hooks.update_metrics, v); });
  on("info.transportType",
     [u32](SessionCoordinator &self, const ClientValue &v) { call_hook(self.s_.hooks.set_network_protocol, u32(v)); });
  on("status", [u32](SessionCoordinator &self, const ClientValue &v) { self.s_.status->status.set(u32(v)); });
  on("audio.playbackStatus", [u32](SessionCoordinator &self, const ClientValue &v) { self.s_.status->audio.set(u32(v)); });
  on("audio.recordingStatus", [u32](SessionCoordinator &self, const ClientValue &v) { self.s_.status->mic.set(u32(v)); });
  // 10
  if (s_.preferences->preserve_audio_video_status()) {
    on("audio.recordingStatus", [u32](SessionCoordinator &self, const ClientValue &v) {
      // Status 2 is acted on the first time it comes. The flag is set before the hook runs, so a
      // status change caused by restoring cannot start it again, and a later return to 2 does
      // nothing.
      if (self.microphone_restored_ || u32(v) != 2) return;
      self.microphone_restored_ = true;
      call_hook(self.s_.hooks.restore_microphone);
    });
  }
  // 11
  on("webcam.devices", [](SessionCoordinator &self, const ClientValue &v) {
    // A value of another type is ignored here and not read as an empty list, so the last known
    // names stay.
    if (auto *names = coordinator_value<std::vector<std::string>>(v)) self.s_.status->webcams.set(*names);
  });
  // 12: the registry is told also when the coordinator is gone.
  subscribe("webcam.currentStatus", [weak, u32, registry = hooks.update_webcam_in_use](const ClientValue &v) {
    if (auto self = weak.lock()) self->s_.status->cam.set(u32(v));
    // This is a copy of the hook taken when the handler was made, since s_ cannot be reached once
    // the coordinator has gone.
    call_hook(registry, u32(v));
  });
  // 13
  if (s_.preferences->preserve_audio_video_status()) {
    on("webcam.currentStatus", [u32](SessionCoordinator &self, const ClientValue &v) {
      // The same once-per-session rule as for the microphone. It is a second observation of the
      // same key, so the status and the registry are updated whatever the preference says.
      if (self.webcam_restored_ || u32(v) != 2) return;
      self.webcam_restored_ = true;
      call_hook(self.s_.hooks.restore_webcam);
    });
  }
  // 14-17
  on("usb.devices", [](SessionCoordinator &self, const ClientValue &v) {
    if (auto *devices = coordinator_value<std::vector<UsbDeviceInfo>>(v)) call_hook(self.s_.hooks.usb_devices_changed, *devices);
  });
  on("usb.sharingAllowed", [flag](SessionCoordinator &self, const ClientValue &v) {
    // Sharing needs both the session's permission and a service status other than 0. The two
    // arrive separately, so each handler stores its half and works out the whole: permission with
    // status 0 gives false, and it turns true when the status becomes 1.
    self.usb_session_allows_sharing_ = flag(v);
    self.s_.status->usb_sharing_allowed.set(self.usb_session_allows_sharing_ && self.usb_service_status_ != 0);
  });
  on("usb.serviceStatus", [u32](SessionCoordinator &self, const ClientValue &v) {
    self.usb_service_status_ = u32(v);
    self.s_.status->usb_sharing_allowed.set(self.usb_session_allows_sharing_ && self.usb_service_status_ != 0);
    self.s_.status->usb_service_installed.set(self.usb_service_status_ != 0);
    call_hook(self.s_.hooks.update_usb_notification);
  });
  on("usb.sharingAvailable", [flag](SessionCoordinator &self, const ClientValue &v) {
    call_hook(self.s_.hooks.update_usb_notification);
    if (flag(v)) call_hook(self.s_.hooks.usb_push_enrolled);
  });
  // 18-20
  on("pointer.supportsRelativePosition", [flag](SessionCoordinator &self, const ClientValue &v) {
    self.s_.status->relative_mode.set(flag(v));
    call_hook(self.s_.hooks.handle_relative_mode_support, flag(v));
  });
  on("timezone.redirectionSetting",
     [u32](SessionCoordinator &self, const ClientValue &v) { self.s_.status->timezone_setting.set(u32(v)); });
  on("display.supportsResize", [flag](SessionCoordinator &self, const ClientValue &v) { self.s_.status->supports_resize.set(flag(v)); });
  on("display.supportsReconfigure",
     [flag](SessionCoordinator &self, const ClientValue &v) { self.s_.status->supports_reconfigure.set(flag(v)); });
  // 21
  on("pointer.relativePositionActive", [flag](SessionCoordinator &self, const ClientValue &v) {
    // Leaving the mode shows nothing. The banner's second line names the shortcut that toggles the
    // mode and is left out when none is set.
    if (!flag(v)) return;
    std::optional<std::string> sub;
    if (const auto &label = self.s_.window_state->relative_mode_shortcut.get())
      sub = coordinator_replace(tr("%@ to toggle"), "%@", *label);
    self.s_.window_state->set_banner(Banner(Banner::Kind::Info, "computermouse", tr("Relative Mouse Mode"), sub));
  });
  // 22-24
  on("smartcard.smartcardStatus", [u32](SessionCoordinator &self, const ClientValue &v) {
    self.s_.status->smartcard.set(u32(v));
    call_hook(self.s_.hooks.bind_smartcard_settings);
  });
  // For a server that reports macOS this status is not observed, so sas keeps the value it had. A
  // server that gives no information is treated like the others and observed.
  const auto server = client_->server_info();
  if (!server || server->os_family != 3)
    on("keyboard.sasStatus", [u32](SessionCoordinator &self, const ClientValue &v) { self.s_.status->sas.set(u32(v)); });
  on("keyboard.lockSessionStatus",
     [u32](SessionCoordinator &self, const ClientValue &v) { self.s_.status->lock_session.set(u32(v)); });
  // 25-29
  on("display.layout", [](SessionCoordinator &self, const ClientValue &v) {
    if (auto *layout = coordinator_value<DisplayLayoutInfo>(v)) call_hook(self.s_.hooks.handle_display_layout_change, *layout);
  });
  on("display.displayStatus", [u32](SessionCoordinator &self, const ClientValue &v) { self.s_.status->display.set(u32(v)); });
  if (s_.preferences->screenshot())
    on("display.screenshotDownloadStatus",
       [u32](SessionCoordinator &self, const ClientValue &v) { self.s_.status->screenshot.set(u32(v)); });
  on("collaboration.collaborators", [](SessionCoordinator &self, const ClientValue &v) {
    if (auto *list = coordinator_value<std::vector<Collaborator>>(v)) self.s_.status->set_collaborators(*list);
    // Called after the new list is stored, so a hook that reads the status finds the collaborators
    // as they are now.
    call_hook(self.s_.hooks.bind_layout_settings);
  });
  on("collaboration.isOwner", [flag](SessionCoordinator &self, const ClientValue &v) { self.s_.status->is_owner.set(flag(v)); });
  // A session opened with a token has no signed-in name: the server's list
  // says which user this connection is, so that the session button names
  // the person and leaves them out of the others.
  on("collaboration.username", [](SessionCoordinator &self, const ClientValue &v) {
    const auto *name = coordinator_value<std::string>(v);
    const auto &known = self.s_.status->username.get();
    if (name && !name->empty() && (!known || known->empty())) self.s_.status->username.set(*name);
  });
  // 30-31: the handler first, so the answer to the request is handled.
  client_->register_configuration_received_handler([weak](bool high_color) {
    auto self = weak.lock();
    if (!self) return;
    self->handle_configuration_received(high_color);
    call_hook(self->s_.hooks.handle_configuration_received, high_color);
  });
  // Asks with the setting as it is now. The answer goes to handle_configuration_received, which
  // tells the user if the server did not give what was asked for.
  client_->request_configuration(s_.settings->high_color_accuracy().get());
  // 32-34
  if (s_.preferences->filestorage()) {
    on("filestorage.status", [u32](SessionCoordinator &self, const ClientValue &v) {
      // The hook runs before the observable changes, here and in the two handlers below, so an
      // observer of the status finds the hook's work already done.
      call_hook(self.s_.hooks.set_storage_status, u32(v));
      self.s_.status->file_list.set(u32(v));
    });
    on("filestorage.downloadStatus", [u32](SessionCoordinator &self, const ClientValue &v) {
      call_hook(self.s_.hooks.set_storage_download_status, u32(v));
      self.s_.status->file_download.set(u32(v));
    });
    on("filestorage.uploadStatus", [u32](SessionCoordinator &self, const ClientValue &v) {
      call_hook(self.s_.hooks.set_storage_upload_status, u32(v));
      self.s_.status->file_upload.set(u32(v));
    });
  }
  // 35-36: the window's own notifications.
  if (hooks.window_events) {
    // Both window events share one handler body that differs in the flag. The flag is copied into
    // the lambda because the loop variable is gone by the time an event comes.
    for (auto [event, miniaturized] : {std::pair{"windowDidMiniaturize", true}, std::pair{"windowDidDeminiaturize", false}}) {
      auto handler = [weak, miniaturized = miniaturized](const ClientValue &) {
        if (auto self = weak.lock()) call_hook(self->s_.hooks.handle_miniaturize_change, miniaturized);
      };
      // Kept in the same list as the client's observations, so the window's events are no longer
      // listened to once the session ends.
      if (auto observation = hooks.window_events(event, handler)) kvo_subscriptions_.push_back(std::move(observation));
    }
  }
  // 37-39
  client_->register_layout_received_handler([weak](const DisplayLayoutInfo &layout) {
    auto self = weak.lock();
    if (!self) return;
    // Counts down the layouts still expected, so that the last answer of a series is the one
    // passed on: with 3 pending, the first two answers leave 2 and 1 and are dropped, and the
    // third reaches 0 and is handled. An answer that comes with the count at 0 is handled at once.
    if (self->pending_layouts_ > 0) --self->pending_layouts_;
    if (self->pending_layouts_ > 0) return;
    call_hook(self->s_.hooks.handle_layout_received, layout);
  });
  client_->register_collaboration_event_handler([weak](const std::string &name, bool left) {
    auto self = weak.lock();
    if (!self) return;
    ZUL_LOG_INFO(kFlowLogTarget, "Collaborator '{}' {}", name, left ? "disconnected" : "connected");
    self->s_.window_state->set_banner(Banner(Banner::Kind::Info, left ? "person.badge.minus" : "person.badge.plus", name,
                                             left ? tr("Disconnected") : tr("Connected")));
  });
  client_->register_timezone_event_handler([weak](const std::string &text) {
    auto self = weak.lock();
    if (!self) return;
    ZUL_LOG_WARN(kFlowLogTarget, "Timezone redirection failed: {}", text);
    self->s_.window_state->set_banner(
        Banner(Banner::Kind::Error, "xmark.circle", tr("Time Zone Redirection Failed"), text));
    // The error banner goes by itself after a while, so the same text is also put among the
    // notifications, with the host when the connection is known.
    if (self->s_.notifications) {
      std::optional<std::string> host;
      if (const auto &info = self->s_.status->connection_info().get()) host = info->host;
      self->s_.notifications->add(NotificationSeverity::error, tr("Time Zone Redirection Failed"), text, host,
                                  std::nullopt, false, false);
    }
  });
  client_->register_idle_warning_handler([weak](std::optional<std::int64_t> deadline_us) {
    if (auto self = weak.lock()) self->handle_idle_warning(deadline_us);
  });
  client_->register_channel_trouble_handler(
      [weak](const std::string &channel, std::uint32_t trouble, const std::string &detail) {
        if (auto self = weak.lock()) self->handle_channel_trouble(channel, trouble, detail);
      });
  client_->register_notices_handler([weak](const std::vector<ClientNotice> &notices) {
    if (auto self = weak.lock()) self->handle_client_notices(notices);
  });
  call_hook(hooks.register_notification_handlers, client_);
  call_hook(hooks.register_webauthn_handlers, client_);
  return wuk::ok;
}

// Reads the notice's number out of an action that dismisses it; an action with another name,
// target type or form gives none. In the example below the text between the brackets is "uint64 7"
// and the result is 7.
std::optional<std::uint64_t> client_notice_dismissal(std::string_view detailed_name) {
  // "notification.dismiss(uint64 7)": the name, then its target in GVariant
  // text.
  constexpr std::string_view kDismiss = "notification.dismiss(";
  if (!detailed_name.starts_with(kDismiss) || !detailed_name.ends_with(")")) return std::nullopt;
  // The length cannot wrap: the prefix ends in an opening bracket, so a text that passes both
  // tests is longer than the prefix by at least the closing one.
  const std::string target(detailed_name.substr(kDismiss.size(), detailed_name.size() - kDismiss.size() - 1));
  // GLib returns null for a text that is no value of the asked type, such as a quoted string. A
  // value it does return is owned here and has to be released, as done below.
  GVariant *value = g_variant_parse(G_VARIANT_TYPE_UINT64, target.c_str(), nullptr, nullptr, nullptr);
  if (!value) return std::nullopt;
  const std::uint64_t id = g_variant_get_uint64(value);
  g_variant_unref(value);
  return id;
}

// Brings the notifications into line with the client's store, which reports its whole content each
// time. client_notices_ maps a notice's number to the id of its notification: entries missing from
// the report are removed, known ones are left as first shown, and new ones are added. An empty
// report therefore takes them all down.
void SessionCoordinator::handle_client_notices(const std::vector<ClientNotice> &notices) {
  if (!s_.notifications) return;
  ZUL_LOG_INFO(kFlowLogTarget, "Client notices: {}", notices.size());
  std::set<std::uint64_t> held;
  for (const auto &n : notices) held.insert(n.id);
  for (auto it = client_notices_.begin(); it != client_notices_.end();) {
    if (held.contains(it->first)) {
      ++it;
      continue;
    }
    s_.notifications->remove(it->second);
    // The iterator to a removed entry is no longer valid, so the loop goes on from the one erase
    // returns; this is why it advances in its body and not in its head.
    it = client_notices_.erase(it);
  }
  std::optional<std::string> host;
  if (const auto &info = s_.status->connection_info().get()) host = info->host;
  for (const auto &n : notices) {
    if (client_notices_.contains(n.id)) continue;
    const NotificationSeverity severity = n.level >= 2   ? NotificationSeverity::error
                                          : n.level == 1 ? NotificationSeverity::warning
                                                         : NotificationSeverity::info;
    // What the store's actions say, as buttons; one the viewer cannot
    // carry out is not offered (a button that does nothing would mislead).
    std::weak_ptr<FlowClient> client = client_;
    // The buttons and the dismissal below hold the client weakly, so a notification that is still
    // shown does not keep a finished connection alive, and pressing it then does nothing.
    std::vector<NoticeButton> buttons;
    for (const auto &action : n.actions) {
      if (const auto target = client_notice_dismissal(action.detailed_name)) {
        buttons.push_back({action.label, [client, id = *target] {
                             if (auto c = client.lock()) c->remove_notice(id);
                           }});
      } else {
        ZUL_LOG_DEBUG(kFlowLogTarget, "Notice action not offered: {} ({})", action.label, action.detailed_name);
      }
    }
    // Dismissed on the board, the notice leaves the store too.
    auto dismissed = [client, id = n.id] {
      // The removal is followed by a new report without this notice, and that report takes the
      // entry out of client_notices_ as well.
      ZUL_LOG_INFO(kFlowLogTarget, "Client notice dismissed: {}", id);
      if (auto c = client.lock()) c->remove_notice(id);
    };
    client_notices_[n.id] =
        s_.notifications->add_with_buttons(severity, n.heading, n.text, host, std::move(buttons), std::move(dismissed));
  }
}

void SessionCoordinator::enter_seamless_toolbar_mode() { s_.window_state->seamless_toolbar_active.set(true); }
void SessionCoordinator::exit_seamless_toolbar_mode() { s_.window_state->seamless_toolbar_active.set(false); }

// Asks the client for the actual state, unlike entered_seamless_mode_, which records what this
// coordinator has set up and must undo.
bool SessionCoordinator::is_seamless_active() const { return client_ && client_->is_seamless_windows_active(); }

// Without the command-line option there is no alias at all. With it, the preferences resolve the
// name from the connection's own alias, or from none when no connection is set.
std::optional<std::string> SessionCoordinator::dock_alias() const {
  if (!s_.preferences->cli().enable_icon_alias) return std::nullopt;
  return s_.preferences->resolved_alias(connection_config_ ? connection_config_->alias : std::nullopt);
}

// Switches a running session between the two displays and keeps three things in step: the
// remembered mode, the toolbar strip and the hide shortcut. It goes by the client's own state and
// not by the remembered one, so after a failed seamless start it tries seamless again.
void SessionCoordinator::toggle_seamless_windows() {
  if (!client_) return;
  if (client_->is_seamless_windows_active()) {
    ZUL_LOG_INFO(kFlowLogTarget, "Seamless UI: switching to classic (live)");
    client_->switch_to_classic();
    entered_seamless_mode_ = false;
    exit_seamless_toolbar_mode();
    call_hook(s_.hooks.set_app_hide_shortcut_enabled, true);
    // Once the client has switched to classic a layout is requested, by the same rule as when
    // seamless fails to start; going the other way requests none here.
    if (std::holds_alternative<Resolution::Current>(s_.settings->resolution().get().value))
      call_hook(s_.hooks.request_classic_single_head);
    else
      call_hook(s_.hooks.apply_layout);
  } else {
    ZUL_LOG_INFO(kFlowLogTarget, "Seamless UI: switching to seamless windows (live)");
    client_->switch_to_seamless_windows();
    entered_seamless_mode_ = true;
    enter_seamless_toolbar_mode();
    call_hook(s_.hooks.set_app_hide_shortcut_enabled, false);
  }
}

// Clears what belongs to the session on this side and does not itself disconnect the client.
// disconnect does that afterwards, and after a loss there is no connection left to end. client_ is
// still set on return, so the callers release it.
void SessionCoordinator::disconnect_client() {
  if (entered_seamless_mode_) {
    exit_seamless_toolbar_mode();
    call_hook(s_.hooks.set_app_hide_shortcut_enabled, true);
    entered_seamless_mode_ = false;
  }
  // Comes before the status is cleared, so no late property change can write into it again. It
  // also destroys the layout subscription, which turns off the flag that a waiting layout timer
  // checks.
  kvo_subscriptions_.clear();
  if (layout_timer_) layout_timer_->invalidate();
  layout_timer_.reset();
  s_.status->clear();
  call_hook(s_.hooks.reset_multi_monitor_state);
  // Answers still expected belong to the old connection; a count carried over would swallow the
  // first layouts of the next session.
  pending_layouts_ = 0;
  keyboard_grab_banner_id_.reset();
  // Whether the server answers no longer means anything once the session
  // is gone: over the reconnect strip or the start screen the notice would
  // say what is no longer so.
  if (unstable_banner_id_) {
    // dismiss_alert takes both ids by reference so that it can clear them; this alert has no
    // notification, so an empty id stands in.
    std::optional<std::string> none;
    dismiss_alert(unstable_banner_id_, none);
  }
  offline_banner_id_.reset();
  offline_notification_id_.reset();
  // A channel's trouble belongs to the session that had it.
  for (auto &[channel, alert] : channel_alerts_) dismiss_alert(alert.banner_id, alert.notification_id);
  channel_alerts_.clear();
  call_hook(s_.hooks.clear_session_models);
  call_hook(s_.hooks.clear_keyboard_shortcuts);
  if (s_.notifications) s_.notifications->clear();
}

// ---- session end -------------------------------------------------------------------

namespace {

// A running session that the network or the server's going away ended:
// worth connecting again by itself.
bool coordinator_lost_with_network(const SessionResult &result) {
  const auto *d = std::get_if<SessionResult::Disconnected>(&result.value());
  return d && d->reason == 4;
}

// An attempt of a reconnection that failed the way an outage fails (no
// route, refused, timed out, cut off): the next one may get through. A
// refusal, a certificate or a cancel ends the reconnection.
bool coordinator_worth_another_attempt(const SessionResult &result) {
  using R = SessionResult;
  const auto &value = result.value();
  // Sorts the results by kind: a loss counts, connection errors count by code and sign-in errors
  // by kind, and what is left does not. Code 4 and a sign-in handshake failure count just when the
  // handshake timed out or was cut off, so a refused certificate ends the reconnection and is not
  // retried up to the limit.
  if (coordinator_lost_with_network(result)) return true;
  // A server that froze accepts the TCP connection (the kernel does) and
  // then says nothing: the TLS handshake times out. A path that stalls
  // holds the hello back until the server's first-byte time has passed,
  // and the server closes the connection: the handshake meets its end.
  // Either is the outage going on, not a server that speaks something
  // else, which the server this session ran on moments ago is not.
  const bool outage_in_handshake = result.timed_out() || result.handshake_cut_off();
  if (const auto *c = std::get_if<R::ConnectionError>(&value))
    return c->code == 0 || c->code == 1 || c->code == 2 || c->code == 8 || (c->code == 4 && outage_in_handshake);
  if (const auto *a = std::get_if<R::AuthenticationFailure>(&value))
    return a->error == AuthenticationError::Connection || a->error == AuthenticationError::Io ||
           a->error == AuthenticationError::Transport ||
           (a->error == AuthenticationError::Handshake && outage_in_handshake);
  return false;
}

// The pause before attempt `n` (from 1): the first pause (1 s), then 2, 4
// and from then on 5 times that.
std::chrono::milliseconds coordinator_reconnect_pause(int n, std::chrono::milliseconds first) {
  // The factors scale with the first pause: 200 ms gives 200, 400, 800, 1000 and then 1000 again.
  // A number below 1 counts as the first attempt.
  return first * (n <= 1 ? 1 : n == 2 ? 2 : n == 3 ? 4 : 5);
}

long coordinator_seconds(std::chrono::nanoseconds d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// Takes the end of a connection that was not asked for here. During a reconnection it counts as a
// failed attempt, a live session lost with the network starts a reconnection, and in other cases
// the session ends for good. disconnect empties connection_config_ first, so the notice of an end
// the user wanted stops at the first line.
void SessionCoordinator::connection_did_disconnect(SessionResult result) {
  if (!connection_config_) return;
  if (reconnect_) {
    // An attempt got through and was lost again before the session ran.
    if (auto task = std::move(connection_task_)) task->cancel();
    disconnect_client();
    client_.reset();
    reconnect_attempt_failed(result);
    return;
  }
  // A reconnection needs a session that was live, start data to repeat and a limit above zero; a
  // limit of 0 therefore turns reconnecting off.
  if (client_ && coordinator_lost_with_network(result) && s_.reconnect_limit.count() > 0 && started_with_) {
    ZUL_LOG_WARN(kFlowLogTarget, "Session lost ({}): reconnecting for up to {} s", result.description(),
                 coordinator_seconds(s_.reconnect_limit));
    // The task is moved out before it is cancelled, so connection_task_ is already empty when the
    // cancelled sequence reaches stop, which then changes nothing in the window.
    if (auto task = std::move(connection_task_)) task->cancel();
    disconnect_client();
    client_.reset();
    reconnect_ = Reconnect{result, s_.loop->now(), 0, nullptr, nullptr, std::nullopt, false, nullptr};
    std::weak_ptr<SessionCoordinator> weak = weak_from_this();
    // The deadline covers the whole reconnection, also an attempt that is still running when it
    // comes. schedule_reconnect checks the limit separately, so that no pause is begun that would
    // run past it.
    reconnect_->deadline = s_.loop->start_timer(s_.reconnect_limit, [weak] {
      auto self = weak.lock();
      if (!self || !self->reconnect_) return;
      // This timer has fired, so it is dropped before end_reconnect goes through the timers that
      // are left to stop.
      self->reconnect_->deadline.reset();
      ZUL_LOG_WARN(kFlowLogTarget, "Reconnecting gave up after {} attempts in {} s", self->reconnect_->attempt,
                   coordinator_seconds(self->s_.loop->now() - self->reconnect_->since));
      self->end_reconnect();
    });
    // The loading view stands in for the desktop; its Cancel and the
    // strip's stop the reconnection.
    s_.window_state->set_flow(flow::Connecting{connection_display_name(*connection_config_, *s_.preferences)});
    schedule_reconnect();
    return;
  }
  // Copied because finish_session takes the host by reference and resets connection_config_, which
  // would destroy the original while it is still needed.
  const std::string host = connection_config_->host;
  if (auto task = std::move(connection_task_)) task->cancel();
  disconnect_client();
  finish_session(result, host);
}

void SessionCoordinator::schedule_reconnect() {
  if (!reconnect_) return;
  const int next = reconnect_->attempt + 1;
  const auto pause = coordinator_reconnect_pause(next, s_.reconnect_pause);
  const auto elapsed = s_.loop->now() - reconnect_->since;
  // Gives up now if the next attempt could not start within the limit: with a limit of 60 s and 57
  // s gone, a pause of 5 s would end at 62, so it is not begun.
  if (elapsed + pause > s_.reconnect_limit) {
    ZUL_LOG_WARN(kFlowLogTarget, "Reconnecting gave up after {} attempts in {} s", reconnect_->attempt,
                 coordinator_seconds(elapsed));
    end_reconnect();
    return;
  }
  // Set from the attempts already made: before the first one the strip says that the connection
  // was lost, and from then on that the last try did not get through.
  reconnect_->failed_once = reconnect_->attempt > 0;
  reconnect_->next_at = s_.loop->now() + pause;
  show_reconnect_notice();
  std::weak_ptr<SessionCoordinator> weak = weak_from_this();
  reconnect_->timer = s_.loop->start_timer(pause, [weak] {
    auto self = weak.lock();
    // The user may have stopped the reconnection, or the window may have closed, during the pause;
    // without any one of these there is nothing to try again.
    if (!self || !self->reconnect_ || !self->started_with_ || !self->connection_config_) return;
    auto &r = *self->reconnect_;
    r.timer.reset();
    // With no next time set, show_reconnect_notice words the strip for an attempt under way and no
    // longer as a countdown to one.
    r.next_at.reset();
    ++r.attempt;
    ZUL_LOG_INFO(kFlowLogTarget, "Reconnecting: attempt {}, {} s after the loss", r.attempt,
                 coordinator_seconds(self->s_.loop->now() - r.since));
    self->show_reconnect_notice();
    // A copy, since start_connection takes the data by reference and replaces started_with_ while
    // it is still reading it.
    const StartedWith again = *self->started_with_;
    self->start_connection(again.data, again.download_folder, again.credentials);
  });
}

// Writes the strip's two lines and calls itself again each second through the ticker. It is also
// called directly when a pause or an attempt begins, so the old ticker is stopped first; otherwise
// each such call would add another chain of timers.
void SessionCoordinator::show_reconnect_notice() {
  if (!reconnect_) return;
  auto &r = *reconnect_;
  const auto now = s_.loop->now();
  // Rounded up: "in 0 s" while a part of a second is left says nothing.
  const auto up = [](MainLoop::Clock::duration d) {
    // A time already past counts as 0, and 4.2 s shows as 5. The time since the loss is rounded
    // down instead, by coordinator_seconds.
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(std::max(d, MainLoop::Clock::duration{})).count());
  };
  const long left = up(s_.reconnect_limit - (now - r.since));
  std::string detail;
  if (r.next_at) {
    const long wait = up(*r.next_at - now);
    detail = fmt::format("{} {} s; {} {} s.",
                         r.failed_once ? tr("That did not get through. Trying again in")
                                       : tr("The connection was lost. Trying again in"),
                         wait, tr("giving up in"), left);
  } else {
    detail = fmt::format("{} {}; {} {} s {}, {} {} s.", tr("Connecting again, attempt"), r.attempt,
                         tr("the connection was lost"), coordinator_seconds(now - r.since), tr("ago"),
                         tr("giving up in"), left);
  }
  // Named as the window's title names it, the port with the host: two
  // sessions to one host on two ports said the same.
  std::string host;
  if (connection_config_ && connection_config_->alias)
    host = bidi_isolated(*connection_config_->alias);
  else if (connection_config_)
    host = connection_shown_name(connection_config_->host, *connection_config_, *s_.preferences);
  s_.window_state->reconnect_notice.set(ReconnectNotice{coordinator_replace(tr("Reconnecting to %@\u2026"), "%@", host),
                                                        detail});
  // Told again in a second, as long as the reconnection lasts.
  if (r.ticker) r.ticker->invalidate();
  std::weak_ptr<SessionCoordinator> weak = weak_from_this();
  r.ticker = s_.loop->start_timer(std::chrono::seconds(1), [weak] {
    if (auto self = weak.lock()) self->show_reconnect_notice();
  });
}

void SessionCoordinator::reconnect_reached_the_server(const ConnectionTask &task) {
  // The prompts of the sign-in and of the certificate call this in a first connection too, where
  // there is nothing to close. A task that is no longer the current one must not end the
  // reconnection that replaced it.
  if (!reconnect_ || connection_task_.get() != &task) return;
  // The server answered and asks the user something (its certificate
  // changed, the typed credentials no longer do, it offers several
  // sessions): the outage is over. The attempt goes on as a connection of
  // its own, so that the deadline does not take the question away while
  // the user reads it, no strip over it says the window is still trying,
  // and what the user answers decides how it ends.
  ZUL_LOG_INFO(kFlowLogTarget, "{}Reconnecting: the server answered at attempt {}, {} s after the loss; asking the user",
               task.log_prefix(), reconnect_->attempt, coordinator_seconds(s_.loop->now() - reconnect_->since));
  // Called for its effect: it stops the three timers and clears the strip. From then on stop
  // treats a failure of this task as that of an ordinary attempt.
  take_reconnect();
  // The lost session ran: it belongs in the recent connections whatever
  // the answer.
  if (connection_config_) remember_connection();
}

// Chooses between another try and the end after a failed attempt. reconnect_ keeps the time of the
// loss and the number of attempts from one try to the next, so the pauses grow and the limit
// counts from the loss, not from the last try.
void SessionCoordinator::reconnect_attempt_failed(const SessionResult &result) {
  if (!reconnect_) return;
  if (coordinator_worth_another_attempt(result)) {
    // Still out: the loading view stays while the next attempt waits.
    if (connection_config_)
      s_.window_state->set_flow(flow::Connecting{connection_display_name(*connection_config_, *s_.preferences)});
    schedule_reconnect();
    return;
  }
  // Cancelled, refused, a certificate turned down: the attempt's own result,
  // except a cancel, which leaves the loss as what happened.
  ZUL_LOG_WARN(kFlowLogTarget, "Reconnecting stopped: {}", result.description());
  end_reconnect(result.is_cancelled() ? std::nullopt : std::optional<SessionResult>(result));
}

// Takes the reconnection out of the coordinator and stops its timers. The caller gets its state
// for a log line or a result, or none when no reconnection was running, which makes a second call
// harmless.
std::optional<SessionCoordinator::Reconnect> SessionCoordinator::take_reconnect() {
  if (!reconnect_) return std::nullopt;
  std::optional<Reconnect> r = std::move(reconnect_);
  // Moving from an optional leaves it engaged, so it has to be reset for the tests of reconnect_
  // elsewhere to see that the reconnection is over.
  reconnect_.reset();
  for (const auto *timer : {&r->timer, &r->deadline, &r->ticker})
    if (*timer) (*timer)->invalidate();
  s_.window_state->reconnect_notice.set(std::nullopt);
  return r;
}

// Ends the reconnection without a session. The state is taken out first, so the cancel below
// cannot come back as one more failed attempt; finish_session then ends the session with the
// result passed in or with the original loss.
void SessionCoordinator::end_reconnect(std::optional<SessionResult> instead) {
  auto taken = take_reconnect();
  if (!taken) return;
  const Reconnect &r = *taken;
  if (auto task = std::move(connection_task_)) task->cancel();
  if (!connection_config_) return;
  const std::string host = connection_config_->host;
  // Two attempts in 9 s add the reason "Tried to reconnect 2 times in 9 s" to the loss; a result
  // passed in keeps its own reason.
  SessionResult result = instead.value_or(r.lost);
  // The start screen says what became of the reconnection the strip
  // announced, also when it ended (Escape, Cancel) before its first try.
  if (!instead && r.attempt > 0)
    result = result.with_reason(fmt::format("{} {} {} {} s", tr("Tried to reconnect"), r.attempt,
                                            r.attempt == 1 ? tr("time in") : tr("times in"),
                                            coordinator_seconds(s_.loop->now() - r.since)));
  else if (!instead)
    result = result.with_reason(tr("Reconnecting stopped before its first attempt"));
  finish_session(result, host);
}

// Needs connection_config_ to be set, which the callers see to. It runs when a session starts and
// again when it ends. A save that keeps failing is told once: history_failure_told_ holds further
// notices back until a save succeeds.
void SessionCoordinator::remember_connection() {
  s_.history->add(*connection_config_);
  const auto &failure = s_.history->save_failure();
  if (!failure) {
    history_failure_told_ = false;
    return;
  }
  if (history_failure_told_ || !s_.notifications) return;
  history_failure_told_ = true;
  s_.notifications->add(NotificationSeverity::warning, tr("Recent Connections Not Saved"),
                        fmt::format("{} ({}). {}", tr("The list of recent connections could not be saved"), *failure,
                                    tr("Free some disk space; the list is saved again at the next connection.")),
                        std::nullopt, std::nullopt, false, false);
}

// Records the end of a session and decides what the window shows: the start screen with a banner
// when the settings prompt for reconnecting, or else the window closes. The history is written
// first, because it is written from connection_config_, which is reset further down.
void SessionCoordinator::finish_session(const SessionResult &result, const std::string &host) {
  remember_connection();
  s_.window_state->set_last_session_result(result);
  report_failure(result, host, s_.window_state.get());
  connection_config_.reset();
  client_.reset();
  // The id is kept so that the next connection, or connecting again, can take this notice down.
  if (s_.notifications)
    disconnect_notification_id_ = s_.notifications->add(NotificationSeverity::info, result.title_label(),
                                                        result.detail_label(), host, std::nullopt, false, true);
  if (s_.settings->prompt_reconnect()) {
    s_.window_state->set_flow(flow::Start{});
    s_.window_state->set_sheet(std::nullopt);
    s_.window_state->set_banner(Banner(Banner::Kind::Info, result.icon(), result.label()));
  } else {
    s_.window_state->set_sheet(std::nullopt);
    // Set so that a disconnect reached while the window closes does not ask for confirmation, the
    // session having ended already.
    disconnect_confirmed_ = true;
    close_window();
  }
}

bool SessionCoordinator::can_connect_again() const {
  // Needs the data of an earlier start and a coordinator that is idle: no attempt, no live client
  // and no reconnection.
  if (!started_with_ || connection_task_ || client_ || reconnect_) return false;
  const auto &result = s_.window_state->last_session_result().get();
  if (!result) return false;
  // A session that ended by itself (server, network, idle): not a normal
  // end, a cancel, a refusal or bad data.
  const auto *d = std::get_if<SessionResult::Disconnected>(&result->value());
  // Reasons 1 and 12 are left out; 1 is also what disconnect records when the user ends a live
  // session.
  return d && d->reason != 1 && d->reason != 12;
}

void SessionCoordinator::connect_again() {
  if (!can_connect_again()) return;
  ZUL_LOG_INFO(kFlowLogTarget, "Connect again: {}", loggable_url(started_with_->data.config.url()));
  if (s_.notifications) s_.notifications->remove(disconnect_notification_id_);
  // Copied for the same reason as in a reconnection: start_connection replaces started_with_ while
  // it reads its arguments. The folder was settled at the first start, so no sheet asks about it
  // again.
  const StartedWith again = *started_with_;
  s_.settings->bind(&started_with_->data.config);
  start_connection(again.data, again.download_folder, again.credentials);
}

// Ends what is under way: a reconnection, an attempt or a live session. The reconnection is tested
// first, since it may have an attempt of its own that has to end with it. A live session may need
// a confirmation, and then nothing changes here until the answer.
void SessionCoordinator::disconnect() {
  if (reconnect_) {
    ZUL_LOG_INFO(kFlowLogTarget, "Reconnecting cancelled by the user");
    end_reconnect();
    return;
  }
  if (connection_task_) {
    if (!s_.settings->prompt_reconnect() && disconnect_confirmed_) return;
    // The cancelled sequence ends in stop, which no longer finds its task here, so the result, the
    // flow and the closing of the window are all dealt with in this branch.
    auto task = std::move(connection_task_);
    task->cancel();
    s_.window_state->set_last_session_result(SessionResult::cancelled());
    connection_config_.reset();
    s_.window_state->set_flow(flow::Start{});
    s_.window_state->set_sheet(std::nullopt);
    if (!s_.settings->prompt_reconnect()) {
      disconnect_confirmed_ = true;
      close_window();
    }
    return;
  }
  if (!client_) return;
  if (confirm_disconnect()) return;
  if (connection_config_) {
    remember_connection();
    // Recorded with reason 1, which can_connect_again leaves out, so a session the user ended is
    // not offered again.
    s_.window_state->set_last_session_result(SessionResult::disconnected(1));
    // Reset before the client is told to disconnect: connection_did_disconnect then returns at its
    // first line and does not record a second end.
    connection_config_.reset();
  }
  disconnect_client();
  s_.window_state->set_flow(flow::Start{});
  s_.window_state->set_sheet(std::nullopt);
  // client_ is emptied before the call, so a callback that comes during it finds no live session,
  // while former keeps the client alive until the call returns.
  auto former = std::move(client_);
  former->disconnect();
}

// Ends the session together with the window. A reconnection is ended without the start screen,
// banner or closing that finish_session would bring; the other cases go to disconnect, with its
// possible question.
void SessionCoordinator::close() {
  auto r = take_reconnect();
  if (!r) {
    disconnect();
    return;
  }
  ZUL_LOG_INFO(kFlowLogTarget, "Reconnecting ended with the window after {} attempts, {} s after the loss",
               r->attempt, coordinator_seconds(s_.loop->now() - r->since));
  if (auto task = std::move(connection_task_)) task->cancel();
  // The lost session ran: it belongs in the recent connections.
  if (connection_config_) remember_connection();
  s_.window_state->set_last_session_result(SessionResult::cancelled());
  connection_config_.reset();
  client_.reset();
}

// Returns true when the question has been put and the caller must leave the session running; false
// lets the disconnect go on. A yes does not disconnect by itself: it sets disconnect_confirmed_
// and closes the window, and a disconnect that follows passes through here unasked.
bool SessionCoordinator::confirm_disconnect() {
  auto host = s_.window_state->flow().get().connected_host();
  if (!host) return false;
  if (s_.settings->prompt_reconnect() || disconnect_confirmed_) return false;
  std::weak_ptr<SessionCoordinator> weak = weak_from_this();
  // The seamless toolbar stands in for a hidden window: a sheet on it would
  // never be seen, and the session would stay up unasked.
  if (s_.window_state->seamless_toolbar_active.get() && s_.hooks.confirm_disconnect_alert) {
    s_.hooks.confirm_disconnect_alert(*host, [weak](bool yes) {
      auto self = weak.lock();
      if (!self || !yes) return;
      // Posted so that the window closes after this callback has returned and not from within the
      // alert's own call. The coordinator is locked again then, since it may have gone in the
      // meantime.
      self->s_.loop->post([weak] {
        auto again = weak.lock();
        if (!again) return;
        again->disconnect_confirmed_ = true;
        again->close_window();
      });
    });
    return true;
  }
  s_.window_state->set_sheet(sheet::ConfirmDisconnect{*host, [weak](bool yes) {
                                                         // Clearing the sheet destroys this closure.
                                                         auto self = weak.lock();
                                                         if (!self) return;
                                                         // The captures are destroyed with the closure when
                                                         // the sheet is cleared in the next line, so the weak
                                                         // pointer is copied to the stack first. The
                                                         // parameter yes is not a capture and stays valid.
                                                         auto later = weak;
                                                         self->s_.window_state->set_sheet(std::nullopt);
                                                         if (!yes) return;
                                                         self->s_.loop->post([later] {
                                                           auto weak = later;
                                                           auto again = weak.lock();
                                                           if (!again) return;
                                                           again->disconnect_confirmed_ = true;
                                                           again->close_window();
                                                         });
                                                       }});
  return true;
}

void SessionCoordinator::disconnect_collaborator(const std::optional<std::string> &username) {
  if (client_) client_->disconnect_collaborator(username);
}

void SessionCoordinator::clear_all_notifications() {
  if (!s_.notifications) return;
  s_.notifications->clear();
  s_.notifications->remove(disconnect_notification_id_);
}

void SessionCoordinator::copy_dashboard_info() {
  if (!client_) return;
  std::weak_ptr<SessionCoordinator> weak = weak_from_this();
  client_->get_extensions_info([weak](std::vector<ExtensionInfo> extensions) {
    auto self = weak.lock();
    if (!self) return;
    // Set before info() is read, so the text that is copied can include the extensions just
    // received.
    self->s_.status->extensions.set(std::move(extensions));
    std::string text;
    // The JSON library throws on a string that is not valid UTF-8, which a name from outside may
    // be; the exception must not leave the client's callback.
    try {
      text = self->s_.status->info().dump();
    } catch (const nlohmann::json::exception &) {
      return;  // nothing is copied
    }
    call_hook(self->s_.hooks.copy_to_pasteboard, text);
  });
}

namespace {

// The desktop's folder of a kind (XDG_PICTURES_DIR, XDG_DOCUMENTS_DIR), else
// ~/NAME, else the home folder: where a person looks for a file the viewer
// saved. A panel given no folder opened in the viewer's working folder,
// wherever the desktop had started it.
std::string user_folder(GUserDirectory kind, const char *name) {
  // Given an error code, is_directory returns false and does not throw, so a folder that is
  // configured but missing leads on to the next choice.
  std::error_code ec;
  if (const char *folder = g_get_user_special_dir(kind); folder != nullptr && std::filesystem::is_directory(folder, ec))
    return folder;
  const std::filesystem::path home = g_get_home_dir();
  if (std::filesystem::is_directory(home / name, ec)) return (home / name).string();
  return home.string();
}

// "STEM.EXT", or "STEM 2.EXT", "STEM 3.EXT" ... when the folder holds it.
std::string unused_file_name(const std::string &folder, const std::string &stem, const std::string &extension) {
  std::error_code ec;
  // The plain name comes first and the numbers start at 2: with Screenshot.png there, the next is
  // Screenshot 2.png. When no name up to 9999 is free, the plain one is returned after all.
  for (int n = 1; n < 10000; ++n) {
    std::string name = n == 1 ? stem + "." + extension : stem + " " + std::to_string(n) + "." + extension;
    // A link there counts, dangling or not.
    if (std::filesystem::symlink_status(std::filesystem::path(folder) / name, ec).type() ==
        std::filesystem::file_type::not_found)
      return name;
  }
  return stem + "." + extension;
}

// Replaces the file at `path` whole (a reader sees the old or the new one)
// with the given mode; the GError's code on failure.
std::optional<int> coordinator_write_file(const std::string &path, std::string_view data, int mode,
                                          std::string *message) {
  // The result reads the other way round from a usual success value: none means the file was
  // written, a number is the error's code.
  GError *error = nullptr;
  // The length is passed along, so image data with zero bytes in it is written in full and not cut
  // at the first one.
  if (g_file_set_contents_full(path.c_str(), data.data(), static_cast<gssize>(data.size()),
                               static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                  G_FILE_SET_CONTENTS_ONLY_EXISTING),
                               mode, &error))
    return std::nullopt;
  // The code and the message are copied before the error is freed, as reading them afterwards
  // would touch released memory.
  const int code = error->code;
  if (message) *message = error->message;
  g_error_free(error);
  return code;
}

}  // namespace

// Offers the connection as a file, in the Documents folder to begin with; without a connection or
// a save panel nothing happens. The content is made before the panel opens, since the session may
// end while it is open and take connection_config_ with it.
void SessionCoordinator::save_connection_file() {
  if (!connection_config_ || !s_.save_panel) return;
  SavePanelRequest request{connection_config_->host + ".zul", tr("Connection File"), "zul",
                           "application/octet-stream", user_folder(G_USER_DIRECTORY_DOCUMENTS, "Documents")};
  // The file is written as the configuration was when the panel opened.
  auto content = connection_config_->file_content();
  std::weak_ptr<SessionCoordinator> weak = weak_from_this();
  s_.save_panel(std::move(request), [weak, content = std::move(content)](std::optional<std::string> path) {
    if (!path || path->empty()) return;
    // Stands for content that could not be made, which brings a message but no file error of its
    // own.
    int code = G_FILE_ERROR_INVAL;
    std::string message;
    if (content) {
      // The file may carry a token or a password: only its owner reads it.
      const auto failed = coordinator_write_file(*path, content.value(), 0600, &message);
      if (!failed) {
        ZUL_LOG_INFO(kFlowLogTarget, "Connection file saved: {}", *path);
        return;
      }
      code = *failed;
    } else {
      message = content.error();
    }
    ZUL_LOG_WARN(kFlowLogTarget, "Failed to write .zul file: {} ({})", code, message);
    // The person asked for the file and would take it for saved: the window
    // says it is not, why, and what to do.
    auto self = weak.lock();
    if (!self) return;
    // GLib's message names the temporary file it writes first; the cause
    // follows its last colon ("…: Permission denied").
    const auto colon = message.rfind(": ");
    // "Failed to write file: Permission denied" becomes "Permission denied", the 2 skipping the
    // colon and the space. A message without a colon is used whole.
    const std::string cause = colon == std::string::npos ? message : message.substr(colon + 2);
    // A full disk has its own advice, and another write error points to the folder. When the
    // content could not be made, another folder would not help, so none is suggested.
    const std::string todo = code == G_FILE_ERROR_NOSPC ? tr("Free some space or choose another folder.")
                             : content                  ? tr("Choose a folder you can write to.")
                                                        : tr("The connection cannot be written as a file.");
    self->show_failure(tr("Connection File Not Saved"),
                       fmt::format("{} was not saved: {}. {}", *path, cause, todo));
  });
}

// Says a failure twice: the banner goes by itself after some seconds, and the notification is
// there for reading later. Title and text are shown as given, so callers translate them first.
void SessionCoordinator::show_failure(const std::string &title, const std::string &text) {
  s_.window_state->set_banner(Banner(Banner::Kind::Error, "xmark.circle", title, text));
  if (s_.notifications) {
    std::optional<std::string> host;
    if (const auto &info = s_.status->connection_info().get()) host = info->host;
    s_.notifications->add(NotificationSeverity::error, title, text, host, std::nullopt, false, false);
  }
}

void SessionCoordinator::send_sas() {
  if (client_) client_->send_sas();
}

void SessionCoordinator::lock_session() {
  if (client_) client_->send_lock_session();
}

// Asks the client for an image and then the user for a place to save it. Either answer may come
// after the coordinator has gone, so both callbacks hold it weakly. The second still writes the
// file without it, as it has the bytes itself; just the report of a failure needs the window.
void SessionCoordinator::take_screenshot() {
  if (!client_) return;
  std::weak_ptr<SessionCoordinator> weak = weak_from_this();
  client_->get_screenshot([weak](std::optional<std::vector<std::uint8_t>> png, std::optional<OperationError> error) {
    auto self = weak.lock();
    if (!self) return;
    if (error || !png) {
      // A missing image without an error is turned into one, so the user is told in that case too.
      self->handle_error(error.value_or(OperationError{true, 1, "No screenshot data"}), "Screenshot Failed");
      return;
    }
    if (!self->s_.save_panel) return;
    // Where the desktop keeps pictures, under a name no file there has: a
    // second screenshot taken with Return alone does not replace the first.
    const std::string folder = user_folder(G_USER_DIRECTORY_PICTURES, "Pictures");
    SavePanelRequest request{unused_file_name(folder, "Screenshot", "png"), tr("PNG Image"), "png", "image/png",
                             folder};
    ZUL_LOG_INFO(kFlowLogTarget, "Screenshot received ({} bytes), proposed as {}", png->size(),
                 (std::filesystem::path(folder) / request.proposed_name).string());
    // Shared so that copying the panel's callback does not copy the whole image.
    auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(*png));
    self->s_.save_panel(std::move(request), [weak, data](std::optional<std::string> path) {
      if (!path || path->empty()) return;
      std::string message;
      const std::string_view bytes(reinterpret_cast<const char *>(data->data()), data->size());
      if (auto code = coordinator_write_file(*path, bytes, 0644, &message)) {
        // The first field is false because this code is a file error of GLib's; handle_error would
        // otherwise look it up among the framework's own codes.
        if (auto self = weak.lock()) self->handle_error(OperationError{false, *code, message}, "Screenshot Failed");
        return;
      }
      ZUL_LOG_INFO(kFlowLogTarget, "Screenshot saved: {} ({} bytes)", *path, data->size());
    });
  });
}

// Shows an operation's failure as a banner and a notification. The title is logged as given and
// translated for the window, so callers pass the untranslated text. The label comes from the code
// for the framework's own errors and from the description for others.
void SessionCoordinator::handle_error(const OperationError &error, const std::string &title,
                                      const std::optional<std::string> &resource) {
  ZUL_LOG_WARN(kFlowLogTarget, "{}: {}", title, error.description);
  const std::string shown = tr(title.c_str());
  const std::string label = error.framework_domain ? map_error_label(map_error_code(true, error.code))
                                                   : foreign_error_label(error.description);
  s_.window_state->set_banner(Banner(Banner::Kind::Error, "xmark.circle", shown, label));
  if (s_.notifications) {
    std::optional<std::string> host;
    if (const auto &info = s_.status->connection_info().get()) host = info->host;
    s_.notifications->add(NotificationSeverity::error, shown, label, host, resource, false, false);
  }
}

// High color accuracy asked for and the server's configuration without it:
// the person is told why the picture is not what was chosen.
void SessionCoordinator::handle_configuration_received(bool high_color) {
  // Silent when the server agreed, or when the setting is off and an answer without high color is
  // what was asked for.
  if (high_color || !s_.settings->high_color_accuracy().get()) return;
  ZUL_LOG_WARN(kFlowLogTarget, "The server doesn't support high color accuracy");
  const std::string title = tr("Can't Use High Color Accuracy");
  const std::string text = tr("The server doesn't support high color accuracy");
  s_.window_state->set_banner(Banner(Banner::Kind::Error, "exclamationmark.circle", title, text));
  if (!s_.notifications) return;
  std::optional<std::string> host;
  if (const auto &info = s_.status->connection_info().get()) host = info->host;
  s_.notifications->add(NotificationSeverity::warning, title, text, host, std::nullopt, false, false);
}

// Status 1 shows an unstable connection and 2 a lost one, and any other takes both alerts down.
// Both banners are critical and do not go by themselves, so their ids are remembered for removal
// when the status changes.
void SessionCoordinator::handle_network_status_change(std::uint32_t status) {
  ZUL_LOG_INFO(kFlowLogTarget, "Network status: {}", status);
  // Unstable or offline: nothing heard for the warning time. The time is
  // kept through the loss that may follow, for the window to say what
  // became of the keys typed since; heard again, it goes.
  if (status == 0)
    s_.window_state->server_unheard_since.set(std::nullopt);
  else if (!s_.window_state->server_unheard_since.get())
    s_.window_state->server_unheard_since.set(std::chrono::steady_clock::now() -
                                              std::chrono::milliseconds(kNetworkWarningTimeoutMs));
  if (status == 2) {
    const std::string title = tr("Connection Lost"), text = tr("The network connection was lost");
    Banner banner(Banner::Kind::Critical, "network.slash", title, text);
    // Noted before the banner is moved away, as its id cannot be relied on afterwards.
    offline_banner_id_ = banner.id;
    unstable_banner_id_.reset();  // replaced by this one
    s_.window_state->set_banner(std::move(banner));
    if (s_.notifications) {
      std::optional<std::string> host;
      if (const auto &info = s_.status->connection_info().get()) host = info->host;
      offline_notification_id_ = s_.notifications->add(NotificationSeverity::error, title, text, host, std::nullopt,
                                                       true, false);
    }
    return;
  }
  // Reached for a status other than 2, so the lost-connection alert also goes when the connection
  // has come back merely as unstable.
  if (offline_banner_id_) dismiss_alert(offline_banner_id_, offline_notification_id_);
  if (status == 1) {
    // Nothing heard from the server for the monitor's warning time: the
    // picture may be frozen and typing may go nowhere, which the person
    // should not have to find out alone. The texts are the dashboard's for
    // the same status; the banner stays until the server answers again.
    if (unstable_banner_id_) return;
    Banner banner(Banner::Kind::Critical, network_status_icon(1), tr("Connection Status: ") + network_status_label(1),
                  network_status_description(1));
    unstable_banner_id_ = banner.id;
    s_.window_state->set_banner(std::move(banner));
    return;
  }
  if (unstable_banner_id_) {
    std::optional<std::string> none;
    dismiss_alert(unstable_banner_id_, none);
  }
}

// Takes down an alert made of a banner and a notification, and clears both ids for the caller. The
// banner is removed just when it is the one shown now; a later one that replaced it stays.
void SessionCoordinator::dismiss_alert(std::optional<std::string> &banner_id,
                                       std::optional<std::string> &notification_id) {
  const auto &shown = s_.window_state->banner().get();
  const std::optional<std::string> shown_id = shown ? std::optional<std::string>(shown->id) : std::nullopt;
  // With neither an id nor a banner both sides are none, and setting none again changes nothing.
  if (shown_id == banner_id) s_.window_state->set_banner(std::nullopt);
  banner_id.reset();
  if (s_.notifications) s_.notifications->remove(notification_id);
  notification_id.reset();
}

// Warns of an idle disconnection, withdraws the warning or resets the idle timer, as
// idle_warning_action decides. A deadline 90 seconds ahead gives the countdown 1:30, which the
// banner and the notification both carry; it is a fixed text and does not count down further.
void SessionCoordinator::handle_idle_warning(std::optional<std::int64_t> deadline_us) {
  // A transfer or print fetch under way means the user is not idle.
  const bool busy = deadline_us && s_.hooks.transfers_running && s_.hooks.transfers_running();
  // Both times are wall-clock microseconds since 1970. A monotonic clock has another starting
  // point and could not be compared with the server's deadline.
  const IdleWarningAction action = idle_warning_action(deadline_us, g_get_real_time(), busy);
  switch (action.kind) {
    case IdleWarningAction::Kind::Withdraw:
      ZUL_LOG_INFO(kFlowLogTarget, "Idle warning withdrawn");
      if (s_.notifications) s_.notifications->remove(idle_notification_id_);
      idle_notification_id_.reset();
      return;
    case IdleWarningAction::Kind::ResetTimer:
      ZUL_LOG_INFO(kFlowLogTarget, "Idle warning while transfers run: idle timeout reset");
      if (client_) client_->reset_idle_timeout();
      return;
    case IdleWarningAction::Kind::Warn:
      break;
  }
  ZUL_LOG_INFO(kFlowLogTarget, "Idle timeout in {}", action.countdown);
  const std::string title = tr("Idle Timeout");
  const std::string message = tr("You'll be disconnected in ") + action.countdown;
  s_.window_state->set_banner(Banner(Banner::Kind::Info, "clock", title, message));
  if (!s_.notifications) return;
  std::optional<std::string> host;
  if (const auto &info = s_.status->connection_info().get()) host = info->host;
  // The reset button needs a client to act on, so without one the notice comes as plain text.
  // Either way the id is kept, so that a withdrawal can remove it.
  if (client_)
    idle_notification_id_ =
        s_.notifications->add_with_action(NotificationSeverity::info, title, message, host, ResetAction{}, true);
  else
    idle_notification_id_ =
        s_.notifications->add(NotificationSeverity::info, title, message, host, std::nullopt, true, false);
}

// Keeps one alert for each channel in trouble. A new report on a channel first takes down its
// earlier alert. Refused and restored then drop the entry, while unavailable keeps it together
// with a banner that stays until the next report or the end of the session.
void SessionCoordinator::handle_channel_trouble(const std::string &channel, std::uint32_t trouble,
                                                const std::string &detail) {
  const auto kind = static_cast<ChannelTroubleKind>(trouble);
  // The number comes from the framework, and the cast to the enum accepts whatever it is given, so
  // it is checked before use. An unknown kind leaves an alert already shown for the channel alone.
  if (kind != ChannelTroubleKind::refused && kind != ChannelTroubleKind::unavailable &&
      kind != ChannelTroubleKind::restored) {
    ZUL_LOG_WARN(kFlowLogTarget, "Channel trouble of an unknown kind {} for {}, not shown", trouble, channel);
    return;
  }
  const ChannelTroubleTexts texts = channel_trouble_texts(channel, kind, detail);
  ZUL_LOG_INFO(kFlowLogTarget, "Channel {}: {}", channel, texts.title);
  // Makes an entry if the channel has none. The refused and restored cases erase it again, which
  // destroys what this reference refers to, so they must not use alert after that.
  ChannelAlert &alert = channel_alerts_[channel];
  // The channel's earlier alert gives way to what is so now.
  dismiss_alert(alert.banner_id, alert.notification_id);
  std::optional<std::string> host;
  if (const auto &info = s_.status->connection_info().get()) host = info->host;
  switch (kind) {
    case ChannelTroubleKind::restored:
      channel_alerts_.erase(channel);
      s_.window_state->set_banner(Banner(Banner::Kind::Info, "checkmark.circle.fill", texts.title));
      return;
    case ChannelTroubleKind::unavailable: {
      // Stays while the channel is missing: the person may otherwise type
      // into a session that does not hear them.
      Banner banner(Banner::Kind::Critical, "exclamationmark.triangle", texts.title, texts.text);
      alert.banner_id = banner.id;
      s_.window_state->set_banner(std::move(banner));
      if (s_.notifications)
        alert.notification_id =
            s_.notifications->add(NotificationSeverity::error, texts.title, texts.text, host, std::nullopt, true, false);
      return;
    }
    case ChannelTroubleKind::refused:
      // Nothing is left to withdraw later, so the entry goes and the new alert's ids are not kept;
      // its banner goes by itself after the reading time.
      channel_alerts_.erase(channel);
      s_.window_state->set_banner(Banner(Banner::Kind::Error, "xmark.circle", texts.title, texts.text));
      if (s_.notifications)
        s_.notifications->add(NotificationSeverity::error, texts.title, texts.text, host, std::nullopt, false, false);
      return;
  }
}

void SessionCoordinator::reset_idle_timeout() {
  // A reset asked for after the session has ended finds no client and does nothing.
  if (!client_) return;
  ZUL_LOG_INFO(kFlowLogTarget, "Idle timeout reset");
  client_->reset_idle_timeout();
}

}  // namespace zul::viewer
