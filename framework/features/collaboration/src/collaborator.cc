// ZulCollaborator: one row of the collaboration model (a user name, the
// number of that user's connections, the display text and an optional
// primary action).
#include <zul/features/collaboration.hpp>

#include <atomic>

#include <zul/log.hpp>

namespace {

// Keeps one row's data in a GObject and offers it both as GObject properties and through C++
// functions that turn nullable C strings into optionals. Username, client count and text are
// written through the property system, so GObject itself sends their notifications. The three
// action fields are read-only properties that change together in set_primary_action, which has to
// notify them by hand. The row owns its string copies and releases them, with the action target,
// in finalize.
constexpr const char *kCollaboratorTarget = "ZUL:collaborator";

// GObject reserves property id 0, so the first entry stays unused. The others serve both as
// property ids and as indexes into collaborator_props; a new one belongs before
// COLLABORATOR_N_PROPS and needs a spec in class_init.
enum {
  COLLABORATOR_PROP_0,
  COLLABORATOR_PROP_USERNAME,
  COLLABORATOR_PROP_NUM_CLIENTS,
  COLLABORATOR_PROP_TEXT,
  COLLABORATOR_PROP_ACTION_LABEL,
  COLLABORATOR_PROP_ACTION_TARGET,
  COLLABORATOR_PROP_ACTION_NAME,
  COLLABORATOR_N_PROPS
};
GParamSpec *collaborator_props[COLLABORATOR_N_PROPS];

// Shared by all rows of the process and atomic, so rows made on different threads still get
// different ids.
std::atomic<std::uint64_t> collaborator_next_id{1};

}  // namespace

struct _ZulCollaborator {
  GObject parent_instance;
  std::uint64_t id;
  gchar *username;
  guint num_clients;
  gchar *text;
  gchar *action_label;
  gchar *action_name;
  GVariant *action_target;
};

G_DEFINE_FINAL_TYPE(ZulCollaborator, zul_collaborator, G_TYPE_OBJECT)

