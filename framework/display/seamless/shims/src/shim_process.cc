// The shims' processes: the broker link once per handler, one shim per
// remote application (reused by its later windows), the launch with the
// trust check and a cleared environment, the stop with the last window,
// and the health poll that starts crashed shims again within limits.
#include <gio/gio.h>
#include <glib.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include <zul/core/executable_trust.hpp>
#include <zul/core/sanitize.hpp>
#include <zul/log.hpp>
#include <zul/seamless/handle.hpp>
#include <zul/seamless/handler.hpp>
#include <zul/seamless/shim_naming.hpp>
#include <zul/seamless/shim_process.hpp>

namespace zul::seamless {

namespace {

std::string process_filtered(const std::string &key) { return zul::sanitize::sanitize_log(key); }

std::string process_new_token() {
  gchar *uuid = g_uuid_string_random();
  std::string out = uuid;
  g_free(uuid);
  return out;
}

std::uint64_t process_monotonic_ms() {
  auto &clock = shim_settings().monotonic_ms;
  if (clock) return clock();
  return static_cast<std::uint64_t>(g_get_monotonic_time() / 1000);
}

}  // namespace

// ---- child processes ----

wuk::Result<std::shared_ptr<ShimChild>, std::string> ShimChild::spawn(const std::string &program,
                                                                     const std::vector<std::string> &environment,
                                                                     const std::string &stdin_text) {
  GSubprocessLauncher *launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDIN_PIPE);
  std::vector<const char *> envp;
  for (const auto &e : environment) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  g_subprocess_launcher_set_environ(launcher, const_cast<gchar **>(envp.data()));
  const char *argv[] = {program.c_str(), nullptr};
  GError *error = nullptr;
  GSubprocess *p = g_subprocess_launcher_spawnv(launcher, argv, &error);
  g_object_unref(launcher);
  if (p == nullptr) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return wuk::err(std::move(text));
  }
  auto child = std::shared_ptr<ShimChild>(new ShimChild());
  child->process_ = p;
  if (const gchar *id = g_subprocess_get_identifier(p)) child->pid_ = static_cast<pid_t>(std::atoi(id));
  // The two lines, then end of input; a shim that does not read them is its own affair.
  GOutputStream *in = g_subprocess_get_stdin_pipe(p);
  gsize written = 0;
  g_output_stream_write_all(in, stdin_text.data(), stdin_text.size(), &written, nullptr, nullptr);
  g_output_stream_close(in, nullptr, nullptr);
  return child;
}

ShimChild::~ShimChild() {
  if (process_) g_object_unref(process_);
}

