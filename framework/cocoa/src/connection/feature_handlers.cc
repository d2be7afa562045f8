// The USB and file-storage command handlers on the SDK thread.
#include <zul/cocoa/feature_handlers.hpp>

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <gio/gio.h>

#include <zul/channel/signal.hpp>
#include <zul/cocoa/connection.hpp>
#include <zul/input/keyboard.hpp>
#include <zul/log.hpp>
#include <zul/session/client_features.hpp>

#include "connection/properties_private.hpp"

#include <zul/input/components.hpp>
#include <zul/input/native_input.hpp>
#include <zul/zul-pointer.h>
#include <zul/zul-stylus.h>

#include "keys/native_keyboard.hpp"

namespace zul::cocoa {

namespace {
constexpr const char *kUsbTarget = "ZUL:usb";
constexpr const char *kFilestorageTarget = "ZUL:filestorage";

void handlers_fail(const feature::Completion &done, const std::string &text) {
  GError *e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
  if (done) done(e);
  g_error_free(e);
}

// One transfer's callbacks: the completion runs once; progress only before
// it; with an id to report first, progress waits until it has gone.
struct HandlersTransfer {
  feature::Progress progress;
  bool finished = false;
  bool closed = false;  // the completion has come: no later progress
  bool id_reported = true;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held;
  void on_progress(std::uint64_t a, std::uint64_t b) {
    if (finished || closed || !progress) return;
    if (!id_reported) {
      held.emplace_back(a, b);
      return;
    }
    progress(a, b);
  }
  void report_id() {
    id_reported = true;
    auto pending = std::move(held);
    if (finished || !progress) return;
    for (auto [a, b] : pending) progress(a, b);
  }
};

}  // namespace

namespace {
FeatureHandler<feature::UsbCommand> handlers_usb(UsbManagerOps ops) {
  return [ops](ZulClient *client, feature::UsbCommand command) {
    GObject *usb = component_object(client, Component::Usb);
    if (const auto *enrolled = std::get_if<feature::SetUsbAutoShare>(&command)) {
      if (usb != nullptr && ops.set_auto_share_enrolled) ops.set_auto_share_enrolled(usb, enrolled->keys);
      return;
    }
    const auto *shared = std::get_if<feature::ShareUsbDevice>(&command);
    const auto *unshared = std::get_if<feature::UnshareUsbDevice>(&command);
    const bool share = shared != nullptr;
    const std::string &spec = share ? shared->device_spec : unshared->device_spec;
    const feature::Completion &done = share ? shared->done : unshared->done;
    ZUL_LOG_DEBUG(kUsbTarget, "SDK {} request for device '{}'", share ? "share" : "unshare", spec);
    bool accepted = false;
    if (usb != nullptr) {
      const auto &op = share ? ops.request_share_device : ops.unshare_device;
      accepted = op && op(usb, spec);
    }
    if (accepted) {
      if (share) ZUL_LOG_DEBUG(kUsbTarget, "Share request for device '{}' accepted; awaiting daemon and server", spec);
      else ZUL_LOG_DEBUG(kUsbTarget, "Unshare request for device '{}' accepted or queued", spec);
      if (done) done(nullptr);
      return;
    }
    handlers_fail(done, fmt::format("The device '{}' could not be {}.", spec, share ? "shared" : "unshared"));
  };
}
}  // namespace

void install_usb_commands(UsbManagerOps ops) { set_feature_handler<feature::UsbCommand>(handlers_usb(std::move(ops))); }
void install_default_usb_commands(UsbManagerOps ops) {
  set_fallback_feature_handler<feature::UsbCommand>(handlers_usb(std::move(ops)));
}

namespace {
FeatureHandler<feature::KeyboardCommand> handlers_keyboard(KeyboardOps ops) {
  namespace keys = zul::input::keys;
  if (!ops.apply) {
    ops.apply = [](GObject *object, const void *raw) {
      if (!G_TYPE_CHECK_INSTANCE_TYPE(object, ZUL_TYPE_KEYBOARD)) return;
      ZulKeyboard *k = ZUL_KEYBOARD(object);
      std::visit(
          [k](const auto &m) {
            using T = std::decay_t<decltype(m)>;
            namespace kb = zul::input::keyboard;
            if constexpr (std::is_same_v<T, keys::KeyPressMessage>) kb::send_key_press_event(k, m.key);
            else if constexpr (std::is_same_v<T, keys::KeyReleaseMessage>) kb::send_key_release_event(k, m.key);
            else if constexpr (std::is_same_v<T, keys::CapsLockStateMessage>) {
              kb::set_caps_lock(k, m.on);
              if (m.num_lock) kb::set_num_lock(k, *m.num_lock);
            }
            else if constexpr (std::is_same_v<T, keys::LayoutUpdateMessage>) kb::send_keyboard_layout_update(k, m.layout);
            else if constexpr (std::is_same_v<T, keys::SasMessage>)
              kb::send_sas(k, m.held);  // which logs the request, once
            else kb::send_lock_os_session(k);
          },
          *static_cast<const keys::KeyboardMessage *>(raw));
    };
  }
  return [ops](ZulClient *client, feature::KeyboardCommand command) {
    const keys::KeyboardMessage *m = &command;
    GObject *keyboard = component_object(client, Component::Keyboard);
    if (keyboard == nullptr) return;
    bool always = std::holds_alternative<keys::SasMessage>(*m) || std::holds_alternative<keys::LockSessionMessage>(*m);
    if (!always) {
      gint status = 0;
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(keyboard), "keyboard-status") != nullptr)
        g_object_get(keyboard, "keyboard-status", &status, nullptr);
      if (status != 6) return;  // dropped without a record
    }
    ops.apply(keyboard, m);
  };
}

