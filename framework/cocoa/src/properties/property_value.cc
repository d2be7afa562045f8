// The conversions between GValues, the core form, the viewer's form and the
// value objects.
#include <zul/cocoa/property_value.hpp>

#include <fmt/format.h>

#include <zul/core/enum_text.hpp>
#include <zul/core/fatal.hpp>
#include <zul/zul-channel-enum-types.h>
#include <zul/zul-core-enum-types.h>
#include <zul/zul-display-channel.h>
#include <zul/zul-display-layout.h>
#include <zul/zul-display.h>
#include <zul/zul-rect.h>
#include <zul/zul-session-enum-types.h>
#include <zul/zul-stats.h>

// Converts property values between three forms: GLib values, the core's PropertyValue variant, and
// the viewer's cached values with their shared objects. Chaining from_value and to_cocoa takes a
// value from GLib to the viewer, and from_cocoa with to_value takes it back, so a new property
// type needs a branch in each direction it travels. Helpers that read the viewer's objects skip
// null entries instead of failing. The constructor here keeps the non-null heads and measures the
// rectangle around those that have an area: 1920x1080 at 0,0 beside 1280x1024 at 1920,0 gives
// 3200x1080.
ZulCocoaDisplayLayout::ZulCocoaDisplayLayout(const std::vector<std::shared_ptr<ZulCocoaDisplayHead>> &heads) {
  heads_.reserve(heads.size());
  for (const auto &h : heads)
    if (h) heads_.push_back(h);
  // The union of the heads' rectangles; an empty rectangle adds nothing.
  bool any = false;
  // These corners mean nothing until any is true, which is why the final size tests any and not
  // the numbers.
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (const auto &h : heads_) {
    if (h->width == 0 || h->height == 0) continue;
    double hx0 = h->x, hy0 = h->y, hx1 = hx0 + h->width, hy1 = hy0 + h->height;
    // The first head with an area sets the bounds outright. Growing them from 0,0 instead would
    // pull the origin in: a lone 800x600 head at 1920,0 must measure 800x600, not 2720x600.
    if (!any) {
      x0 = hx0, y0 = hy0, x1 = hx1, y1 = hy1;
      any = true;
      continue;
    }
    x0 = std::min(x0, hx0), y0 = std::min(y0, hy0), x1 = std::max(x1, hx1), y1 = std::max(y1, hy1);
  }
  // Only the extent is kept, not where it starts. Heads may lie at negative coordinates: one from
  // -1280 to 0 beside one from 0 to 1920 gives a width of 1920 - (-1280) = 3200.
  virtual_size_ = any ? ZulCocoaSize{x1 - x0, y1 - y0} : ZulCocoaSize{};
}

