// The default file-storage operations: each command runs as a task on the
// SDK thread's main context (the handlers' thread) and reports through the
// handler's callbacks.
#include <zul/cocoa/default_feature_ops.hpp>

#include <algorithm>
#include <any>
#include <functional>
#include <cstdint>
#include <optional>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include <wuk/runtime/main_context.h>
#include <wuk/runtime/sync.h>
#include <zul/channel/signal.hpp>
#include <zul/cocoa/connection.hpp>
#include <zul/display/render/mappable_view.hpp>
#include <zul/features/collaboration.hpp>
#include <zul/features/filestorage.hpp>
#include <zul/features/notification.hpp>
#include <zul/features/filestorage_channel.hpp>
#include <zul/features/filestorage_item.hpp>
#include <zul/features/smartcard.hpp>
#include <zul/features/usb_device.hpp>
#include <zul/features/usb_manager.hpp>
#include <zul/features/webcam.hpp>
#include <zul/features/extensions_wiring.hpp>
#include <zul/session/client.hpp>
#include <zul/zul-extension-info.h>
#include <zul/zul-extensions-api.h>
#include <zul/zul-extensions-manager.h>
#include <zul/session/client_features.hpp>
#include <zul/log.hpp>

namespace zul::cocoa {

namespace {

namespace fsc = zul::features::filestorage_component;
namespace fsch = zul::features::filestorage_channel;
namespace fsi = zul::features::filestorage_item;
using zul::features::filestorage::FsError;

// Log targets for the features handled below; the file-storage one also carries the message logged
// when the defaults are installed.
constexpr const char *kDefaultOpsTarget = "ZUL:filestorage";
constexpr const char *kDefaultOpsSmartcardTarget = "ZUL:smartcard";
constexpr const char *kDefaultOpsCollaborationTarget = "ZUL:collaboration";
constexpr const char *kDefaultOpsWebcamTarget = "ZUL:webcam";

// The type check is false for a null object as well as for one of another class, so both come back
// as null. The file-storage operations go through this cast and treat null as a missing component.
ZulFilestorage *defaults_fs(GObject *object) {
  return G_TYPE_CHECK_INSTANCE_TYPE(object, ZUL_TYPE_FILESTORAGE) ? ZUL_FILESTORAGE(object) : nullptr;
}

// Keeps the component alive while a task runs.
struct DefaultsFsRef {
  // One owned reference, or null once the holder has been moved from.
  ZulFilestorage *self;
  // Takes a reference of its own; the caller's pointer stays as it was.
  explicit DefaultsFsRef(ZulFilestorage *fs) : self(ZUL_FILESTORAGE(g_object_ref(fs))) {}
  // The source is emptied so that the reference is released once only. A coroutine moves its
  // by-value parameters into its frame, and this is how the reference travels from the call into
  // the running task.
  DefaultsFsRef(DefaultsFsRef &&o) noexcept : self(std::exchange(o.self, nullptr)) {}
  DefaultsFsRef(const DefaultsFsRef &) = delete;
  ~DefaultsFsRef() {
    if (self != nullptr) g_object_unref(self);
  }
};

// Picks the main context that is the thread default of the caller, so it has to be called on the
// thread where the task and its callbacks should run. GLib returns a new reference here, never
// null, and it is given back after the task has been handed over.
void defaults_spawn(wuk::rt::Task<void> task) {
  GMainContext *ctx = g_main_context_ref_thread_default();
  wuk::rt::spawn_local(ctx, std::move(task));
  g_main_context_unref(ctx);
}

// Reports a failure synchronously, before the calling operation returns. The error belongs to this
// function and is freed right after the callback, so a receiver that needs it longer must copy it.
// The callback must be set: calling an empty std::function throws.
void defaults_fail(const FilestorageOps::Done &done, const char *text) {
  GError *e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text);
  done(e);
  g_error_free(e);
}

// Copies the listing into plain records, so the result no longer depends on the model, which the
// next listing changes. It runs without suspending, so the count read at the start holds for the
// whole loop.
std::vector<feature::RemoteFile> defaults_model_files(ZulFilestorage *fs) {
  std::vector<feature::RemoteFile> out;
  GListModel *model = fsc::model(fs);
  guint n = g_list_model_get_n_items(model);
  for (guint i = 0; i < n; ++i) {
    // GListModel hands out a new reference for each item; it is released at the end of the pass,
    // once the strings, time and size have been copied.
    auto *item = ZUL_FILESTORAGE_ITEM(g_list_model_get_item(model, i));
    feature::RemoteFile f;
    f.item_type = static_cast<std::int32_t>(fsi::item_type(item));
    f.path = fsi::path(item);
    std::string mime = fsi::mime_type(item);
    // An empty MIME type leaves the field unset, so the receiver can tell a missing type from a
    // real one.
    if (!mime.empty()) f.mime_type = std::move(mime);
    if (GDateTime *t = fsi::timestamp(item)) {
      // Microseconds since the Unix epoch: whole seconds times 1,000,000 plus the microseconds
      // within the second. A time 2.5 seconds after the epoch gives 2 * 1,000,000 + 500,000 =
      // 2,500,000. An item without a timestamp keeps the field's default.
      f.time_us = g_date_time_to_unix(t) * G_USEC_PER_SEC + g_date_time_get_microsecond(t);
      g_date_time_unref(t);
    }
    f.size = fsi::size(item);
    out.push_back(std::move(f));
    g_object_unref(item);
  }
  // The model came with a reference for the caller, which ends here.
  g_object_unref(model);
  return out;
}

// Until the component's running listing has ended (its phase leaves
// loading): a listing asked meanwhile is not made (the component ignores the
// refresh and keeps the running one), and its answer would be the other
// listing's items, of another folder or none yet.
wuk::rt::Task<void> defaults_listing_idle(ZulFilestorage *fs) {
  // A loop and not a single test: the wake-up only says that the phase was notified, and by the
  // time this task resumes another listing may have put it back to loading. The caller must hold a
  // reference to the component for the whole wait, since only a raw pointer is kept here.
  while (fsc::phase(fs) == ZUL_FILESTORAGE_PHASE_LOADING) {
    auto [tx, rx] = wuk::rt::oneshot<bool>();
    using Sender = decltype(tx);
    // The sender lives on the heap because the signal closure outlasts this statement and owns it;
    // the closure's destroy notify deletes it.
    auto *sender = new Sender(std::move(tx));
    const gulong id = g_signal_connect_data(
        fs, "notify::phase", G_CALLBACK(+[](GObject *, GParamSpec *, gpointer data) {
          static_cast<Sender *>(data)->send(true);
        }),
        sender, +[](gpointer data, GClosure *) { delete static_cast<Sender *>(data); }, GConnectFlags(0));
    co_await std::move(rx);
    // Each pass connects its own handler, so it must be removed before the phase is tested again.
    // Disconnecting also lets go of the closure, and with it the sender, which is why it comes
    // after the wait and not before.
    g_signal_handler_disconnect(fs, id);
  }
}

// The parameters are taken by value so that they live in the coroutine frame across the
// suspensions; `ref` keeps the component alive for the raw pointer used below. Every way out calls
// `done` once: with an error and no files, or with a null error and the files.
wuk::rt::Task<void> defaults_list(DefaultsFsRef ref, std::optional<std::string> path,
                                  std::function<void(const GError *, std::vector<feature::RemoteFile>)> done) {
  ZulFilestorage *fs = ref.self;
  // Another listing may start between this one's end and this task's
  // resumption, and empty the model again: then this one is made again.
  for (int attempt = 0;; ++attempt) {
    co_await defaults_listing_idle(fs);
    // No path is the storage's root, as the empty path.
    auto run = fsc::list_folder(fs, path.value_or(std::string()));
    auto r = co_await std::move(run);
    // An error returned by the call itself ends the command at once, without another attempt. The
    // error stays owned by `r` and is only lent to the callback.
    if (r.is_err()) {
      done(r.error().get(), {});
      co_return;
    }
    // A phase that is loading again means that the model now belongs to someone else's listing, so
    // its items must not be returned as the answer for this path.
    if (fsc::phase(fs) != ZUL_FILESTORAGE_PHASE_LOADING) break;
    // Limits the repeats to five listings, attempts 0 to 4. The test stands after the break above,
    // so a fifth listing that ends undisturbed is still accepted; only when that one is overtaken
    // too does the caller get the busy error.
    if (attempt == 4) {
      GError *e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_BUSY,
                                      "The folder is being listed again and again; try again later");
      done(e, {});
      g_error_free(e);
      co_return;
    }
  }
  // The component reports a failed listing through its phase only.
  if (fsc::phase(fs) == ZUL_FILESTORAGE_PHASE_ERROR) {
    GError *e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "Listing the folder failed");
    done(e, {});
    g_error_free(e);
    co_return;
  }
  // Nothing suspends between the phase tests and this copy, so no other task on this thread can
  // restart the listing in between.
  done(nullptr, defaults_model_files(fs));
}

