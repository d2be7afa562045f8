/*
 * Describes video codecs by their capabilities and finds what two descriptions have in common, for
 * C++ callers and through a C interface. A flat list of capability values is split into flags and
 * per-kind lists of zero-based values, and put together again when the list is asked for.
 * CodecInfo is a counted handle on a shared record that nothing here changes once it is built,
 * apart from its reference count. The C functions check their pointers, then work on the same
 * records and hand out references or copies that the caller must release.
 */
#include <zul/display/codec_info.hpp>

#include <algorithm>

#include <glib.h>
#include <zul/core/fatal.hpp>
#include <zul/core/gtype.h>
#include <zul/core/sanitize.hpp>
#include <zul/log.hpp>
#include <zul/core/utf8.hpp>

namespace zul::display {
namespace {

// Both texts must be string literals: the C functions pass their data to g_strdup, which needs the
// terminating zero.
struct CapabilityNames {
  const char *name;
  const char *debug;
};
// Indexed by value.
constexpr CapabilityNames kCapabilities[] = {
    {"unknown", "Unknown"},
    {"colorspace_rgb", "ColorSpaceRGB"},
    {"colorspace_yuv_rec601", "ColorSpaceYUVRec601"},
    {"colorspace_yuv_rec709", "ColorSpaceYUVRec709"},
    {"colorspace_gray", "ColorSpaceGray"},
    {"colorspace_cmyk", "ColorSpaceCMYK"},
    {"colorspace_ycck", "ColorSpaceYCCK"},
    {"subsamp_444", "Subsamp444"},
    {"subsamp_422", "Subsamp422"},
    {"subsamp_420", "Subsamp420"},
    {"subsamp_440", "Subsamp440"},
    {"subsamp_411", "Subsamp411"},
    {"codec_profile_baseline", "ProfileBaseline"},
    {"codec_profile_main", "ProfileMain"},
    {"codec_profile_high", "ProfileHigh"},
    {"codec_profile_high10", "ProfileHigh10"},
    {"codec_profile_high422", "ProfileHigh422"},
    {"codec_profile_high444", "ProfileHigh444"},
    {"codec_profile_professional", "ProfileProfessional"},
    {"codec_quality_setting", "QualitySetting"},
    {"codec_tiles", "Tiles"},
    {"codec_tiles_group", "TilesGroup"},
    {"codec_lossless", "LosslessEncoding"},
    {"colorrange_full", "ColorRangeFull"},
    {"contenttype_qoi", "ContentTypeQOI"},
};
// Bounds every lookup in the table. The order of the entries is part of the contract: a new
// capability must stand at the index equal to its value.
constexpr std::uint32_t kCount = sizeof kCapabilities / sizeof kCapabilities[0];

// Offsets of the list enumerations onto capability values.
constexpr std::uint32_t kColorSpaceBase = 1, kSubsamplingBase = 7, kProfileBase = 12, kContentTypeQoi = 24;

// Turns zero-based list values back into capabilities: subsampling 2 with base 7 becomes 9,
// subsamp_420.
void append_all(std::vector<ZulDisplayCodecCapability> &out, const std::vector<std::uint32_t> &list,
                std::uint32_t base) {
  for (std::uint32_t v : list) out.push_back(static_cast<ZulDisplayCodecCapability>(v + base));
}

// Names are separated by single spaces; a sum beyond the table reads "unknown".
void append_names(std::string &out, const std::vector<std::uint32_t> &list, std::uint32_t base) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += codec_capability_name(static_cast<CodecCapability>(list[i] + base));
  }
}

// The first value of `first` that `second` also holds.
std::vector<std::uint32_t> first_shared(const std::vector<std::uint32_t> &first,
                                        const std::vector<std::uint32_t> &second) {
  // The order of the first list decides: {2, 0} against {0, 2} gives {2}.
  for (std::uint32_t v : first)
    if (std::find(second.begin(), second.end(), v) != second.end()) return {v};
  // Nothing shared leaves the list empty, which the C getters report as -1.
  return {};
}