namespace zul::cocoa::properties {

namespace {

// GLib keeps a pointer to this table after registration and does not copy it, so it must have
// static storage and end with the all-null entry. The numbers are what travels in
// UsbServiceStatus, so renumbering an entry changes the meaning of values on both sides.
const GEnumValue kPropertyUsbServiceStatusValues[] = {
    {0, "ZUL_USB_SERVICE_STATUS_NOT_INSTALLED", "not-installed"},
    {1, "ZUL_USB_SERVICE_STATUS_NOT_RUNNING", "not-running"},
    {2, "ZUL_USB_SERVICE_STATUS_UNAUTHORIZED", "unauthorized"},
    {3, "ZUL_USB_SERVICE_STATUS_CONNECTED", "connected"},
    {4, "ZUL_USB_SERVICE_STATUS_IN_USE", "in-use"},
    {0, nullptr, nullptr},
};

// Works for every enum type, because GLib stores them all as a signed int. The caller must have
// checked the value's type first. The cast is undone by the opposite cast in to_value, so the bits
// survive a round trip.
std::uint32_t property_enum(const GValue *v) { return static_cast<std::uint32_t>(g_value_get_enum(v)); }

template <class T>
std::string property_opt_text(const std::optional<T> &v) {
  return v ? fmt::format("{}", *v) : std::string("None");
}

}  // namespace

namespace {

// The names debug_text puts in front of a payload. A new PropertyType needs an entry here as well
// as a branch in the converters.
constexpr auto kPropertyValueTypeTexts = zul::enum_texts<PropertyType>({
    {PropertyType::Boolean, "Boolean"},
    {PropertyType::ClientStatus, "ClientStatus"},
    {PropertyType::NetworkStatus, "NetworkStatus"},
    {PropertyType::Double, "Double"},
    {PropertyType::FeatureStatus, "FeatureStatus"},
    {PropertyType::WebcamDevices, "WebcamDevices"},
    {PropertyType::UsbDevices, "UsbDevices"},
    {PropertyType::UsbServiceStatus, "UsbServiceStatus"},
    {PropertyType::Collaborators, "Collaborators"},
    {PropertyType::QualityMode, "QualityMode"},
    {PropertyType::DisplayLayout, "DisplayLayout"},
    {PropertyType::ConnectionStats, "ConnectionStats"},
    {PropertyType::TransportType, "TransportType"},
    {PropertyType::String, "String"},
    {PropertyType::DisplayCaps, "DisplayCaps"},
    {PropertyType::FeatureSetting, "FeatureSetting"},
});
// Stops the build when a type between the first and last enumerators has no text. If a type is
// added after FeatureSetting, the upper bound here has to move with it, or the new one goes
// unchecked.
static_assert(kPropertyValueTypeTexts.covers(PropertyType::Boolean, PropertyType::FeatureSetting));

}  // namespace

// A number outside the table still yields printable text, so the result can go straight into a log
// line without a null test.
const char *to_text(PropertyType type) noexcept { return kPropertyValueTypeTexts.c_str(type, "Unknown"); }

// Builds "Type(payload)", for example Boolean(true) or Double(1.5). The type name comes from the
// variant's active alternative and the payload from the visitor. Lists show only how many items
// they hold, while strings are written out in full between quotes, so a caller that logs this text
// logs the string's content too.
std::string debug_text(const PropertyValue &value) {
  std::string payload = std::visit(
      [](const auto &v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Each alternative picks its branch at compile time. The last branch prints the bare
        // number and serves the enum-like types; an alternative whose value fmt cannot format
        // fails to compile there instead of printing something wrong.
        if constexpr (std::is_same_v<T, Boolean>) return v.value ? "true" : "false";
        else if constexpr (std::is_same_v<T, Double>) return fmt::format("{}", v.value);
        else if constexpr (std::is_same_v<T, QualityMode>)
          return fmt::format("{}, [{}, {}, {}, {}]", v.value.mode, v.value.bounds[0], v.value.bounds[1],
                             v.value.bounds[2], v.value.bounds[3]);
        else if constexpr (std::is_same_v<T, String>) return v.value ? "\"" + *v.value + "\"" : "None";
        else if constexpr (std::is_same_v<T, WebcamDevices> || std::is_same_v<T, UsbDevices> ||
                           std::is_same_v<T, Collaborators> || std::is_same_v<T, DisplayLayout>)
          return fmt::format("{} items", v.value.size());
        else if constexpr (std::is_same_v<T, ConnectionStatsValue>)
          return v.value ? fmt::format("fps {}, latency {}", v.value->fps, v.value->latency) : "None";
        else if constexpr (std::is_same_v<T, DisplayCapsValue>)
          return v.value ? fmt::format("{}, {}, {}", v.value->max_heads, v.value->max_head_width,
                                       v.value->max_head_height)
                         : "None";
        else return fmt::format("{}", v.value);
      },
      value);
  return fmt::format("{}({})", to_text(type_of(value)), payload);
}

// Gives the GType that from_value compares with and to_value creates, so both sides agree on one
// registration.
GType usb_service_status_type() {
  // The static runs its initialiser once, even with several threads calling. The lookup by name
  // comes first because GLib refuses a second registration of the same name; when the type already
  // exists, that one is used and the local table is not.
  static GType type = [] {
    GType existing = g_type_from_name("ZulUsbServiceStatus");
    return existing != 0 ? existing
                         : g_enum_register_static(g_intern_static_string("ZulUsbServiceStatus"),
                                                  kPropertyUsbServiceStatusValues);
  }();
  return type;
}

// Reads a core layout into plain heads that own their strings and no longer depend on the layout.
// A null layout gives an empty list, the same as a layout without heads, and null heads are
// skipped, so the result can be shorter than n.
PropertyValue display_layout(const ZulDisplayLayout *layout) {
  DisplayLayout out;
  if (layout == nullptr) return out;
  guint n = zul_display_layout_get_n_heads(layout);
  for (guint i = 0; i < n; ++i) {
    ZulDisplayHead *h = zul_display_layout_get_head(layout, i);
    if (h == nullptr) continue;
    DisplayHead head;
    // The getter returns an allocated string, copied and then released here. A head without a name
    // keeps the default name and stays in the list.
    if (gchar *name = zul_display_head_get_name(h)) {
      head.name = name;
      g_free(name);
    }
    head.is_primary = zul_display_head_is_primary(h) != FALSE;
    ZulRect r{};
    zul_display_head_get_rect(h, &r);
    head.x = r.x, head.y = r.y, head.width = r.width, head.height = r.height;
    head.dpi = zul_display_head_get_dpi(h);
    out.value.push_back(std::move(head));
  }
  return out;
}

// Picks the conversion by the GValue's type and answers an error for types it does not know.
// WebcamDevices, UsbDevices and Collaborators have no branch, so they cannot arrive this way. Null
// boxed values, strings and objects are accepted and become an empty or default value, not an
// error.
wuk::Result<PropertyValue, std::string> from_value(const GValue *v) {
  GType t = G_VALUE_TYPE(v);
  if (t == G_TYPE_BOOLEAN) return PropertyValue(Boolean{g_value_get_boolean(v) != FALSE});
  if (t == ZUL_TYPE_CLIENT_STATUS) return PropertyValue(ClientStatus{property_enum(v)});
  if (t == ZUL_TYPE_NETWORK_STATUS) return PropertyValue(NetworkStatus{property_enum(v)});
  if (t == G_TYPE_DOUBLE) return PropertyValue(Double{g_value_get_double(v)});
  if (t == ZUL_TYPE_FEATURE_STATUS) return PropertyValue(FeatureStatus{property_enum(v)});
  if (t == ZUL_TYPE_FEATURE_SETTING) return PropertyValue(FeatureSetting{property_enum(v)});
  if (t == usb_service_status_type()) return PropertyValue(UsbServiceStatus{property_enum(v)});
  if (t == ZUL_TYPE_DISPLAY_QUALITY) {
    // The bounds the display holds are its own business: the viewer's form
    // carries the mode, the bounds are the fixed ones.
    auto *q = static_cast<const ZulDisplayQuality *>(g_value_get_boxed(v));
    // Only the lowest bit of the mode survives, so mode 3 becomes 1 and mode 2 becomes 0. A null
    // quality counts as mode 0.
    return PropertyValue(QualityMode{Quality{q != nullptr ? (q->mode & 1u) : 0u, kFixedQualityBounds}});
  }
  if (t == G_TYPE_STRING) {
    const char *s = g_value_get_string(v);
    // Null and the empty string stay distinct: the first becomes no value, the second a present,
    // zero-length text. to_value makes the same distinction on the way back.
    return PropertyValue(String{s != nullptr ? std::optional<std::string>(s) : std::nullopt});
  }
  if (t == ZUL_TYPE_DISPLAY_LAYOUT)
    return display_layout(static_cast<const ZulDisplayLayout *>(g_value_get_boxed(v)));
  // Stats are objects and may be of a derived class, so the test asks for ancestry. An equality
  // test like the others would turn a subclass away as unknown.
  if (g_type_is_a(t, ZUL_TYPE_STATS)) {
    auto *stats = static_cast<ZulStats *>(g_value_get_object(v));
    if (stats == nullptr) return PropertyValue(ConnectionStatsValue{});
    ConnectionStats s;
    gint64 first = 0, latency = 0;
    guint fps = 0;
    // g_object_get writes through these pointers using each property's own type, so the variables
    // must match in width: 64 bits for the two times, unsigned int for fps. The closing nullptr
    // ends the argument list and cannot be left out.
    g_object_get(stats, "time-to-first-frame", &first, "fps", &fps, "latency", &latency, nullptr);
    s.connect_to_first_frame_duration = first, s.fps = fps, s.latency = latency;
    s.bytes_received = zul_stats_get_bytes_received(stats);
    return PropertyValue(ConnectionStatsValue{s});
  }
  if (t == ZUL_TYPE_DISPLAY_CAPS) {
    auto *c = static_cast<const ZulDisplayCaps *>(g_value_get_boxed(v));
    if (c == nullptr) return PropertyValue(DisplayCapsValue{});
    return PropertyValue(DisplayCapsValue{DisplayCaps{c->max_heads, c->max_head_width, c->max_head_height}});
  }
  if (t == ZUL_TYPE_TRANSPORT_TYPE) return PropertyValue(TransportType{property_enum(v)});
  return wuk::err(std::string("unknown type"));
}

// The reverse of from_value. The variant is taken by value, and each branch initialises an
// OwnedValue with its GType before setting the content, as GLib requires the type to be there
// first.
wuk::Result<OwnedValue, std::string> to_value(PropertyValue value) {
  // The type given here must be a registered enum type, since g_value_set_enum rejects a value
  // initialised with anything else.
  auto enum_value = [](GType type, std::uint32_t n) {
    OwnedValue out(type);
    g_value_set_enum(out.get(), static_cast<gint>(n));
    return out;
  };
  return std::visit(
      [&](auto &v) -> wuk::Result<OwnedValue, std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Boolean>) {
          OwnedValue out(G_TYPE_BOOLEAN);
          g_value_set_boolean(out.get(), v.value ? TRUE : FALSE);
          return out;
        } else if constexpr (std::is_same_v<T, Double>) {
          OwnedValue out(G_TYPE_DOUBLE);
          g_value_set_double(out.get(), v.value);
          return out;
        } else if constexpr (std::is_same_v<T, ClientStatus>) {
          return enum_value(ZUL_TYPE_CLIENT_STATUS, v.value);
        } else if constexpr (std::is_same_v<T, NetworkStatus>) {
          return enum_value(ZUL_TYPE_NETWORK_STATUS, v.value);
        } else if constexpr (std::is_same_v<T, FeatureStatus>) {
          return enum_value(ZUL_TYPE_FEATURE_STATUS, v.value);
        } else if constexpr (std::is_same_v<T, FeatureSetting>) {
          return enum_value(ZUL_TYPE_FEATURE_SETTING, v.value);
        } else if constexpr (std::is_same_v<T, UsbServiceStatus>) {
          return enum_value(usb_service_status_type(), v.value);
        } else if constexpr (std::is_same_v<T, TransportType>) {
          return enum_value(ZUL_TYPE_TRANSPORT_TYPE, v.value);
        } else if constexpr (std::is_same_v<T, QualityMode>) {
          const Quality &q = v.value;
          // The low mode bit selects which pair of the four bounds is sent: mode 0 takes bounds[0]
          // and bounds[1], mode 1 takes bounds[2] and bounds[3].
          bool sharp = (q.mode & 1u) != 0;
          ZulDisplayQuality dq{q.mode, sharp ? q.bounds[2] : q.bounds[0], sharp ? q.bounds[3] : q.bounds[1]};
          OwnedValue out(ZUL_TYPE_DISPLAY_QUALITY);
          // Setting a boxed value copies it, which is what allows dq to live on the stack.
          g_value_set_boxed(out.get(), &dq);
          return out;
        } else if constexpr (std::is_same_v<T, DisplayLayout>) {
          std::vector<ZulDisplayHead *> heads;
          for (const auto &h : v.value) {
            // The rectangle is needed only to build the head and is freed straight afterwards.
            ZulRect *r = zul_rect_new(h.x, h.y, h.width, h.height);
            heads.push_back(zul_display_head_new(h.name.c_str(), r, h.is_primary, h.dpi));
            g_free(r);
          }
          // An empty list passes a null pointer with a count of zero, since data() of an empty
          // vector need not be null. The heads are released once the layout is built, so the array
          // serves only for the construction.
          ZulDisplayLayout *layout = zul_display_layout_new(heads.size(), heads.empty() ? nullptr : heads.data());
          for (ZulDisplayHead *h : heads) zul_display_head_free(h);
          OwnedValue out(ZUL_TYPE_DISPLAY_LAYOUT);
          // Take, not set: the GValue becomes the owner of the layout. Setting it would make a
          // copy and leak this one.
          g_value_take_boxed(out.get(), layout);
          return out;
        } else if constexpr (std::is_same_v<T, String>) {
          OwnedValue out(G_TYPE_STRING);
          g_value_set_string(out.get(), v.value ? v.value->c_str() : nullptr);
          return out;
        } else if constexpr (std::is_same_v<T, ConnectionStatsValue> || std::is_same_v<T, DisplayCapsValue>) {
          zul::fatal("not implemented");
        } else {
          // WebcamDevices, UsbDevices and Collaborators end here. They travel as plain lists and
          // have no GValue form in from_value either.
          return wuk::err(std::string("unsupported type"));
        }
      },
      value);
}

