/*
 * Talks to the desktop over D-Bus: posts and withdraws notices, publishes a badge count, answers
 * the shell's search and opens files or their folders. A posted notice is listed at once, waits
 * until the service's capabilities are known, goes out as a Notify call and gets the service's
 * number from the reply; later signals use that number to find it again. This bookkeeping sits in
 * a shared State which pending calls keep alive, so a reply may arrive after its notification
 * centre is gone. A null bus in that State means there is nothing left to call. The search
 * provider is independent of this and asks its callbacks for fresh entries on each request.
 */
#include "window/desktop.hpp"

#include <algorithm>

#include "toolbar/gtk/head_windows.hpp"

#include "platform/constants.hpp"
#include "platform/i18n.hpp"
#include "zul/log.hpp"

namespace zul::viewer {

namespace {

constexpr const char *kDesktopLog = "ZUL:viewer";

// Hands the URI to the desktop's default handler. A failure is only logged, so callers do not
// learn of it.
void desktop_open_uri(const std::string &uri) {
  GError *error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    ZUL_LOG_WARN(kDesktopLog, "Failed to open {}: {}", uri, error ? error->message : "?");
    g_clear_error(&error);
  }
}

// Going through GFile escapes what a URI cannot hold: a space in the path becomes %20. Both the
// GFile and the returned string belong to this function, hence the copy before they are released.
std::string desktop_uri_of(const std::string &path) {
  GFile *file = g_file_new_for_path(path.c_str());
  char *uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

}  // namespace

std::vector<session::Screen> desktop_screens(GdkDisplay *display) { return toolbar::gdk_screens(display); }

namespace {

constexpr const char *kNotifyName = "org.freedesktop.Notifications";
constexpr const char *kNotifyPath = "/org/freedesktop/Notifications";
constexpr const char *kNotifyInterface = "org.freedesktop.Notifications";
// Why a notification closed, as the service reports it.
constexpr guint32 kClosedExpired = 1;
constexpr guint32 kClosedByUser = 2;
constexpr guint32 kClosedByCall = 3;

// A reason outside the three known values still gets a word, so the log line in closed() is
// complete whatever number the service sends.
const char *notify_close_reason(guint32 reason) {
  switch (reason) {
    case kClosedExpired: return "expired";
    case kClosedByUser: return "dismissed";
    case kClosedByCall: return "withdrawn";
    default: return "closed";
  }
}

// The caller owns the flag, so "once" lasts as long as the object that holds it; for the
// notification centre that is its State.
void say_once(bool &said, const std::string &what) {
  if (said) return;
  said = true;
  ZUL_LOG_INFO(kDesktopLog, "{}", what);
}

// The service's own action key for what a notice offers: "default" is a
// click on the notice itself.
constexpr const char *kNotifyDefaultAction = "default";
constexpr const char *kNotifySound = "message-new-instant";

}  // namespace

// Held by shared_ptr because each asynchronous call takes a reference of its own. The signal
// subscriptions hold only a raw pointer and must therefore end in the centre's destructor.
struct DesktopNotificationCenter::State : std::enable_shared_from_this<State> {
  GApplication *app = nullptr;
  GDBusConnection *bus = nullptr;
  std::function<void(const NoticeResponse &)> respond;
  guint closed_watch = 0;
  guint action_watch = 0;
  guint owner_watch = 0;
  // Set when the service's name appears on the bus and cleared when it vanishes, so that
  // service_gone() can tell a real departure from a name that had no owner to begin with.
  bool had_owner = false;
  // Moves from unknown to asking to known, and back to unknown when a service whose answer was
  // known leaves. Notices go out directly only while it is known.
  enum class Caps { unknown, asking, known } caps = Caps::unknown;
  bool markup = false;
  bool said_unserved = false;
  struct Shown {
    SystemNotice notice;
    guint32 server_id = 0;  // 0 until the service answered
    bool withdraw_on_reply = false;
  };
  // Keyed by the viewer's own notice id. An entry exists from post() on, before the service has
  // numbered it; by_server gains its matching entry only in notified().
  std::map<std::string, Shown> shown;
  std::map<guint32, std::string> by_server;
  // Ids that no service took. They stay here until withdraw() names them, and delivered() reports
  // them apart from the shown ones.
  std::set<std::string> unserved;
  std::vector<SystemNotice> waiting;  // posted before the capabilities came