std::optional<std::string> ShimChild::try_wait() {
  // GLib reaps the child from its own worker; the identifier goes with it.
  if (g_subprocess_get_identifier(process_) != nullptr) return std::nullopt;
  GError *error = nullptr;
  if (!g_subprocess_wait(process_, nullptr, &error)) {
    std::string text = fmt::format("poll failed: {}", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return text;
  }
  if (g_subprocess_get_if_exited(process_)) return fmt::format("exit status: {}", g_subprocess_get_exit_status(process_));
  if (g_subprocess_get_if_signaled(process_)) return fmt::format("signal: {}", g_subprocess_get_term_sig(process_));
  return std::string("exited");
}

void ShimChild::kill() {
  if (process_) g_subprocess_force_exit(process_);
}

std::string shim_app_name(const std::string &title, const std::string &key) {
  const auto sep = title.rfind(" - ");
  if (sep != std::string::npos) return title.substr(sep + 3);
  if (!title.empty()) return title;
  if (key.size() >= 4 && key.compare(key.size() - 4, 4, ".exe") == 0) return key.substr(0, key.size() - 4);
  return key;
}

std::vector<std::string> shim_environment(const std::string &app_key, const std::string &display_name,
                                          std::uint64_t window_id) {
  std::vector<std::string> env = {"ZUL_APP_NAME=" + app_key, "ZUL_DISPLAY_NAME=" + display_name,
                                  fmt::format("ZUL_WINDOW_ID={}", window_id)};
  // XDG_RUNTIME_DIR: where the shim finds the broker's socket.
  for (const char *name : {"HOME", "XDG_RUNTIME_DIR", "ZUL_LOG_DIR", "ZUL_LOG_LEVEL", "__CF_USER_TEXT_ENCODING"}) {
    const char *v = std::getenv(name);
    if (v != nullptr && g_utf8_validate(v, -1, nullptr)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// ---- the handler's shims ----

void MacosPlatformHandler::ensure_broker_connection() {
  if (broker_connected) return;
  broker_client = std::make_shared<XpcBrokerClient>(handler_id, broker_slot);
  XpcBrokerClient::spawn(broker_client, shim_event_callback(conn_state_));
  ZUL_LOG_INFO(kSeamlessTarget, "Connected to seamless broker");
  broker_connected = true;
  start_shim_log_pruning();
}

void MacosPlatformHandler::ensure_shim_for_window(const WindowData &record) {
  const std::string &key = record.process_name;
  const std::uint64_t w = record.window_id;
  ensure_broker_connection();
  if (auto it = shims.find(key); it != shims.end()) {
    ZUL_LOG_INFO(kSeamlessTarget, "Reusing existing shim for app '{}', adding window {}", process_filtered(key), w);
    it->second.window_ids.push_back(w);
    return;
  }
  const std::string name = shim_app_name(record.title, key);
  auto icon = window_icons.find(w);
  auto launched = launch_shim_process(key, name, w, icon != window_icons.end() ? &icon->second : nullptr);
  if (launched.is_err()) {
    ZUL_LOG_WARN(kSeamlessTarget, "Failed to ensure shim for {}: {}", process_filtered(key), launched.error());
    return;
  }
  ShimLaunch &l = launched.value();
  shim_children[key] = l.token;
  terminated_shim_apps.erase(key);
  ShimProcess p;
  p.app_key = key;
  p.window_ids = {w};
  p.bundle_path = l.bundle_path;
  p.app_name = name;
  p.names = l.names;
  p.child = l.child;
  p.icon = IconState::after_launch(l.icon, icon != window_icons.end() ? icon->second.size() : 0);
  shims[key] = std::move(p);
}

wuk::Result<ShimLaunch, std::string> MacosPlatformHandler::launch_shim_process(const std::string &key,
                                                                               const std::string &name,
                                                                               std::uint64_t w,
                                                                               const std::vector<std::uint8_t> *icon) {
  auto bundle = create_shim_bundle(key, name, conn_id_, icon);
  if (bundle.is_err()) return wuk::err(bundle.error());
  const CreatedBundle &b = bundle.value();
  // The trust check stands in for the code signature: the program behind
  // the link must be ours and listed with its digest.
  char *real = ::realpath(b.executable_link.c_str(), nullptr);
  if (real == nullptr)
    return wuk::err(fmt::format("could not resolve shim path \"{}\": {}", b.executable_link, std::strerror(errno)));
  const std::string resolved = real;
  std::free(real);
  auto trusted = zul::trust::check_first_party(resolved, shim_settings().trust);
  if (trusted.is_err()) {
    ZUL_LOG_WARN(kSeamlessTarget, "REJECTED shim launch \"{}\" — signature verification failed: {}", b.executable_link,
                 trusted.error());
    return wuk::err(fmt::format("shim failed signature verification: {}", trusted.error()));
  }
  const std::string token = process_new_token();
  ZUL_LOG_INFO(kSeamlessTarget, "Spawning shim for '{}'", process_filtered(key));
  // The checked file itself is started, so the link cannot change between
  // the check and the start.
  auto child = ShimChild::spawn(trusted.value(), shim_environment(key, b.names.display_name, w),
                                handler_id + "\n" + token + "\n");
  if (child.is_err()) return wuk::err(fmt::format("Failed to spawn shim: {}", child.error()));
  ZUL_LOG_INFO(kSeamlessTarget, "Successfully spawned shim for '{}' with PID {}", process_filtered(key),
               child.value()->pid());
  return ShimLaunch{token, b.bundle_path, b.names, child.value(), b.icon};
}

void MacosPlatformHandler::remove_window_from_shim(std::uint64_t window_id) {
  for (auto &[key, shim] : shims) {
    auto it = std::find(shim.window_ids.begin(), shim.window_ids.end(), window_id);
    if (it == shim.window_ids.end()) continue;
    shim.window_ids.erase(it);
    const std::string app = key;
    if (shim.window_ids.empty())
      stop_shim(app);
    else
      push_dock_menu_for_app(app);
    return;
  }
}

void MacosPlatformHandler::stop_shim(const std::string &key) {
  auto it = shims.find(key);
  if (it == shims.end()) return;
  ShimProcess shim = std::move(it->second);
  shims.erase(it);
  ZUL_LOG_INFO(kSeamlessTarget, "Terminating shim for '{}' (no windows left)", process_filtered(key));
  if (auto t = shim_children.find(key); t != shim_children.end()) {
    const std::string token = t->second;
    shim_children.erase(t);
    ZUL_LOG_DEBUG(kSeamlessTarget, "Sending '{}' to shim", "terminate");
    broker_sender.send_to_child(token, "terminate", {});
  }
  if (shim.child) shim.child->kill();
  if (g_file_test(shim.bundle_path.c_str(), G_FILE_TEST_IS_DIR)) remove_tree_nofollow(shim.bundle_path);
}

void MacosPlatformHandler::refresh_shim_icon_for(const WindowData &record) {
  auto icon = window_icons.find(record.window_id);
  if (icon == window_icons.end() || icon->second.empty()) return;
  auto it = shims.find(record.process_name);
  if (it == shims.end()) return;
  ShimProcess &shim = it->second;
  const std::size_t before = shim.icon.icon_size;
  refresh_shim_icon(shim.icon, shim.app_key, shim.bundle_path, icon->second);
  if (shim.icon.icon_size != before) write_shim_desktop_entry(shim.bundle_path, shim.names, true);
}

void MacosPlatformHandler::poll_shim_health() {
  std::vector<std::string> requested, crashed;
  for (auto &[key, shim] : shims) {
    if (!shim.child) continue;
    auto status = shim.child->try_wait();
    if (!status) continue;
    if (terminated_shim_apps.count(key)) {
      ZUL_LOG_INFO(kSeamlessTarget, "Shim '{}' exited as requested ({})", process_filtered(key), *status);
      requested.push_back(key);
    } else {
      ZUL_LOG_WARN(kSeamlessTarget, "Shim '{}' exited unexpectedly ({}); will respawn", process_filtered(key), *status);
      crashed.push_back(key);
    }
  }
  for (const auto &key : requested) {
    shims.erase(key);
    shim_children.erase(key);
    terminated_shim_apps.erase(key);
  }
  const std::uint64_t now = process_monotonic_ms();
  for (const auto &key : crashed) {
    ShimProcess shim = std::move(shims[key]);
    shims.erase(key);
    shim_children.erase(key);
    if (shim.respawn_window_start && now >= *shim.respawn_window_start && (now - *shim.respawn_window_start) / 1000 <= 9) {
      if (shim.respawn_count >= 3) {
        ZUL_LOG_WARN(kSeamlessTarget, "Shim '{}' crashed too many times within {}; giving up (no more respawns)",
                     process_filtered(key), "10s");
        remove_tree_nofollow(shim.bundle_path);
        continue;
      }
      ++shim.respawn_count;
    } else {
      shim.respawn_window_start = now;
      shim.respawn_count = 1;
    }
    if (shim.window_ids.empty()) {
      ZUL_LOG_INFO(kSeamlessTarget, "Shim '{}' crashed but has no windows left; not respawning", process_filtered(key));
      remove_tree_nofollow(shim.bundle_path);
      continue;
    }
    const std::uint64_t w = shim.window_ids.front();
    auto icon = window_icons.find(w);
    ZUL_LOG_INFO(kSeamlessTarget, "Respawning shim '{}' (attempt {}/{}, {} windows)", process_filtered(key),
                 shim.respawn_count, 3, shim.window_ids.size());
    auto launched = launch_shim_process(key, shim.app_name, w, icon != window_icons.end() ? &icon->second : nullptr);
    if (launched.is_err()) {
      ZUL_LOG_WARN(kSeamlessTarget, "Failed to respawn shim '{}': {}", process_filtered(key), launched.error());
      remove_tree_nofollow(shim.bundle_path);
      continue;
    }
    ShimLaunch &l = launched.value();
    shim_children[key] = l.token;
    shim.bundle_path = l.bundle_path;
    shim.names = l.names;
    shim.child = l.child;
    shim.icon = IconState::after_launch(l.icon, icon != window_icons.end() ? icon->second.size() : 0);
    shims[key] = std::move(shim);
    push_dock_menu_for_app(key);
  }
}

void MacosPlatformHandler::cleanup_shims() {
  for (const auto &[key, token] : shim_children) {
    ZUL_LOG_INFO(kSeamlessTarget, "Terminating shim for '{}' (cleanup)", process_filtered(key));
    ZUL_LOG_DEBUG(kSeamlessTarget, "Sending '{}' to shim", "terminate");
    broker_sender.send_to_child(token, "terminate", {});
  }
  for (auto &[key, shim] : shims) {
    if (shim.child) shim.child->kill();
  }
  shims.clear();
  shim_children.clear();
  terminated_shim_apps.clear();
  if (auto dir = shims_dir(conn_id_); dir && g_file_test(dir->c_str(), G_FILE_TEST_EXISTS)) {
    if (!remove_tree_nofollow(*dir))
      ZUL_LOG_WARN(kSeamlessTarget, "Failed to clean up shim bundles: {}", std::strerror(errno));
  }
  if (auto p = process_shims_dir()) ::rmdir(p->c_str());  // only when empty
}

}  // namespace zul::seamless