// Relaxed is enough, since whoever adds a reference already holds one that keeps the record alive.
void ref(ZulDisplayCodecInfo *info) noexcept { info->refs.fetch_add(1, std::memory_order_relaxed); }
// The release and acquire ordering makes the other holders' last accesses complete before the
// record is deleted.
void unref(ZulDisplayCodecInfo *info) noexcept {
  if (info->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete info;
}

}  // namespace

// Ignores ASCII case, so "Codec_Tiles" gives 20. The search skips entry 0, because "unknown" and
// an unmatched name end in the same result.
CodecCapability codec_capability_from_name(std::string_view name) {
  std::string lower(name);
  for (char &c : lower) c = g_ascii_tolower(c);
  for (std::uint32_t v = 1; v < kCount; ++v)
    if (lower == kCapabilities[v].name) return static_cast<CodecCapability>(v);
  return ZUL_DISPLAY_CODEC_CAPABILITY_UNKNOWN;
}

// Values outside the table fall back to entry 0. The view covers a whole literal, so its data is
// zero-terminated and stays valid.
std::string_view codec_capability_name(CodecCapability capability) {
  const auto v = static_cast<std::uint32_t>(capability);
  return kCapabilities[v < kCount ? v : 0].name;
}

std::string_view codec_capability_debug_name(CodecCapability capability) {
  const auto v = static_cast<std::uint32_t>(capability);
  return kCapabilities[v < kCount ? v : 0].debug;
}

// The handle takes over the reference that the new record starts with; the destructor drops it.
CodecInfo::CodecInfo(std::string_view codec_name, std::uint32_t origin, const CodecCapabilities &capabilities)
    : inner_(new ZulDisplayCodecInfo) {
  ZulDisplayCodecInfo &r = *inner_;
  r.codec_name = codec_name;
  // Each range of values goes to its own list, less its base: 14 (codec_profile_high) is stored as
  // profile 2. Repeated flags collapse into one, repeated list values stay, and unknown or larger
  // values are dropped. The literal bounds must follow the table and the bases if either changes.
  for (CodecCapability c : capabilities.values) {
    const auto v = static_cast<std::uint32_t>(c);
    if (v >= 1 && v <= 6) r.color_spaces.push_back(v - kColorSpaceBase);
    else if (v >= 7 && v <= 11) r.subsampling_types.push_back(v - kSubsamplingBase);
    else if (v >= 12 && v <= 18) r.profiles.push_back(v - kProfileBase);
    else if (v == 19) r.quality_setting = true;
    else if (v == 20) r.tiles = true;
    else if (v == 21) r.tiles_group = true;
    else if (v == 22) r.lossless = true;
    else if (v == 23) r.full_range = true;
    else if (v == kContentTypeQoi) r.content_types.push_back(0);
  }
  // A server description keeps one value of each kind, the first given: profiles {1, 2} become
  // {1}. Other origins keep their full lists, in order, for matching.
  if (origin == static_cast<std::uint32_t>(CodecInfoOrigin::Server)) {
    for (auto *list : {&r.profiles, &r.content_types, &r.subsampling_types, &r.color_spaces})
      if (list->size() > 1) list->resize(1);
  }
}

// Copies share the record and cost one count.
CodecInfo::CodecInfo(const CodecInfo &other) noexcept : inner_(other.inner_) {
  if (inner_) ref(inner_);
}

CodecInfo::~CodecInfo() {
  if (inner_) unref(inner_);
}

// Adds a reference of its own, so the C caller's stays untouched and the handle's destructor stays
// balanced. The const is cast away because the count lives inside the record. The pointer must not
// be null.
CodecInfo CodecInfo::from_c(const ZulDisplayCodecInfo *info) noexcept {
  auto *p = const_cast<ZulDisplayCodecInfo *>(info);
  ref(p);
  return CodecInfo(p);
}

// The added reference belongs to the caller, who must unref it. This is what lets a temporary
// handle return its record.
ZulDisplayCodecInfo *CodecInfo::to_c() const noexcept {
  ref(inner_);
  return inner_;
}