  void unserve(const std::string &id, const std::string &why) {
    shown.erase(id);
    unserved.insert(id);
    say_once(said_unserved, "Desktop notifications are off: " + why + "; notices stay in the window");
  }

  // The service's answer to GetCapabilities, then the notices that waited.
  void capabilities(GVariant *reply) {
    // A failed call counts as an answer too: markup stays false and the queue is still sent. If
    // there is no service at all, the error of each Notify call then moves its notice to unserved.
    caps = Caps::known;
    if (reply) {
      GVariantIter *iter = nullptr;
      const char *cap = nullptr;
      // This format allocates the iterator, which is why it is freed below. The strings read with
      // "&s" point into the reply and are valid only while the reply is.
      g_variant_get(reply, "(as)", &iter);
      while (g_variant_iter_next(iter, "&s", &cap))
        if (std::string_view(cap) == "body-markup") markup = true;
      g_variant_iter_free(iter);
    }
    // The queue is moved out before anything is sent, so the loop runs over a list that no other
    // method can change.
    auto queued = std::move(waiting);
    waiting.clear();
    // The program may have ended its notices while the service answered.
    if (!bus) return;
    for (const auto &n : queued) notify(n);
  }

  // Sends one notice without waiting for the outcome. It needs a live bus, known capabilities and
  // an entry already in shown, because notified() looks the id up there when the reply comes.
  void notify(const SystemNotice &notice) {
    // The service has a title and a body but no subtitle, so the subtitle becomes the body's first
    // line: "Host" and "Copied" give "Host", a line break, "Copied".
    std::string body = notice.subtitle.empty() ? notice.body : notice.subtitle + "\n" + notice.body;
    // A service that renders markup would take a server's "<a href=...>"
    // in a name for a link and "<img src=...>" for a picture to fetch.
    if (markup) {
      // Escaping covers the joined text, subtitle included: "<b>" is sent as "&lt;b&gt;". A
      // service without markup must get the raw text, or its user would read the entities.
      gchar *escaped = g_markup_escape_text(body.c_str(), -1);
      body = escaped;
      g_free(escaped);
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    const auto path = notice.user_info.find(kDownloadedFilePathKey);
    // The list is flat, each key followed by its label, so entries must be added in pairs. A
    // notice that fits neither branch is sent with an empty list and so offers no action.
    if (notice.category == std::optional<std::string>(kIdleWarningCategory)) {
      g_variant_builder_add(&actions, "s", kResetIdleAction);
      g_variant_builder_add(&actions, "s", tr("Reset").c_str());
    } else if (notice.category && path != notice.user_info.end()) {
      // A click on an untrusted download's notice shows the file in its
      // folder, never opens it: a service that draws the click as a button
      // must not label it "Open".
      const bool untrusted = notice.category == std::optional<std::string>(kDownloadUntrustedCategory);
      g_variant_builder_add(&actions, "s", kNotifyDefaultAction);
      g_variant_builder_add(&actions, "s", (untrusted ? tr("Show in Folder") : tr("Open")).c_str());
      g_variant_builder_add(&actions, "s", kShowInFolderAction);
      g_variant_builder_add(&actions, "s", tr("Show in Folder").c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(bundle_id().c_str()));
    // Each notice comes with the desktop's notification sound (the sound
    // theme's name; a theme without it falls back to "message").
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kNotifySound));
    // Zero asks for a new notice instead of replacing one, and -1 leaves the display time to the
    // service. Building the tuple consumes both builders, and the call takes over the floating
    // result.
    GVariant *args = g_variant_new("(susssasa{sv}i)", "zulviewer", 0u, "preferences-desktop-remote-desktop",
                                   notice.title.c_str(), body.c_str(), &actions, &hints, -1);
    auto self = shared_from_this();
    // Carries a reference to the State and a copy of the id to the reply. The notice passed in may
    // be gone by then, and so may the notification centre.
    auto *hold = new std::pair<std::shared_ptr<State>, std::string>(self, notice.id);
    g_dbus_connection_call(
        bus, kNotifyName, kNotifyPath, kNotifyInterface, "Notify", args, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          // Takes ownership back at once, so the pair is freed on every way out of the callback.
          std::unique_ptr<std::pair<std::shared_ptr<State>, std::string>> held(
              static_cast<std::pair<std::shared_ptr<State>, std::string> *>(data));
          GError *error = nullptr;
          GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          held->first->notified(held->second, reply, error);
          if (reply) g_variant_unref(reply);
          g_clear_error(&error);
        },
        hold);
  }

