// ZulCollaboration: the main channel's collaborator lists turned into rows,
// flags, events and notices, and the owner's disconnect requests.
#include <zul/features/collaboration.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include <zul/channel/channel_handle.hpp>
#include <zul/core/main-context.hpp>
#include <zul/core/sanitize.hpp>
#include <zul/features/notification.hpp>
#include <zul/log.hpp>
#include <zul/session/main_channel.hpp>

namespace mc = zul::session::main_channel;
namespace cr = zul::features::collaborator;

namespace {

constexpr const char *kCollabTarget = "ZUL:collaboration";
// The message catalogue of the client's texts.
constexpr const char *kCollabTextDomain = "zul";
// The join and leave notices kept in the store: a busy shared session (or
// a server sending list after list) makes thousands, and every one held
// is a row to show and a notice on the desktop; the newest tell what
// happened lately, the collaborator list who is there now.
constexpr std::size_t kCollabNoticesKept = 8;
// A server's lists are taken at most this often: the newest one waiting
// wins. A server sending thousands a second (every connection's join and
// leave a list of its own, thousands of names long) had every watcher copy,
// sort and show each one, and the viewer fell minutes behind.
constexpr guint kCollabListIntervalMs = 250;
// A user name as kept, compared and sent back (bytes of the server's own
// name) and as shown (characters of one display-safe line): a name of a
// megabyte is no one's, and every copy of it cost a megabyte.
constexpr std::size_t kCollabNameBytesKept = 1024;
constexpr std::size_t kCollabNameCharsShown = 128;

enum {
  COLLAB_PROP_0,
  COLLAB_PROP_STORE,
  COLLAB_PROP_HAS_COLLABORATORS,
  COLLAB_PROP_IS_OWNER,
  COLLAB_PROP_USERNAME,
  COLLAB_N_PROPS
};
GParamSpec *collab_props[COLLAB_N_PROPS];

enum { COLLAB_SIGNAL_EVENT, COLLAB_N_SIGNALS };
guint collab_signals[COLLAB_N_SIGNALS];

// What a row shows and offers: a row the next list shows alike is kept.
struct CollabRowKey {
  std::string shown;
  std::uint32_t num_clients = 0;
  std::string text;
  std::string action;  // the detailed action name, or empty
  auto operator<=>(const CollabRowKey &) const = default;
};

}  // namespace

struct _ZulCollaborationEvent {
  gchar *username;
  gboolean disconnected;
};

ZulCollaborationEvent *zul_collaboration_event_copy(const ZulCollaborationEvent *e) {
  return new ZulCollaborationEvent{g_strdup(e->username), e->disconnected};
}
void zul_collaboration_event_free(ZulCollaborationEvent *e) {
  if (e == nullptr) return;
  g_free(e->username);
  delete e;
}
const char *zul_collaboration_event_get_username(const ZulCollaborationEvent *e) { return e->username; }
gboolean zul_collaboration_event_get_disconnected(const ZulCollaborationEvent *e) { return e->disconnected; }

G_DEFINE_BOXED_TYPE(ZulCollaborationEvent, zul_collaboration_event, zul_collaboration_event_copy,
                    zul_collaboration_event_free)

struct CollaborationPrivate {
  std::vector<mc::CollaboratorInfo> list;
  std::optional<std::string> own_username;
  ZulNotificationStore *store = nullptr;  // owned
  zul::channel::ChannelHandle<ZulMainChannel> main_channel;
  GListStore *model = g_list_store_new(ZUL_TYPE_COLLABORATOR);
  bool owner = false;
  // The identifiers of this component's notices, oldest first (at most
  // kCollabNoticesKept; one the person dismissed is gone from the store).
  std::deque<std::uint64_t> notices;
  // The newest list the server sent that is not taken yet, and when the
  // last one was (coalescing: kCollabListIntervalMs).
  struct Pending {
    std::string own_username;
    bool own_owner = false;
    std::vector<mc::CollaboratorInfo> list;
  };
  std::optional<Pending> pending;
  GSource *pending_source = nullptr;
  gint64 last_taken_us = 0;
  // What the model's rows show, in its order.
  std::vector<CollabRowKey> row_keys;
};

struct _ZulCollaboration {
  GObject parent_instance;
  CollaborationPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulCollaboration, zul_collaboration, G_TYPE_OBJECT)

