// ZulExtensionsManager: the extensions of each connection, by party.
#include "extensions_manager.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zul/core/fatal.hpp>
#include <zul/core/main-context.hpp>
#include <zul/core/utf8.hpp>
#include <zul/log.hpp>
#include <zul/zul-dirs.h>
#include <zul/zul-extensions-extension.h>
#include <zul/zul-metrics.h>

#include "extension_private.hpp"

namespace ext = zul::features::extensions;

namespace {

constexpr const char *kMgrTarget = "ZUL:extensions-manager";

std::string mgr_take(char *text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

struct Watchdog {
  GSubprocess *child = nullptr;
  GOutputStream *stdin_pipe = nullptr;
  std::string pid;  // kept: GLib forgets it once the process has ended
};

void mgr_watchdog_terminate(Watchdog *w) {
  if (w->child != nullptr && g_subprocess_get_identifier(w->child) != nullptr) {
    g_subprocess_force_exit(w->child);
    g_subprocess_wait(w->child, nullptr, nullptr);
    ZUL_LOG_INFO(kMgrTarget, "Watchdog process (PID: {}) terminated", w->pid);
  } else {
    // The watchdog goes by itself once every extension it watched has ended.
    ZUL_LOG_INFO(kMgrTarget, "Watchdog process (PID: {}) had ended with its extensions", w->pid);
  }
  if (w->stdin_pipe != nullptr) g_output_stream_close(w->stdin_pipe, nullptr, nullptr);
  g_clear_object(&w->stdin_pipe);
  g_clear_object(&w->child);
  delete w;
}

struct ConnectionData {
  std::vector<ZulExtensionsExtension *> extensions;
  Watchdog *watchdog = nullptr;
  ZulMetricsCounter *running_counter = nullptr;
};

}  // namespace

struct _ZulExtensionsManager {
  GObject parent_instance;
  ZulExtensionsApiProcessor *api_processor;
  gboolean is_server;
  struct State {
    ext::ManagerOptions options;
    std::vector<ext::ManifestRef> first_party;
    std::vector<ext::ManifestRef> third_party;
    ZulMetricsCounter *loaded_counter = nullptr;
    std::map<guint32, std::unique_ptr<ConnectionData>> first_connections;
    std::map<guint32, std::unique_ptr<ConnectionData>> third_connections;
    guint32 last_extension_id = 0;
    bool busy = false;  // catches re-entrance
  } *state;
};

G_DEFINE_FINAL_TYPE(ZulExtensionsManager, zul_extensions_manager, G_TYPE_OBJECT)

namespace {

enum { MGR_PROP_0, MGR_PROP_API_PROCESSOR, MGR_PROP_IS_SERVER, MGR_N_PROPS };
GParamSpec *mgr_props[MGR_N_PROPS];

// Marks the manager busy for one operation; a nested one is a programming error.
class MgrBorrow {
 public:
  explicit MgrBorrow(ZulExtensionsManager *m) : m_(m) {
    if (m_->state->busy) zul::fatal("already mutably borrowed");
    m_->state->busy = true;
  }
  ~MgrBorrow() { m_->state->busy = false; }