  // Completes what notify() began: on success it ties the service's number to the id, on failure
  // it takes the notice off the shown list. The caller keeps ownership of the reply and the error.
  void notified(const std::string &id, GVariant *reply, GError *error) {
    const auto it = shown.find(id);
    if (!reply) {
      // Not taken: the notice centre's rule (what it does not list counts as
      // removed) drops it at the next check; with no service at all it is
      // kept in the window.
      const bool no_service = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
      // Only a missing service makes the notice unserved. Any other error, such as a timeout,
      // drops it from shown without adding it there.
      if (no_service) {
        unserve(id, "no notification service on the session bus");
      } else {
        ZUL_LOG_WARN(kDesktopLog, "The desktop did not take the notice: {}", error ? error->message : "?");
        shown.erase(id);
      }
      return;
    }
    guint32 server_id = 0;
    g_variant_get(reply, "(u)", &server_id);
    if (it == shown.end()) return;
    it->second.server_id = server_id;
    by_server[server_id] = id;
    // A withdrawal that came before the number was known is carried out now. The number has to be
    // stored first, or close() would merely set the flag again.
    if (it->second.withdraw_on_reply) close(id);
  }

  // Removes a notice from the desktop. Unknown ids and a missing bus are ignored, so it may be
  // called for a notice that has already closed.
  void close(const std::string &id) {
    const auto it = shown.find(id);
    if (it == shown.end() || !bus) return;
    // CloseNotification needs the service's number, which only the Notify reply brings. Until then
    // the wish is noted and the entry stays, so that notified() can find it.
    if (it->second.server_id == 0) {
      it->second.withdraw_on_reply = true;
      return;
    }
    g_dbus_connection_call(bus, kNotifyName, kNotifyPath, kNotifyInterface, "CloseNotification",
                           g_variant_new("(u)", it->second.server_id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
    // Both entries go without waiting for the service, so the NotificationClosed signal that
    // follows finds no number and is ignored. The number is read from the shown entry, which must
    // therefore be erased last.
    by_server.erase(it->second.server_id);
    shown.erase(it);
  }

  // The service broadcasts numbers of other programs' notices as well; those missing from
  // by_server are not the viewer's and are passed over.
  void closed(guint32 server_id, guint32 reason) {
    const auto it = by_server.find(server_id);
    if (it == by_server.end()) return;
    ZUL_LOG_INFO(kDesktopLog, "Desktop notice {} ({}): {}", notify_close_reason(reason), server_id,
                 shown.contains(it->second) ? shown.at(it->second).notice.title : "");
    // The id is a string inside the by_server entry, so that entry has to outlive this lookup.
    shown.erase(it->second);
    by_server.erase(it);
  }

  // The service left the bus (it ended, or the desktop's shell started
  // again): the notices it showed went with it and no NotificationClosed
  // will say so. A service that comes may render differently.
  void service_gone() {
    // GLib also reports the name as vanished when it has no owner as the watch starts; nothing was
    // shown then and there is nothing to forget.
    if (!had_owner) return;
    had_owner = false;
    ZUL_LOG_INFO(kDesktopLog, "The desktop's notification service left the bus: its {} notices went with it",
                 shown.size());
    // Entries still numbered 0 are kept: their Notify call is pending and its reply or error will
    // settle them in notified().
    std::erase_if(shown, [](const auto &entry) { return entry.second.server_id != 0; });
    by_server.clear();
    // A question still under way is left alone, since its reply sets the state and empties the
    // queue. Going back to unknown makes the next post() ask again.
    if (caps == Caps::known) {
      caps = Caps::unknown;
      markup = false;
    }
  }

  // Turns a button press or click into a response. The notice is not removed here; that is left to
  // closed() or withdraw().
  void invoked(guint32 server_id, const std::string &action) {
    const auto it = by_server.find(server_id);
    if (it == by_server.end()) return;
    const auto notice = shown.find(it->second);
    if (notice == shown.end()) return;
    // notice_response() gets an empty key for a click on the notice itself, and the button's own
    // key otherwise.
    const std::string key = action == kNotifyDefaultAction ? "" : action;
    ZUL_LOG_INFO(kDesktopLog, "Desktop notice {}: {}", server_id, action);
    const auto response =
        notice_response(key, notice->second.notice.id, notice->second.notice.category, notice->second.notice.user_info);
    if (respond && response.kind != NoticeResponse::Kind::nothing) respond(response);
  }
};

DesktopNotificationCenter::DesktopNotificationCenter(GApplication *app,
                                                     std::function<void(const NoticeResponse &)> respond)
    : state_(std::make_shared<State>()) {
  state_->app = app;
  state_->respond = std::move(respond);
  state_->bus = app ? g_application_get_dbus_connection(app) : nullptr;
  if (!state_->bus) return;
  // The application only lends its connection. This reference keeps it usable until the destructor
  // has ended the subscriptions.
  g_object_ref(state_->bus);
  // Only the service's own signals count (the bus matches the name to its
  // owner): another client cannot close or click the viewer's notices.
  state_->closed_watch = g_dbus_connection_signal_subscribe(
      state_->bus, kNotifyName, kNotifyInterface, "NotificationClosed", kNotifyPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection *, const char *, const char *, const char *, const char *, GVariant *params, gpointer data) {
        // A signal's arguments are whatever the sender put in, and g_variant_get() needs a value
        // that fits its format, so the type is checked first.
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0, reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        static_cast<State *>(data)->closed(id, reason);
      },
      state_.get(), nullptr);
  state_->action_watch = g_dbus_connection_signal_subscribe(
      state_->bus, kNotifyName, kNotifyInterface, "ActionInvoked", kNotifyPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection *, const char *, const char *, const char *, const char *, GVariant *params, gpointer data) {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const char *action = nullptr;
        g_variant_get(params, "(u&s)", &id, &action);
        static_cast<State *>(data)->invoked(id, action);
      },
      state_.get(), nullptr);
  state_->owner_watch = g_bus_watch_name_on_connection(
      state_->bus, kNotifyName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection *, const char *, const char *, gpointer data) { static_cast<State *>(data)->had_owner = true; },
      [](GDBusConnection *, const char *, gpointer data) { static_cast<State *>(data)->service_gone(); }, state_.get(),
      nullptr);
  ask_capabilities();
}