namespace {

// The translated template filled in; a translation that is no valid
// template shows the template error instead.
template <typename... Args>
std::string collab_text(const char *msgid, Args &&...args) {
  const char *t = g_dgettext(kCollabTextDomain, msgid);
  try {
    return fmt::format(fmt::runtime(t), std::forward<Args>(args)...);
  } catch (const fmt::format_error &e) {
    return e.what();
  }
}

// Views of the entry's name: the sets of keys live no longer than the
// lists they look into (a copy of every name of both lists, each list
// taken, cost thousands of allocations a few times a second).
using CollabKey = std::tuple<std::string_view, std::uint32_t, bool>;
CollabKey collab_key(const mc::CollaboratorInfo &e) { return {e.username, e.connection_id, e.owner}; }
// The entries of a list, to look up in (a list is as long as the server
// makes it: a walk of one list per entry of the other took minutes).
std::set<CollabKey> collab_keys(const std::vector<mc::CollaboratorInfo> &list) {
  std::set<CollabKey> out;
  for (const auto &e : list) out.insert(collab_key(e));
  return out;
}

// User names come from the server: one clean line of bounded length in
// rows, notices and events.
std::string collab_shown(const std::string &username) {
  return zul::sanitize::sanitize_display_string(username, kCollabNameCharsShown);
}

void collab_report(ZulCollaboration *self, const mc::CollaboratorInfo &e, bool disconnected) {
  CollaborationPrivate &p = *self->priv;
  const std::string name = collab_shown(e.username);
  ZulCollaborationEvent event{const_cast<gchar *>(name.c_str()), disconnected ? TRUE : FALSE};
  g_signal_emit(self, collab_signals[COLLAB_SIGNAL_EVENT], 0, &event);
  if (p.store == nullptr) return;
  namespace nt = zul::features::notification;
  ZulNotification *n = nt::notification_new();
  nt::set_level(n, ZUL_NOTIFICATION_LEVEL_INFO);
  nt::set_heading_text(n, std::string(g_dgettext(kCollabTextDomain, disconnected ? "Client disconnected."
                                                                                  : "New client connected.")));
  const char *msgid = nullptr;
  if (disconnected) {
    msgid = e.owner ? "Session owner '{}' has disconnected to this session."
                    : "Collaborator '{}' has disconnected to this session.";
  } else {
    msgid = e.owner ? "Session owner '{}' has connected to this session."
                    : "Collaborator '{}' has connected to this session.";
  }
  nt::set_text(n, collab_text(msgid, name));
  GVariant *target = g_variant_ref_sink(g_variant_new_uint64(nt::id(n)));
  gchar *action = g_action_print_detailed_name("notification.dismiss", target);
  g_variant_unref(target);
  nt::set_primary_action(n, std::string(g_dgettext(kCollabTextDomain, "Dismiss")), std::string(action));
  g_free(action);
  const std::uint64_t id = nt::id(n);
  zul::features::notification_store::add(p.store, n);
  p.notices.push_back(id);
  while (p.notices.size() > kCollabNoticesKept) {
    zul::features::notification_store::remove(p.store, p.notices.front());
    p.notices.pop_front();
  }
}

void collab_update_model(ZulCollaboration *self) {
  CollaborationPrivate &p = *self->priv;
  std::map<std::string, std::uint32_t> counts;
  for (const auto &e : p.list) ++counts[e.username];
  // What each row of the new list shows, sorted by the shown name (a
  // sanitised name may sort elsewhere than the name it came from).
  std::vector<CollabRowKey> keys;
  keys.reserve(counts.size());
  for (const auto &[user, n] : counts) {
    CollabRowKey k{collab_shown(user), n, {}, {}};
    k.text = n < 2 ? k.shown : collab_text("{} ({} clients)", k.shown, n);
    const bool own = p.own_username && *p.own_username == user;
    if ((n >= 2 && own) || (p.owner && !own)) {
      GVariant *target = g_variant_ref_sink(g_variant_new_string(user.c_str()));
      gchar *action = g_action_print_detailed_name("collaborators.disconnect", target);
      g_variant_unref(target);
      k.action = action;
      g_free(action);
    }
    keys.push_back(std::move(k));
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const CollabRowKey &a, const CollabRowKey &b) { return a.shown < b.shown; });
  // The rows already shown alike are kept and only the others made: a
  // server's list after list (thousands of names, a few changed each time)
  // had every one of thousands of rows made anew a few times a second.
  struct ByValue {
    bool operator()(const CollabRowKey *a, const CollabRowKey *b) const { return *a < *b; }
  };
  std::multimap<const CollabRowKey *, guint, ByValue> had;
  for (guint i = 0; i < p.row_keys.size(); ++i) had.emplace(&p.row_keys[i], i);
  std::vector<gpointer> rows;
  rows.reserve(keys.size());
  for (const auto &k : keys) {
    if (auto it = had.find(&k); it != had.end()) {
      rows.push_back(g_list_model_get_item(G_LIST_MODEL(p.model), it->second));
      had.erase(it);
      continue;
    }
    ZulCollaborator *row = cr::collaborator_new(k.shown);
    cr::set_num_clients(row, k.num_clients);
    cr::set_text(row, k.text);
    if (!k.action.empty())
      cr::set_primary_action(row, std::string(g_dgettext(kCollabTextDomain, "Disconnect")), k.action);
    rows.push_back(row);
  }
  // Then one change, of the rows between those that stay where they were:
  // a change per row had every watcher (the viewer's list of who is
  // connected) read the list again for each row, and a list that changes
  // nothing shown changes nothing.
  const guint old = g_list_model_get_n_items(G_LIST_MODEL(p.model));
  guint head = 0;
  while (head < old && head < rows.size()) {
    gpointer item = g_list_model_get_item(G_LIST_MODEL(p.model), head);
    g_object_unref(item);
    if (item != rows[head]) break;
    ++head;
  }
  guint tail = 0;
  while (tail < old - head && tail < rows.size() - head) {
    gpointer item = g_list_model_get_item(G_LIST_MODEL(p.model), old - 1 - tail);
    g_object_unref(item);
    if (item != rows[rows.size() - 1 - tail]) break;
    ++tail;
  }
  const guint added = static_cast<guint>(rows.size()) - head - tail;
  if (old - head - tail > 0 || added > 0) {
    g_list_store_splice(p.model, head, old - head - tail, rows.data() + head, added);
    ZUL_LOG_DEBUG(kCollabTarget, "Collaborator rows {} to {} of {} replaced by {}", head, old - tail, old, added);
  }
  p.row_keys = std::move(keys);
  for (gpointer row : rows) g_object_unref(row);
}