// Folds core statuses into the viewer's range of 0 to 6. Values 0 to 5 pass through and everything
// above becomes 6, so a status the viewer has no number for still gets a valid one.
std::uint32_t cocoa_client_status(std::uint32_t core_status) noexcept {
  return core_status <= 5 ? core_status : 6;
}
// Maps the viewer's 0 to 5 to themselves and 6 to core 7. It is not an exact inverse: core 6
// becomes 6 in cocoa_client_status and comes back as 7. A number of 7 or more is a programming
// error and ends in fatal.
std::uint32_t core_client_status(std::uint32_t cocoa_status) noexcept {
  static constexpr std::uint32_t table[] = {0, 1, 2, 3, 4, 5, 7};
  if (cocoa_status >= std::size(table)) zul::fatal(fmt::format("client status {} out of range", cocoa_status));
  return table[cocoa_status];
}

std::vector<std::shared_ptr<ZulCocoaWebcamDevice>> into_objects(const std::vector<WebcamDevice> &devices) {
  std::vector<std::shared_ptr<ZulCocoaWebcamDevice>> out;
  for (const auto &d : devices) out.push_back(ZulCocoaWebcamDevice::withIdAndName(d.id, d.name));
  return out;
}
std::vector<std::shared_ptr<ZulCocoaUsbDevice>> into_objects(const std::vector<UsbDevice> &devices) {
  std::vector<std::shared_ptr<ZulCocoaUsbDevice>> out;
  // The initialisers are positional and both leading fields are text, so the compiler would not
  // notice a swap. The spec comes first here, whereas the UsbDevice built in
  // usb_devices_from_objects starts with the name.
  for (const auto &d : devices)
    out.push_back(ZulCocoaUsbDevice::with({d.device_spec, d.name, d.vendor_id, d.product_id,
                                           static_cast<std::int32_t>(d.status), d.supports_auto_share,
                                           d.auto_share_key, d.filter_string}));
  return out;
}
std::vector<std::shared_ptr<ZulCocoaCollaborator>> into_objects(const std::vector<Collaborator> &collaborators) {
  std::vector<std::shared_ptr<ZulCocoaCollaborator>> out;
  for (const auto &c : collaborators) out.push_back(ZulCocoaCollaborator::withUsername(c.username, c.num_clients));
  return out;
}
std::shared_ptr<ZulCocoaDisplayLayout> into_object(const std::vector<DisplayHead> &heads) {
  std::vector<std::shared_ptr<ZulCocoaDisplayHead>> objects;
  for (const auto &h : heads)
    objects.push_back(std::make_shared<ZulCocoaDisplayHead>(
        ZulCocoaDisplayHead{h.name, h.is_primary, h.x, h.y, h.width, h.height, h.dpi}));
  // The layout's constructor works out the virtual size, so nothing about it is passed on.
  return std::make_shared<ZulCocoaDisplayLayout>(objects);
}
std::shared_ptr<ZulCocoaConnectionStats> into_object(const std::optional<ConnectionStats> &stats) {
  // Absent statistics become an object full of zeros, so the viewer gets an object in either case
  // but cannot tell missing figures from real zeros.
  if (!stats) return std::make_shared<ZulCocoaConnectionStats>(0, 0, 0, 0);
  // The viewer reads the latency in milliseconds; the core keeps microseconds.
  return std::make_shared<ZulCocoaConnectionStats>(stats->connect_to_first_frame_duration, stats->fps,
                                                   stats->latency / 1000, stats->bytes_received);
}
std::shared_ptr<ZulCocoaDisplayCaps> into_object(const std::optional<DisplayCaps> &caps) {
  // As with the statistics, missing caps turn into zeros and not into a null object.
  if (!caps) return std::make_shared<ZulCocoaDisplayCaps>(0, 0, 0);
  return std::make_shared<ZulCocoaDisplayCaps>(caps->max_heads, caps->max_head_width, caps->max_head_height);
}