FeatureHandler<feature::PointerCommand> handlers_pointer(PointerOps ops) {
  using zul::input::PointerMessage;
  if (!ops.send_stylus)
    ops.send_stylus = [](GObject *stylus, const void *event) {
      if (G_TYPE_CHECK_INSTANCE_TYPE(stylus, ZUL_TYPE_STYLUS))
        zul::input::stylus::send_event(ZUL_STYLUS(stylus), *static_cast<const zul::input::StylusEvent *>(event));
    };
  if (!ops.supports_middle_click)
    ops.supports_middle_click = [](GObject *stylus) {
      return G_TYPE_CHECK_INSTANCE_TYPE(stylus, ZUL_TYPE_STYLUS) && zul_stylus_get_supports_middle_click(ZUL_STYLUS(stylus));
    };
  if (!ops.set_pointer_mode)
    ops.set_pointer_mode = [](GObject *pointer, int mode) {
      if (G_TYPE_CHECK_INSTANCE_TYPE(pointer, ZUL_TYPE_POINTER))
        zul_pointer_set_pointer_mode(ZUL_POINTER(pointer), static_cast<ZulPointerMode>(mode));
    };
  if (!ops.send_pointer)
    ops.send_pointer = [](GObject *object, const void *raw) {
      if (!G_TYPE_CHECK_INSTANCE_TYPE(object, ZUL_TYPE_POINTER)) return;
      ZulPointer *p = ZUL_POINTER(object);
      const auto &m = *static_cast<const PointerMessage *>(raw);
      auto button = static_cast<guint>(m.button);
      switch (m.action) {
        case PointerMessage::Motion:
          if (m.relative) zul_pointer_send_pointer_relative_motion_event(p, m.x, m.y);
          else zul_pointer_send_pointer_motion_event(p, m.x, m.y);
          break;
        case PointerMessage::Press:
          if (m.relative) zul_pointer_send_button_press_event(p, button);
          else zul_pointer_send_button_press_event_with_position(p, button, m.x, m.y);
          break;
        case PointerMessage::Release:
          if (m.relative) zul_pointer_send_button_release_event(p, button);
          else zul_pointer_send_button_release_event_with_position(p, button, m.x, m.y);
          break;
        case PointerMessage::Scroll:
          if (m.x != 0) zul_pointer_send_scroll_event(p, ZUL_AXIS_TYPE_X, m.x);
          else zul_pointer_send_scroll_event(p, ZUL_AXIS_TYPE_Y, m.y);
          break;
        default: break;
      }
    };
  auto feature_status = [](GObject *object, const char *name) {
    gint status = 0;
    if (object != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr)
      g_object_get(object, name, &status, nullptr);
    return status;
  };
  return [ops, feature_status](ZulClient *client, feature::PointerCommand command) {
    const zul::input::PointerInputMessage *m = &command;
    GObject *pointer = component_object(client, Component::Pointer);
    const PointerMessage *pm = std::get_if<PointerMessage>(m);
    if (const auto *pen = std::get_if<zul::input::StylusMessage>(m)) {
      pm = &pen->pointer;
      GObject *stylus = zul::session::client::component(client, zul::session::ClientComponent::Stylus);
      GType registered = zul::session::client_component_type(zul::session::ClientComponent::Stylus);
      if (stylus != nullptr && registered != G_TYPE_INVALID && g_type_is_a(G_OBJECT_TYPE(stylus), registered) &&
          feature_status(stylus, "status") == 6) {
        bool middle = (pm->action == PointerMessage::Press || pm->action == PointerMessage::Release) && pm->button == 2;
        if (!middle || ops.supports_middle_click(stylus)) {
          if (pointer != nullptr) ops.set_pointer_mode(pointer, 0);
          ops.send_stylus(stylus, &pen->stylus);
          return;
        }
      }
    }
    if (pointer == nullptr || feature_status(pointer, "mouse-status") != 6) return;
    if (pm->action == PointerMessage::RelativeMode) {
      if (pm->on) ops.set_pointer_mode(pointer, 1);
      return;
    }
    if (pm->action == PointerMessage::Motion && !pm->relative) ops.set_pointer_mode(pointer, 0);
    ops.send_pointer(pointer, pm);
  };
}
}  // namespace

