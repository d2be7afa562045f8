// ZulFilestorage: the component's properties and phase, the channel
// binding with its status mirroring, listings into the model, downloads
// through the resource handler, and uploads of planned selections.
#include <zul/features/filestorage.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <wuk/runtime/combinators.h>
#include <wuk/runtime/main_context.h>
#include <wuk/runtime/runtime.h>
#include <zul/channel/channel_handle.hpp>
#include <zul/core/main-context.hpp>
#include <zul/features/filestorage_item.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-enum-types.h>
#include <zul/zul-filestorage-enum-types.h>

#include <zul/features/feature_status_texts.hpp>

namespace fsc = zul::features::filestorage_channel;
namespace fsi = zul::features::filestorage_item;
using zul::features::filestorage::FsError;
using zul::features::filestorage::fs_io_error;

namespace {

constexpr const char *kFsComponentTarget = "ZUL:filestorage";

// GObject reserves property id 0, so slot 0 is a placeholder and the real ids start at 1. The last
// entry gives the array size and has to stay last.
enum {
  FS_COMPONENT_PROP_0,
  FS_COMPONENT_PROP_STATUS,
  FS_COMPONENT_PROP_UPLOAD_STATUS,
  FS_COMPONENT_PROP_DOWNLOAD_STATUS,
  FS_COMPONENT_PROP_ALLOW_UPLOAD,
  FS_COMPONENT_PROP_ALLOW_DOWNLOAD,
  FS_COMPONENT_PROP_PATH,
  FS_COMPONENT_PROP_PHASE,
  FS_COMPONENT_N_PROPS,
};
// Indexed by property id, which lets fs_notify go straight from an id to its spec. Slot 0 stays
// null.
GParamSpec *fs_component_props[FS_COMPONENT_N_PROPS];

// An upload starts as Pending and becomes Uploading when its first file is about to be sent.
// Stopped is final: fs_start_file refuses to move a stopped upload back to Uploading.
enum class FsUploadKind { Pending, Uploading, Stopped };
struct FsActiveUpload {
  // The path matters while the kind is Uploading: stop_upload passes it to the channel to name the
  // transfer to end. It is empty for Pending and Stopped.
  FsUploadKind kind = FsUploadKind::Pending;
  std::string remote_path;
};

}  // namespace

struct FilestoragePrivate {
  // Set once a resource handler has been accepted. The notification task holds a second reference,
  // so the event outlives this struct if the task ends later.
  std::shared_ptr<wuk::rt::Event> notification_stop;
  std::string path;
  zul::channel::ChannelHandle<ZulFileStorageChannel> channel;
  std::optional<zul::session::ResourceHandler> resource_handler;
  GListStore *model = nullptr;
  // Keyed by remote path, with an entry just for the time between the request and the server's
  // announcement. The notification task, stop_download, a refusal or the time-out removes it.
  // Removing it without sending wakes the waiting download with no value, which is read as a
  // cancellation.
  std::map<std::string, wuk::rt::OneshotSender<wuk::Ok>> pending_downloads;
  // Keyed by the id that upload() hands out. An entry appears before the task first runs and goes
  // when fs_upload_completion has the outcome, so a stop can be recorded at each point between.
  std::map<std::uint32_t, FsActiveUpload> uploads;
  ZulFilestoragePhase phase = ZUL_FILESTORAGE_PHASE_READY;
  std::uint32_t next_upload_id = 0;
  bool allow_upload = true;
  bool allow_download = true;
};

// GObject zero-fills instance memory and runs no C++ constructors in it. The maps, strings and
// optionals therefore live behind a pointer that init creates and finalize deletes.
struct _ZulFilestorage {
  GObject parent_instance;
  FilestoragePrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulFilestorage, zul_filestorage, G_TYPE_OBJECT)