// Runs one channel command and reports its outcome.
wuk::rt::Task<void> defaults_command([[maybe_unused]] DefaultsFsRef ref, wuk::rt::Task<wuk::Result<wuk::Ok, FsError>> run,
                                     FilestorageOps::Done done) {
  // `ref` is never read; it sits in the frame so that the component outlives the command. A null
  // error means success, and an error is owned by `r`, so the pointer is valid only during the
  // callback.
  auto r = co_await std::move(run);
  done(r.is_err() ? r.error().get() : nullptr);
}

// Runs two tasks side by side: this one waits for the result, and a second one passes the progress
// on. The component is held by `ref` until the result has been reported.
wuk::rt::Task<void> defaults_download(DefaultsFsRef ref, std::string path, std::int32_t item_type,
                                      feature::Progress progress,
                                      std::function<void(const GError *, std::optional<std::string>)> done) {
  auto [tx, rx] = wuk::rt::unbounded_channel<zul::session::DownloadProgress>();
  // The component wants an item while the command carries only a path and a type, so one is built
  // for the call, named by the last part of the path: "/docs/report.txt" gives "report.txt". GLib
  // allocates that name, so it is freed once the item has been created.
  gchar *base = g_path_get_basename(path.c_str());
  ZulFilestorageItem *item = fsi::create(static_cast<ZulFilestorageItemType>(item_type), path, base, "", nullptr, 0);
  g_free(base);
  auto run = fsc::download(ref.self, item, std::move(tx));
  g_object_unref(item);
  // Progress goes while the download runs; the task drains what is left.
  auto forward = [](wuk::rt::Receiver<zul::session::DownloadProgress> rx,
                    feature::Progress progress) -> wuk::rt::Task<void> {
    // The receiver and the callback come in as parameters and not as captures: captures would live
    // in the lambda object, which goes away with the outer frame while this task may still be
    // running, whereas parameters are moved into the task's own frame. The channel is read even
    // without a progress callback, and the loop ends when recv yields nothing.
    while (auto p = co_await rx.recv())
      if (progress) progress(p->first, p->second);
  };
  defaults_spawn(forward(std::move(rx), std::move(progress)));
  auto r = co_await std::move(run);
  // The error and the string exclude each other: a failure passes no string, a success a null
  // error and whatever the component returned, which may itself be empty.
  if (r.is_err()) done(r.error().get(), std::nullopt);
  else done(nullptr, std::move(r.value()));
}