void install_keyboard_commands(KeyboardOps ops) {
  set_feature_handler<feature::KeyboardCommand>(handlers_keyboard(std::move(ops)));
}
void install_pointer_commands(PointerOps ops) { set_feature_handler<feature::PointerCommand>(handlers_pointer(std::move(ops))); }

void install_default_input_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_fallback_feature_handler<feature::KeyboardCommand>(handlers_keyboard({}));
    set_fallback_feature_handler<feature::PointerCommand>(handlers_pointer({}));
  });
}

namespace {
FeatureHandler<feature::TimezoneCommand> handlers_timezone() {
  return [](ZulClient *client, feature::TimezoneCommand command) {
    GObject *timezone = component_object(client, Component::Timezone);
    if (timezone == nullptr) return;
    if (const auto *redirection = std::get_if<feature::SetTimezoneRedirection>(&command)) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(timezone), "enable-timezone-redirection") != nullptr)
        g_object_set(timezone, "enable-timezone-redirection", gboolean(redirection->enable), nullptr);
      return;
    }
    const auto &events = std::get<feature::OnTimezoneEvent>(command);
    if (!events.handler) return;
    if (g_signal_lookup("event", G_OBJECT_TYPE(timezone)) == 0) return;
    using Handler = std::function<void(std::string)>;
    // Connected for the life of the object.
    zul::channel::connect_signal(timezone, "event", G_CALLBACK(+[](GObject *, const char *text, gpointer data) {
                                   if (text != nullptr) (*static_cast<Handler *>(data))(text);
                                 }),
                                 Handler(events.handler));
  };
}
}  // namespace

void install_timezone_commands() {
  set_feature_handler<feature::TimezoneCommand>(handlers_timezone());
}
void install_default_timezone_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_fallback_feature_handler<feature::TimezoneCommand>(handlers_timezone());
  });
}