// Ends the callbacks that hold the raw State pointer before the State can go. Notices already on
// the desktop are not withdrawn.
DesktopNotificationCenter::~DesktopNotificationCenter() {
  if (!state_->bus) return;
  g_bus_unwatch_name(state_->owner_watch);
  g_dbus_connection_signal_unsubscribe(state_->bus, state_->closed_watch);
  g_dbus_connection_signal_unsubscribe(state_->bus, state_->action_watch);
  g_object_unref(state_->bus);
  // Pending replies may still hold the State. The null bus makes capabilities() stop before
  // sending and close() return.
  state_->bus = nullptr;
}

void DesktopNotificationCenter::post(const SystemNotice &notice) {
  State &s = *state_;
  if (!s.bus) {
    s.unserve(notice.id, "the program is not on a session bus");
    return;
  }
  // Listed before it is sent, so delivered() already counts a waiting or unanswered notice as
  // shown and the notice centre does not take it for removed.
  s.shown[notice.id] = State::Shown{notice, 0, false};
  if (s.caps == State::Caps::known) {
    s.notify(notice);
    return;
  }
  s.waiting.push_back(notice);
  // While a question is under way the notice only joins the queue, which capabilities() sends in
  // posting order.
  if (s.caps == State::Caps::unknown) ask_capabilities();
}