// A name cut to kCollabNameBytesKept bytes, never inside a character.
void collab_cut(std::string &name) {
  if (name.size() <= kCollabNameBytesKept) return;
  std::size_t end = kCollabNameBytesKept;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
}

// The list waiting, taken now (its timer, if any, gone).
void collab_take_pending(ZulCollaboration *self) {
  CollaborationPrivate &p = *self->priv;
  if (p.pending_source != nullptr) {
    g_source_destroy(p.pending_source);
    g_source_unref(p.pending_source);
    p.pending_source = nullptr;
  }
  if (!p.pending) return;
  CollaborationPrivate::Pending next = std::move(*p.pending);
  p.pending.reset();
  p.last_taken_us = g_get_monotonic_time();
  zul::features::collaboration::update_collaborators(self, next.own_username, next.own_owner, next.list);
}

gboolean collab_pending_due(gpointer data) {
  auto *self = ZUL_COLLABORATION(data);
  CollaborationPrivate &p = *self->priv;
  // This source ends by returning; only its reference is dropped here.
  g_source_unref(p.pending_source);
  p.pending_source = nullptr;
  collab_take_pending(self);
  return G_SOURCE_REMOVE;
}

void collab_on_updated(ZulMainChannel *, const char *user, gboolean owner, ZulCollaboratorInfoList *list,
                       gpointer data) {
  GObject *object = zul::channel::weak_target_upgrade(static_cast<zul::channel::WeakTarget *>(data),
                                                      "collaborators-updated");
  if (object == nullptr) return;
  ZulCollaboration *self = ZUL_COLLABORATION(object);
  CollaborationPrivate &p = *self->priv;
  // The newest list replaces one still waiting.
  p.pending = CollaborationPrivate::Pending{user != nullptr ? user : "", owner != FALSE, mc::collaborators(list)};
  const gint64 since_ms = (g_get_monotonic_time() - p.last_taken_us) / 1000;
  if (p.pending_source == nullptr && (p.last_taken_us == 0 || since_ms >= kCollabListIntervalMs)) {
    collab_take_pending(self);
  } else if (p.pending_source == nullptr) {
    p.pending_source = g_timeout_source_new(kCollabListIntervalMs - static_cast<guint>(std::max<gint64>(since_ms, 0)));
    g_source_set_callback(p.pending_source, collab_pending_due, self, nullptr);
    g_source_attach(p.pending_source, zul::main_context());
  }
  g_object_unref(object);
}

