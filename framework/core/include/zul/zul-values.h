/* Shared value types: channel names, protocol versions, software and system
 * descriptions.
 *
 * ZulChannelName and ZulSoftwareInfo are reference-counted boxed types
 * (_ref/_unref, atomic counts); ZulProtocolVersion is a plain boxed value
 * (_copy/_free). All are immutable. A NULL where an object or a text is
 * required ends the process with "assertion failed: !<argument>.is_null()". */
#ifndef ZUL_VALUES_H
#define ZUL_VALUES_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef enum {
  ZUL_OS_FAMILY_OTHER = 0,
  ZUL_OS_FAMILY_LINUX = 1,
  ZUL_OS_FAMILY_WINDOWS = 2,
  ZUL_OS_FAMILY_MACOS = 3,
} ZulOsFamily;

/* A channel name: optional namespace and name; text form "namespace::name". */
typedef struct _ZulChannelName ZulChannelName;

ZUL_API GType zul_channel_name_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_CHANNEL_NAME (zul_channel_name_get_type ())
/* namespace may be NULL (no namespace); both texts are copied as they are. */
ZUL_API ZulChannelName *zul_channel_name_new (const char *namespace_, const char *name);
/* NULL when the text is not valid UTF-8 or is not "name" or "namespace::name". */
ZUL_API ZulChannelName *zul_channel_name_new_from_string (const char *text);
ZUL_API ZulChannelName *zul_channel_name_ref (ZulChannelName *channel_name);
ZUL_API void zul_channel_name_unref (ZulChannelName *channel_name);
/* Borrowed texts, valid while the value lives. */
ZUL_API const char *zul_channel_name_get_name (const ZulChannelName *channel_name);
ZUL_API const char *zul_channel_name_get_namespace (const ZulChannelName *channel_name);
ZUL_API const char *zul_channel_name_get_representation (const ZulChannelName *channel_name);
/* Usable as GHashTable equality and hash functions. */
ZUL_API gboolean zul_channel_name_equal (gconstpointer channel_name1, gconstpointer channel_name2);
ZUL_API guint zul_channel_name_hash (gconstpointer channel_name);
ZUL_API gboolean zul_channel_name_is_namespace_reserved (const ZulChannelName *channel_name);

/* A (major, minor) protocol version. */
typedef struct _ZulProtocolVersion ZulProtocolVersion;

ZUL_API GType zul_protocol_version_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_PROTOCOL_VERSION (zul_protocol_version_get_type ())
ZUL_API ZulProtocolVersion *zul_protocol_version_new (guint32 major, guint32 minor);
ZUL_API ZulProtocolVersion *zul_protocol_version_copy (const ZulProtocolVersion *protocol_version);
ZUL_API void zul_protocol_version_free (ZulProtocolVersion *protocol_version);
ZUL_API guint32 zul_protocol_version_get_major (const ZulProtocolVersion *protocol_version);
ZUL_API guint32 zul_protocol_version_get_minor (const ZulProtocolVersion *protocol_version);
/* -1, 0 or 1: major first, then minor. */
ZUL_API gint zul_protocol_version_cmp (const ZulProtocolVersion *protocol_version1,
                                       const ZulProtocolVersion *protocol_version2);
ZUL_API gboolean zul_protocol_version_is_at_least (const ZulProtocolVersion *protocol_version,
                                                   guint32 major, guint32 minor);

/* The description of a peer's software. */
typedef struct _ZulSoftwareInfo ZulSoftwareInfo;

ZUL_API GType zul_software_info_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_SOFTWARE_INFO (zul_software_info_get_type ())
ZUL_API ZulSoftwareInfo *zul_software_info_new (const char *name, guint32 major, guint32 minor,
                                                guint32 revision, const char *os, const char *arch,
                                                const char *hostname);
ZUL_API ZulSoftwareInfo *zul_software_info_ref (ZulSoftwareInfo *software_info);
ZUL_API void zul_software_info_unref (ZulSoftwareInfo *software_info);
/* Newly allocated copies; free with g_free(). */
ZUL_API char *zul_software_info_get_name (const ZulSoftwareInfo *software_info);
ZUL_API char *zul_software_info_get_version (const ZulSoftwareInfo *software_info);
ZUL_API char *zul_software_info_get_os (const ZulSoftwareInfo *software_info);
ZUL_API char *zul_software_info_get_arch (const ZulSoftwareInfo *software_info);
ZUL_API char *zul_software_info_get_hostname (const ZulSoftwareInfo *software_info);
ZUL_API guint32 zul_software_info_get_major (const ZulSoftwareInfo *software_info);
ZUL_API guint32 zul_software_info_get_minor (const ZulSoftwareInfo *software_info);
ZUL_API guint32 zul_software_info_get_revision (const ZulSoftwareInfo *software_info);
ZUL_API ZulOsFamily zul_software_info_get_os_family (const ZulSoftwareInfo *software_info);
/* "<name> (<version>), System: <os> <arch>"; borrowed. */
ZUL_API const char *zul_software_info_to_string (const ZulSoftwareInfo *software_info);

/* The local machine, computed once per process; borrowed for its lifetime. */
ZUL_API const char *zul_system_info_get_os (void);
ZUL_API const char *zul_system_info_get_arch (void);
ZUL_API guint32 zul_system_info_get_n_processors (void);

G_END_DECLS

#include <zul/zul-core-enum-types.h>

#endif /* ZUL_VALUES_H */