// Asked as the program starts, so that its first notices need not wait for
// the answer (a notice withdrawn while it waits is never shown).
void DesktopNotificationCenter::ask_capabilities() {
  State &s = *state_;
  // Set before the call, so posts made until the reply arrives do not ask a second time.
  s.caps = State::Caps::asking;
  auto *hold = new std::shared_ptr<State>(state_);
  g_dbus_connection_call(
      s.bus, kNotifyName, kNotifyPath, kNotifyInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State> *>(data));
        GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        (*held)->capabilities(reply);
        if (reply) g_variant_unref(reply);
      },
      hold);
}

// Each id can be in one of several stages: unserved, waiting for the capabilities, sent but not
// numbered, or shown. The first two are settled here and close() deals with the others.
void DesktopNotificationCenter::withdraw(const std::vector<std::string> &ids) {
  for (const auto &id : ids) {
    state_->unserved.erase(id);
    if (!state_->bus) continue;
    // One that waits for the capabilities is never sent.
    std::erase_if(state_->waiting, [&](const SystemNotice &n) {
      if (n.id != id) return false;
      state_->shown.erase(id);
      return true;
    });
    // For a notice just taken from the queue this does nothing, because its shown entry went with
    // it.
    state_->close(id);
  }
}

// Answers before it returns, from the viewer's own lists; the service is not asked.
void DesktopNotificationCenter::delivered(std::function<void(DeliveredNotices)> reply) {
  DeliveredNotices out;
  for (const auto &[id, shown] : state_->shown) out.shown.insert(id);
  out.unserved = state_->unserved;
  reply(std::move(out));
}

void desktop_follow_dock_tile(GApplication *app, DockTile &tile) {
  GDBusConnection *bus = app ? g_application_get_dbus_connection(app) : nullptr;
  if (!bus) {
    ZUL_LOG_INFO(kDesktopLog, "The dock shows no count: the program is not on a session bus");
    tile.on_change(nullptr);
    return;
  }
  const std::string uri = "application://" + bundle_id() + ".desktop";
  // Shared rather than captured by value, so that copies of the callback agree on whether the line
  // was logged.
  auto said_label = std::make_shared<bool>(false);
  tile.on_change([bus, uri, &tile, said_label] {
    if (tile.label() && !*said_label) {
      *said_label = true;
      ZUL_LOG_INFO(kDesktopLog, "The dock draws no label: the alias \"{}\" shows in the window title only",
                   *tile.label());
    }
    const auto &badge = tile.badge_label();
    gint64 count = 0;
    // A badge "12" gives count 12 and visible true; without a badge it is 0 and false. Text that
    // does not start with a number also gives 0, but stays visible as long as there is a badge.
    if (badge) count = g_ascii_strtoll(badge->c_str(), nullptr, 10);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(badge.has_value()));
    GError *error = nullptr;
    if (!g_dbus_connection_emit_signal(bus, nullptr, "/com/belvar/zul/LauncherEntry", "com.canonical.Unity.LauncherEntry",
                                       "Update", g_variant_new("(sa{sv})", uri.c_str(), &props), &error)) {
      ZUL_LOG_WARN(kDesktopLog, "The dock's count was not sent: {}", error ? error->message : "?");
      g_clear_error(&error);
    }
  });
}

