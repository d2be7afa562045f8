// ZulUsbDevice: a plain object whose state is its eight properties.
#include <zul/features/usb_device.hpp>

namespace {

// GObject reserves property id 0, so real ids start at 1. USB_DEVICE_N_PROPS is therefore 9 for
// eight properties, which is the array length that includes the unused slot.
enum {
  USB_DEVICE_PROP_0,
  USB_DEVICE_PROP_NAME,
  USB_DEVICE_PROP_DEVICE_SPEC,
  USB_DEVICE_PROP_VENDOR_ID,
  USB_DEVICE_PROP_PRODUCT_ID,
  USB_DEVICE_PROP_STATUS,
  USB_DEVICE_PROP_SUPPORTS_AUTO_SHARE,
  USB_DEVICE_PROP_AUTO_SHARE_KEY,
  USB_DEVICE_PROP_FILTER_STRING,
  USB_DEVICE_N_PROPS
};
// Filled by class_init and indexed by the ids above; slot 0 stays null. Notifying by these specs
// saves a lookup by name.
GParamSpec *usb_device_props[USB_DEVICE_N_PROPS];

}  // namespace

// The four strings are owned by the object: set as duplicates, freed in finalize. GObject
// zero-fills the instance, so they are null until the construct properties are applied.
struct _ZulUsbDevice {
  GObject parent_instance;
  char *name;
  char *device_spec;
  guint vendor_id;
  guint product_id;
  guint status;
  gboolean supports_auto_share;
  char *auto_share_key;
  char *filter_string;
};

G_DEFINE_FINAL_TYPE(ZulUsbDevice, zul_usb_device, G_TYPE_OBJECT)