// The reverse of building head objects. Null heads and heads without a name are dropped without a
// message, so the result can be shorter than the input; order is kept.
std::vector<DisplayHead> heads_from_objects(const std::vector<std::shared_ptr<ZulCocoaDisplayHead>> &heads) {
  std::vector<DisplayHead> out;
  for (const auto &h : heads) {
    if (!h || !h->name) continue;
    out.push_back(DisplayHead{*h->name, h->isPrimary, h->x, h->y, h->width, h->height, h->dpi});
  }
  return out;
}
// A null layout yields no heads. The virtual size is not carried over, as it follows from the
// heads.
std::vector<DisplayHead> heads_from_layout(const std::shared_ptr<ZulCocoaDisplayLayout> &layout) {
  return layout ? heads_from_objects(layout->heads()) : std::vector<DisplayHead>{};
}
std::vector<UsbDevice> usb_devices_from_objects(const std::vector<std::shared_ptr<ZulCocoaUsbDevice>> &devices) {
  std::vector<UsbDevice> out;
  for (const auto &d : devices) {
    // Name and spec are both needed to describe a device, so one that lacks either is left out.
    // The auto-share key and the filter are optional and a missing one becomes an empty text,
    // after which the two cases look alike.
    if (!d || !d->name() || !d->deviceSpec()) continue;
    out.push_back(UsbDevice{*d->name(), *d->deviceSpec(), d->vendorId(), d->productId(),
                            static_cast<std::uint32_t>(d->status()), d->supportsAutoShare(),
                            d->autoShareKey().value_or(""), d->filterString().value_or("")});
  }
  return out;
}
std::vector<WebcamDevice> webcam_devices_from_objects(
    const std::vector<std::shared_ptr<ZulCocoaWebcamDevice>> &devices) {
  std::vector<WebcamDevice> out;
  // Only null entries are skipped; unlike USB devices and collaborators, no field is tested.
  for (const auto &d : devices)
    if (d) out.push_back(WebcamDevice{d->id(), d->name()});
  return out;
}
std::vector<Collaborator> collaborators_from_objects(
    const std::vector<std::shared_ptr<ZulCocoaCollaborator>> &collaborators) {
  std::vector<Collaborator> out;
  for (const auto &c : collaborators)
    if (c && c->username()) out.push_back(Collaborator{*c->username(), c->numClients()});
  return out;
}

