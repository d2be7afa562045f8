// ZulFilestorageItem: the GObject of one remote entry, its properties, its
// sort key and the path operations of the client interface.
#include <zul/features/filestorage_item.hpp>

#include <cstring>
#include <vector>

#include <zul/zul-filestorage-enum-types.h>

namespace {

// GObject reserves property id 0, so the real ids start at 1. They also index fs_item_props, whose
// length is the last enumerator, so a new property goes before it.
enum {
  FS_ITEM_PROP_0,
  FS_ITEM_PROP_ITEM_TYPE,
  FS_ITEM_PROP_PATH,
  FS_ITEM_PROP_DISPLAY_NAME,
  FS_ITEM_PROP_MIME_TYPE,
  FS_ITEM_PROP_TIMESTAMP,
  FS_ITEM_PROP_SIZE,
  FS_ITEM_N_PROPS,
};
// Filled in class_init and kept so that rename can notify by spec without looking a property up by
// name. Slot 0 stays null.
GParamSpec *fs_item_props[FS_ITEM_N_PROPS];

}  // namespace

// The item owns its four strings and one reference on timestamp, which may be null. sort_key has
// no property: it is derived from display_name during construction.
struct _ZulFilestorageItem {
  GObject parent_instance;
  ZulFilestorageItemType item_type;
  char *path;
  char *display_name;
  char *mime_type;
  char *sort_key;
  GDateTime *timestamp;
  guint64 size;
};

G_DEFINE_FINAL_TYPE(ZulFilestorageItem, zul_filestorage_item, G_TYPE_OBJECT)