// Receives an upload that was already created, split into its completion and its progress, because
// the operation has to return the upload's id before this task has finished.
wuk::rt::Task<void> defaults_upload([[maybe_unused]] DefaultsFsRef ref, wuk::rt::Task<wuk::Result<wuk::Ok, FsError>> completion,
                                    wuk::rt::Receiver<fsc::UploadProgressPair> progress_rx,
                                    feature::Progress progress, FilestorageOps::Done done) {
  auto forward = [](wuk::rt::Receiver<fsc::UploadProgressPair> rx, feature::Progress progress) -> wuk::rt::Task<void> {
    // The counts are signed here but unsigned for the viewer. A pair with a negative number is
    // skipped, since the cast would turn -1 into 18446744073709551615.
    while (auto p = co_await rx.recv())
      if (progress && p->first >= 0 && p->second >= 0)
        progress(static_cast<std::uint64_t>(p->first), static_cast<std::uint64_t>(p->second));
  };
  defaults_spawn(forward(std::move(progress_rx), std::move(progress)));
  auto r = co_await std::move(completion);
  done(r.is_err() ? r.error().get() : nullptr);
}

}  // namespace

// The operations keep no state: each call finds the component again from the object it is given,
// so one table serves every connection. Those with a `done` callback normally return before the
// outcome is known and report it from a task, but a missing component or channel is reported
// before they return.
FilestorageOps filestorage_component_ops() {
  FilestorageOps ops;
  // False for an object of another type as well as for a component that has no channel yet.
  ops.has_channel = [](GObject *object) {
    ZulFilestorage *fs = defaults_fs(object);
    return fs != nullptr && fsc::channel(fs) != nullptr;
  };
  // Needs only the component, not its channel. The error for a missing component is built by hand
  // because this callback also takes the files, so defaults_fail does not fit.
  ops.list = [](GObject *object, std::optional<std::string> path,
                std::function<void(const GError *, std::vector<feature::RemoteFile>)> done) {
    ZulFilestorage *fs = defaults_fs(object);
    if (fs == nullptr) {
      GError *e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "Channel not connected");
      done(e, {});
      g_error_free(e);
      return;
    }
    defaults_spawn(defaults_list(DefaultsFsRef(fs), std::move(path), std::move(done)));
  };
  // The channel's commands: has_channel was checked by the handler.
  auto with_channel = [](GObject *object, const FilestorageOps::Done &done) -> ZulFileStorageChannel * {
    // Reports the missing channel itself, so a caller that gets null must simply return and not
    // call `done` again. It captures nothing, and the operations below copy it because they
    // outlive this function.
    ZulFilestorage *fs = defaults_fs(object);
    ZulFileStorageChannel *channel = fs != nullptr ? fsc::channel(fs) : nullptr;
    if (channel == nullptr) defaults_fail(done, "Channel not connected");
    return channel;
  };
  // The channel is looked up first, while `done` is still intact, and only then is the callback
  // moved into the task. The folder's name is resolved by the component through build_path before
  // it reaches the channel.
  ops.create_folder = [with_channel](GObject *object, const std::string &path, FilestorageOps::Done done) {
    if (auto *channel = with_channel(object, done))
      defaults_spawn(defaults_command(DefaultsFsRef(defaults_fs(object)),
                                      fsch::create_folder(channel, fsc::build_path(defaults_fs(object), path)),
                                      std::move(done)));
  };
  // Unlike the folder creation, the path goes to the channel as given. Only the directory type
  // sets the flag; every other item type is deleted as a file.
  ops.delete_item = [with_channel](GObject *object, const std::string &path, std::int32_t item_type,
                                   FilestorageOps::Done done) {
    if (auto *channel = with_channel(object, done))
      defaults_spawn(defaults_command(DefaultsFsRef(defaults_fs(object)),
                                      fsch::delete_item(channel, path, item_type == ZUL_FILESTORAGE_ITEM_TYPE_DIRECTORY),
                                      std::move(done)));
  };
  ops.move_item = [with_channel](GObject *object, const std::string &path, std::int32_t item_type,
                                 const std::string &new_path, FilestorageOps::Done done) {
    auto *channel = with_channel(object, done);
    if (channel == nullptr) return;
    // A new name is taken in the current folder; a move onto itself is
    // not asked of the server.
    std::string resolved = fsc::build_path(defaults_fs(object), new_path);
    // The comparison is of plain text, after the new name has been resolved. If the item is
    // "/docs/a.txt" and the new name resolves to "/docs/a.txt", `done` gets a null error just as
    // after a completed move, so the caller need not treat this case apart.
    if (resolved == path) {
      ZUL_LOG_DEBUG(kDefaultOpsTarget, "Path '{}' was not changed, skipping move request", path);
      if (done) done(nullptr);
      return;
    }
    defaults_spawn(defaults_command(DefaultsFsRef(defaults_fs(object)),
                                    fsch::relocate(channel, path, std::move(resolved),
                                                   item_type == ZUL_FILESTORAGE_ITEM_TYPE_DIRECTORY),
                                    std::move(done)));
  };
  ops.download = [](GObject *object, const std::string &path, std::int32_t item_type, feature::Progress progress,
                    std::function<void(const GError *, std::optional<std::string>)> done) {
    ZulFilestorage *fs = defaults_fs(object);
    if (fs == nullptr) {
      GError *e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "Channel not connected");
      done(e, std::nullopt);
      g_error_free(e);
      return;
    }
    // `path` is a reference to the caller's string; the task takes a copy, since it runs on after
    // this call has returned.
    defaults_spawn(defaults_download(DefaultsFsRef(fs), path, item_type, std::move(progress), std::move(done)));
  };
  ops.upload = [](GObject *object, const std::vector<std::string> &local_paths, const std::string &remote,
                  feature::Progress progress, FilestorageOps::Done done) -> std::uint32_t {
    ZulFilestorage *fs = defaults_fs(object);
    if (fs == nullptr) {
      // The callback has already run with the error when 0 is returned, so the caller must not
      // wait for an upload of that number.
      defaults_fail(done, "Channel not connected");
      return 0;
    }
    // Called directly and not inside the task, because the id is needed for the return value
    // below.
    auto start = fsc::upload(fs, local_paths, remote);
    defaults_spawn(defaults_upload(DefaultsFsRef(fs), std::move(start.completion), std::move(start.progress),
                                   std::move(progress), std::move(done)));
    // Still valid here: only the completion and progress members were moved out of `start`.
    return start.id;
  };
  // Stopping has no callback of its own, and without a component it does nothing.
  ops.stop_download = [](GObject *object, const std::string &path) {
    if (ZulFilestorage *fs = defaults_fs(object)) fsc::stop_download(fs, path);
  };
  // The id is the one the upload operation returned.
  ops.stop_upload = [](GObject *object, std::uint32_t id) {
    if (ZulFilestorage *fs = defaults_fs(object)) fsc::stop_upload(fs, id);
  };
  return ops;
}