namespace {

// Handles the three writable properties only. The action properties have no case because they are
// installed without G_PARAM_WRITABLE.
void collaborator_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  ZulCollaborator *self = ZUL_COLLABORATOR(object);
  switch (id) {
    case COLLABORATOR_PROP_USERNAME:
      g_free(self->username);
      // A null string in the value gives a null copy, which is how set_text clears the text.
      self->username = g_value_dup_string(value);
      return;
    case COLLABORATOR_PROP_NUM_CLIENTS: self->num_clients = g_value_get_uint(value); return;
    case COLLABORATOR_PROP_TEXT:
      g_free(self->text);
      self->text = g_value_dup_string(value);
      return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void collaborator_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  ZulCollaborator *self = ZUL_COLLABORATOR(object);
  switch (id) {
    case COLLABORATOR_PROP_USERNAME: g_value_set_string(value, self->username); return;
    case COLLABORATOR_PROP_NUM_CLIENTS: g_value_set_uint(value, self->num_clients); return;
    case COLLABORATOR_PROP_TEXT: g_value_set_string(value, self->text); return;
    case COLLABORATOR_PROP_ACTION_LABEL: g_value_set_string(value, self->action_label); return;
    // The GValue takes its own reference, so the row's reference is untouched.
    case COLLABORATOR_PROP_ACTION_TARGET: g_value_set_variant(value, self->action_target); return;
    case COLLABORATOR_PROP_ACTION_NAME: g_value_set_string(value, self->action_name); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void collaborator_finalize(GObject *object) {
  ZulCollaborator *self = ZUL_COLLABORATOR(object);
  g_free(self->username);
  g_free(self->text);
  g_free(self->action_label);
  g_free(self->action_name);
  if (self->action_target != nullptr) g_variant_unref(self->action_target);
  // Chaining up comes last: the parent's finalize ends the object's life, so the fields must be
  // released before it.
  G_OBJECT_CLASS(zul_collaborator_parent_class)->finalize(object);
}

// Keeps null and "" apart: null becomes nullopt, while an empty string stays a present, empty
// value.
std::optional<std::string> collaborator_opt(const gchar *s) {
  return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
}

}  // namespace

static void zul_collaborator_class_init(ZulCollaboratorClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = collaborator_set_property;
  object_class->get_property = collaborator_get_property;
  object_class->finalize = collaborator_finalize;
  // G_PARAM_CONSTRUCT makes GObject set these during construction even when the caller leaves them
  // out, so a new row has null text and 0 clients through the same setter.
  const auto rwc = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
  const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  collaborator_props[COLLABORATOR_PROP_USERNAME] = g_param_spec_string("username", nullptr, nullptr, nullptr, rwc);
  collaborator_props[COLLABORATOR_PROP_NUM_CLIENTS] =
      g_param_spec_uint("num-clients", nullptr, nullptr, 0, G_MAXUINT, 0, rwc);
  collaborator_props[COLLABORATOR_PROP_TEXT] = g_param_spec_string("text", nullptr, nullptr, nullptr, rwc);
  collaborator_props[COLLABORATOR_PROP_ACTION_LABEL] =
      g_param_spec_string("primary-action-label", nullptr, nullptr, nullptr, ro);
  collaborator_props[COLLABORATOR_PROP_ACTION_TARGET] =
      g_param_spec_variant("primary-action-target", nullptr, nullptr, G_VARIANT_TYPE_ANY, nullptr, ro);
  collaborator_props[COLLABORATOR_PROP_ACTION_NAME] =
      g_param_spec_string("primary-action-name", nullptr, nullptr, nullptr, ro);
  g_object_class_install_properties(object_class, COLLABORATOR_N_PROPS, collaborator_props);
}

// fetch_add returns the value before the addition, so the first row gets 1 and the second 2.
static void zul_collaborator_init(ZulCollaborator *self) { self->id = collaborator_next_id.fetch_add(1); }

namespace zul::features::collaborator {

ZulCollaborator *collaborator_new(const std::string &name) {
  return ZUL_COLLABORATOR(g_object_new(ZUL_TYPE_COLLABORATOR, "username", name.c_str(), nullptr));
}

std::uint64_t id(ZulCollaborator *row) { return row->id; }
std::optional<std::string> username(ZulCollaborator *row) { return collaborator_opt(row->username); }
std::optional<std::string> text(ZulCollaborator *row) { return collaborator_opt(row->text); }
std::uint32_t num_clients(ZulCollaborator *row) { return row->num_clients; }

void set_text(ZulCollaborator *row, const std::optional<std::string> &text) {
  // Going through g_object_set rather than the field gives "notify::text" to listeners without
  // further code here.
  g_object_set(row, "text", text ? text->c_str() : nullptr, nullptr);
}
void set_num_clients(ZulCollaborator *row, std::uint32_t n) { g_object_set(row, "num-clients", n, nullptr); }

// Replaces label, action name and target as one unit. The detailed name holds action and target in
// one string: "collaborators.disconnect::bob" splits into the name "collaborators.disconnect" and
// the string target 'bob'.
void set_primary_action(ZulCollaborator *row, const std::optional<std::string> &label,
                        const std::optional<std::string> &detailed) {
  g_free(row->action_label);
  row->action_label = label ? g_strdup(label->c_str()) : nullptr;
  // Name and target are cleared before parsing, so a missing or malformed detailed name leaves no
  // action instead of the previous one. The label is kept even then.
  g_clear_pointer(&row->action_name, g_free);
  g_clear_pointer(&row->action_target, g_variant_unref);
  if (detailed) {
    gchar *name = nullptr;
    GVariant *target = nullptr;
    GError *error = nullptr;
    if (g_action_parse_detailed_name(detailed->c_str(), &name, &target, &error)) {
      row->action_name = name;
      row->action_target = target != nullptr ? g_variant_ref_sink(target) : nullptr;
    } else {
      ZUL_LOG_WARN(kCollaboratorTarget, "Could not parse primary detailed action: {}", error->message);
      g_error_free(error);
    }
  }
  // Notified only after all three fields are final, so a handler reading any of them sees the new
  // set. They fire on every call, also when a value stayed the same or parsing failed.
  g_object_notify_by_pspec(G_OBJECT(row), collaborator_props[COLLABORATOR_PROP_ACTION_LABEL]);
  g_object_notify_by_pspec(G_OBJECT(row), collaborator_props[COLLABORATOR_PROP_ACTION_TARGET]);
  g_object_notify_by_pspec(G_OBJECT(row), collaborator_props[COLLABORATOR_PROP_ACTION_NAME]);
}

std::optional<std::string> primary_action_label(ZulCollaborator *row) { return collaborator_opt(row->action_label); }
std::optional<std::string> primary_action_name(ZulCollaborator *row) { return collaborator_opt(row->action_name); }
// Returns a new reference that the caller must release with g_variant_unref, or null when there is
// no target.
GVariant *primary_action_target(ZulCollaborator *row) {
  return row->action_target != nullptr ? g_variant_ref(row->action_target) : nullptr;
}

}  // namespace zul::features::collaborator