namespace {

// Null is stored as "", so a slot written here is never null afterwards. The old string is freed
// before the new one is copied, so value must not point into the slot's own string.
void fs_item_replace(char **slot, const char *value) {
  g_free(*slot);
  *slot = g_strdup(value != nullptr ? value : "");
}

// GObject emits the notify signal itself for changes that arrive here; code that writes the fields
// directly, as rename does, has to emit it.
void fs_item_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_FILESTORAGE_ITEM(object);
  switch (id) {
    case FS_ITEM_PROP_ITEM_TYPE: self->item_type = static_cast<ZulFilestorageItemType>(g_value_get_enum(value)); return;
    case FS_ITEM_PROP_PATH: fs_item_replace(&self->path, g_value_get_string(value)); return;
    case FS_ITEM_PROP_DISPLAY_NAME: fs_item_replace(&self->display_name, g_value_get_string(value)); return;
    case FS_ITEM_PROP_MIME_TYPE: fs_item_replace(&self->mime_type, g_value_get_string(value)); return;
    case FS_ITEM_PROP_TIMESTAMP:
      if (self->timestamp != nullptr) g_date_time_unref(self->timestamp);
      // Takes a reference of the item's own, or stores null when the value holds none; the old
      // reference is dropped first because the field is overwritten.
      self->timestamp = static_cast<GDateTime *>(g_value_dup_boxed(value));
      return;
    case FS_ITEM_PROP_SIZE: self->size = g_value_get_uint64(value); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void fs_item_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_FILESTORAGE_ITEM(object);
  switch (id) {
    case FS_ITEM_PROP_ITEM_TYPE: g_value_set_enum(value, self->item_type); return;
    case FS_ITEM_PROP_PATH: g_value_set_string(value, self->path); return;
    case FS_ITEM_PROP_DISPLAY_NAME: g_value_set_string(value, self->display_name); return;
    case FS_ITEM_PROP_MIME_TYPE: g_value_set_string(value, self->mime_type); return;
    // The GValue takes its own reference, so the item keeps the one it holds.
    case FS_ITEM_PROP_TIMESTAMP: g_value_set_boxed(value, self->timestamp); return;
    case FS_ITEM_PROP_SIZE: g_value_set_uint64(value, self->size); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Runs after the construct properties have been set, which is why the display name can be read
// here and not in the instance init. The filename variant of the key orders digit runs by number:
// "file2" sorts before "file10".
void fs_item_constructed(GObject *object) {
  G_OBJECT_CLASS(zul_filestorage_item_parent_class)->constructed(object);
  auto *self = ZUL_FILESTORAGE_ITEM(object);
  self->sort_key = g_utf8_collate_key_for_filename(self->display_name != nullptr ? self->display_name : "", -1);
  if (self->sort_key == nullptr) self->sort_key = g_strdup("");
}

// g_free accepts null but g_date_time_unref does not, hence the one check. The parent's finalize
// comes last, since the instance must not be touched after it.
void fs_item_finalize(GObject *object) {
  auto *self = ZUL_FILESTORAGE_ITEM(object);
  g_free(self->path);
  g_free(self->display_name);
  g_free(self->mime_type);
  g_free(self->sort_key);
  if (self->timestamp != nullptr) g_date_time_unref(self->timestamp);
  G_OBJECT_CLASS(zul_filestorage_item_parent_class)->finalize(object);
}

// The components of a "/"-separated remote path: whether it is rooted, and
// its non-empty parts ("." dropped).
struct FsItemComponents {
  bool rooted = false;
  std::vector<std::string> parts;
  // Compares rooted as well as the parts, so "/a" and "a" are different paths.
  bool operator==(const FsItemComponents &) const = default;
};

// Splits without resolving "..", which stays an ordinary part. "/a//b/" gives rooted with {a, b},
// the same as "/a/b", so doubled and trailing slashes do not affect a comparison.
FsItemComponents fs_item_components(const std::string &path) {
  FsItemComponents c;
  c.rooted = !path.empty() && path[0] == '/';
  std::size_t i = 0;
  // The bound includes path.size(), so an empty path or one ending in "/" gets a last round with
  // an empty part, which is dropped. Since i then becomes size + 1, the loop ends.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    // A "." is dropped after another part or in a rooted path, but kept at the head of a relative
    // one: "a/./b" gives {a, b}, "/./a" gives {a}, and "./a" gives {".", "a"}.
    if (!part.empty() && !(part == "." && !c.parts.empty()) && !(part == "." && c.rooted)) c.parts.push_back(part);
    i = j + 1;
  }
  return c;
}

}  // namespace

// Connects the callbacks above and declares the properties. The specs must all be in the table
// before it is installed.
static void zul_filestorage_item_class_init(ZulFilestorageItemClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = fs_item_set_property;
  object_class->get_property = fs_item_get_property;
  object_class->constructed = fs_item_constructed;
  object_class->finalize = fs_item_finalize;
  // With the construct flag GObject calls the setter for each of these while the object is built,
  // using the default when the caller gave no value. An omitted string therefore ends up as ""
  // through fs_item_replace. The static-strings flag fits because the names are literals.
  const auto rw_construct =
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
  // Construct-only: the kind of an entry cannot be changed through the property once the object
  // exists.
  fs_item_props[FS_ITEM_PROP_ITEM_TYPE] = g_param_spec_enum(
      "item-type", nullptr, nullptr, ZUL_TYPE_FILESTORAGE_ITEM_TYPE, ZUL_FILESTORAGE_ITEM_TYPE_FILE,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  fs_item_props[FS_ITEM_PROP_PATH] = g_param_spec_string("path", nullptr, nullptr, nullptr, rw_construct);
  fs_item_props[FS_ITEM_PROP_DISPLAY_NAME] =
      g_param_spec_string("display-name", nullptr, nullptr, nullptr, rw_construct);
  fs_item_props[FS_ITEM_PROP_MIME_TYPE] = g_param_spec_string("mime-type", nullptr, nullptr, nullptr, rw_construct);
  fs_item_props[FS_ITEM_PROP_TIMESTAMP] =
      g_param_spec_boxed("timestamp", nullptr, nullptr, G_TYPE_DATE_TIME, rw_construct);
  fs_item_props[FS_ITEM_PROP_SIZE] =
      g_param_spec_uint64("size", nullptr, nullptr, 0, G_MAXUINT64, 0, rw_construct);
  g_object_class_install_properties(object_class, FS_ITEM_N_PROPS, fs_item_props);
}

// GObject hands over zeroed memory, so the pointers start as null and the size as 0. This runs
// before the construct properties are applied.
static void zul_filestorage_item_init(ZulFilestorageItem *self) {
  self->item_type = ZUL_FILESTORAGE_ITEM_TYPE_FILE;
}

namespace zul::features::filestorage_item {

// Returns a new reference that belongs to the caller. The strings are copied and the timestamp is
// referenced by the setter, so the caller keeps its own. The braces around size matter: a variadic
// call needs an argument of exactly 64 bits there.
ZulFilestorageItem *create(ZulFilestorageItemType type, const std::string &path, const std::string &display_name,
                           const std::string &mime_type, GDateTime *timestamp, std::uint64_t size) {
  // Without a timestamp the property is left out and takes its default, null.
  if (timestamp != nullptr) {
    return ZUL_FILESTORAGE_ITEM(g_object_new(ZUL_TYPE_FILESTORAGE_ITEM, "item-type", type, "path", path.c_str(),
                                             "display-name", display_name.c_str(), "mime-type", mime_type.c_str(),
                                             "timestamp", timestamp, "size", guint64{size}, nullptr));
  }
  return ZUL_FILESTORAGE_ITEM(g_object_new(ZUL_TYPE_FILESTORAGE_ITEM, "item-type", type, "path", path.c_str(),
                                           "display-name", display_name.c_str(), "mime-type", mime_type.c_str(),
                                           "size", guint64{size}, nullptr));
}

// Replaces the last component of the path and keeps its parent: "/docs/old/" with name "new" loses
// the trailing slash, is cut after the slash at index 5, and becomes "/docs/new". The fields are
// written directly, so each real change is notified by hand.
void rename(ZulFilestorageItem *item, const std::string &name, const std::string &display_name) {
  std::string path = item->path != nullptr ? item->path : "";
  // Trailing slashes are stripped so that rfind meets the one before the last name. Stopping at
  // one character keeps "/" recognisable as the root.
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string renamed;
  // With no last component to replace, an empty path becomes the name itself and "/" becomes "/"
  // plus the name.
  if (base.empty() || base == "/") {
    renamed = base.empty() ? name : "/" + name;
  } else {
    const std::size_t slash = base.rfind('/');
    renamed = slash == std::string::npos ? name : base.substr(0, slash + 1) + name;
  }
  // GObject string properties are expected to be UTF-8, so invalid bytes are replaced before the
  // path is compared and stored.
  char *valid = g_utf8_make_valid(renamed.c_str(), static_cast<gssize>(renamed.size()));
  if (path != valid) {
    fs_item_replace(&item->path, valid);
    // Emitted before the display name is touched, so a handler of this signal that reads the
    // display name still sees the old one.
    g_object_notify_by_pspec(G_OBJECT(item), fs_item_props[FS_ITEM_PROP_PATH]);
  }
  g_free(valid);
  if (display_name != (item->display_name != nullptr ? item->display_name : "")) {
    fs_item_replace(&item->display_name, display_name.c_str());
    g_object_notify_by_pspec(G_OBJECT(item), fs_item_props[FS_ITEM_PROP_DISPLAY_NAME]);
  }
}

// Collation keys are made to be ordered bytewise, so no locale call is needed per comparison.
// Items with equal keys give 0, and the result is reduced to -1, 0 or 1.
int compare(ZulFilestorageItem *a, ZulFilestorageItem *b) {
  const char *ka = a->sort_key != nullptr ? a->sort_key : "";
  const char *kb = b->sort_key != nullptr ? b->sort_key : "";
  const int c = std::strcmp(ka, kb);  // strcmp compares as unsigned char
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// True for the direct parent only: "/a/b/c" is in "/a/b/" but not in "/a". Rootedness counts too:
// "/a" is in "/" and "a" is in "", not the other way round.
bool is_in_directory(ZulFilestorageItem *item, const std::string &directory) {
  FsItemComponents own = fs_item_components(item->path != nullptr ? item->path : "");
  if (own.parts.empty()) return directory.empty();  // "" or "/": no parent
  // What remains after dropping the item's own name is its parent, with the rooted flag unchanged.
  own.parts.pop_back();
  return own == fs_item_components(directory);
}

// The string getters return copies, which stay valid after a rename, and read a null field as "".
std::string path(ZulFilestorageItem *item) { return item->path != nullptr ? item->path : ""; }
std::string display_name(ZulFilestorageItem *item) { return item->display_name != nullptr ? item->display_name : ""; }
std::string mime_type(ZulFilestorageItem *item) { return item->mime_type != nullptr ? item->mime_type : ""; }
std::string sort_key(ZulFilestorageItem *item) { return item->sort_key != nullptr ? item->sort_key : ""; }
std::uint64_t size(ZulFilestorageItem *item) { return item->size; }
ZulFilestorageItemType item_type(ZulFilestorageItem *item) { return item->item_type; }
// Returns a new reference that the caller must release, or null when the entry has no timestamp.
GDateTime *timestamp(ZulFilestorageItem *item) {
  return item->timestamp != nullptr ? g_date_time_ref(item->timestamp) : nullptr;
}

}  // namespace zul::features::filestorage_item