FeatureHandler<feature::SmartcardCommand> smartcard_component_handler() {
  return [](ZulClient *client, feature::SmartcardCommand command) {
    // The command is either an attach or, in every other case, a detach.
    const bool attach = std::holds_alternative<feature::AttachSmartcard>(command);
    // The component is looked up for each command and not when the handler is installed, so one
    // handler serves every client. The pointer is used as borrowed and not released here.
    GObject *object = zul::session::client::component(client, zul::session::ClientComponent::Smartcard);
    if (object == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(object, ZUL_TYPE_SMARTCARD)) {
      ZUL_LOG_WARN(kDefaultOpsSmartcardTarget, "No smart-card component to {}", attach ? "attach" : "detach");
      return;
    }
    if (attach) zul::features::smartcard_component::attach(ZUL_SMARTCARD(object));
    else zul::features::smartcard_component::detach(ZUL_SMARTCARD(object));
  };
}

FeatureHandler<feature::CollaborationCommand> collaboration_component_handler() {
  return [](ZulClient *client, feature::CollaborationCommand command) {
    GObject *object = zul::session::client::component(client, zul::session::ClientComponent::Collaboration);
    if (object == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(object, ZUL_TYPE_COLLABORATION)) {
      ZUL_LOG_WARN(kDefaultOpsCollaborationTarget, "No collaboration component for its command");
      return;
    }
    ZulCollaboration *collaboration = ZUL_COLLABORATION(object);
    if (const auto *disconnect = std::get_if<feature::DisconnectCollaborator>(&command)) {
      // Without a name, every collaborator but the local user goes.
      if (disconnect->user_name)
        zul::features::collaboration::disconnect_collaborator(collaboration, *disconnect->user_name);
      else zul::features::collaboration::disconnect_all_collaborators(collaboration);
    } else if (const auto *events = std::get_if<feature::OnCollaborationEvent>(&command)) {
      // An empty handler is not connected, as calling it at the first event would throw. Nothing
      // here removes an earlier handler, so a second command adds to the first one.
      if (!events->handler) return;
      using Handler = std::function<void(std::string, std::uint32_t)>;
      // Connected for the life of the component: kind 0 joined, 1 left.
      zul::channel::connect_signal(
          collaboration, "event", G_CALLBACK(+[](ZulCollaboration *, ZulCollaborationEvent *event, gpointer data) {
            if (event == nullptr) return;
            // The handler takes a std::string, which must not be built from a null pointer, so an
            // event without a user name is passed on with an empty one.
            const char *user = zul_collaboration_event_get_username(event);
            (*static_cast<Handler *>(data))(user != nullptr ? user : "",
                                            zul_collaboration_event_get_disconnected(event) ? 1u : 0u);
          }),
          Handler(events->handler));
    }
  };
}