namespace {
// The notification store's notices to the viewer: the whole list at once
// and after every change of it, so the viewer sees additions and removals.
void handlers_watch_notices(ZulClient *client, const feature::OnNotices &watch) {
  if (client == nullptr || !watch.handler) return;
  GObject *store = zul::session::client::component(client, zul::session::ClientComponent::NotificationStore);
  GListModel *list = notice_list_of(store);
  if (list == nullptr) return;
  struct Watch {
    GObject *store;  // the client's, which outlives its list
    std::function<void(std::vector<feature::StoreNotice>)> handler;
  };
  Watch w{store, watch.handler};
  w.handler(store_notices(store));
  // Connected for the life of the list (the client's).
  zul::channel::connect_signal(list, "items-changed", G_CALLBACK(+[](GListModel *, guint, guint, guint, gpointer data) {
                                 auto *self = static_cast<Watch *>(data);
                                 self->handler(store_notices(self->store));
                               }),
                               std::move(w));
}

// The client's own commands: its "idle-warning-notification" (the time the
// server will disconnect, or none) to the viewer's handler, as microseconds
// since 1970, its "channel-trouble", and the notification store's notices.
FeatureHandler<feature::SessionCommand> handlers_idle_warning() {
  return [](ZulClient *client, feature::SessionCommand command) {
    if (const auto *notices = std::get_if<feature::OnNotices>(&command)) return handlers_watch_notices(client, *notices);
    if (const auto *removal = std::get_if<feature::RemoveNotice>(&command)) {
      if (client == nullptr) return;
      remove_store_notice(zul::session::client::component(client, zul::session::ClientComponent::NotificationStore),
                          removal->id);
      return;
    }
    if (const auto *trouble = std::get_if<feature::OnChannelTrouble>(&command)) {
      if (client == nullptr || !trouble->handler) return;
      using Handler = std::function<void(std::string, std::uint32_t, std::string)>;
      // Connected for the life of the client object.
      zul::channel::connect_signal(
          client, "channel-trouble",
          G_CALLBACK(+[](GObject *, const char *channel, guint kind, const char *detail, gpointer data) {
            (*static_cast<Handler *>(data))(channel != nullptr ? channel : "", kind, detail != nullptr ? detail : "");
          }),
          Handler(trouble->handler));
      // A channel told in trouble before the handler came (its attempts can
      // run out while the session is still being set up) is told now.
      for (const auto &held : zul::session::client::channels_in_trouble(client))
        trouble->handler(held.channel, held.trouble, held.detail);
      return;
    }
    const auto &warning = std::get<feature::OnIdleWarning>(command);
    if (client == nullptr || !warning.handler) return;
    using Handler = std::function<void(std::optional<std::int64_t>)>;
    // Connected for the life of the client object.
    zul::channel::connect_signal(
        client, "idle-warning-notification", G_CALLBACK(+[](GObject *, GDateTime *when, gpointer data) {
          std::optional<std::int64_t> time_us;
          if (when != nullptr)
            time_us = g_date_time_to_unix(when) * G_USEC_PER_SEC + g_date_time_get_microsecond(when);
          (*static_cast<Handler *>(data))(time_us);
        }),
        Handler(warning.handler));
  };
}
}  // namespace

void install_default_idle_warning_commands() {
  static std::once_flag once;
  std::call_once(once, [] { set_fallback_feature_handler<feature::SessionCommand>(handlers_idle_warning()); });
}