namespace {

// GDBus checks incoming arguments against these signatures before it calls search_method(), which
// is why that function can read them by position. A change here has to be matched there.
constexpr const char *kSearchProviderXml = R"(<node>
  <interface name="org.gnome.Shell.SearchProvider2">
    <method name="GetInitialResultSet"><arg type="as" name="terms" direction="in"/><arg type="as" name="results" direction="out"/></method>
    <method name="GetSubsearchResultSet"><arg type="as" name="previous_results" direction="in"/><arg type="as" name="terms" direction="in"/><arg type="as" name="results" direction="out"/></method>
    <method name="GetResultMetas"><arg type="as" name="identifiers" direction="in"/><arg type="aa{sv}" name="metas" direction="out"/></method>
    <method name="ActivateResult"><arg type="s" name="identifier" direction="in"/><arg type="as" name="terms" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
    <method name="LaunchSearch"><arg type="as" name="terms" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
  </interface>
</node>)";

// Copies each string, so the result stays valid after the caller releases the array.
std::vector<std::string> search_strings(GVariant *array) {
  std::vector<std::string> out;
  GVariantIter iter;
  const char *text = nullptr;
  g_variant_iter_init(&iter, array);
  while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
  return out;
}

// Returns a floating value; the "@as" in the caller's g_variant_new() takes it over, so nobody has
// to release it.
GVariant *search_string_array(const std::vector<std::string> &texts) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto &t : texts) g_variant_builder_add(&b, "s", t.c_str());
  return g_variant_builder_end(&b);
}

