/* Codec descriptions and capability lists of the display protocol.
 *
 * A ZulDisplayCodecInfo is immutable and shared (atomic reference count):
 * a codec name, an optional variant, profiles, subsampling types, colour
 * spaces, content types and five feature flags, built from a codec name and
 * a list of capabilities. A ZulDisplayCodecCapabilities is a plain list of
 * capability values owned by one holder. Texts are read as UTF-8 with invalid
 * sequences replaced. A NULL where an object is required ends the process. */
#ifndef ZUL_DISPLAY_CODEC_INFO_H
#define ZUL_DISPLAY_CODEC_INFO_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef enum {
  ZUL_DISPLAY_CODEC_CAPABILITY_UNKNOWN = 0,
  ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_RGB = 1,
  ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC601 = 2,
  ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YUV_REC709 = 3,
  ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_GRAY = 4,
  ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_CMYK = 5,
  ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_YCCK = 6,
  ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_444 = 7,
  ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_422 = 8,
  ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420 = 9,
  ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_440 = 10,
  ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_411 = 11,
  ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_BASELINE = 12,
  ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_MAIN = 13,
  ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_HIGH = 14,
  ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_HIGH10 = 15,
  ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_HIGH422 = 16,
  ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_HIGH444 = 17,
  ZUL_DISPLAY_CODEC_CAPABILITY_PROFILE_PROFESSIONAL = 18,
  ZUL_DISPLAY_CODEC_CAPABILITY_QUALITY_SETTING = 19,
  ZUL_DISPLAY_CODEC_CAPABILITY_TILES = 20,
  ZUL_DISPLAY_CODEC_CAPABILITY_TILES_GROUP = 21,
  ZUL_DISPLAY_CODEC_CAPABILITY_LOSSLESS_ENCODING = 22,
  ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_RANGE_FULL = 23,
  ZUL_DISPLAY_CODEC_CAPABILITY_CONTENT_TYPE_QOI = 24,
} ZulDisplayCodecCapability;

/* Origin of a description: a decoder's (every value kept) or the server's
 * choice (only the first value of each list kept). */
typedef enum {
  ZUL_DISPLAY_CODEC_INFO_ORIGIN_CLIENT = 1,
  ZUL_DISPLAY_CODEC_INFO_ORIGIN_SERVER = 2,
} ZulDisplayCodecInfoOrigin;

typedef struct _ZulDisplayCodecCapabilities ZulDisplayCodecCapabilities;
typedef struct _ZulDisplayCodecInfo ZulDisplayCodecInfo;

ZUL_API GType zul_display_codec_capabilities_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_DISPLAY_CODEC_CAPABILITIES (zul_display_codec_capabilities_get_type ())
/* The values in order (values may be NULL when n_values is 0). */
ZUL_API ZulDisplayCodecCapabilities *zul_display_codec_capabilities_new (const ZulDisplayCodecCapability *values,
                                                                        gsize n_values);
/* From a NULL-terminated array of names; unknown names are dropped (and logged). */
ZUL_API ZulDisplayCodecCapabilities *zul_display_codec_capabilities_from_names (const gchar *const *names);
ZUL_API ZulDisplayCodecCapabilities *zul_display_codec_capabilities_copy (const ZulDisplayCodecCapabilities *capabilities);
ZUL_API void zul_display_codec_capabilities_free (ZulDisplayCodecCapabilities *capabilities);
/* Element index (UNKNOWN when out of range). */
ZUL_API ZulDisplayCodecCapability zul_display_codec_capabilities_get (const ZulDisplayCodecCapabilities *capabilities,
                                                                     gsize index);
ZUL_API gsize zul_display_codec_capabilities_get_n (const ZulDisplayCodecCapabilities *capabilities);
/* NULL-terminated; free with g_strfreev. */
ZUL_API gchar **zul_display_codec_capabilities_get_names (const ZulDisplayCodecCapabilities *capabilities);
/* Removes every occurrence of the value. */
ZUL_API void zul_display_codec_capabilities_filter (ZulDisplayCodecCapabilities *capabilities,
                                                    ZulDisplayCodecCapability capability);
ZUL_API gboolean zul_display_codec_capabilities_contain (const ZulDisplayCodecCapabilities *capabilities,
                                                         ZulDisplayCodecCapability capability);
/* "subsamp_420"; free with g_free. */
ZUL_API gchar *zul_display_codec_capability_get_name (ZulDisplayCodecCapability capability);

ZUL_API GType zul_display_codec_info_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_DISPLAY_CODEC_INFO (zul_display_codec_info_get_type ())
ZUL_API ZulDisplayCodecInfo *zul_display_codec_info_new (const gchar *codec_name, guint32 origin,
                                                         const ZulDisplayCodecCapabilities *capabilities);
ZUL_API ZulDisplayCodecInfo *zul_display_codec_info_ref (ZulDisplayCodecInfo *info);
ZUL_API void zul_display_codec_info_unref (ZulDisplayCodecInfo *info);
/* Borrowed. */
ZUL_API const gchar *zul_display_codec_info_get_codec_name (const ZulDisplayCodecInfo *info);
/* The first value of the list, or -1 when it is empty. */
ZUL_API gint zul_display_codec_info_get_codec_profile (const ZulDisplayCodecInfo *info);
ZUL_API gint zul_display_codec_info_get_subsampling_type (const ZulDisplayCodecInfo *info);
ZUL_API gint zul_display_codec_info_get_color_space (const ZulDisplayCodecInfo *info);
/* 0 when the description has a content type, -1 otherwise. */
ZUL_API gint zul_display_codec_info_get_content_type (const ZulDisplayCodecInfo *info);
ZUL_API gboolean zul_display_codec_info_get_quality_setting (const ZulDisplayCodecInfo *info);
ZUL_API gboolean zul_display_codec_info_get_tiles (const ZulDisplayCodecInfo *info);
ZUL_API gboolean zul_display_codec_info_get_tiles_group (const ZulDisplayCodecInfo *info);
ZUL_API gboolean zul_display_codec_info_get_lossless (const ZulDisplayCodecInfo *info);
ZUL_API gboolean zul_display_codec_info_get_full_range (const ZulDisplayCodecInfo *info);
/* New list; free with zul_display_codec_capabilities_free. */
ZUL_API ZulDisplayCodecCapabilities *zul_display_codec_info_get_capabilities (const ZulDisplayCodecInfo *info);
/* One line; free with g_free. */
ZUL_API gchar *zul_display_codec_info_get_description (const ZulDisplayCodecInfo *info);
ZUL_API gboolean zul_display_codec_info_is_codec_variant (const ZulDisplayCodecInfo *info, const gchar *variant);
/* What both support; the names must agree. variant may be NULL. */
ZUL_API ZulDisplayCodecInfo *zul_display_codec_info_match (const ZulDisplayCodecInfo *first,
                                                           const ZulDisplayCodecInfo *second,
                                                           const gchar *variant);
ZUL_API ZulDisplayCodecInfo *zul_display_codec_info_match_capabilities (const ZulDisplayCodecInfo *info,
                                                                        const gchar *codec_name,
                                                                        const gchar *variant,
                                                                        const ZulDisplayCodecCapability *capabilities,
                                                                        gsize n_capabilities);

G_END_DECLS

#endif /* ZUL_DISPLAY_CODEC_INFO_H */