// The order is fixed: flags, profiles, content types, subsampling, color spaces. It can differ
// from the order given to the constructor; only the order within each kind is kept.
CodecCapabilities CodecInfo::capabilities() const {
  const ZulDisplayCodecInfo &r = *inner_;
  CodecCapabilities out;
  if (r.quality_setting) out.values.push_back(ZUL_DISPLAY_CODEC_CAPABILITY_QUALITY_SETTING);
  if (r.tiles) out.values.push_back(ZUL_DISPLAY_CODEC_CAPABILITY_TILES);
  if (r.tiles_group) out.values.push_back(ZUL_DISPLAY_CODEC_CAPABILITY_TILES_GROUP);
  if (r.lossless) out.values.push_back(ZUL_DISPLAY_CODEC_CAPABILITY_LOSSLESS_ENCODING);
  if (r.full_range) out.values.push_back(ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_RANGE_FULL);
  append_all(out.values, r.profiles, kProfileBase);
  // QOI is the one content type known here, so the number of entries is all that counts.
  for (std::size_t i = 0; i < r.content_types.size(); ++i)
    out.values.push_back(ZUL_DISPLAY_CODEC_CAPABILITY_CONTENT_TYPE_QOI);
  append_all(out.values, r.subsampling_types, kSubsamplingBase);
  append_all(out.values, r.color_spaces, kColorSpaceBase);
  return out;
}

// Builds a new record holding what both sides support: flags must be set on both, and each list
// shrinks to one shared value or none. The variant comes from the argument alone; those of the two
// inputs are ignored.
CodecInfo CodecInfo::from_matching_info(const CodecInfo &first, const CodecInfo &second,
                                        std::optional<std::string_view> variant) {
  const ZulDisplayCodecInfo &a = *first.inner_, &b = *second.inner_;
  // Callers compare the names before they match two descriptions.
  if (a.codec_name != b.codec_name) zul::fatal("assertion failed: first.codec_name == second.codec_name");
  auto *r = new ZulDisplayCodecInfo;
  r->codec_name = a.codec_name;
  if (variant) r->codec_variant.emplace(*variant);
  r->quality_setting = a.quality_setting && b.quality_setting;
  r->tiles = a.tiles && b.tiles;
  r->tiles_group = a.tiles_group && b.tiles_group;
  r->lossless = a.lossless && b.lossless;
  r->full_range = a.full_range && b.full_range;
  // Swapping the arguments can change the outcome when several values are shared, as the first
  // description's order wins.
  r->profiles = first_shared(a.profiles, b.profiles);
  r->subsampling_types = first_shared(a.subsampling_types, b.subsampling_types);
  r->color_spaces = first_shared(a.color_spaces, b.color_spaces);
  if (!a.content_types.empty() && !b.content_types.empty()) r->content_types = {0};
  return CodecInfo(r);
}

// One line of key:value pairs with lists in parentheses. A record without a variant prints
// "default".
std::string CodecInfo::text() const {
  const ZulDisplayCodecInfo &r = *inner_;
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = "codec_name:" + r.codec_name;
  out += " codec_variant:" + r.codec_variant.value_or("default");
  out += std::string(" quality_setting:") + flag(r.quality_setting);
  out += std::string(" tiles:") + flag(r.tiles);
  out += std::string(" tiles_group:") + flag(r.tiles_group);
  out += std::string(" lossless:") + flag(r.lossless);
  out += std::string(" full_range:") + flag(r.full_range);
  out += " profiles:(";
  append_names(out, r.profiles, kProfileBase);
  out += ") content_types:(";
  for (std::size_t i = 0; i < r.content_types.size(); ++i) out += i ? " contenttype_qoi" : "contenttype_qoi";
  out += ") subsampling_types:(";
  append_names(out, r.subsampling_types, kSubsamplingBase);
  out += ") color_spaces:(";
  append_names(out, r.color_spaces, kColorSpaceBase);
  out += ')';
  return out;
}

}  // namespace zul::display