namespace {
FeatureHandler<feature::FilestorageCommand> handlers_filestorage(FilestorageOps ops) {
  return [ops](ZulClient *client, feature::FilestorageCommand command) {
    GObject *fs = component_object(client, Component::Filestorage);
    auto no_channel = [&](const feature::Completion &done) {
      if (fs != nullptr && ops.has_channel && ops.has_channel(fs)) return false;
      handlers_fail(done, "Channel not connected");
      return true;
    };
    if (auto *c = std::get_if<feature::ListFolder>(&command)) {
      if (fs == nullptr || !ops.list) {
        GError *e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "Channel not connected");
        if (c->done) c->done(e, {});
        g_error_free(e);
        return;
      }
      ops.list(fs, c->path, c->done);
    } else if (auto *c = std::get_if<feature::CreateFolder>(&command)) {
      if (no_channel(c->done)) return;
      ZUL_LOG_DEBUG(kFilestorageTarget, "Creating new folder with remote path '{}'", c->path);
      ops.create_folder(fs, c->path, c->done);
    } else if (auto *c = std::get_if<feature::DeleteFile>(&command)) {
      if (no_channel(c->done)) return;
      ZUL_LOG_DEBUG(kFilestorageTarget, "Deleting remote item '{}'", c->path);
      ops.delete_item(fs, c->path, c->item_type, c->done);
    } else if (auto *c = std::get_if<feature::MoveFile>(&command)) {
      if (no_channel(c->done)) return;
      ops.move_item(fs, c->path, c->item_type, c->new_path, c->done);
    } else if (auto *download = std::get_if<feature::DownloadFile>(&command)) {
      auto c = std::make_shared<feature::DownloadFile>(std::move(*download));
      auto t = std::make_shared<HandlersTransfer>();
      t->progress = c->progress;
      auto done = [t, c](const GError *error, std::optional<std::string> local_path) {
        if (t->finished) return;
        t->finished = true;
        // The viewer gets the stored file's name.
        std::optional<std::string> name;
        if (error == nullptr && local_path) {
          gchar *base = g_path_get_basename(local_path->c_str());
          name = std::string(local_path->empty() ? "" : base);
          g_free(base);
        }
        if (c->done) c->done(error, std::move(name));
      };
      if (fs == nullptr || !ops.download) {
        GError *e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "Channel not connected");
        done(e, std::nullopt);
        g_error_free(e);
        return;
      }
      ops.download(fs, c->path, c->item_type, [t](std::uint64_t a, std::uint64_t b) { t->on_progress(a, b); }, done);
    } else if (auto *upload = std::get_if<feature::UploadFiles>(&command)) {
      auto c = std::make_shared<feature::UploadFiles>(std::move(*upload));
      auto t = std::make_shared<HandlersTransfer>();
      t->progress = c->progress;
      t->id_reported = !c->on_upload_id;
      // A completion that comes before the id is held too: the id goes first.
      auto early_error = std::make_shared<std::shared_ptr<GError>>();
      auto early_done = std::make_shared<bool>(false);
      auto finish = [t, c](const GError *error) {
        if (t->finished) return;
        t->finished = true;
        if (c->done) c->done(error);
      };
      auto done = [t, early_done, early_error, finish](const GError *error) {
        if (!t->id_reported) {
          *early_done = true;
          t->closed = true;
          if (error != nullptr) *early_error = std::shared_ptr<GError>(g_error_copy(error), &g_error_free);
          return;
        }
        finish(error);
      };
      if (fs == nullptr || !ops.upload) {
        t->id_reported = true;
        handlers_fail(finish, "Channel not connected");
        return;
      }
      std::uint32_t id = ops.upload(fs, c->local_paths, c->remote_path,
                                    [t](std::uint64_t a, std::uint64_t b) { t->on_progress(a, b); }, done);
      if (c->on_upload_id) c->on_upload_id(id);
      t->report_id();
      if (*early_done) {
        finish(early_error->get());
      }
    } else if (auto *c = std::get_if<feature::StopDownload>(&command)) {
      if (fs != nullptr && ops.stop_download) ops.stop_download(fs, c->path);
    } else if (auto *c = std::get_if<feature::StopUpload>(&command)) {
      if (fs != nullptr && ops.stop_upload) ops.stop_upload(fs, c->upload_id);
    }
  };
}
}  // namespace

void install_filestorage_commands(FilestorageOps ops) {
  set_feature_handler<feature::FilestorageCommand>(handlers_filestorage(std::move(ops)));
}
void install_default_filestorage_commands(FilestorageOps ops) {
  set_fallback_feature_handler<feature::FilestorageCommand>(handlers_filestorage(std::move(ops)));
}

}  // namespace zul::cocoa