void collab_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  CollaborationPrivate &p = *ZUL_COLLABORATION(object)->priv;
  switch (id) {
    case COLLAB_PROP_STORE: {
      auto *store = static_cast<ZulNotificationStore *>(g_value_dup_object(value));
      g_clear_object(&p.store);
      p.store = store;
      return;
    }
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void collab_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  CollaborationPrivate &p = *ZUL_COLLABORATION(object)->priv;
  switch (id) {
    case COLLAB_PROP_STORE: g_value_set_object(value, p.store); return;
    case COLLAB_PROP_HAS_COLLABORATORS: g_value_set_boolean(value, p.list.size() > 1); return;
    case COLLAB_PROP_IS_OWNER: g_value_set_boolean(value, p.owner); return;
    case COLLAB_PROP_USERNAME:
      // As the rows show it, so that a presenter can tell its own row.
      if (p.own_username) {
        g_value_take_string(value, g_strdup(collab_shown(*p.own_username).c_str()));
      } else {
        g_value_set_string(value, nullptr);
      }
      return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void collab_dispose(GObject *object) {
  CollaborationPrivate &p = *ZUL_COLLABORATION(object)->priv;
  p.main_channel.set(nullptr, {});
  if (p.pending_source != nullptr) {
    g_source_destroy(p.pending_source);
    g_clear_pointer(&p.pending_source, g_source_unref);
  }
  p.pending.reset();
  g_clear_object(&p.store);
  ZUL_LOG_DEBUG(kCollabTarget, "Collaboration component disposed");
  G_OBJECT_CLASS(zul_collaboration_parent_class)->dispose(object);
}

void collab_finalize(GObject *object) {
  CollaborationPrivate *p = ZUL_COLLABORATION(object)->priv;
  g_clear_object(&p->model);
  delete p;
  G_OBJECT_CLASS(zul_collaboration_parent_class)->finalize(object);
}

}  // namespace

static void zul_collaboration_class_init(ZulCollaborationClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = collab_set_property;
  object_class->get_property = collab_get_property;
  object_class->dispose = collab_dispose;
  object_class->finalize = collab_finalize;
  const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  collab_props[COLLAB_PROP_STORE] =
      g_param_spec_object("notification-store", nullptr, nullptr, ZUL_TYPE_NOTIFICATION_STORE,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  collab_props[COLLAB_PROP_HAS_COLLABORATORS] = g_param_spec_boolean("has-collaborators", nullptr, nullptr, FALSE, ro);
  collab_props[COLLAB_PROP_IS_OWNER] = g_param_spec_boolean("is-owner", nullptr, nullptr, FALSE, ro);
  // The local connection's user name as the server's list gives it: a
  // session opened with a token alone has no other source of it, and
  // without it the local user counted among the others.
  collab_props[COLLAB_PROP_USERNAME] = g_param_spec_string("username", nullptr, nullptr, nullptr, ro);
  g_object_class_install_properties(object_class, COLLAB_N_PROPS, collab_props);
  collab_signals[COLLAB_SIGNAL_EVENT] = g_signal_new("event", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                                                     nullptr, nullptr, G_TYPE_NONE, 1, ZUL_TYPE_COLLABORATION_EVENT);
}

static void zul_collaboration_init(ZulCollaboration *self) { self->priv = new CollaborationPrivate(); }

namespace zul::features::collaboration {

ZulCollaboration *collaboration_new() { return ZUL_COLLABORATION(g_object_new(ZUL_TYPE_COLLABORATION, nullptr)); }

void set_main_channel(ZulCollaboration *self, ZulMainChannel *main_channel) {
  // The last list the server sent before the channel goes is the one kept.
  collab_take_pending(self);
  self->priv->main_channel.set(main_channel, [self](ZulMainChannel *c) {
    return std::vector<gulong>{g_signal_connect_data(
        c, "collaborators-updated", G_CALLBACK(collab_on_updated),
        zul::channel::weak_target_new(G_OBJECT(self), kCollabTarget), zul::channel::weak_target_free,
        GConnectFlags(0))};
  });
  g_object_notify_by_pspec(G_OBJECT(self), collab_props[COLLAB_PROP_HAS_COLLABORATORS]);
}

void update_collaborators(ZulCollaboration *self, const std::string &own_username, bool own_owner,
                          const std::vector<CollaboratorInfo> &list) {
  CollaborationPrivate &p = *self->priv;
  // Every name cut to its bound once, here, where the server's lists come in.
  std::string own = own_username;
  collab_cut(own);
  const bool renamed = p.own_username != own;
  p.own_username = own;
  if (renamed) g_object_notify_by_pspec(G_OBJECT(self), collab_props[COLLAB_PROP_USERNAME]);
  if (own_owner != p.owner) {
    p.owner = own_owner;
    g_object_notify_by_pspec(G_OBJECT(self), collab_props[COLLAB_PROP_IS_OWNER]);
  }
  std::vector<CollaboratorInfo> next = list;
  for (auto &e : next) collab_cut(e.username);
  if (!p.list.empty()) {
    const std::set<CollabKey> had = collab_keys(p.list), has = collab_keys(next);
    std::vector<std::pair<const CollaboratorInfo *, bool>> changes;
    for (const auto &e : next)
      if (!had.contains(collab_key(e))) changes.emplace_back(&e, false);
    for (const auto &e : p.list)
      if (!has.contains(collab_key(e))) changes.emplace_back(&e, true);
    // Only the last few of a burst are told one by one (as many as the
    // store keeps notices of): thousands of joins in one list made as many
    // events, banners and notices, each gone the moment the next came.
    std::size_t first = 0;
    if (changes.size() > kCollabNoticesKept) {
      first = changes.size() - kCollabNoticesKept;
      const auto left = static_cast<std::size_t>(
          std::count_if(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(first),
                        [](const auto &c) { return c.second; }));
      ZUL_LOG_INFO(kCollabTarget, "{} connections joined and {} left at once; the last {} are told", first - left,
                   left, kCollabNoticesKept);
    }
    for (std::size_t i = first; i < changes.size(); ++i) collab_report(self, *changes[i].first, changes[i].second);
  }
  const bool was_many = p.list.size() > 1;
  p.list = std::move(next);
  collab_update_model(self);
  if (was_many != (p.list.size() > 1)) g_object_notify_by_pspec(G_OBJECT(self), collab_props[COLLAB_PROP_HAS_COLLABORATORS]);
}

void disconnect_collaborator(ZulCollaboration *self, const std::string &username) {
  ZulMainChannel *channel = self->priv->main_channel.channel();
  if (channel == nullptr) return;
  const std::vector<CollaboratorInfo> list = self->priv->list;
  // By the name the server gave (an action's target) or by the name its
  // row shows (what the viewer has of it).
  for (const auto &e : list) {
    if (e.username != username && collab_shown(e.username) != username) continue;
    mc::disconnect_collaborators(channel, std::span<const CollaboratorInfo>(&e, 1));
  }
  g_object_unref(channel);
}

void disconnect_all_collaborators(ZulCollaboration *self) {
  ZulMainChannel *channel = self->priv->main_channel.channel();
  if (channel == nullptr) return;
  mc::disconnect_collaborators(channel, self->priv->list);
  g_object_unref(channel);
}

GListModel *model(ZulCollaboration *self) { return G_LIST_MODEL(g_object_ref(self->priv->model)); }
void set_notification_store(ZulCollaboration *self, ZulNotificationStore *store) {
  g_object_set(self, "notification-store", store, nullptr);
}
ZulNotificationStore *notification_store(ZulCollaboration *self) { return self->priv->store; }
bool has_collaborators(ZulCollaboration *self) { return self->priv->list.size() > 1; }
bool is_owner(ZulCollaboration *self) { return self->priv->owner; }

}  // namespace zul::features::collaboration