// Wraps each core alternative in the viewer's matching one. Most carry the same number across. The
// client status is renumbered, QualityMode keeps its mode and loses its bounds, and the list and
// record types become shared objects. The visitor takes a mutable reference so that the string can
// be moved out of the local copy.
cache::PropertyValue to_cocoa(PropertyValue value) {
  return std::visit(
      [](auto &v) -> cache::PropertyValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ClientStatus>) return cache::ClientStatus{cocoa_client_status(v.value)};
        else if constexpr (std::is_same_v<T, Boolean>) return cache::Boolean{v.value};
        else if constexpr (std::is_same_v<T, NetworkStatus>) return cache::NetworkStatus{v.value};
        else if constexpr (std::is_same_v<T, Double>) return cache::Double{v.value};
        else if constexpr (std::is_same_v<T, FeatureStatus>) return cache::FeatureStatus{v.value};
        else if constexpr (std::is_same_v<T, FeatureSetting>) return cache::FeatureSetting{v.value};
        else if constexpr (std::is_same_v<T, UsbServiceStatus>) return cache::UsbServiceStatus{v.value};
        else if constexpr (std::is_same_v<T, TransportType>) return cache::TransportType{v.value};
        else if constexpr (std::is_same_v<T, QualityMode>) return cache::QualityMode{v.value.mode};
        else if constexpr (std::is_same_v<T, String>) return cache::String{std::move(v.value)};
        else if constexpr (std::is_same_v<T, WebcamDevices>) return cache::WebcamDevices{into_objects(v.value)};
        else if constexpr (std::is_same_v<T, UsbDevices>) return cache::UsbDevices{into_objects(v.value)};
        else if constexpr (std::is_same_v<T, Collaborators>) return cache::Collaborators{into_objects(v.value)};
        else if constexpr (std::is_same_v<T, DisplayLayout>) return cache::DisplayLayout{into_object(v.value)};
        else if constexpr (std::is_same_v<T, ConnectionStatsValue>) return cache::ConnectionStats{into_object(v.value)};
        else return cache::DisplayCaps{into_object(v.value)};
      },
      value);
}