// The camera (name, id) to attach, or the detachment of the attached one.
FeatureHandler<feature::WebcamCommand> webcam_component_handler() {
  return [](ZulClient *client, feature::WebcamCommand command) {
    GObject *object = zul::session::client::component(client, zul::session::ClientComponent::Webcam);
    namespace wc = zul::features::webcam_commands;
    // Tells a missing component apart from a camera that could not be attached: the first is known
    // at once from the return value, the second arrives later through the callback.
    bool known = true;
    if (const auto *attach = std::get_if<feature::AttachWebcam>(&command)) {
      const std::uint32_t id = attach->id;
      // The id is copied into the callback, which can run after the command is gone. A null error
      // means success; otherwise the callback owns the error and frees it after logging. The
      // failure goes to the log only, as the command carries nothing to answer through here.
      known = wc::attach(object, id, [id](GError *error) {
        if (error == nullptr) return;
        ZUL_LOG_WARN(kDefaultOpsWebcamTarget, "Failed to attach webcam with id '{}': {}", id, error->message);
        g_error_free(error);
      });
    } else {
      known = wc::detach(object);
    }
    if (!known) ZUL_LOG_WARN(kDefaultOpsWebcamTarget, "No webcam component for its command");
  };
}

// The USB counterpart of defaults_fs: null and objects of another class both give null, which the
// callers turn into false, a null list or no action.
ZulUsbManager *defaults_usb(GObject *object) {
  return object != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(object, ZUL_TYPE_USB_MANAGER) ? ZUL_USB_MANAGER(object)
                                                                                        : nullptr;
}