namespace {

FilestoragePrivate &fs_component_priv(ZulFilestorage *self) { return *self->priv; }

// Takes a reference of its own and drops it on destruction, so a task holding one keeps the
// component alive across suspensions. A moved-from value holds null and must not be used again.
struct FsComponentRef {
  explicit FsComponentRef(ZulFilestorage *c) : self(static_cast<ZulFilestorage *>(g_object_ref(c))) {}
  FsComponentRef(FsComponentRef &&o) noexcept : self(std::exchange(o.self, nullptr)) {}
  FsComponentRef(const FsComponentRef &) = delete;
  ~FsComponentRef() {
    if (self != nullptr) g_object_unref(self);
  }
  ZulFilestorage *self;
};

// Adopts the reference it is given instead of adding one, unlike FsComponentRef. It fits
// ChannelHandle::channel(), whose result the caller has to release, and accepts null for an
// unbound channel.
struct FsChannelOwner {
  explicit FsChannelOwner(ZulFileStorageChannel *c) : channel(c) {}
  FsChannelOwner(FsChannelOwner &&o) noexcept : channel(std::exchange(o.channel, nullptr)) {}
  FsChannelOwner(const FsChannelOwner &) = delete;
  ~FsChannelOwner() {
    if (channel != nullptr) g_object_unref(channel);
  }
  ZulFileStorageChannel *channel;
};

void fs_notify(ZulFilestorage *self, guint prop) { g_object_notify_by_pspec(G_OBJECT(self), fs_component_props[prop]); }

// Notifies even when the phase is unchanged, so listeners may see the same value twice.
void fs_set_phase(ZulFilestorage *self, ZulFilestoragePhase phase) {
  fs_component_priv(self).phase = phase;
  fs_notify(self, FS_COMPONENT_PROP_PHASE);
}

const char *fs_status_name(ZulFeatureStatus s) { return zul::features::kFeatureStatusTexts.c_str(s, "Active"); }

// Signal closure data that does not keep the component alive. It is allocated on the heap because
// GObject records the address of a GWeakRef, which must not move between init and clear.
struct FsWeak {
  GWeakRef ref;
};
FsWeak *fs_weak_new(ZulFilestorage *self) {
  auto *w = new FsWeak;
  g_weak_ref_init(&w->ref, self);
  return w;
}
// Runs as the closure's destroy notify, so each handler needs an FsWeak of its own; two handlers
// sharing one would free it twice.
void fs_weak_free(gpointer data, GClosure *) {
  auto *w = static_cast<FsWeak *>(data);
  g_weak_ref_clear(&w->ref);
  delete w;
}

// Serves both channel status signals and tells them apart by the property name. The statuses it
// logs are the component's, so a direction switched off by its allow flag reads as not available
// even if the channel reports it active.
void fs_on_channel_status(GObject *, GParamSpec *pspec, gpointer data) {
  // g_weak_ref_get returns a strong reference, or null once the component is going. The reference
  // keeps the component alive through the notification, whose handlers may drop the last outside
  // one, and is released at the end.
  auto *self = static_cast<ZulFilestorage *>(g_weak_ref_get(&static_cast<FsWeak *>(data)->ref));
  if (self == nullptr) return;
  const bool upload = g_strcmp0(g_param_spec_get_name(pspec), "upload-status") == 0;
  namespace fc = zul::features::filestorage_component;
  if (upload) {
    ZUL_LOG_INFO(kFsComponentTarget, "Notifying file upload status ({})", fs_status_name(fc::upload_status(self)));
    fs_notify(self, FS_COMPONENT_PROP_UPLOAD_STATUS);
  } else {
    ZUL_LOG_INFO(kFsComponentTarget, "Notifying file download status ({})", fs_status_name(fc::download_status(self)));
    fs_notify(self, FS_COMPONENT_PROP_DOWNLOAD_STATUS);
  }
  g_object_unref(self);
}

// Wakes downloads waiting in pending_downloads as the server announces their files. It owns the
// weak reference and frees it on leaving the loop. The component is held strongly just while one
// announcement is handled, because a reference kept across the wait would stop it from being
// disposed.
wuk::rt::Task<void> fs_download_notifications(GWeakRef *weak, zul::session::DownloadStream stream,
                                              std::shared_ptr<wuk::rt::Event> stop) {
  for (;;) {
    auto next = wuk::rt::select(stream.recv(), stop->wait());
    auto got = co_await std::move(next);
    // Index 1 is the stop event set by dispose; an empty name below means that the stream itself
    // has ended.
    if (got.index() == 1) break;
    std::optional<std::string> name = std::move(std::get<0>(got));
    if (!name) break;
    auto *self = static_cast<ZulFilestorage *>(g_weak_ref_get(weak));
    if (self == nullptr) break;
    auto &pending = fs_component_priv(self).pending_downloads;
    if (auto it = pending.find(*name); it != pending.end()) {
      // The sender is moved out and its entry erased before the send, so by the time the waiter
      // continues the path is free for a new request.
      wuk::rt::OneshotSender<wuk::Ok> tx = std::move(it->second);
      pending.erase(it);
      tx.send(wuk::Ok{});
    } else {
      // Reached, for example, when the announcement comes after stop_download or the five-second
      // limit has already removed the entry.
      ZUL_LOG_DEBUG(kFsComponentTarget, "Skip download notification for an unknown file '{}'", *name);
    }
    // This may be the last reference. Dispose then sets the stop event, and the next select ends
    // the loop.
    g_object_unref(self);
  }
  g_weak_ref_clear(weak);
  delete weak;
}

void fs_component_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_FILESTORAGE(object);
  namespace fc = zul::features::filestorage_component;
  FilestoragePrivate &p = fs_component_priv(self);
  switch (id) {
    case FS_COMPONENT_PROP_STATUS: g_value_set_enum(value, fc::status(self)); return;
    case FS_COMPONENT_PROP_UPLOAD_STATUS: g_value_set_enum(value, fc::upload_status(self)); return;
    case FS_COMPONENT_PROP_DOWNLOAD_STATUS: g_value_set_enum(value, fc::download_status(self)); return;
    case FS_COMPONENT_PROP_ALLOW_UPLOAD: g_value_set_boolean(value, p.allow_upload); return;
    case FS_COMPONENT_PROP_ALLOW_DOWNLOAD: g_value_set_boolean(value, p.allow_download); return;
    case FS_COMPONENT_PROP_PATH: g_value_set_string(value, p.path.c_str()); return;
    case FS_COMPONENT_PROP_PHASE: g_value_set_enum(value, p.phase); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void fs_component_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_FILESTORAGE(object);
  FilestoragePrivate &p = fs_component_priv(self);
  switch (id) {
    case FS_COMPONENT_PROP_ALLOW_UPLOAD:
      zul::features::filestorage_component::set_allow_upload(self, g_value_get_boolean(value));
      return;
    case FS_COMPONENT_PROP_ALLOW_DOWNLOAD:
      zul::features::filestorage_component::set_allow_download(self, g_value_get_boolean(value));
      return;
    // Stores the folder without listing it; a refresh has to follow to fill the model. A null
    // string becomes the empty path.
    case FS_COMPONENT_PROP_PATH: {
      const char *text = g_value_get_string(value);
      p.path = text != nullptr ? text : "";
      return;
    }
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// GObject may dispose an object more than once, so the steps here can be repeated. The private
// struct stays until finalize because getters can still be called in between.
void fs_component_dispose(GObject *object) {
  auto *self = ZUL_FILESTORAGE(object);
  FilestoragePrivate &p = fs_component_priv(self);
  if (p.model != nullptr) g_list_store_remove_all(p.model);
  // The exchange clears the field before setting the event, so a second dispose finds nothing to
  // signal. Setting it ends fs_download_notifications, which may be suspended waiting for a name.
  if (p.notification_stop) std::exchange(p.notification_stop, nullptr)->set();
  ZUL_LOG_DEBUG(kFsComponentTarget, "Filestorage component disposed");
  G_OBJECT_CLASS(zul_filestorage_parent_class)->dispose(object);
}

void fs_component_finalize(GObject *object) {
  auto *self = ZUL_FILESTORAGE(object);
  if (self->priv->model != nullptr) g_object_unref(self->priv->model);
  delete self->priv;
  G_OBJECT_CLASS(zul_filestorage_parent_class)->finalize(object);
}

}  // namespace

static void zul_filestorage_class_init(ZulFilestorageClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = fs_component_get_property;
  object_class->set_property = fs_component_set_property;
  object_class->dispose = fs_component_dispose;
  object_class->finalize = fs_component_finalize;
  const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  // With explicit notify, GObject emits nothing of its own on a set. The setters notify instead,
  // and they return early when the value is unchanged.
  const auto rw_explicit =
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_EXPLICIT_NOTIFY | G_PARAM_STATIC_STRINGS);
  fs_component_props[FS_COMPONENT_PROP_STATUS] = g_param_spec_enum(
      "status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, ZUL_FEATURE_STATUS_NOT_AVAILABLE, ro);
  fs_component_props[FS_COMPONENT_PROP_UPLOAD_STATUS] = g_param_spec_enum(
      "upload-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, ZUL_FEATURE_STATUS_NOT_AVAILABLE, ro);
  fs_component_props[FS_COMPONENT_PROP_DOWNLOAD_STATUS] = g_param_spec_enum(
      "download-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, ZUL_FEATURE_STATUS_NOT_AVAILABLE, ro);
  fs_component_props[FS_COMPONENT_PROP_ALLOW_UPLOAD] =
      g_param_spec_boolean("allow-upload", nullptr, nullptr, TRUE, rw_explicit);
  fs_component_props[FS_COMPONENT_PROP_ALLOW_DOWNLOAD] =
      g_param_spec_boolean("allow-download", nullptr, nullptr, TRUE, rw_explicit);
  // Without explicit notify, GObject announces a set of this property itself. fs_list_folder
  // writes the field directly and therefore has to notify by hand.
  fs_component_props[FS_COMPONENT_PROP_PATH] = g_param_spec_string(
      "path", nullptr, nullptr, nullptr, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  fs_component_props[FS_COMPONENT_PROP_PHASE] = g_param_spec_enum(
      "phase", nullptr, nullptr, ZUL_TYPE_FILESTORAGE_PHASE, ZUL_FILESTORAGE_PHASE_READY, ro);
  g_object_class_install_properties(object_class, FS_COMPONENT_N_PROPS, fs_component_props);
}

static void zul_filestorage_init(ZulFilestorage *self) {
  self->priv = new FilestoragePrivate();
  self->priv->model = g_list_store_new(ZUL_TYPE_FILESTORAGE_ITEM);
}

namespace zul::features::filestorage_component {

using wuk::rt::Task;

// Binds a new channel, or unbinds with null. The order matters: the old channel's uploads are
// cleaned up while it is still held, then the binding is replaced, then the statuses derived from
// it are announced, and last a failed listing is tried again.
void set_filestorage_channel(ZulFilestorage *self, ZulFileStorageChannel *channel,
                             std::optional<zul::session::ResourceHandler> handler) {
  FilestoragePrivate &p = fs_component_priv(self);
  // The first handler given is kept for the component's life; later ones are ignored. This also
  // keeps a single notification task running per component.
  if (handler && !p.resource_handler) {
    auto stream = handler->downloads(zul::session::ResourceDomain::File);
    auto *weak = new GWeakRef;
    // Initialised at its final heap address and then handed to the task, which clears and deletes
    // it.
    g_weak_ref_init(weak, self);
    p.notification_stop = std::make_shared<wuk::rt::Event>();
    GMainContext *ctx = g_main_context_ref_thread_default();
    wuk::rt::spawn_local(ctx, fs_download_notifications(weak, std::move(stream), p.notification_stop));
    g_main_context_unref(ctx);
    ZUL_LOG_INFO(kFsComponentTarget, "Set up resource handler");
    p.resource_handler = std::move(handler);
  }
  // Read before the disconnect branch can change the phase. For example, a disconnect during
  // LOADING sets ERROR; the next call with a channel reads ERROR here and refreshes the list.
  const ZulFilestoragePhase previous = p.phase;
  if (p.channel.is_set()) {
    if (channel != nullptr) {
      ZUL_LOG_INFO(kFsComponentTarget, "Closing existing filestorage channel (received new channel notification)");
    } else {
      ZUL_LOG_INFO(kFsComponentTarget, "Closing existing filestorage channel (disconnected)");
      // A listing cut off by the disconnect is shown as failed, which also marks it for the
      // refresh on reconnection. When a new channel replaces the old one the phase is left alone.
      if (p.phase == ZUL_FILESTORAGE_PHASE_LOADING) fs_set_phase(self, ZUL_FILESTORAGE_PHASE_ERROR);
    }
    // Holds the old channel through the cleanup, independent of the binding that is about to be
    // replaced.
    FsChannelOwner old(p.channel.channel());
    fsc::cleanup_pending_uploads(old.channel);
  }
  // Returns the handler ids to the channel handle along with the binding. Each connection gets its
  // own weak reference because each closure frees its data separately.
  p.channel.set(channel, [self](ZulFileStorageChannel *c) {
    return std::vector<gulong>{
        fsc::connect_upload_status_notify(c, G_CALLBACK(fs_on_channel_status), fs_weak_new(self), fs_weak_free),
        fsc::connect_download_status_notify(c, G_CALLBACK(fs_on_channel_status), fs_weak_new(self), fs_weak_free)};
  });
  // The three statuses are computed from the binding when read, not stored, so a change of channel
  // has to be announced for each of them.
  fs_notify(self, FS_COMPONENT_PROP_STATUS);
  fs_notify(self, FS_COMPONENT_PROP_UPLOAD_STATUS);
  fs_notify(self, FS_COMPONENT_PROP_DOWNLOAD_STATUS);
  if (channel != nullptr && previous == ZUL_FILESTORAGE_PHASE_ERROR) {
    // The reference is passed as a parameter, not captured. A coroutine's parameters move into its
    // frame, while captures stay in the lambda object, which is gone at the end of this statement,
    // before the task may have resumed.
    auto task = [](FsComponentRef ref) -> Task<void> {
      auto run = refresh(ref.self);
      auto r = co_await std::move(run);
      if (r.is_err()) ZUL_LOG_WARN(kFsComponentTarget, "Failed to refresh after reconnection: {}", r.error()->message);
    }(FsComponentRef(self));
    GMainContext *ctx = g_main_context_ref_thread_default();
    wuk::rt::spawn_local(ctx, std::move(task));
    g_main_context_unref(ctx);
  }
}

namespace {

// Lists the current path into the model. The result is an error just for a missing channel: a
// failed listing returns Ok and shows as the ERROR phase, so callers who need the outcome must
// look at the phase.
Task<wuk::Result<wuk::Ok, FsError>> fs_refresh(FsComponentRef ref) {
  ZulFilestorage *self = ref.self;
  FilestoragePrivate &p = fs_component_priv(self);
  FsChannelOwner channel(p.channel.channel());
  if (channel.channel == nullptr) co_return wuk::err(fs_io_error(G_IO_ERROR_FAILED, "Channel not connected"));
  // Copied because the path property can change while the listing is awaited.
  const std::string path = p.path;
  // One listing runs at a time. A second caller gets Ok at once, which does not mean that the
  // model is filled yet.
  if (p.phase == ZUL_FILESTORAGE_PHASE_LOADING) {
    ZUL_LOG_INFO(kFsComponentTarget, "Request to refresh list for path '{}' ignored, already listing...", path);
    co_return wuk::Ok{};
  }
  // Set before the first suspension, so a refresh started while this one waits sees LOADING and
  // returns.
  fs_set_phase(self, ZUL_FILESTORAGE_PHASE_LOADING);
  g_list_store_remove_all(p.model);
  auto listing = fsc::list(channel.channel, path);
  auto items = co_await std::move(listing);
  if (items.is_err()) {
    ZUL_LOG_WARN(kFsComponentTarget, "Refresh failed due to ({})", items.error()->message);
    fs_set_phase(self, ZUL_FILESTORAGE_PHASE_ERROR);
    co_return wuk::Ok{};
  }
  // The insert position is irrelevant because the whole store is sorted next. The store takes its
  // own reference to each item, so the result vector may go afterwards.
  for (auto &item : items.value()) g_list_store_insert(p.model, 0, item.get());
  g_list_store_sort(
      p.model,
      [](gconstpointer a, gconstpointer b, gpointer) {
        return fsi::compare(ZUL_FILESTORAGE_ITEM(const_cast<gpointer>(a)), ZUL_FILESTORAGE_ITEM(const_cast<gpointer>(b)));
      },
      nullptr);
  // Set after the sort, so a listener that reacts to READY finds the model complete and in order.
  fs_set_phase(self, ZUL_FILESTORAGE_PHASE_READY);
  co_return wuk::Ok{};
}

}  // namespace

// The public operations take their references at the call, so that the
// objects outlive the task whenever it first runs.
Task<wuk::Result<wuk::Ok, FsError>> refresh(ZulFilestorage *self) { return fs_refresh(FsComponentRef(self)); }

namespace {

Task<wuk::Result<wuk::Ok, FsError>> fs_list_folder(FsComponentRef ref, std::string path) {
  FilestoragePrivate &p = fs_component_priv(ref.self);
  // The path is stored and announced before the refresh reads it. Listing the same folder again
  // skips the notification but still refreshes.
  if (path != p.path) {
    ZUL_LOG_DEBUG(kFsComponentTarget, "Setting path to '{}'", path);
    p.path = path;
    fs_notify(ref.self, FS_COMPONENT_PROP_PATH);
  }
  // The reference moves into the inner task, which keeps the component alive from here; ref.self
  // is null after this line.
  auto run = fs_refresh(std::move(ref));
  co_return co_await std::move(run);
}

}  // namespace

Task<wuk::Result<wuk::Ok, FsError>> list_folder(ZulFilestorage *self, std::string path) {
  return fs_list_folder(FsComponentRef(self), std::move(path));
}

ZulFileStorageChannel *channel(ZulFilestorage *self) { return fs_component_priv(self).channel.channel(); }
// Adds a reference for the caller, who has to release it.
GListModel *model(ZulFilestorage *self) { return G_LIST_MODEL(g_object_ref(fs_component_priv(self).model)); }
// Empties the list but leaves path and phase as they are.
void clear(ZulFilestorage *self) { g_list_store_remove_all(fs_component_priv(self).model); }

// Joins a name to the current folder: with "/docs", "a.txt" gives "/docs/a.txt". The empty folder
// is handled first because back() on an empty string is undefined.
std::string build_path(ZulFilestorage *self, const std::string &name) {
  const std::string &path = fs_component_priv(self).path;
  if (path.empty()) return "/" + name;
  // A name with a leading slash or backslash is taken as a full path and replaces the folder: "/x"
  // stays "/x" even when the folder is "/docs".
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return name;
  // A folder written with its slash ("/", the root the viewer lists) gets
  // no second one: "//x" is a path some servers do not take for "/x".
  if (path.back() == '/') return path + name;
  return path + "/" + name;
}

namespace {

// Works in two stages: it asks the channel for the file and waits for the announcement, then lets
// the resource handler fetch the content. The returned string is whatever the handler reports as
// its result.
Task<wuk::Result<std::string, FsError>> fs_download(FsComponentRef ref, fsc::ItemPtr item,
                                                    std::optional<zul::session::ProgressSender> progress) {
  ZulFilestorage *self = ref.self;
  FilestoragePrivate &p = fs_component_priv(self);
  FsChannelOwner channel(p.channel.channel());
  if (channel.channel == nullptr) co_return wuk::err(fs_io_error(G_IO_ERROR_FAILED, "Channel not connected"));
  if (fsi::item_type(item.get()) == ZUL_FILESTORAGE_ITEM_TYPE_DIRECTORY) {
    co_return wuk::err(fs_io_error(G_IO_ERROR_IS_DIRECTORY, "Directory download not supported"));
  }
  const std::string path = fsi::path(item.get());
  // The map holds one waiter per path, so a second request is refused until the first is announced
  // or ends. Once the entry is gone, this check no longer stops a further request for the same
  // path.
  if (p.pending_downloads.count(path) > 0) {
    co_return wuk::err(
        fs_io_error(G_IO_ERROR_BUSY, "Download of " + fsi::display_name(item.get()) + " already requested"));
  }
  auto [tx, rx] = wuk::rt::oneshot<wuk::Ok>();
  // Registered before the request goes out; otherwise an early announcement would find no waiter
  // and be skipped.
  p.pending_downloads.emplace(path, std::move(tx));
  auto refusal = fsc::start_download(channel.channel, path);
  // The announcement, a refusal of the retrieval (which ends the download
  // at once with the server's error) or the time-out, whichever comes first.
  auto deadline = wuk::rt::sleep(std::chrono::seconds(5));
  std::optional<wuk::Ok> announced;  // without a value: stopped
  bool timed_out = false;
  auto first = wuk::rt::select(rx, refusal, deadline);
  auto got = co_await std::move(first);
  // Index 0 covers two cases: a value means that the file was announced, no value that
  // stop_download dropped the sender.
  if (got.index() == 0) {
    announced = std::get<0>(got);
  } else if (got.index() == 2) {
    timed_out = true;
  } else if (std::optional<FsError> &refused = std::get<1>(got); refused && *refused) {
    fs_component_priv(self).pending_downloads.erase(path);
    co_return wuk::err(std::move(*refused));
  } else {
    // The refusal channel ended without an error, which settles nothing, so the wait goes on for
    // the other two. The same deadline is used again: if three seconds have passed, two remain.
    auto rest = wuk::rt::select(rx, deadline);
    auto later = co_await std::move(rest);
    if (later.index() == 0) {
      announced = std::get<0>(later);
    } else {
      timed_out = true;
    }
  }
  if (timed_out) {
    fs_component_priv(self).pending_downloads.erase(path);
    co_return wuk::err(fs_io_error(G_IO_ERROR_TIMED_OUT, "Download request for " + path + " timed out"));
  }
  // Nothing is erased here because stop_download has already removed the entry. An erase by path
  // could hit a newer request for the same file.
  if (!announced) {
    co_return wuk::err(fs_io_error(G_IO_ERROR_CANCELLED, "Download request for " + path + " cancelled"));
  }
  auto &handler = fs_component_priv(self).resource_handler;
  if (!handler) co_return wuk::err(fs_io_error(G_IO_ERROR_FAILED, "ResourceHandler not set"));
  using Saved = wuk::Result<std::string, FsError>;
  auto [done_tx, done_rx] = wuk::rt::oneshot<Saved>();
  // The callback owns the sender. If the handler drops the callback without calling it, the sender
  // goes with it and the wait below ends without a value, giving the "ended without a result"
  // error.
  auto sender = std::make_shared<wuk::rt::OneshotSender<Saved>>(std::move(done_tx));
  handler->download(zul::session::Resource(zul::session::ResourceDomain::File, path), std::nullopt, std::nullopt,
                    std::move(progress), [sender](Saved saved) { sender->send(std::move(saved)); });
  // The five seconds cover the announcement alone; the transfer itself has no time limit here.
  auto finished = co_await std::move(done_rx);
  if (!finished) co_return wuk::err(fs_io_error(G_IO_ERROR_FAILED, "Download of " + path + " ended without a result"));
  co_return std::move(*finished);
}

}  // namespace

Task<wuk::Result<std::string, FsError>> download(ZulFilestorage *self, ZulFilestorageItem *item,
                                                 std::optional<zul::session::ProgressSender> progress) {
  return fs_download(FsComponentRef(self), fsc::ItemPtr(ZUL_FILESTORAGE_ITEM(g_object_ref(item))),
                     std::move(progress));
}

// The name has to be the remote path that fs_download used as its key. A download still waiting
// for its announcement is cancelled locally; otherwise the request goes to the resource handler.
void stop_download(ZulFilestorage *self, const std::string &name) {
  FilestoragePrivate &p = fs_component_priv(self);
  if (auto it = p.pending_downloads.find(name); it != p.pending_downloads.end()) {
    p.pending_downloads.erase(it);  // the dropped sender ends the wait: cancelled
    ZUL_LOG_DEBUG(kFsComponentTarget, "Dismiss download of file '{}'", name);
    return;
  }
  ZUL_LOG_DEBUG(kFsComponentTarget, "Stopping download of file '{}'", name);
  if (p.resource_handler) p.resource_handler->stop_download(zul::session::Resource(zul::session::ResourceDomain::File, name));
}

namespace {

FsError fs_cancelled_upload() { return fs_io_error(G_IO_ERROR_CANCELLED, "Upload cancelled"); }

// An upload's events end without an outcome when its channel goes (the
// connection was lost or closed); only one the user stopped was cancelled.
FsError fs_cut_off_upload(ZulFilestorage *self, std::uint32_t id) {
  auto &uploads = fs_component_priv(self).uploads;
  if (auto it = uploads.find(id); it == uploads.end() || it->second.kind == FsUploadKind::Stopped)
    return fs_cancelled_upload();
  return fs_io_error(G_IO_ERROR_CLOSED, "File storage channel closed during upload");
}

// Returns a null error when the upload may go on, which includes an id without a record.
FsError fs_check_stopped(ZulFilestorage *self, std::uint32_t id) {
  auto &uploads = fs_component_priv(self).uploads;
  if (auto it = uploads.find(id); it != uploads.end() && it->second.kind == FsUploadKind::Stopped) {
    return fs_cancelled_upload();
  }
  return nullptr;
}

// Checks for a stop and records the file in one step without suspending, so a stop cannot slip in
// between. From then on stop_upload knows which remote path to end.
FsError fs_start_file(ZulFilestorage *self, std::uint32_t id, const std::string &remote) {
  if (FsError e = fs_check_stopped(self, id)) return e;
  auto &uploads = fs_component_priv(self).uploads;
  if (auto it = uploads.find(id); it != uploads.end()) it->second = FsActiveUpload{FsUploadKind::Uploading, remote};
  return nullptr;
}

FsError fs_io(const zul::IoError &e, const char *context) {
  return FsError(zul::io_error_to_glib_with_context(e, context));
}

// The open file and what fstat says of it.
struct FsOpened {
  int fd = -1;
  std::uint64_t size = 0;
};
enum class FsOpenFailure { Open, Metadata, NotRegular };
// For NotRegular the error stays empty, since no system call failed; the caller picks its own
// message for that case.
struct FsOpenError {
  FsOpenFailure failure;
  zul::IoError error;
};

wuk::Result<FsOpened, FsOpenError> fs_open_upload_file(const std::string &local) {
  // No link is followed and a FIFO does not block the open; what was
  // opened is then checked, so a file swapped after planning is not sent
  // in place of what was chosen.
  const int fd = ::open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return wuk::err(FsOpenError{FsOpenFailure::Open, zul::IoError::last_os_error()});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is read before close, which may overwrite errno.
    FsOpenError e{FsOpenFailure::Metadata, zul::IoError::last_os_error()};
    ::close(fd);
    return wuk::err(std::move(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return wuk::err(FsOpenError{FsOpenFailure::NotRegular, {}});
  }
  // Non-blocking mode was needed for the open alone, so it is taken off again. A failure here is
  // ignored and the file is still used.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return FsOpened{fd, static_cast<std::uint64_t>(st.st_size)};
}

// Sends one file and returns its size at opening. `transferred` is the byte count of the files
// before it, which turns this file's progress into progress of the whole upload. With 100 bytes
// sent before and a total of 150, a report of 20 goes out as {120, 150}.
Task<wuk::Result<std::uint64_t, FsError>> fs_upload_file(ZulFilestorage *self, ZulFileStorageChannel *channel,
                                                        std::uint32_t id, const UploadEntry &entry,
                                                        std::int64_t transferred, std::int64_t total,
                                                        wuk::rt::UnboundedSender<UploadProgressPair> &progress) {
  // Opening can block on a slow disk, so it runs as blocking work. The path is copied into the
  // closure, which then does not depend on the plan entry.
  auto opening = wuk::rt::spawn_blocking([local = entry.local_path] { return fs_open_upload_file(local); });
  // A starting value that is overwritten by the await or left unused when the catch branch
  // returns.
  wuk::Result<FsOpened, FsOpenError> opened = wuk::err(FsOpenError{FsOpenFailure::Open, {}});
  try {
    opened = co_await std::move(opening);
  } catch (const wuk::rt::JoinError &) {
    co_return wuk::err(fs_io(zul::IoError::custom(zul::IoError::Kind::Other, "background task failed"),
                             "Failed to open upload file"));
  }
  if (opened.is_err()) {
    const FsOpenError &e = opened.error();
    switch (e.failure) {
      case FsOpenFailure::Open: co_return wuk::err(fs_io(e.error, "Failed to open upload file"));
      case FsOpenFailure::Metadata: co_return wuk::err(fs_io(e.error, "Failed to read upload file metadata"));
      case FsOpenFailure::NotRegular:
        co_return wuk::err(fs_io_error(G_IO_ERROR_FAILED, "Path exists but is not an uploadable file"));
    }
  }
  const FsOpened file = opened.value();
  wuk::rt::AsyncFile async(file.fd, file.size);
  // A stop during the open found the upload Pending or between files, so the record is checked
  // again right before the start.
  if (FsError e = fs_start_file(self, id, entry.remote_path)) co_return wuk::err(std::move(e));
  auto started = fsc::start_upload(channel, entry.remote_path, file.size, std::move(async));
  if (started.is_err()) co_return wuk::err(std::move(started).error());
  zul::features::filestorage::UploadEvents events = std::move(started).value();
  for (;;) {
    auto next = events.next();
    std::optional<zul::features::filestorage::UploadEvent> ev = co_await std::move(next);
    if (!ev) co_return wuk::err(fs_cut_off_upload(self, id));
    if (auto *pr = std::get_if<zul::features::filestorage::UploadProgress>(&*ev)) {
      // A caller who has dropped the progress receiver does not end the upload; its reports are
      // just skipped.
      if (!progress.is_closed()) {
        // The server's count, added without overflow.
        const auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(pr->bytes, INT64_MAX));
        (void)progress.send(UploadProgressPair{n > INT64_MAX - transferred ? INT64_MAX : transferred + n, total});
      }
      continue;
    }
    if (std::holds_alternative<zul::features::filestorage::UploadFinished>(*ev)) co_return file.size;
    if (auto *io = std::get_if<zul::features::filestorage::UploadIoError>(&*ev)) {
      co_return wuk::err(fs_io(io->error, "Failed to read upload file"));
    }
    if (auto *failed = std::get_if<zul::features::filestorage::UploadFailed>(&*ev)) {
      co_return wuk::err(std::move(failed->error));
    }
    // An event of another kind is treated like the end of the events: cancelled if the user
    // stopped the upload, otherwise cut off.
    co_return wuk::err(fs_cut_off_upload(self, id));
  }
}

Task<wuk::Result<wuk::Ok, FsError>> fs_upload_helper(ZulFilestorage *self, std::vector<std::string> local_paths,
                                                     std::string remote_folder, std::uint32_t id,
                                                     wuk::rt::UnboundedSender<UploadProgressPair> progress) {
  // Held for the whole plan, so the files stay with the channel they started on even if another is
  // bound meanwhile.
  FsChannelOwner channel(fs_component_priv(self).channel.channel());
  if (channel.channel == nullptr) co_return wuk::err(fs_io_error(G_IO_ERROR_FAILED, "Channel not connected"));
  // Walking the chosen paths reads the file system and so runs as blocking work on its own copies
  // of the arguments.
  auto walking = wuk::rt::spawn_blocking(
      [paths = std::move(local_paths), remote_folder] { return upload_infos(paths, remote_folder); });
  wuk::Result<UploadPlan, zul::IoError> walked = wuk::err(zul::IoError{});
  try {
    walked = co_await std::move(walking);
  } catch (const wuk::rt::JoinError &) {
    walked = wuk::err(zul::IoError::custom(zul::IoError::Kind::Other, "background task failed"));
  }
  if (walked.is_err()) co_return wuk::err(fs_io(walked.error(), "Failed to prepare upload"));
  const UploadPlan plan = std::move(walked).value();
  if (plan.entries.empty()) {
    co_return wuk::err(zul::features::filestorage::fs_error(G_FILE_ERROR, G_FILE_ERROR_INVAL,
                                                            "0 files selected for upload"));
  }
  ZUL_LOG_INFO(kFsComponentTarget, "Uploading {} files ({} skipped)", plan.entries.size(), plan.skipped);
  // Folders add no bytes. The sum stops at INT64_MAX instead of overflowing: the comparison is
  // made against the room left, before adding.
  std::int64_t total = 0;
  for (const UploadEntry &e : plan.entries) {
    if (!e.folder) total = e.size > INT64_MAX - total ? INT64_MAX : total + e.size;
  }
  std::int64_t transferred = 0;
  // Entries go one at a time in plan order, and the first failure ends the upload with the rest
  // unsent. A folder's creation is awaited before the next entry, so files planned after it can go
  // into it.
  for (const UploadEntry &entry : plan.entries) {
    // Catches a stop made before the task first ran, during the walk or between two entries.
    if (FsError e = fs_check_stopped(self, id)) co_return wuk::err(std::move(e));
    if (entry.folder) {
      auto creating = fsc::create_folder(channel.channel, entry.remote_path);
      auto created = co_await std::move(creating);
      if (created.is_err()) {
        ZUL_LOG_WARN(kFsComponentTarget, "Failed to create directory due to {}", created.error()->message);
        co_return wuk::err(std::move(created).error());
      }
      continue;
    }
    auto sending = fs_upload_file(self, channel.channel, id, entry, transferred, total, progress);
    auto sent = co_await std::move(sending);
    if (sent.is_err()) co_return wuk::err(std::move(sent).error());
    // Clamped before the signed conversion, then added with the same limit as the total.
    const auto size = static_cast<std::int64_t>(std::min<std::uint64_t>(sent.value(), INT64_MAX));
    transferred = size > INT64_MAX - transferred ? INT64_MAX : transferred + size;
  }
  co_return wuk::Ok{};
}

Task<wuk::Result<wuk::Ok, FsError>> fs_upload_completion(FsComponentRef ref, std::vector<std::string> local_paths,
                                                         std::string remote_folder, std::uint32_t id,
                                                         wuk::rt::UnboundedSender<UploadProgressPair> progress) {
  auto run = fs_upload_helper(ref.self, std::move(local_paths), std::move(remote_folder), id, std::move(progress));
  auto r = co_await std::move(run);
  // Erased after the helper has finished, whatever the outcome. Until then the helper reads the
  // record to tell a user's stop from a lost channel.
  fs_component_priv(ref.self).uploads.erase(id);
  co_return r;
}

}  // namespace

// Returns the id, the task and the progress receiver together. The record is made here, not in the
// task, so stop_upload works with the id even before the task has run.
UploadStart upload(ZulFilestorage *self, std::vector<std::string> local_paths, std::string remote_folder) {
  auto [tx, rx] = wuk::rt::unbounded_channel<UploadProgressPair>();
  FilestoragePrivate &p = fs_component_priv(self);
  // The first id is 0, so 0 is a valid upload and cannot serve as "none".
  const std::uint32_t id = p.next_upload_id++;
  p.uploads[id] = FsActiveUpload{};
  return UploadStart{id,
                     fs_upload_completion(FsComponentRef(self), std::move(local_paths), std::move(remote_folder), id,
                                          std::move(tx)),
                     std::move(rx)};
}

void stop_upload(ZulFilestorage *self, std::uint32_t id) {
  FilestoragePrivate &p = fs_component_priv(self);
  auto it = p.uploads.find(id);
  if (it == p.uploads.end()) {
    ZUL_LOG_WARN(kFsComponentTarget, "Upload files id: {} was not set", id);
    return;
  }
  // The record is marked Stopped and kept for the running task to find. A second stop sees Stopped
  // as the former kind and sends nothing more to the channel.
  FsActiveUpload former = std::exchange(it->second, FsActiveUpload{FsUploadKind::Stopped, {}});
  ZUL_LOG_DEBUG(kFsComponentTarget, "Stopping upload files upload (id: {})", id);
  // A Pending upload has no transfer to end on the channel; its task stops at the next check.
  if (former.kind == FsUploadKind::Uploading) {
    FsChannelOwner channel(p.channel.channel());
    if (channel.channel != nullptr) (void)fsc::stop_upload(channel.channel, former.remote_path);
  }
}

std::string path(ZulFilestorage *self) { return fs_component_priv(self).path; }
ZulFilestoragePhase phase(ZulFilestorage *self) { return fs_component_priv(self).phase; }

// Asks whether a channel is bound and at least one direction is allowed, not what the channel
// reports. With upload off and download on, this is ACTIVE while upload_status is NOT_AVAILABLE.
ZulFeatureStatus status(ZulFilestorage *self) {
  const FilestoragePrivate &p = fs_component_priv(self);
  return p.channel.is_set() && (p.allow_upload || p.allow_download) ? ZUL_FEATURE_STATUS_ACTIVE
                                                                     : ZUL_FEATURE_STATUS_NOT_AVAILABLE;
}

// The allow flag comes first and hides the channel's own status; with the flag on, the channel
// decides.
ZulFeatureStatus upload_status(ZulFilestorage *self) {
  FilestoragePrivate &p = fs_component_priv(self);
  if (!p.allow_upload) return ZUL_FEATURE_STATUS_NOT_AVAILABLE;
  FsChannelOwner channel(p.channel.channel());
  return channel.channel != nullptr ? fsc::upload_status(channel.channel) : ZUL_FEATURE_STATUS_NOT_AVAILABLE;
}

ZulFeatureStatus download_status(ZulFilestorage *self) {
  FilestoragePrivate &p = fs_component_priv(self);
  if (!p.allow_download) return ZUL_FEATURE_STATUS_NOT_AVAILABLE;
  FsChannelOwner channel(p.channel.channel());
  return channel.channel != nullptr ? fsc::download_status(channel.channel) : ZUL_FEATURE_STATUS_NOT_AVAILABLE;
}

// Changes what is reported and notifies the statuses that depend on the flag. Uploads already
// running are not stopped by it.
void set_allow_upload(ZulFilestorage *self, bool allow) {
  FilestoragePrivate &p = fs_component_priv(self);
  if (allow == p.allow_upload) return;
  p.allow_upload = allow;
  fs_notify(self, FS_COMPONENT_PROP_ALLOW_UPLOAD);
  fs_notify(self, FS_COMPONENT_PROP_STATUS);
  fs_notify(self, FS_COMPONENT_PROP_UPLOAD_STATUS);
}

void set_allow_download(ZulFilestorage *self, bool allow) {
  FilestoragePrivate &p = fs_component_priv(self);
  if (allow == p.allow_download) return;
  p.allow_download = allow;
  fs_notify(self, FS_COMPONENT_PROP_ALLOW_DOWNLOAD);
  fs_notify(self, FS_COMPONENT_PROP_STATUS);
  fs_notify(self, FS_COMPONENT_PROP_DOWNLOAD_STATUS);
}

bool allow_upload(ZulFilestorage *self) { return fs_component_priv(self).allow_upload; }
bool allow_download(ZulFilestorage *self) { return fs_component_priv(self).allow_download; }
// Counts the records, so a stopped upload is included until its task has ended.
std::size_t active_uploads(ZulFilestorage *self) { return fs_component_priv(self).uploads.size(); }

}  // namespace zul::features::filestorage_component