// The way back from the viewer's form. Bounds lost in to_cocoa are filled in again from
// kFixedQualityBounds, and lists can come back shorter because the helpers drop unusable entries.
// A client status above 6 ends in fatal.
PropertyValue from_cocoa(cache::PropertyValue value) {
  return std::visit(
      [](auto &v) -> PropertyValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cache::ClientStatus>) return ClientStatus{core_client_status(v.value)};
        else if constexpr (std::is_same_v<T, cache::Boolean>) return Boolean{v.value};
        else if constexpr (std::is_same_v<T, cache::NetworkStatus>) return NetworkStatus{v.value};
        else if constexpr (std::is_same_v<T, cache::Double>) return Double{v.value};
        else if constexpr (std::is_same_v<T, cache::FeatureStatus>) return FeatureStatus{v.value};
        else if constexpr (std::is_same_v<T, cache::FeatureSetting>) return FeatureSetting{v.value};
        else if constexpr (std::is_same_v<T, cache::UsbServiceStatus>) return UsbServiceStatus{v.value};
        else if constexpr (std::is_same_v<T, cache::TransportType>) return TransportType{v.value};
        else if constexpr (std::is_same_v<T, cache::QualityMode>) return QualityMode{Quality{v.value, kFixedQualityBounds}};
        else if constexpr (std::is_same_v<T, cache::String>) return String{std::move(v.value)};
        else if constexpr (std::is_same_v<T, cache::WebcamDevices>) return WebcamDevices{webcam_devices_from_objects(v.value)};
        else if constexpr (std::is_same_v<T, cache::UsbDevices>) return UsbDevices{usb_devices_from_objects(v.value)};
        else if constexpr (std::is_same_v<T, cache::Collaborators>) return Collaborators{collaborators_from_objects(v.value)};
        else if constexpr (std::is_same_v<T, cache::DisplayLayout>) return DisplayLayout{heads_from_layout(v.value)};
        else zul::fatal("not implemented");
      },
      value);
}

}  // namespace zul::cocoa::properties
