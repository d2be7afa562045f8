// ZulNotification and ZulNotificationStore.
#include <zul/features/notification.hpp>

#include <atomic>

#include <zul/log.hpp>

namespace {

// Log target given to the logging macros for both types in the namespaces below.
constexpr const char *kNoteTarget = "ZUL:notification";
// Object-data key under which a notification carries the id of the "notify::level" handler that a
// store connected. There is one slot per notification object.
constexpr const char *kNoteLevelHandlerKey = "level-handler-id";

// Ids start at 1 and grow by one per created notification, so they are unique across all stores in
// the process. The atomic keeps them distinct even if objects are created on several threads.
std::atomic<std::uint64_t> note_next_id{1};

// The order matters in both action groups: label, target, name. note_set_action reaches the target
// as label + 1 and the name as label + 2, so a reordered or inserted entry would announce the
// wrong property.
enum {
  NOTE_PROP_0,
  NOTE_PROP_HEADING_TEXT,
  NOTE_PROP_TEXT,
  NOTE_PROP_LEVEL,
  NOTE_PROP_PROGRESS,
  NOTE_PROP_PERSISTENT,
  NOTE_PROP_PRIMARY_LABEL,
  NOTE_PROP_PRIMARY_TARGET,
  NOTE_PROP_PRIMARY_NAME,
  NOTE_PROP_SECONDARY_LABEL,
  NOTE_PROP_SECONDARY_TARGET,
  NOTE_PROP_SECONDARY_NAME,
  NOTE_N_PROPS
};
// Indexed by the enum above. Slot 0 stays null because GObject reserves property id 0.
GParamSpec *note_props[NOTE_N_PROPS];

enum { NOTE_STORE_PROP_0, NOTE_STORE_PROP_NUM_ITEMS, NOTE_STORE_PROP_NEEDS_ATTENTION, NOTE_STORE_N_PROPS };
GParamSpec *note_store_props[NOTE_STORE_N_PROPS];

// One button of a notice. An absent label or name is kept apart from an empty string. The struct
// has no destructor, so whoever drops it must release the target first, as note_finalize does.
struct NoteAction {
  std::optional<std::string> label;
  std::optional<std::string> name;
  GVariant *target = nullptr;  // owned
};

}  // namespace

// GObject allocates instances as zeroed memory and runs no C++ constructors, so the members that
// need construction sit behind pointers. They are created in init and deleted in finalize.
struct _ZulNotification {
  GObject parent_instance;
  std::optional<std::string> *heading;
  std::optional<std::string> *text;
  ZulNotificationLevel level;
  double progress;
  gboolean persistent;
  // Written only by note_set_action; the matching GObject properties are read-only.
  NoteAction *actions;  // [0] primary, [1] secondary
  // Assigned once in init and not exposed as a property. The store's lookup and remove find
  // entries by it.
  std::uint64_t id;
};

G_DEFINE_FINAL_TYPE(ZulNotification, zul_notification, G_TYPE_OBJECT)

GType zul_notification_level_get_type(void) {
  // Holds 0 until registration finishes. The g_once_init pair lets one thread register while
  // others wait, and later calls just return the stored id.
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    // Must stay static: GObject keeps a pointer to this table instead of copying it. The all-zero
    // row ends it.
    static const GEnumValue values[] = {
        {ZUL_NOTIFICATION_LEVEL_INFO, "ZUL_NOTIFICATION_LEVEL_INFO", "info"},
        {ZUL_NOTIFICATION_LEVEL_WARNING, "ZUL_NOTIFICATION_LEVEL_WARNING", "warning"},
        {ZUL_NOTIFICATION_LEVEL_ERROR, "ZUL_NOTIFICATION_LEVEL_ERROR", "error"},
        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("ZulNotificationLevel", values));
  }
  return type;
}