UsbManagerOps usb_manager_ops() {
  namespace um = zul::features::usb_manager;
  // For sharing and unsharing, false covers both a missing manager and a request the manager did
  // not accept; setting the keys reports nothing back.
  UsbManagerOps ops;
  ops.request_share_device = [](GObject *usb, const std::string &spec) {
    ZulUsbManager *m = defaults_usb(usb);
    return m != nullptr && um::request_share_device(m, spec);
  };
  ops.unshare_device = [](GObject *usb, const std::string &spec) {
    ZulUsbManager *m = defaults_usb(usb);
    return m != nullptr && um::unshare_device(m, spec);
  };
  ops.set_auto_share_enrolled = [](GObject *usb, const std::vector<std::string> &keys) {
    if (ZulUsbManager *m = defaults_usb(usb)) um::set_auto_share_enrolled(m, keys);
  };
  return ops;
}

// The extension host's side of the connection: the streaming views go to
// the client's API manager (which tells the extensions when they changed),
// the extensions query reads the records of this client's connection from
// its extensions manager.
void extensions_command(ZulClient *client, feature::ExtensionsCommand command) {
  if (const auto *update = std::get_if<message::UpdateStreamingViews>(&command)) {
    ZulExtensionsApiManager *api = zul::features::client_extensions_api_manager(client);
    // Without an API manager there is nobody to tell, so the update is dropped silently.
    if (api == nullptr) return;
    std::vector<ZulExtensionsStreamingView *> list;
    for (const StreamingViewData &v : update->views) {
      const ZulExtensionsRect area{v.x, v.y, static_cast<gint32>(v.width), static_cast<gint32>(v.height)};
      const ZulExtensionsPoint offset{v.remote_offset_x, v.remote_offset_y};
      // The view's handle arrives as an integer and is stored in the record's pointer field
      // through an integer of pointer size; it is never dereferenced here.
      list.push_back(zul_extensions_streaming_view_new(static_cast<gint32>(v.view_id), &area, &offset,
                                                       v.has_focus ? TRUE : FALSE,
                                                       reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(v.handle)),
                                                       v.zoom_factor));
    }
    zul_extensions_api_manager_update_streaming_views(api, list.data(), list.size());
    // The records are created and freed here; the manager is only lent the array for the call
    // above.
    for (ZulExtensionsStreamingView *v : list) zul_extensions_streaming_view_free(v);
    return;
  }
  if (auto *query = std::get_if<message::ExtensionsInfo>(&command)) {
    // Points into the command, which this function holds by value, so it stays valid to the end.
    auto *done = &query->done;
    if (!*done) return;
    std::vector<ExtensionInfoRecord> out;
    // Without a manager the list stays empty but the callback is still called, so a query with a
    // callback gets its answer either way.
    if (ZulExtensionsManager *manager = zul::features::client_extensions_manager(client)) {
      GPtrArray *infos = zul_extensions_manager_get_extensions_info(manager, zul::session::client::connection_id(client));
      // Two ways to treat a missing string: `text` turns it into an empty one for the fields that
      // are always present, while `maybe` leaves the namespace and the process id unset, so that
      // missing and empty stay distinct.
      auto text = [](const char *s) { return s != nullptr ? std::string(s) : std::string(); };
      auto maybe = [](const char *s) { return s != nullptr ? std::optional<std::string>(s) : std::nullopt; };
      for (guint i = 0; i < infos->len; ++i) {
        auto *info = static_cast<ZulExtensionInfo *>(g_ptr_array_index(infos, i));
        ExtensionInfoRecord r;
        r.name = text(zul_extension_info_get_name(info));
        r.description = text(zul_extension_info_get_description(info));
        r.path = text(zul_extension_info_get_path(info));
        r.virtual_channel_namespace = maybe(zul_extension_info_get_virtual_channel_namespace(info));
        r.pid = maybe(zul_extension_info_get_pid(info));
        r.start_on_client = zul_extension_info_get_start_on_client(info) != FALSE;
        r.start_on_server = zul_extension_info_get_start_on_server(info) != FALSE;
        for (gsize k = 0; k < zul_extension_info_get_n_virtual_channel_info(info); ++k) {
          ZulVirtualChannelInfo *channel = zul_extension_info_get_virtual_channel_info(info, k);
          ExtensionVirtualChannelRecord c;
          c.name = text(zul_virtual_channel_info_get_name(channel));
          c.status = static_cast<std::int32_t>(zul_virtual_channel_info_get_status(channel));
          c.read_bytes = zul_virtual_channel_info_get_read_bytes(channel);
          c.written_bytes = zul_virtual_channel_info_get_written_bytes(channel);
          r.virtual_channels.push_back(std::move(c));
        }
        out.push_back(std::move(r));
      }
      // Released only now, since the loop reads the entries in place; the records hold copies of
      // the strings and do not need the array any more.
      g_ptr_array_unref(infos);
    }
    (*done)(std::move(out));
  }
}