 private:
  ZulExtensionsManager *m_;
};

void mgr_drop(ZulExtensionsManager *self, std::unique_ptr<ConnectionData> data) {
  for (ZulExtensionsExtension *e : data->extensions) {
    zul_extensions_extension_stop(e, ZUL_EXTENSIONS_EXTENSION_STOP_REASON_NONE);
    zul_extensions_extension_unref(e);
  }
  data->extensions.clear();
  if (data->running_counter != nullptr) zul_metrics_counter_close(data->running_counter);
  if (data->watchdog != nullptr) {
    GSource *source = g_timeout_source_new(self != nullptr ? self->state->options.watchdog_kill_ms : 11000);
    g_source_set_callback(
        source,
        +[](gpointer w) -> gboolean {
          mgr_watchdog_terminate(static_cast<Watchdog *>(w));
          return G_SOURCE_REMOVE;
        },
        data->watchdog, nullptr);
    g_source_attach(source, zul::main_context());
    g_source_unref(source);
    data->watchdog = nullptr;
  }
}

bool mgr_check_signature(ZulExtensionsManager *self, ZulExtensionManifest *m, bool first_party) {
  const std::string name = mgr_take(zul_extension_manifest_get_name(m));
  const std::string path = mgr_take(zul_extension_manifest_get_path(m));
  ZUL_LOG_DEBUG(kMgrTarget, "Verifying signature of extension '{}', executable '{}'", name, path);
  auto checked = first_party ? zul::trust::check_first_party(path, self->state->options.trust)
                             : zul::trust::check_signed(path, self->state->options.trust);
  if (checked) return true;
  ZUL_LOG_WARN(kMgrTarget, "Signature verification failed for extension '{}': {}", name, checked.error());
  return false;
}

void mgr_initialize_list(ZulExtensionsManager *self, guint32 connection_id, ZulSoftwareInfo *server_info,
                         ZulSoftwareInfo *client_info, ZulExtensionsManagerLoadPolicy policy, const std::string &tag,
                         bool first_party) {
  auto &st = *self->state;
  const char *party = first_party ? "first" : "third";
  ZUL_LOG_INFO(kMgrTarget, "Starting {} party extensions connection '{}' with tag '{}'", party, connection_id, tag);
  auto &table = first_party ? st.first_connections : st.third_connections;
  if (table.contains(connection_id)) {
    ZUL_LOG_INFO(kMgrTarget, "Did not start extensions for connection '{}' as they were already started",
                 connection_id);
    return;
  }
  if (self->api_processor == nullptr) zul::fatal("api processor not set");
  std::vector<std::string> watchdog_args;
  const std::string cid = std::to_string(connection_id);
  const char *dims[] = {"connection", cid.c_str(), nullptr};
  auto data = std::make_unique<ConnectionData>();
  data->running_counter = zul_metrics_counter_open("running_extensions", dims);
  const bool check = policy == ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ONLY_SIGNED || first_party;
  for (const auto &manifest : first_party ? st.first_party : st.third_party) {
    ZulExtensionManifest *m = manifest.get();
    const std::string name = mgr_take(zul_extension_manifest_get_name(m));
    if (check && !mgr_check_signature(self, m, first_party)) {
      ZUL_LOG_WARN(kMgrTarget, "Skipping extension '{}' since did not pass signature check", name);
      continue;
    }
    const guint32 id = ++st.last_extension_id;
    ZulExtensionsExtension *e = zul_extensions_extension_new(id, m, server_info, client_info, connection_id,
                                                             self->is_server, tag.c_str(), first_party);
    ext::extension_set_timing_for_tests(e, st.options.ms_per_second, st.options.kill_after_ms);
    GError *error = nullptr;
    if (!zul_extensions_extension_start(e, self->api_processor, &error)) {
      ZUL_LOG_WARN(kMgrTarget, "Failed to start extension '{}': {} [cid: {}, connection: '{}']", name,
                   error != nullptr ? error->message : "unknown error", connection_id, tag);
      g_clear_error(&error);
      zul_extensions_extension_unref(e);
      continue;
    }
    char *pid = zul_extensions_extension_get_pid(e);
    if (pid == nullptr) {
      ZUL_LOG_WARN(kMgrTarget, "Extension '{}' started, but immediately failed [cid: {}, connection: '{}']", name,
                   connection_id, tag);
      zul_extensions_extension_unref(e);
      continue;
    }
    ZUL_LOG_INFO(kMgrTarget, "Extension '{}' started with id '{}' (PID: {}) [cid: {}, connection: '{}']", name, id, pid,
                 connection_id, tag);
    data->extensions.push_back(e);
    watchdog_args.emplace_back(pid);
    g_free(pid);
    zul_metrics_counter_increment(data->running_counter, 1);
  }
  ZUL_LOG_INFO(kMgrTarget, "Starting extensions watchdog for connection '{}'", connection_id);
  ZUL_LOG_INFO(kMgrTarget, "Spawning watchdog with args '{}'", watchdog_args);
  if (watchdog_args.empty()) {
    ZUL_LOG_INFO(kMgrTarget, "No extensions to watch, watchdog not started");
  } else {
    std::vector<const char *> argv{st.options.watchdog_path.c_str()};
    for (const auto &a : watchdog_args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GError *error = nullptr;
    GSubprocess *child = g_subprocess_newv(
        argv.data(), static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE),
        &error);
    if (child == nullptr) {
      ZUL_LOG_WARN(kMgrTarget, "Failed to spawn watchdog: {}", error->message);
      g_error_free(error);
    } else {
      ZUL_LOG_INFO(kMgrTarget, "Spawned watchdog (PID: {})", g_subprocess_get_identifier(child));
      data->watchdog = new Watchdog{child, G_OUTPUT_STREAM(g_object_ref(g_subprocess_get_stdin_pipe(child))),
                                    g_subprocess_get_identifier(child)};
      ZUL_LOG_INFO(kMgrTarget, "Successfully started extensions watchdog for connection '{}'", connection_id);
    }
  }
  auto old = std::exchange(table[connection_id], std::move(data));
  if (old) mgr_drop(self, std::move(old));
}

void mgr_stop_party(ZulExtensionsManager *self, guint32 connection_id, bool first_party) {
  auto &table = first_party ? self->state->first_connections : self->state->third_connections;
  auto found = table.find(connection_id);
  if (found == table.end()) {
    ZUL_LOG_DEBUG(kMgrTarget,
                  "Failed to stop {} party extensions for connection '{}': unknown connection id or extensions "
                  "manager already stopped",
                  first_party ? "first" : "third", connection_id);
    return;
  }
  std::unique_ptr<ConnectionData> data = std::move(found->second);
  table.erase(found);
  for (ZulExtensionsExtension *e : std::exchange(data->extensions, {})) {
    zul_extensions_extension_stop(e, ZUL_EXTENSIONS_EXTENSION_STOP_REASON_DISCONNECTION);
    zul_extensions_extension_unref(e);
  }
  mgr_drop(self, std::move(data));
}

void mgr_load(ZulExtensionsManager *self) {
  auto &st = *self->state;
  st.loaded_counter = zul_metrics_counter_open("loaded_manifest_count", nullptr);
  ext::ExtensionManifestLoader loader(self->is_server, st.options.folders);
  st.third_party = loader.manifests();
  zul_metrics_counter_increment(st.loaded_counter, st.third_party.size());
  st.first_party = loader.first_party_manifests();
  zul_metrics_counter_increment(st.loaded_counter, st.first_party.size());
}

void mgr_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_EXTENSIONS_MANAGER(object);
  switch (id) {
    case MGR_PROP_API_PROCESSOR:
      g_clear_object(&self->api_processor);
      self->api_processor = static_cast<ZulExtensionsApiProcessor *>(g_value_dup_object(value));
      return;
    case MGR_PROP_IS_SERVER: self->is_server = g_value_get_boolean(value); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void mgr_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_EXTENSIONS_MANAGER(object);
  switch (id) {
    case MGR_PROP_API_PROCESSOR: g_value_set_object(value, self->api_processor); return;
    case MGR_PROP_IS_SERVER: g_value_set_boolean(value, self->is_server); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void mgr_constructed(GObject *object) {
  G_OBJECT_CLASS(zul_extensions_manager_parent_class)->constructed(object);
  ZUL_LOG_INFO(kMgrTarget, "Extensions manager constructed");
}

void mgr_dispose(GObject *object) {
  ZUL_LOG_INFO(kMgrTarget, "Extensions manager disposed");
  G_OBJECT_CLASS(zul_extensions_manager_parent_class)->dispose(object);
}

void mgr_finalize(GObject *object) {
  auto *self = ZUL_EXTENSIONS_MANAGER(object);
  auto *st = self->state;
  for (auto *table : {&st->first_connections, &st->third_connections}) {
    for (auto &[id, data] : *table) mgr_drop(self, std::move(data));
    table->clear();
  }
  if (st->loaded_counter != nullptr) zul_metrics_counter_close(st->loaded_counter);
  delete st;
  g_clear_object(&self->api_processor);
  G_OBJECT_CLASS(zul_extensions_manager_parent_class)->finalize(object);
}

}  // namespace

static void zul_extensions_manager_class_init(ZulExtensionsManagerClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = mgr_set_property;
  object_class->get_property = mgr_get_property;
  object_class->constructed = mgr_constructed;
  object_class->dispose = mgr_dispose;
  object_class->finalize = mgr_finalize;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);
  mgr_props[MGR_PROP_API_PROCESSOR] =
      g_param_spec_object("api-processor", nullptr, nullptr, ZUL_TYPE_EXTENSIONS_API_PROCESSOR, flags);
  mgr_props[MGR_PROP_IS_SERVER] = g_param_spec_boolean("is-server", nullptr, nullptr, FALSE, flags);
  g_object_class_install_properties(object_class, MGR_N_PROPS, mgr_props);
}

static void zul_extensions_manager_init(ZulExtensionsManager *self) { self->state = new _ZulExtensionsManager::State(); }

namespace zul::features::extensions {

ZulExtensionsManager *extensions_manager_new(ZulExtensionsApiProcessor *api_processor, bool is_server,
                                             ManagerOptions options) {
  if (api_processor == nullptr) zul::fatal("assertion failed: !api_processor.is_null()");
  ZUL_LOG_INFO(kMgrTarget, "Ext SDK version = {}.{}.{}", kSdkVersionMajor, kSdkVersionMinor, kSdkVersionRevision);
  auto *self = ZUL_EXTENSIONS_MANAGER(g_object_new(ZUL_TYPE_EXTENSIONS_MANAGER, "api-processor", api_processor,
                                                   "is-server", gboolean(is_server), nullptr));
  if (options.watchdog_path.empty())
    options.watchdog_path = mgr_take(g_build_filename(mgr_take(zul_dirs_get_libexec_zul_dir()).c_str(),
                                                      "zulextensionswatchdog", nullptr));
  self->state->options = std::move(options);
  mgr_load(self);
  return self;
}

unsigned extensions_manager_last_extension_id(ZulExtensionsManager *self) { return self->state->last_extension_id; }

std::vector<std::string> extensions_manager_pids(ZulExtensionsManager *self, unsigned connection_id,
                                                 bool first_party) {
  auto &table = first_party ? self->state->first_connections : self->state->third_connections;
  std::vector<std::string> out;
  auto found = table.find(connection_id);
  if (found == table.end()) return out;
  for (ZulExtensionsExtension *e : found->second->extensions) out.push_back(mgr_take(zul_extensions_extension_get_pid(e)));
  return out;
}

std::string extensions_manager_watchdog_pid(ZulExtensionsManager *self, unsigned connection_id, bool first_party) {
  auto &table = first_party ? self->state->first_connections : self->state->third_connections;
  auto found = table.find(connection_id);
  if (found == table.end() || found->second->watchdog == nullptr) return {};
  const char *id = g_subprocess_get_identifier(found->second->watchdog->child);
  return id != nullptr ? id : "";
}

}  // namespace zul::features::extensions

ZulExtensionsManager *zul_extensions_manager_new(ZulExtensionsApiProcessor *api_processor, gboolean is_server) {
  if (api_processor == nullptr) zul::fatal("assertion failed: !api_processor.is_null()");
  // A floating processor becomes the manager's.
  const bool floating = g_object_is_floating(api_processor);
  if (floating) g_object_ref_sink(api_processor);
  ZulExtensionsManager *self = ext::extensions_manager_new(api_processor, is_server != FALSE, ext::ManagerOptions{});
  if (floating) g_object_unref(api_processor);
  return self;
}

void zul_extensions_manager_start_extensions(ZulExtensionsManager *self, guint32 connection_id,
                                             ZulSoftwareInfo *server_info, ZulSoftwareInfo *client_info,
                                             ZulExtensionsManagerLoadPolicy load_policy, gint,
                                             gboolean start_third_party, const char *connection_tag) {
  if (self == nullptr) zul::fatal("assertion failed: !this.is_null()");
  MgrBorrow borrow(self);
  std::string tag;
  if (connection_tag == nullptr)
    ZUL_LOG_DEBUG(kMgrTarget, "No connection tag provided for connection '{}'", connection_id);
  else
    tag = zul::utf8_lossy(connection_tag);
  mgr_initialize_list(self, connection_id, server_info, client_info, load_policy, tag, true);
  if (start_third_party) mgr_initialize_list(self, connection_id, server_info, client_info, load_policy, tag, false);
}

void zul_extensions_manager_stop_extensions(ZulExtensionsManager *self, guint32 connection_id,
                                            gboolean only_third_party) {
  if (self == nullptr) zul::fatal("assertion failed: !this.is_null()");
  MgrBorrow borrow(self);
  ZUL_LOG_INFO(kMgrTarget, "Stopping {} party extensions for connection '{}'",
               only_third_party ? "third" : "first and third", connection_id);
  if (!only_third_party) mgr_stop_party(self, connection_id, true);
  mgr_stop_party(self, connection_id, false);
}

GPtrArray *zul_extensions_manager_get_extensions_info(ZulExtensionsManager *self, guint32 connection_id) {
  if (self == nullptr) zul::fatal("assertion failed: !this.is_null()");
  GPtrArray *out = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(zul_extension_info_unref));
  auto found = self->state->third_connections.find(connection_id);
  if (found == self->state->third_connections.end()) {
    ZUL_LOG_DEBUG(kMgrTarget, "ConnectionData for connection '{}' does not exist", connection_id);
    return out;
  }
  for (ZulExtensionsExtension *e : found->second->extensions) g_ptr_array_add(out, zul_extensions_extension_get_info(e));
  return out;
}

guint32 zul_extensions_manager_get_sdk_version_major(void) { return ext::kSdkVersionMajor; }
guint32 zul_extensions_manager_get_sdk_version_minor(void) { return ext::kSdkVersionMinor; }
guint32 zul_extensions_manager_get_sdk_version_revision(void) { return ext::kSdkVersionRevision; }
