// The extension host's boxed records. Reference counts are atomic; an
// extension info and a relay info never change after creation, a virtual
// channel info changes only under its lock, so all three may be read from
// any thread.
#include <glib-object.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zul/core/fatal.hpp"
#include "zul/zul-extension-info.h"

namespace {

struct RefCount {
  std::atomic<int> refs{1};
  void ref() {
    if (refs.fetch_add(1, std::memory_order_relaxed) == G_MAXINT) zul::fatal("reference count overflow");
  }
  // True when the last reference went.
  bool unref() { return refs.fetch_sub(1, std::memory_order_acq_rel) == 1; }
};

const char *or_null(const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; }
std::optional<std::string> maybe(const char *s) { return s ? std::optional<std::string>(s) : std::nullopt; }

}  // namespace

struct _ZulVirtualChannelInfo {
  RefCount count;
  std::mutex lock;
  std::string name;
  ZulVirtualChannelStatus status = ZUL_VIRTUAL_CHANNEL_STATUS_WAITING;
  guint64 read_bytes = 0;
  guint64 written_bytes = 0;
};

struct _ZulExtensionInfo {
  RefCount count;
  std::string name;
  std::string description;
  std::string path;
  std::optional<std::string> virtual_channel_namespace;
  bool start_on_server = false;
  bool start_on_client = false;
  std::optional<std::string> pid;
  std::vector<ZulVirtualChannelInfo *> virtual_channels_info;
};

struct _ZulExtensionRelayInfo {
  RefCount count;
  std::string path;
  guint32 server_process_id = 0;
  GBytes *auth_token = nullptr;
};

G_DEFINE_ENUM_TYPE(ZulVirtualChannelStatus, zul_virtual_channel_status,
                   G_DEFINE_ENUM_VALUE(ZUL_VIRTUAL_CHANNEL_STATUS_WAITING, "waiting"),
                   G_DEFINE_ENUM_VALUE(ZUL_VIRTUAL_CHANNEL_STATUS_CONNECTED, "connected"))

G_DEFINE_BOXED_TYPE(ZulVirtualChannelInfo, zul_virtual_channel_info, zul_virtual_channel_info_ref,
                    zul_virtual_channel_info_unref)
G_DEFINE_BOXED_TYPE(ZulExtensionInfo, zul_extension_info, zul_extension_info_ref, zul_extension_info_unref)
G_DEFINE_BOXED_TYPE(ZulExtensionRelayInfo, zul_extension_relay_info, zul_extension_relay_info_ref,
                    zul_extension_relay_info_unref)

ZulVirtualChannelInfo *zul_virtual_channel_info_new(const char *name) {
  ZUL_REQUIRE_NON_NULL(name);
  auto *info = new ZulVirtualChannelInfo();
  info->name = name;
  return info;
}

ZulVirtualChannelInfo *zul_virtual_channel_info_ref(ZulVirtualChannelInfo *info) {
  ZUL_REQUIRE_THIS(info);
  info->count.ref();
  return info;
}

void zul_virtual_channel_info_unref(ZulVirtualChannelInfo *info) {
  ZUL_REQUIRE_THIS(info);
  if (info->count.unref()) delete info;
}

void zul_virtual_channel_info_update(ZulVirtualChannelInfo *info, ZulVirtualChannelStatus status, guint64 read_bytes,
                                     guint64 written_bytes) {
  ZUL_REQUIRE_THIS(info);
  std::lock_guard guard(info->lock);
  info->status = status;
  info->read_bytes = read_bytes;
  info->written_bytes = written_bytes;
}

const char *zul_virtual_channel_info_get_name(ZulVirtualChannelInfo *info) {
  ZUL_REQUIRE_THIS(info);
  std::lock_guard guard(info->lock);
  return info->name.c_str();
}

ZulVirtualChannelStatus zul_virtual_channel_info_get_status(ZulVirtualChannelInfo *info) {
  ZUL_REQUIRE_THIS(info);
  std::lock_guard guard(info->lock);
  return info->status;
}

guint64 zul_virtual_channel_info_get_read_bytes(ZulVirtualChannelInfo *info) {
  ZUL_REQUIRE_THIS(info);
  std::lock_guard guard(info->lock);
  return info->read_bytes;
}

guint64 zul_virtual_channel_info_get_written_bytes(ZulVirtualChannelInfo *info) {
  ZUL_REQUIRE_THIS(info);
  std::lock_guard guard(info->lock);
  return info->written_bytes;
}