void install_default_feature_commands() {
  // Concurrent callers wait until the first has finished, so the defaults are in place for whoever
  // returns from here. Should the installation throw, the flag stays unset and the next call tries
  // again.
  static std::once_flag once;
  std::call_once(once, [] {
    ZUL_LOG_DEBUG(kDefaultOpsTarget, "Installing the default file-storage, smart-card, collaboration, webcam, USB, printer and security-key commands");
    install_default_filestorage_commands(filestorage_component_ops());
    set_fallback_feature_handler<feature::SmartcardCommand>(smartcard_component_handler());
    set_fallback_feature_handler<feature::CollaborationCommand>(collaboration_component_handler());
    set_fallback_feature_handler<feature::PrinterCommand>(printer_component_handler());
    set_fallback_feature_handler<feature::WebauthnCommand>(webauthn_component_handler());
    set_fallback_feature_handler<feature::WebcamCommand>(webcam_component_handler());
    // A display view's streaming view is the extensions' record of it.
    zul::display::render::set_streaming_view_factory(+[](const zul::display::render::StreamingViewInfo &i) -> gpointer {
      const ZulExtensionsRect area{i.x, i.y, static_cast<gint32>(i.width), static_cast<gint32>(i.height)};
      const ZulExtensionsPoint offset{i.offset_x, i.offset_y};
      // The window number is carried in the record's handle, the key state as its focus and the
      // inverse scale as its zoom factor; the reader below must undo exactly this mapping. The new
      // record is owned by the receiver and ends through the reader's release function.
      return zul_extensions_streaming_view_new(i.view_id, &area, &offset, i.is_key,
                                               reinterpret_cast<gpointer>(static_cast<std::intptr_t>(i.window_number)),
                                               i.inverse_scale);
    });
    zul::display::render::StreamingViewReader reader;
    reader.read = +[](gpointer record, zul::display::render::StreamingViewInfo &out) {
      auto *v = static_cast<const ZulExtensionsStreamingView *>(record);
      // The area and the offset may be null; their numbers then read as 0.
      const ZulExtensionsRect *area = zul_extensions_streaming_view_get_local_area(v);
      const ZulExtensionsPoint *offset = zul_extensions_streaming_view_get_remote_offset(v);
      out.view_id = zul_extensions_streaming_view_get_view_id(v);
      out.x = area ? area->x : 0;
      out.y = area ? area->y : 0;
      // The record's sizes are signed and the output is unsigned, so negative ones are cut to 0: a
      // width of -5 would otherwise become 4294967291.
      out.width = area ? static_cast<std::uint32_t>(std::max(0, area->width)) : 0;
      out.height = area ? static_cast<std::uint32_t>(std::max(0, area->height)) : 0;
      out.offset_x = offset ? offset->x : 0;
      out.offset_y = offset ? offset->y : 0;
      out.is_key = zul_extensions_streaming_view_get_has_focus(v) != FALSE;
      // The reverse of the factory's cast: window number 42 was stored as a pointer of value 42
      // and comes back as 42.
      out.window_number = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(zul_extensions_streaming_view_get_handle(v)));
      out.inverse_scale = zul_extensions_streaming_view_get_zoom_factor(v);
      return true;
    };
    reader.release = +[](gpointer record) {
      // Frees what the factory above created, with the function that matches its constructor.
      zul_extensions_streaming_view_free(static_cast<ZulExtensionsStreamingView *>(record));
    };
    zul::display::render::set_streaming_view_reader(reader);
    set_fallback_feature_handler<feature::ExtensionsCommand>(extensions_command);
    install_default_usb_commands(usb_manager_ops());
    // The monitored "collaborators" property reads the component's rows;
    // without these readers it stayed empty whatever the server sent.
    ListReaders readers;
    readers.collaborator_list = [](GObject *object) -> GListModel * {
      if (!G_TYPE_CHECK_INSTANCE_TYPE(object, ZUL_TYPE_COLLABORATION)) return nullptr;
      // The component holds its model for as long as it lives: borrowed.
      GListModel *list = zul::features::collaboration::model(ZUL_COLLABORATION(object));
      // The model comes with a new reference. Giving it back leaves the pointer resting on the
      // component's own reference, so the receiver must not unref it, nor use it after the
      // component is gone. The notification and USB lists below follow the same rule.
      g_object_unref(list);
      return list;
    };
    // The client's notification store: what the viewer shows of it.
    readers.notice_list = [](GObject *object) -> GListModel * {
      if (!G_TYPE_CHECK_INSTANCE_TYPE(object, ZUL_TYPE_NOTIFICATION_STORE)) return nullptr;
      // The store holds its list for as long as it lives: borrowed.
      GListModel *list = zul::features::notification_store::model(ZUL_NOTIFICATION_STORE(object));
      g_object_unref(list);
      return list;
    };
    // An object that is not a notification answers 0 instead of failing.
    readers.notice_id = [](GObject *item) -> std::uint64_t {
      return G_TYPE_CHECK_INSTANCE_TYPE(item, ZUL_TYPE_NOTIFICATION)
                 ? zul::features::notification::id(ZUL_NOTIFICATION(item))
                 : 0u;
    };
    readers.notice_remove = [](GObject *object, std::uint64_t id) {
      if (G_TYPE_CHECK_INSTANCE_TYPE(object, ZUL_TYPE_NOTIFICATION_STORE))
        zul::features::notification_store::remove(ZUL_NOTIFICATION_STORE(object), id);
    };
    readers.collaborator_num_clients = [](GObject *row) -> std::uint32_t {
      return G_TYPE_CHECK_INSTANCE_TYPE(row, ZUL_TYPE_COLLABORATOR)
                 ? zul::features::collaborator::num_clients(ZUL_COLLABORATOR(row))
                 : 0u;
    };
    readers.collaborator_type = ZUL_TYPE_COLLABORATOR;
    readers.usb_device_list = [](GObject *object) -> GListModel * {
      ZulUsbManager *m = defaults_usb(object);
      if (m == nullptr) return nullptr;
      // The manager holds its model for as long as it lives: borrowed.
      GListModel *list = zul::features::usb_manager::model(m);
      g_object_unref(list);
      return list;
    };
    readers.usb_supports_auto_share = [](GObject *device) {
      return G_TYPE_CHECK_INSTANCE_TYPE(device, ZUL_TYPE_USB_DEVICE) &&
             zul::features::usb_device::supports_auto_share(ZUL_USB_DEVICE(device));
    };
    readers.usb_device_type = ZUL_TYPE_USB_DEVICE;
    // Unlike the lists above, this returns plain id and name records, which belong to the caller
    // and need no reference counting.
    readers.webcam_devices = [](GObject *object) {
      std::vector<properties::WebcamDevice> out;
      for (auto &camera : zul::features::webcam_commands::cameras(object))
        out.push_back(properties::WebcamDevice{camera.id, std::move(camera.name)});
      return out;
    };
    // Handed over last, once all the readers above have been filled in.
    set_list_readers(readers);
  });
}

}  // namespace zul::cocoa