namespace {

// A NULL string is refused: the properties always hold text.
void usb_device_set_text(char **slot, const GValue *value, const char *property) {
  // The pointer still belongs to the GValue, which is why the slot gets a duplicate.
  const char *text = g_value_get_string(value);
  if (text == nullptr) {
    // A refused value leaves the slot as it was, which during construction means null.
    g_critical("ZulUsbDevice: \"%s\" may not be NULL", property);
    return;
  }
  // Frees the earlier text first; for a slot not yet set this is g_free(NULL), which does nothing.
  g_free(*slot);
  *slot = g_strdup(text);
}

// GObject calls this for the construct-only properties while the object is being built and
// afterwards only for status. It also converts and range-checks the value against the property's
// spec first, so the getters on GValue match their types.
void usb_device_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  ZulUsbDevice *self = ZUL_USB_DEVICE(object);
  switch (id) {
    case USB_DEVICE_PROP_NAME: usb_device_set_text(&self->name, value, "name"); return;
    case USB_DEVICE_PROP_DEVICE_SPEC: usb_device_set_text(&self->device_spec, value, "device-spec"); return;
    case USB_DEVICE_PROP_VENDOR_ID: self->vendor_id = g_value_get_uint(value); return;
    case USB_DEVICE_PROP_PRODUCT_ID: self->product_id = g_value_get_uint(value); return;
    case USB_DEVICE_PROP_STATUS: self->status = g_value_get_uint(value); return;
    case USB_DEVICE_PROP_SUPPORTS_AUTO_SHARE: self->supports_auto_share = g_value_get_boolean(value); return;
    case USB_DEVICE_PROP_AUTO_SHARE_KEY: usb_device_set_text(&self->auto_share_key, value, "auto-share-key"); return;
    case USB_DEVICE_PROP_FILTER_STRING: usb_device_set_text(&self->filter_string, value, "filter-string"); return;
    // Reached only if a property is installed without a case here; it logs a warning and changes
    // nothing.
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// g_value_set_string copies the text, so a value read through the property system stays good after
// the object has gone.
void usb_device_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  ZulUsbDevice *self = ZUL_USB_DEVICE(object);
  switch (id) {
    case USB_DEVICE_PROP_NAME: g_value_set_string(value, self->name); return;
    case USB_DEVICE_PROP_DEVICE_SPEC: g_value_set_string(value, self->device_spec); return;
    case USB_DEVICE_PROP_VENDOR_ID: g_value_set_uint(value, self->vendor_id); return;
    case USB_DEVICE_PROP_PRODUCT_ID: g_value_set_uint(value, self->product_id); return;
    case USB_DEVICE_PROP_STATUS: g_value_set_uint(value, self->status); return;
    case USB_DEVICE_PROP_SUPPORTS_AUTO_SHARE: g_value_set_boolean(value, self->supports_auto_share); return;
    case USB_DEVICE_PROP_AUTO_SHARE_KEY: g_value_set_string(value, self->auto_share_key); return;
    case USB_DEVICE_PROP_FILTER_STRING: g_value_set_string(value, self->filter_string); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Each string field needs its g_free here, so a new one must be added to this list. Chaining up
// comes last because the parent's finalize ends the object's life.
void usb_device_finalize(GObject *object) {
  ZulUsbDevice *self = ZUL_USB_DEVICE(object);
  g_free(self->name);
  g_free(self->device_spec);
  g_free(self->auto_share_key);
  g_free(self->filter_string);
  G_OBJECT_CLASS(zul_usb_device_parent_class)->finalize(object);
}

// Guards the plain getters: a slot that was refused its text is null, and a std::string may not be
// built from that.
std::string usb_device_text(const char *s) { return s != nullptr ? std::string(s) : std::string(); }

// Announces a property without changing it; handlers that read it get the current value. The id
// must be one of the eight real ones, as slot 0 holds no spec.
void usb_device_notify(ZulUsbDevice *self, int prop) {
  g_object_notify_by_pspec(G_OBJECT(self), usb_device_props[prop]);
}

}  // namespace

static void zul_usb_device_class_init(ZulUsbDeviceClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = usb_device_set_property;
  object_class->get_property = usb_device_get_property;
  object_class->finalize = usb_device_finalize;
  // Construct-only properties can be given to g_object_new but not set later, so the identity of a
  // device is fixed once created. G_PARAM_STATIC_STRINGS lets GObject keep the name pointers
  // without copying, which holds because they are literals.
  const auto once = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);
  const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // The default is NULL, and GObject applies defaults to construct properties that are left out.
  // Code that creates the object must therefore pass all four strings, or the setter logs a
  // critical for each missing one.
  usb_device_props[USB_DEVICE_PROP_NAME] = g_param_spec_string("name", nullptr, nullptr, nullptr, once);
  usb_device_props[USB_DEVICE_PROP_DEVICE_SPEC] = g_param_spec_string("device-spec", nullptr, nullptr, nullptr, once);
  // The full 32-bit range is allowed, so a std::uint32_t passes through unchanged.
  usb_device_props[USB_DEVICE_PROP_VENDOR_ID] = g_param_spec_uint("vendor-id", nullptr, nullptr, 0, G_MAXUINT32, 0, once);
  usb_device_props[USB_DEVICE_PROP_PRODUCT_ID] =
      g_param_spec_uint("product-id", nullptr, nullptr, 0, G_MAXUINT32, 0, once);
  // The one property that can be written after construction.
  usb_device_props[USB_DEVICE_PROP_STATUS] = g_param_spec_uint("status", nullptr, nullptr, 0, G_MAXUINT32, 0, rw);
  usb_device_props[USB_DEVICE_PROP_SUPPORTS_AUTO_SHARE] =
      g_param_spec_boolean("supports-auto-share", nullptr, nullptr, FALSE, once);
  usb_device_props[USB_DEVICE_PROP_AUTO_SHARE_KEY] =
      g_param_spec_string("auto-share-key", nullptr, nullptr, nullptr, once);
  usb_device_props[USB_DEVICE_PROP_FILTER_STRING] =
      g_param_spec_string("filter-string", nullptr, nullptr, nullptr, once);
  // Has to follow the last spec: it registers the slots from 1 up to the count, and each of them
  // must be filled by then.
  g_object_class_install_properties(object_class, USB_DEVICE_N_PROPS, usb_device_props);
}

// Nothing to do: the memory is already zeroed, and the construct properties are set right after
// this runs.
static void zul_usb_device_init(ZulUsbDevice *) {}

namespace zul::features::usb_device {

// Gives all eight properties, so none falls back to its default; an empty string is accepted,
// unlike NULL. The caller owns the new reference and must release it with g_object_unref.
ZulUsbDevice *create(const std::string &name, const std::string &device_spec, const std::string &auto_share_key,
                     const std::string &filter_string, std::uint32_t vendor_id, std::uint32_t product_id,
                     std::uint32_t status, bool supports_auto_share) {
  // The name and value pairs are C varargs ended by nullptr, so each value must have the exact
  // type its property reads. The braces fix that type, and for the flag they widen bool to the
  // int-sized gboolean.
  return ZUL_USB_DEVICE(g_object_new(ZUL_TYPE_USB_DEVICE, "name", name.c_str(), "device-spec", device_spec.c_str(),
                                     "vendor-id", guint{vendor_id}, "product-id", guint{product_id}, "status",
                                     guint{status}, "supports-auto-share", gboolean{supports_auto_share},
                                     "auto-share-key", auto_share_key.c_str(), "filter-string",
                                     filter_string.c_str(), nullptr));
}

// The text getters return copies, so the result does not depend on how long the device lives.
std::string name(ZulUsbDevice *self) { return usb_device_text(self->name); }
std::string device_spec(ZulUsbDevice *self) { return usb_device_text(self->device_spec); }
std::uint32_t vendor_id(ZulUsbDevice *self) { return self->vendor_id; }
std::uint32_t product_id(ZulUsbDevice *self) { return self->product_id; }
// Unlike the other values, this one can differ between two calls, since status stays writable.
std::uint32_t status(ZulUsbDevice *self) { return self->status; }
// gboolean is an int, and comparing with FALSE turns any nonzero value into true.
bool supports_auto_share(ZulUsbDevice *self) { return self->supports_auto_share != FALSE; }
std::string auto_share_key(ZulUsbDevice *self) { return usb_device_text(self->auto_share_key); }
std::string filter_string(ZulUsbDevice *self) { return usb_device_text(self->filter_string); }

// These calls emit the notify signal by hand and leave the value alone, so handlers run even when
// nothing has changed.
void notify_name(ZulUsbDevice *self) { usb_device_notify(self, USB_DEVICE_PROP_NAME); }
void notify_device_spec(ZulUsbDevice *self) { usb_device_notify(self, USB_DEVICE_PROP_DEVICE_SPEC); }
void notify_vendor_id(ZulUsbDevice *self) { usb_device_notify(self, USB_DEVICE_PROP_VENDOR_ID); }
void notify_product_id(ZulUsbDevice *self) { usb_device_notify(self, USB_DEVICE_PROP_PRODUCT_ID); }
// Setting status through g_object_set already emits this notification, so calling this as well
// would make handlers run a second time.
void notify_status(ZulUsbDevice *self) { usb_device_notify(self, USB_DEVICE_PROP_STATUS); }
void notify_supports_auto_share(ZulUsbDevice *self) { usb_device_notify(self, USB_DEVICE_PROP_SUPPORTS_AUTO_SHARE); }
void notify_auto_share_key(ZulUsbDevice *self) { usb_device_notify(self, USB_DEVICE_PROP_AUTO_SHARE_KEY); }
void notify_filter_string(ZulUsbDevice *self) { usb_device_notify(self, USB_DEVICE_PROP_FILTER_STRING); }

}  // namespace zul::features::usb_device