ZulExtensionInfo *zul_extension_info_new(const char *name, const char *description, const char *path,
                                         const char *virtual_channel_namespace, gboolean start_on_server,
                                         gboolean start_on_client, const char *pid,
                                         ZulVirtualChannelInfo *const *virtual_channels_info,
                                         gsize n_virtual_channels_info) {
  ZUL_REQUIRE_NON_NULL(name);
  ZUL_REQUIRE_NON_NULL(description);
  ZUL_REQUIRE_NON_NULL(path);
  auto *info = new ZulExtensionInfo();
  info->name = name;
  info->description = description;
  info->path = path;
  info->virtual_channel_namespace = maybe(virtual_channel_namespace);
  info->start_on_server = start_on_server;
  info->start_on_client = start_on_client;
  info->pid = maybe(pid);
  if (virtual_channels_info) {
    for (gsize i = 0; i < n_virtual_channels_info; ++i)
      info->virtual_channels_info.push_back(zul_virtual_channel_info_ref(virtual_channels_info[i]));
  }
  return info;
}

ZulExtensionInfo *zul_extension_info_ref(ZulExtensionInfo *info) {
  ZUL_REQUIRE_THIS(info);
  info->count.ref();
  return info;
}

void zul_extension_info_unref(ZulExtensionInfo *info) {
  ZUL_REQUIRE_THIS(info);
  if (!info->count.unref()) return;
  for (auto *vc : info->virtual_channels_info) zul_virtual_channel_info_unref(vc);
  delete info;
}

const char *zul_extension_info_get_name(ZulExtensionInfo *info) {
  ZUL_REQUIRE_THIS(info);
  return info->name.c_str();
}

const char *zul_extension_info_get_description(ZulExtensionInfo *info) {
  ZUL_REQUIRE_THIS(info);
  return info->description.c_str();
}

const char *zul_extension_info_get_path(ZulExtensionInfo *info) {
  ZUL_REQUIRE_THIS(info);
  return info->path.c_str();
}

const char *zul_extension_info_get_virtual_channel_namespace(ZulExtensionInfo *info) {
  ZUL_REQUIRE_THIS(info);
  return or_null(info->virtual_channel_namespace);
}

const char *zul_extension_info_get_pid(ZulExtensionInfo *info) {
  ZUL_REQUIRE_THIS(info);
  return or_null(info->pid);
}

gboolean zul_extension_info_get_start_on_server(ZulExtensionInfo *info) {
  ZUL_REQUIRE_THIS(info);
  return info->start_on_server;
}

gboolean zul_extension_info_get_start_on_client(ZulExtensionInfo *info) {
  ZUL_REQUIRE_THIS(info);
  return info->start_on_client;
}

gsize zul_extension_info_get_n_virtual_channel_info(ZulExtensionInfo *info) {
  ZUL_REQUIRE_THIS(info);
  return info->virtual_channels_info.size();
}

ZulVirtualChannelInfo *zul_extension_info_get_virtual_channel_info(ZulExtensionInfo *info, gsize index) {
  ZUL_REQUIRE_THIS(info);
  if (index >= info->virtual_channels_info.size()) zul::fatal("index < virtual_channels_info.len()");
  return info->virtual_channels_info[index];
}

ZulExtensionRelayInfo *zul_extension_relay_info_new(const char *path, guint32 server_process_id, GBytes *auth_token) {
  ZUL_REQUIRE_NON_NULL(path);
  ZUL_REQUIRE_NON_NULL(auth_token);
  auto *info = new ZulExtensionRelayInfo();
  info->path = path;
  info->server_process_id = server_process_id;
  info->auth_token = g_bytes_ref(auth_token);
  return info;
}

ZulExtensionRelayInfo *zul_extension_relay_info_ref(ZulExtensionRelayInfo *info) {
  ZUL_REQUIRE_THIS(info);
  info->count.ref();
  return info;
}

void zul_extension_relay_info_unref(ZulExtensionRelayInfo *info) {
  ZUL_REQUIRE_THIS(info);
  if (!info->count.unref()) return;
  g_bytes_unref(info->auth_token);
  delete info;
}

const char *zul_extension_relay_info_get_path(ZulExtensionRelayInfo *info) {
  ZUL_REQUIRE_THIS(info);
  return info->path.c_str();
}

guint32 zul_extension_relay_info_get_server_process_id(ZulExtensionRelayInfo *info) {
  ZUL_REQUIRE_THIS(info);
  return info->server_process_id;
}

GBytes *zul_extension_relay_info_get_auth_token(ZulExtensionRelayInfo *info) {
  ZUL_REQUIRE_THIS(info);
  return info->auth_token;
}