using zul::display::CodecCapabilities;
using zul::display::CodecInfo;

// An unknown name is logged and left out while the rest are kept, so the result can be shorter
// than the input. Order and duplicates are preserved.
CodecCapabilities _ZulDisplayCodecCapabilities::from_names(std::span<const std::string_view> names) {
  CodecCapabilities out;
  for (std::string_view name : names) {
    const auto c = zul::display::codec_capability_from_name(name);
    if (c == ZUL_DISPLAY_CODEC_CAPABILITY_UNKNOWN) {
      ZUL_LOG_INFO("ZUL:display-codec-capabilities", "Unknown capability named '{}', ignoring...",
                   zul::sanitize::sanitize_log(name));
      continue;
    }
    out.values.push_back(c);
  }
  return out;
}

// Values outside the table become "unknown", which from_names would drop again.
std::vector<std::string> _ZulDisplayCodecCapabilities::names() const {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (auto c : values) out.emplace_back(zul::display::codec_capability_name(c));
  return out;
}

// Removes all occurrences and keeps the order of the rest.
void _ZulDisplayCodecCapabilities::filter(ZulDisplayCodecCapability capability) {
  values.erase(std::remove(values.begin(), values.end(), capability), values.end());
}

bool _ZulDisplayCodecCapabilities::contain(ZulDisplayCodecCapability capability) const {
  return std::find(values.begin(), values.end(), capability) != values.end();
}

namespace {
// Fixes the argument name that the null check is given, so it is the same in each C function.
#define REQUIRE_INFO(p) ::zul::require_non_null((p), "info")
#define REQUIRE_CAPS(p) ::zul::require_non_null((p), "capabilities")

// Copying the boxed info adds a reference, so all copies are the same record.
ZulDisplayCodecInfo *info_copy(ZulDisplayCodecInfo *info) { return zul_display_codec_info_ref(info); }
// Null means that no variant was given, which is not the same as an empty one.
std::optional<std::string> optional_text(const gchar *text) {
  if (!text) return std::nullopt;
  return zul::utf8_lossy(text);
}
}  // namespace