namespace {

// A null string clears the slot, while "" is stored as a present but empty text. The text is
// copied, so the GValue may be released afterwards.
void note_set_optional(std::optional<std::string> &slot, const GValue *value) {
  const char *s = g_value_get_string(value);
  slot = s != nullptr ? std::optional<std::string>(s) : std::nullopt;
}

// The reverse mapping: an absent value is reported as a null string, and g_value_set_string makes
// its own copy of a present one.
void note_value_optional(GValue *value, const std::optional<std::string> &slot) {
  g_value_set_string(value, slot ? slot->c_str() : nullptr);
}

// Handles the five writable properties only. GObject emits the notify signal itself after this
// returns, also when the new value equals the old one, so there is no explicit notification here.
void note_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_NOTIFICATION(object);
  switch (id) {
    case NOTE_PROP_HEADING_TEXT: note_set_optional(*self->heading, value); return;
    case NOTE_PROP_TEXT: note_set_optional(*self->text, value); return;
    case NOTE_PROP_LEVEL: self->level = static_cast<ZulNotificationLevel>(g_value_get_enum(value)); return;
    case NOTE_PROP_PROGRESS: self->progress = g_value_get_double(value); return;
    case NOTE_PROP_PERSISTENT: self->persistent = g_value_get_boolean(value); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void note_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_NOTIFICATION(object);
  switch (id) {
    case NOTE_PROP_HEADING_TEXT: note_value_optional(value, *self->heading); return;
    case NOTE_PROP_TEXT: note_value_optional(value, *self->text); return;
    case NOTE_PROP_LEVEL: g_value_set_enum(value, self->level); return;
    case NOTE_PROP_PROGRESS: g_value_set_double(value, self->progress); return;
    case NOTE_PROP_PERSISTENT: g_value_set_boolean(value, self->persistent); return;
    case NOTE_PROP_PRIMARY_LABEL: note_value_optional(value, self->actions[0].label); return;
    // g_value_set_variant takes its own reference, so the notification keeps the one it owns. A
    // null target is passed on as null.
    case NOTE_PROP_PRIMARY_TARGET: g_value_set_variant(value, self->actions[0].target); return;
    case NOTE_PROP_PRIMARY_NAME: note_value_optional(value, self->actions[0].name); return;
    case NOTE_PROP_SECONDARY_LABEL: note_value_optional(value, self->actions[1].label); return;
    case NOTE_PROP_SECONDARY_TARGET: g_value_set_variant(value, self->actions[1].target); return;
    case NOTE_PROP_SECONDARY_NAME: note_value_optional(value, self->actions[1].name); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Releases both targets before the array goes away, since deleting a NoteAction does not unref its
// variant. The parent's finalize must come last because it frees the instance memory.
void note_finalize(GObject *object) {
  auto *self = ZUL_NOTIFICATION(object);
  for (int i = 0; i < 2; ++i) g_clear_pointer(&self->actions[i].target, g_variant_unref);
  delete[] self->actions;
  delete self->heading;
  delete self->text;
  G_OBJECT_CLASS(zul_notification_parent_class)->finalize(object);
}

}  // namespace

static void zul_notification_class_init(ZulNotificationClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = note_set_property;
  object_class->get_property = note_get_property;
  object_class->finalize = note_finalize;
  // G_PARAM_CONSTRUCT makes GObject write every such property during construction, with its
  // default if the caller gave none. That happens after init, so init must already have allocated
  // the strings that note_set_property assigns to.
  const auto rwc = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
  const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  note_props[NOTE_PROP_HEADING_TEXT] = g_param_spec_string("heading-text", nullptr, nullptr, nullptr, rwc);
  note_props[NOTE_PROP_TEXT] = g_param_spec_string("text", nullptr, nullptr, nullptr, rwc);
  note_props[NOTE_PROP_LEVEL] = g_param_spec_enum("level", nullptr, nullptr, ZUL_TYPE_NOTIFICATION_LEVEL,
                                                  ZUL_NOTIFICATION_LEVEL_INFO, rwc);
  // GObject refuses a value outside -1.0 to 1.0 with a warning and leaves the old one in place.
  // The default of -1.0 matches the value set in init.
  note_props[NOTE_PROP_PROGRESS] = g_param_spec_double("progress", nullptr, nullptr, -1.0, 1.0, -1.0, rwc);
  note_props[NOTE_PROP_PERSISTENT] = g_param_spec_boolean("persistent", nullptr, nullptr, FALSE, rwc);
  note_props[NOTE_PROP_PRIMARY_LABEL] = g_param_spec_string("primary-action-label", nullptr, nullptr, nullptr, ro);
  note_props[NOTE_PROP_PRIMARY_TARGET] =
      g_param_spec_variant("primary-action-target", nullptr, nullptr, G_VARIANT_TYPE_ANY, nullptr, ro);
  note_props[NOTE_PROP_PRIMARY_NAME] = g_param_spec_string("primary-action-name", nullptr, nullptr, nullptr, ro);
  note_props[NOTE_PROP_SECONDARY_LABEL] = g_param_spec_string("secondary-action-label", nullptr, nullptr, nullptr, ro);
  note_props[NOTE_PROP_SECONDARY_TARGET] =
      g_param_spec_variant("secondary-action-target", nullptr, nullptr, G_VARIANT_TYPE_ANY, nullptr, ro);
  note_props[NOTE_PROP_SECONDARY_NAME] = g_param_spec_string("secondary-action-name", nullptr, nullptr, nullptr, ro);
  g_object_class_install_properties(object_class, NOTE_N_PROPS, note_props);
}

// Runs before any construct property is written. The action array is value-initialised by its
// members: no label, no name, null target.
static void zul_notification_init(ZulNotification *self) {
  self->heading = new std::optional<std::string>();
  self->text = new std::optional<std::string>();
  self->level = ZUL_NOTIFICATION_LEVEL_INFO;
  self->progress = -1.0;
  self->persistent = FALSE;
  self->actions = new NoteAction[2];
  self->id = note_next_id.fetch_add(1);
}

namespace zul::features::notification {

namespace {

// g_object_get hands out a newly allocated copy, which is turned into an optional and then freed.
// Null becomes nullopt, so absent and empty stay distinct on the way out too.
std::optional<std::string> note_get_string(ZulNotification *n, const char *property) {
  gchar *s = nullptr;
  g_object_get(n, property, &s, nullptr);
  std::optional<std::string> out = s != nullptr ? std::optional<std::string>(s) : std::nullopt;
  g_free(s);
  return out;
}

// Replaces one action from a label and a detailed action name. A detailed name such as
// "app.open::report" is split into the name "app.open" and the string target "report". Passing
// nullopt for the detailed name removes name and target.
void note_set_action(ZulNotification *n, int which, const std::optional<std::string> &label,
                     const std::optional<std::string> &detailed) {
  NoteAction &a = n->actions[which];
  // For the secondary action the base is 9, so the target is announced through index 10 and the
  // name through index 11.
  const guint base = which == 0 ? NOTE_PROP_PRIMARY_LABEL : NOTE_PROP_SECONDARY_LABEL;
  // The label is announced only when it differs. This happens before name and target are replaced,
  // so a listener on the label still reads the previous pair.
  if (a.label != label) {
    a.label = label;
    g_object_notify_by_pspec(G_OBJECT(n), note_props[base]);
  }
  // The old pair is dropped before parsing, so a name that fails to parse leaves the action
  // without name and target rather than with stale ones. The label set above stays.
  g_clear_pointer(&a.target, g_variant_unref);
  a.name.reset();
  if (detailed) {
    gchar *name = nullptr;
    GVariant *target = nullptr;
    GError *error = nullptr;
    if (g_action_parse_detailed_name(detailed->c_str(), &name, &target, &error)) {
      a.name = name;
      a.target = target != nullptr ? g_variant_ref_sink(target) : nullptr;
      g_free(name);
    } else {
      // A malformed name is only logged; the caller gets no result to check.
      ZUL_LOG_WARN(kNoteTarget, "Could not parse {} detailed action: {}", which == 0 ? "primary" : "secondary",
                   error->message);
      g_error_free(error);
    }
  }
  // Both are announced on every call, changed or not, and only after both fields hold their final
  // state, so a listener on either one reads a matching pair.
  g_object_notify_by_pspec(G_OBJECT(n), note_props[base + 1]);
  g_object_notify_by_pspec(G_OBJECT(n), note_props[base + 2]);
}

// Returns a new reference that the caller must unref, or null when the action has no target. The
// public target getters pass this ownership on.
GVariant *note_get_variant(ZulNotification *n, const char *property) {
  GVariant *v = nullptr;
  g_object_get(n, property, &v, nullptr);
  return v;
}

}  // namespace

// The caller owns the returned reference; notification_store::add takes it over.
ZulNotification *notification_new() { return ZUL_NOTIFICATION(g_object_new(ZUL_TYPE_NOTIFICATION, nullptr)); }
std::uint64_t id(ZulNotification *n) { return n->id; }

void set_heading_text(ZulNotification *n, const std::optional<std::string> &t) {
  g_object_set(n, "heading-text", t ? t->c_str() : nullptr, nullptr);
}
void set_text(ZulNotification *n, const std::optional<std::string> &t) {
  g_object_set(n, "text", t ? t->c_str() : nullptr, nullptr);
}
// Goes through the GObject property on purpose of its signal: "notify::level" is what makes a
// holding store recompute its attention flag. Writing the field directly would leave that flag out
// of date.
void set_level(ZulNotification *n, ZulNotificationLevel l) { g_object_set(n, "level", l, nullptr); }
std::optional<std::string> heading_text(ZulNotification *n) { return note_get_string(n, "heading-text"); }
std::optional<std::string> text(ZulNotification *n) { return note_get_string(n, "text"); }
ZulNotificationLevel level(ZulNotification *n) {
  ZulNotificationLevel l = ZUL_NOTIFICATION_LEVEL_INFO;
  g_object_get(n, "level", &l, nullptr);
  return l;
}
double progress(ZulNotification *n) {
  double p = -1.0;
  g_object_get(n, "progress", &p, nullptr);
  return p;
}
bool persistent(ZulNotification *n) {
  // g_object_get writes a gboolean, which is int-sized, so a C++ bool must not be passed in its
  // place.
  gboolean p = FALSE;
  g_object_get(n, "persistent", &p, nullptr);
  return p != FALSE;
}

void set_primary_action(ZulNotification *n, const std::optional<std::string> &label,
                        const std::optional<std::string> &detailed) {
  note_set_action(n, 0, label, detailed);
}
void set_secondary_action(ZulNotification *n, const std::optional<std::string> &label,
                          const std::optional<std::string> &detailed) {
  note_set_action(n, 1, label, detailed);
}
std::optional<std::string> primary_action_label(ZulNotification *n) { return note_get_string(n, "primary-action-label"); }
std::optional<std::string> primary_action_name(ZulNotification *n) { return note_get_string(n, "primary-action-name"); }
GVariant *primary_action_target(ZulNotification *n) { return note_get_variant(n, "primary-action-target"); }
std::optional<std::string> secondary_action_label(ZulNotification *n) {
  return note_get_string(n, "secondary-action-label");
}
std::optional<std::string> secondary_action_name(ZulNotification *n) {
  return note_get_string(n, "secondary-action-name");
}
GVariant *secondary_action_target(ZulNotification *n) { return note_get_variant(n, "secondary-action-target"); }

// The notify functions from here on emit the signal without changing a value.
void notify_heading_text(ZulNotification *n) { g_object_notify_by_pspec(G_OBJECT(n), note_props[NOTE_PROP_HEADING_TEXT]); }
void notify_text(ZulNotification *n) { g_object_notify_by_pspec(G_OBJECT(n), note_props[NOTE_PROP_TEXT]); }
// A store holding this notification reacts to this signal as well and rechecks its attention flag.
void notify_level(ZulNotification *n) { g_object_notify_by_pspec(G_OBJECT(n), note_props[NOTE_PROP_LEVEL]); }
void notify_progress(ZulNotification *n) { g_object_notify_by_pspec(G_OBJECT(n), note_props[NOTE_PROP_PROGRESS]); }
void notify_persistent(ZulNotification *n) { g_object_notify_by_pspec(G_OBJECT(n), note_props[NOTE_PROP_PERSISTENT]); }
void notify_primary_action_label(ZulNotification *n) {
  g_object_notify_by_pspec(G_OBJECT(n), note_props[NOTE_PROP_PRIMARY_LABEL]);
}
void notify_primary_action_target(ZulNotification *n) {
  g_object_notify_by_pspec(G_OBJECT(n), note_props[NOTE_PROP_PRIMARY_TARGET]);
}
void notify_primary_action_name(ZulNotification *n) {
  g_object_notify_by_pspec(G_OBJECT(n), note_props[NOTE_PROP_PRIMARY_NAME]);
}
void notify_secondary_action_label(ZulNotification *n) {
  g_object_notify_by_pspec(G_OBJECT(n), note_props[NOTE_PROP_SECONDARY_LABEL]);
}
void notify_secondary_action_target(ZulNotification *n) {
  g_object_notify_by_pspec(G_OBJECT(n), note_props[NOTE_PROP_SECONDARY_TARGET]);
}
void notify_secondary_action_name(ZulNotification *n) {
  g_object_notify_by_pspec(G_OBJECT(n), note_props[NOTE_PROP_SECONDARY_NAME]);
}

}  // namespace zul::features::notification

// ---- the store ----------------------------------------------------------------

struct _ZulNotificationStore {
  GObject parent_instance;
  // Owned, and null once the store has been disposed.
  GListStore *list;
  // Kept in step by hand: every insert and removal on the list adjusts it and then announces
  // "num-items".
  guint32 count;
  // Cached answer to whether some entry is above info level, kept so that "needs-attention" is
  // announced only when it flips.
  gboolean attention;
};

G_DEFINE_FINAL_TYPE(ZulNotificationStore, zul_notification_store, G_TYPE_OBJECT)

namespace {

// Runs when a held notification's level is set. The weak reference yields either a strong
// reference, which keeps the store alive through the recheck and its signals, or null when the
// store is already gone.
void note_store_on_level(GObject *, GParamSpec *, gpointer data) {
  auto *weak = static_cast<GWeakRef *>(data);
  gpointer store = g_weak_ref_get(weak);
  if (store == nullptr) return;
  zul::features::notification_store::check_if_needs_attention(ZUL_NOTIFICATION_STORE(store));
  g_object_unref(store);
}

// Called by GObject when the handler's closure is destroyed, by a disconnect or with the
// notification itself. The weak reference must be cleared before its memory is freed, because
// GObject tracks it by address.
void note_store_weak_free(gpointer data, GClosure *) {
  auto *weak = static_cast<GWeakRef *>(data);
  g_weak_ref_clear(weak);
  delete weak;
}

void note_store_disconnect(ZulNotification *n) {
  // Stealing the id also empties the slot, so a second call reads 0 and does nothing instead of
  // disconnecting an id that is no longer valid.
  const auto id = static_cast<gulong>(reinterpret_cast<guintptr>(g_object_steal_data(G_OBJECT(n), kNoteLevelHandlerKey)));
  if (id != 0) g_signal_handler_disconnect(n, id);
}

// Returns a new reference, so each caller has to unref the item on every path, including early
// exits from its loop.
ZulNotification *note_store_at(ZulNotificationStore *self, guint i) {
  return ZUL_NOTIFICATION(g_list_model_get_item(G_LIST_MODEL(self->list), i));
}

void note_store_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_NOTIFICATION_STORE(object);
  switch (id) {
    case NOTE_STORE_PROP_NUM_ITEMS: g_value_set_uint(value, self->count); return;
    case NOTE_STORE_PROP_NEEDS_ATTENTION: g_value_set_boolean(value, self->attention); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void note_store_dispose(GObject *object) {
  auto *self = ZUL_NOTIFICATION_STORE(object);
  // Dispose may run more than once; after the first run the list is null and this part is skipped.
  if (self->list != nullptr) {
    const guint n = g_list_model_get_n_items(G_LIST_MODEL(self->list));
    // Notifications can outlive the store when others hold references, so their handlers are
    // removed here. The list itself is not changed, which keeps the indexes valid during the loop.
    for (guint i = 0; i < n; ++i) {
      ZulNotification *note = note_store_at(self, i);
      note_store_disconnect(note);
      g_object_unref(note);
    }
  }
  g_clear_object(&self->list);
  G_OBJECT_CLASS(zul_notification_store_parent_class)->dispose(object);
}

}  // namespace

static void zul_notification_store_class_init(ZulNotificationStoreClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = note_store_get_property;
  object_class->dispose = note_store_dispose;
  // Both properties are read-only and the class has no setter; they change only through the store
  // functions below.
  const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  note_store_props[NOTE_STORE_PROP_NUM_ITEMS] =
      g_param_spec_uint("num-items", nullptr, nullptr, 0, G_MAXUINT, 0, ro);
  note_store_props[NOTE_STORE_PROP_NEEDS_ATTENTION] =
      g_param_spec_boolean("needs-attention", nullptr, nullptr, FALSE, ro);
  g_object_class_install_properties(object_class, NOTE_STORE_N_PROPS, note_store_props);
}

static void zul_notification_store_init(ZulNotificationStore *self) {
  self->list = g_list_store_new(ZUL_TYPE_NOTIFICATION);
  self->count = 0;
  self->attention = FALSE;
}

namespace zul::features::notification_store {

ZulNotificationStore *store_new() {
  return ZUL_NOTIFICATION_STORE(g_object_new(ZUL_TYPE_NOTIFICATION_STORE, nullptr));
}

// Takes over the caller's reference to the notification. It inserts by level, updates the count
// and the attention flag, then starts watching the level.
void add(ZulNotificationStore *self, ZulNotification *n) {
  const guint len = g_list_model_get_n_items(G_LIST_MODEL(self->list));
  guint pos = len;
  for (guint i = 0; i < len; ++i) {
    ZulNotification *held = note_store_at(self, i);
    // Strictly greater, so equal levels are passed over and a new entry lands behind them. With
    // held levels 0, 0, 1, 2 a new level 1 stops at index 3 and goes between the 1 and the 2; a
    // new level 2 finds no greater one and is appended.
    const bool after = held->level > n->level;
    g_object_unref(held);
    if (after) {
      pos = i;
      break;
    }
  }
  g_list_store_insert(self->list, pos, n);
  ZUL_LOG_DEBUG(kNoteTarget, "Added notification at index {}", pos);
  ++self->count;
  g_object_notify_by_pspec(G_OBJECT(self), note_store_props[NOTE_STORE_PROP_NUM_ITEMS]);
  // Adding can only raise the flag, never clear it, so looking at the new entry is enough and no
  // scan of the list is needed.
  if (n->level != ZUL_NOTIFICATION_LEVEL_INFO && !self->attention) {
    self->attention = TRUE;
    g_object_notify_by_pspec(G_OBJECT(self), note_store_props[NOTE_STORE_PROP_NEEDS_ATTENTION]);
  }
  // Heap-allocated because a GWeakRef must keep its address while in use. It is weak so that a
  // notification does not keep the store alive; the closure owns it and frees it through
  // note_store_weak_free.
  auto *weak = new GWeakRef;
  g_weak_ref_init(weak, self);
  // The same object added twice keeps one handler per entry; removing an
  // entry disconnects the handler stored last.
  const gulong id = g_signal_connect_data(n, "notify::level", G_CALLBACK(note_store_on_level), weak,
                                          note_store_weak_free, GConnectFlags(0));
  g_object_set_data(G_OBJECT(n), kNoteLevelHandlerKey, reinterpret_cast<gpointer>(static_cast<guintptr>(id)));
  // Drops the reference the caller handed in. The list took its own on insertion, so this comes
  // last, after the final use of the notification here.
  g_object_unref(n);
}

ZulNotification *lookup(ZulNotificationStore *self, std::uint64_t id) {
  const guint len = g_list_model_get_n_items(G_LIST_MODEL(self->list));
  for (guint i = 0; i < len; ++i) {
    ZulNotification *held = note_store_at(self, i);
    // The reference from note_store_at passes to the caller, who must unref it. An unknown id
    // gives null.
    if (held->id == id) return held;
    g_object_unref(held);
  }
  return nullptr;
}

// Removes the first entry with this id; an unknown id changes nothing in the list or the count.
void remove(ZulNotificationStore *self, std::uint64_t id) {
  const guint len = g_list_model_get_n_items(G_LIST_MODEL(self->list));
  for (guint i = 0; i < len; ++i) {
    ZulNotification *held = note_store_at(self, i);
    // The local reference keeps the notification alive after the list has let go of it, until the
    // unref before the break.
    if (held->id == id) {
      note_store_disconnect(held);
      g_list_store_remove(self->list, i);
      ZUL_LOG_DEBUG(kNoteTarget, "Removed notification at index {}", i);
      --self->count;
      g_object_notify_by_pspec(G_OBJECT(self), note_store_props[NOTE_STORE_PROP_NUM_ITEMS]);
      g_object_unref(held);
      break;
    }
    g_object_unref(held);
  }
  // The removed entry may have been the last warning or error, so the flag is worked out again
  // from what remains.
  check_if_needs_attention(self);
}

// Removes what may be dismissed: errors and persistent entries stay. For info, persistent info,
// warning, error, the first and third go, the count falls from 4 to 2, and attention stays set
// because of the error.
void clear_all(ZulNotificationStore *self) {
  bool removed = false;
  guint i = 0;
  // The length is read anew on each pass because removal shrinks the list. After a removal the
  // next entry slides into the same index, so the index advances only past entries that are kept.
  while (i < g_list_model_get_n_items(G_LIST_MODEL(self->list))) {
    ZulNotification *held = note_store_at(self, i);
    if (held->level != ZUL_NOTIFICATION_LEVEL_ERROR && !held->persistent) {
      note_store_disconnect(held);
      g_list_store_remove(self->list, i);
      --self->count;
      removed = true;
    } else {
      ++i;
    }
    g_object_unref(held);
  }
  // One notification covers the whole sweep, however many entries went, and none is sent if
  // nothing was removed.
  if (removed) g_object_notify_by_pspec(G_OBJECT(self), note_store_props[NOTE_STORE_PROP_NUM_ITEMS]);
  check_if_needs_attention(self);
}

// Returns a new reference to the live list, not a copy: the holder sees later changes and must
// unref it. The list stays valid for that holder even after the store is disposed.
GListModel *model(ZulNotificationStore *self) { return G_LIST_MODEL(g_object_ref(self->list)); }
void notify_num_items(ZulNotificationStore *self) {
  g_object_notify_by_pspec(G_OBJECT(self), note_store_props[NOTE_STORE_PROP_NUM_ITEMS]);
}
void notify_needs_attention(ZulNotificationStore *self) {
  g_object_notify_by_pspec(G_OBJECT(self), note_store_props[NOTE_STORE_PROP_NEEDS_ATTENTION]);
}
std::uint32_t num_items(ZulNotificationStore *self) { return self->count; }
bool needs_attention(ZulNotificationStore *self) { return self->attention != FALSE; }

// Recomputes the flag from the entries; called after a removal, after a sweep and whenever a held
// level is set.
void check_if_needs_attention(ZulNotificationStore *self) {
  bool any = false;
  const guint len = g_list_model_get_n_items(G_LIST_MODEL(self->list));
  // Stops at the first entry above info, since one is enough. An empty list gives false.
  for (guint i = 0; i < len && !any; ++i) {
    ZulNotification *held = note_store_at(self, i);
    any = held->level != ZUL_NOTIFICATION_LEVEL_INFO;
    g_object_unref(held);
  }
  // Announces only a real flip. If the list goes from info, error to info alone, the flag turns
  // false and one signal is sent; a further call with the same entries returns here.
  if (any == (self->attention != FALSE)) return;
  self->attention = any ? TRUE : FALSE;
  g_object_notify_by_pspec(G_OBJECT(self), note_store_props[NOTE_STORE_PROP_NEEDS_ATTENTION]);
}

}  // namespace zul::features::notification_store