// Serves all methods of the interface. Every branch must answer the invocation exactly once, or
// the caller waits until its call times out.
void search_method(GDBusConnection *, const char *, const char *, const char *, const char *method, GVariant *params,
                   GDBusMethodInvocation *invocation, gpointer data) {
  auto &self = *static_cast<DesktopSearchProvider *>(data);
  const std::string_view name(method);
  // Fetched anew for each call, so an entry removed between a search and the request for its
  // details is simply no longer found.
  const auto items = self.items ? self.items() : std::vector<SearchItem>{};
  if (name == "GetInitialResultSet" || name == "GetSubsearchResultSet") {
    // The terms come second in GetSubsearchResultSet, after the previous results.
    GVariant *terms = g_variant_get_child_value(params, name == "GetInitialResultSet" ? 0 : 1);
    auto found = search_matches(items, search_strings(terms));
    g_variant_unref(terms);
    if (name == "GetSubsearchResultSet") {
      // Narrowing: only what the previous answer held.
      GVariant *previous = g_variant_get_child_value(params, 0);
      const auto before = search_strings(previous);
      g_variant_unref(previous);
      // If the previous answer held a and b and the terms now match b and c, only b remains. The
      // order stays that of search_matches().
      std::erase_if(found, [&](const std::string &id) { return std::find(before.begin(), before.end(), id) == before.end(); });
    }
    ZUL_LOG_INFO(kDesktopLog, "Search: {} of {} recent connections found", found.size(), items.size());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@as)", search_string_array(found)));
    return;
  }
  if (name == "GetResultMetas") {
    GVariant *ids = g_variant_get_child_value(params, 0);
    const auto wanted = search_strings(ids);
    g_variant_unref(ids);
    GVariantBuilder metas;
    g_variant_builder_init(&metas, G_VARIANT_TYPE("aa{sv}"));
    for (const auto &id : wanted) {
      const auto it = std::find_if(items.begin(), items.end(), [&](const SearchItem &i) { return i.unique_identifier == id; });
      // An identifier that no longer exists is left out, so the reply can hold fewer entries than
      // were asked for.
      if (it == items.end()) continue;
      GVariantBuilder meta;
      g_variant_builder_init(&meta, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&meta, "{sv}", "id", g_variant_new_string(it->unique_identifier.c_str()));
      g_variant_builder_add(&meta, "{sv}", "name", g_variant_new_string(it->title.c_str()));
      // The second keyword is preferred; an entry with none or one falls back to its content
      // description.
      const std::string description =
          it->keywords.size() > 1 ? it->keywords[1] : it->content_description;
      g_variant_builder_add(&meta, "{sv}", "description", g_variant_new_string(description.c_str()));
      g_variant_builder_add(&meta, "{sv}", "gicon", g_variant_new_string("preferences-desktop-remote-desktop"));
      g_variant_builder_add_value(&metas, g_variant_builder_end(&meta));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aa{sv})", &metas));
    return;
  }
  if (name == "ActivateResult") {
    const char *id = nullptr;
    // The id points into the parameters, which live as long as the invocation, so it must be used
    // before the reply is sent.
    g_variant_get_child(params, 0, "&s", &id);
    ZUL_LOG_INFO(kDesktopLog, "Search result opened: {}", id);
    if (self.activate) self.activate(id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (name == "LaunchSearch") {
    if (self.launch) self.launch();
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s", method);
}

}  // namespace

DesktopSearchProvider::DesktopSearchProvider(GApplication *app, std::function<std::vector<SearchItem>()> items_in,
                                             std::function<void(const std::string &)> activate_in,
                                             std::function<void()> launch_in)
    : items(std::move(items_in)), activate(std::move(activate_in)), launch(std::move(launch_in)) {
  bus_ = app ? g_application_get_dbus_connection(app) : nullptr;
  const char *base = app ? g_application_get_dbus_object_path(app) : nullptr;
  if (!bus_ || !base) {
    ZUL_LOG_INFO(kDesktopLog, "The desktop's search does not list recent connections: the program is not on a "
                              "session bus");
    // No reference has been taken yet, and the null pointer keeps the destructor from releasing
    // one. This matters when there is a connection but no object path.
    bus_ = nullptr;
    return;
  }
  g_object_ref(bus_);
  // Parsed on first use and kept for the life of the process, so later providers share it.
  static GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(kSearchProviderXml, nullptr);
  static const GDBusInterfaceVTable vtable{search_method, nullptr, nullptr, {}};
  GError *error = nullptr;
  const std::string path = std::string(base) + "/SearchProvider";
  // The object's own address goes along as callback data, so it must stay in place until the
  // destructor unregisters it.
  registration_ = g_dbus_connection_register_object(bus_, path.c_str(), info->interfaces[0], &vtable, this, nullptr,
                                                    &error);
  // Zero means the registration failed. The connection reference is kept all the same, and the
  // destructor releases it without unregistering anything.
  if (!registration_) {
    ZUL_LOG_WARN(kDesktopLog, "The desktop's search provider was not registered: {}", error ? error->message : "?");
    g_clear_error(&error);
  }
}

DesktopSearchProvider::~DesktopSearchProvider() {
  if (!bus_) return;
  if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
  g_object_unref(bus_);
}

// Blocks the caller, for up to five seconds once the file manager is called.
void desktop_show_in_folder(const std::string &path) {
  const std::string uri = desktop_uri_of(path);
  GError *error = nullptr;
  // One error variable serves both steps: the second runs only if this one succeeded, so it is
  // still null then and the log line below reports whichever step failed.
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    const char *uris[] = {uri.c_str(), nullptr};
    GVariant *reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return;
    }
  }
  ZUL_LOG_INFO(kDesktopLog, "No file manager to show {}: {}", path, error ? error->message : "?");
  g_clear_error(&error);
  GFile *file = g_file_new_for_path(path.c_str());
  // The root folder has no parent, in which case nothing is opened. Otherwise the folder opens
  // without the file being selected.
  GFile *parent = g_file_get_parent(file);
  if (parent) {
    char *parent_uri = g_file_get_uri(parent);
    desktop_open_uri(parent_uri ? parent_uri : "");
    g_free(parent_uri);
    g_object_unref(parent);
  }
  g_object_unref(file);
}

void desktop_open_file(const std::string &path) { desktop_open_uri(desktop_uri_of(path)); }

}  // namespace zul::viewer