extern "C" {

// The two types copy differently: capabilities can be changed through filter, so each boxed copy
// is a separate list, while infos are shared by count.
ZUL_DEFINE_BOXED_GET_TYPE(zul_display_codec_capabilities_get_type, "ZulDisplayCodecCapabilities",
                          zul_display_codec_capabilities_copy, zul_display_codec_capabilities_free)
ZUL_DEFINE_BOXED_GET_TYPE(zul_display_codec_info_get_type, "ZulDisplayCodecInfo", info_copy,
                          zul_display_codec_info_unref)

ZulDisplayCodecCapabilities *zul_display_codec_capabilities_new(const ZulDisplayCodecCapability *values,
                                                                gsize n_values) {
  // A null array is accepted only together with a count of zero.
  if (n_values) ZUL_REQUIRE_NON_NULL(values);
  return new CodecCapabilities(std::span<const ZulDisplayCodecCapability>(values, n_values));
}

ZulDisplayCodecCapabilities *zul_display_codec_capabilities_from_names(const gchar *const *names) {
  ZUL_REQUIRE_NON_NULL(names);
  // The list of names ends with a null pointer. The texts own the converted strings that the views
  // point into, so they must live until from_names returns; the result holds only values.
  std::vector<std::string> texts;
  for (const gchar *const *p = names; *p; ++p) texts.push_back(zul::utf8_lossy(*p));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  return new CodecCapabilities(CodecCapabilities::from_names(views));
}

ZulDisplayCodecCapabilities *zul_display_codec_capabilities_copy(const ZulDisplayCodecCapabilities *capabilities) {
  REQUIRE_CAPS(capabilities);
  return new CodecCapabilities(*capabilities);
}

void zul_display_codec_capabilities_free(ZulDisplayCodecCapabilities *capabilities) {
  REQUIRE_CAPS(capabilities);
  delete capabilities;
}

ZulDisplayCodecCapability zul_display_codec_capabilities_get(const ZulDisplayCodecCapabilities *capabilities,
                                                             gsize index) {
  REQUIRE_CAPS(capabilities);
  // An index past the end gives the unknown value instead of failing, so loop up to get_n rather
  // than until unknown appears.
  return index < capabilities->values.size() ? capabilities->values[index] : ZUL_DISPLAY_CODEC_CAPABILITY_UNKNOWN;
}

gsize zul_display_codec_capabilities_get_n(const ZulDisplayCodecCapabilities *capabilities) {
  REQUIRE_CAPS(capabilities);
  return capabilities->values.size();
}

gchar **zul_display_codec_capabilities_get_names(const ZulDisplayCodecCapabilities *capabilities) {
  REQUIRE_CAPS(capabilities);
  // The extra zeroed slot ends the array, so the caller can release it with g_strfreev.
  gchar **out = g_new0(gchar *, capabilities->values.size() + 1);
  for (std::size_t i = 0; i < capabilities->values.size(); ++i)
    out[i] = g_strdup(zul::display::codec_capability_name(capabilities->values[i]).data());
  return out;
}

void zul_display_codec_capabilities_filter(ZulDisplayCodecCapabilities *capabilities,
                                           ZulDisplayCodecCapability capability) {
  REQUIRE_CAPS(capabilities);
  capabilities->filter(capability);
}

gboolean zul_display_codec_capabilities_contain(const ZulDisplayCodecCapabilities *capabilities,
                                                ZulDisplayCodecCapability capability) {
  REQUIRE_CAPS(capabilities);
  return capabilities->contain(capability);
}

gchar *zul_display_codec_capability_get_name(ZulDisplayCodecCapability capability) {
  // The caller frees the copy with g_free; an unknown value still gives a text.
  return g_strdup(zul::display::codec_capability_name(capability).data());
}

ZulDisplayCodecInfo *zul_display_codec_info_new(const gchar *codec_name, guint32 origin,
                                                 const ZulDisplayCodecCapabilities *capabilities) {
  ZUL_REQUIRE_NON_NULL(codec_name);
  REQUIRE_CAPS(capabilities);
  // The temporary drops its own reference at the end of the statement, which leaves the caller
  // with the one from to_c.
  return CodecInfo(zul::utf8_lossy(codec_name), origin, *capabilities).to_c();
}

ZulDisplayCodecInfo *zul_display_codec_info_ref(ZulDisplayCodecInfo *info) {
  REQUIRE_INFO(info);
  // Returns the same pointer, so the caller may use either, but owes one more unref.
  info->refs.fetch_add(1, std::memory_order_relaxed);
  return info;
}

void zul_display_codec_info_unref(ZulDisplayCodecInfo *info) {
  REQUIRE_INFO(info);
  // The last unref deletes the record, and with it the string returned by get_codec_name.
  if (info->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete info;
}

const gchar *zul_display_codec_info_get_codec_name(const ZulDisplayCodecInfo *info) {
  REQUIRE_INFO(info);
  // Belongs to the record: valid while the caller holds a reference, and not to be freed.
  return info->codec_name.c_str();
}

// The result counts within its own kind and is not a capability value: subsamp_420 reads 2, not 9.
// If a client description lists several, only the first shows.
static gint first_or_minus_one(const std::vector<std::uint32_t> &list) {
  return list.empty() ? -1 : static_cast<gint>(list.front());
}

gint zul_display_codec_info_get_codec_profile(const ZulDisplayCodecInfo *info) {
  REQUIRE_INFO(info);
  return first_or_minus_one(info->profiles);
}

gint zul_display_codec_info_get_subsampling_type(const ZulDisplayCodecInfo *info) {
  REQUIRE_INFO(info);
  return first_or_minus_one(info->subsampling_types);
}

gint zul_display_codec_info_get_color_space(const ZulDisplayCodecInfo *info) {
  REQUIRE_INFO(info);
  return first_or_minus_one(info->color_spaces);
}

gint zul_display_codec_info_get_content_type(const ZulDisplayCodecInfo *info) {
  REQUIRE_INFO(info);
  // 0 stands for QOI, -1 for no content type.
  return info->content_types.empty() ? -1 : 0;
}

gboolean zul_display_codec_info_get_quality_setting(const ZulDisplayCodecInfo *info) {
  REQUIRE_INFO(info);
  return info->quality_setting;
}

gboolean zul_display_codec_info_get_tiles(const ZulDisplayCodecInfo *info) {
  REQUIRE_INFO(info);
  return info->tiles;
}

gboolean zul_display_codec_info_get_tiles_group(const ZulDisplayCodecInfo *info) {
  REQUIRE_INFO(info);
  return info->tiles_group;
}

gboolean zul_display_codec_info_get_lossless(const ZulDisplayCodecInfo *info) {
  REQUIRE_INFO(info);
  return info->lossless;
}

gboolean zul_display_codec_info_get_full_range(const ZulDisplayCodecInfo *info) {
  REQUIRE_INFO(info);
  return info->full_range;
}

ZulDisplayCodecCapabilities *zul_display_codec_info_get_capabilities(const ZulDisplayCodecInfo *info) {
  REQUIRE_INFO(info);
  // The handle holds a reference only during the call. The caller gets a new list and frees it.
  return new CodecCapabilities(CodecInfo::from_c(info).capabilities());
}

gchar *zul_display_codec_info_get_description(const ZulDisplayCodecInfo *info) {
  REQUIRE_INFO(info);
  return g_strdup(CodecInfo::from_c(info).text().c_str());
}

gboolean zul_display_codec_info_is_codec_variant(const ZulDisplayCodecInfo *info, const gchar *variant) {
  REQUIRE_INFO(info);
  ZUL_REQUIRE_NON_NULL(variant);
  // A record without a variant matches no text, not even the "default" that its description
  // prints.
  return info->codec_variant.has_value() && *info->codec_variant == zul::utf8_lossy(variant);
}

// Both descriptions must carry the same codec name, otherwise the match ends in a fatal error. The
// caller owns the returned reference.
ZulDisplayCodecInfo *zul_display_codec_info_match(const ZulDisplayCodecInfo *first, const ZulDisplayCodecInfo *second,
                                                  const gchar *variant) {
  ZUL_REQUIRE_NON_NULL(first);
  ZUL_REQUIRE_NON_NULL(second);
  // Must outlive the call below, which only gets a view of this text.
  const auto v = optional_text(variant);
  return CodecInfo::from_matching_info(CodecInfo::from_c(first), CodecInfo::from_c(second),
                                       v ? std::optional<std::string_view>(*v) : std::nullopt)
      .to_c();
}

ZulDisplayCodecInfo *zul_display_codec_info_match_capabilities(const ZulDisplayCodecInfo *info,
                                                               const gchar *codec_name, const gchar *variant,
                                                               const ZulDisplayCodecCapability *capabilities,
                                                               gsize n_capabilities) {
  REQUIRE_INFO(info);
  ZUL_REQUIRE_NON_NULL(codec_name);
  if (n_capabilities) REQUIRE_CAPS(capabilities);
  // The client origin keeps every listed capability; as a server description the list would be cut
  // to the first of each kind before matching.
  const CodecInfo client(zul::utf8_lossy(codec_name),
                         static_cast<std::uint32_t>(zul::display::CodecInfoOrigin::Client),
                         CodecCapabilities(std::span<const ZulDisplayCodecCapability>(capabilities, n_capabilities)));
  const auto v = optional_text(variant);
  // The given info goes first, so its order decides. If it names only profile 1 and the client
  // lists 0 and 1, the result is 1; if the client lists only 0, no profile is left.
  return CodecInfo::from_matching_info(CodecInfo::from_c(info), client,
                                       v ? std::optional<std::string_view>(*v) : std::nullopt)
      .to_c();
}

}  // extern "C"
