/* The smart-card data cache as a reference-counted boxed type: byte strings
 * kept under a card identifier and a lookup name with the freshness counter
 * they were written with. A read with another counter finds the entry stale
 * and removes it. Entries above 64 KiB are not kept, and the cache keeps at
 * most 4 MiB, dropping its oldest entries first. All functions may be
 * called from any thread. */
#ifndef ZUL_SMARTCARD_CACHE_H
#define ZUL_SMARTCARD_CACHE_H

#include <glib-object.h>

#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef struct _ZulSmartcardSCardCache ZulSmartcardSCardCache;

ZUL_API GType zul_smartcard_scard_cache_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_SMARTCARD_SCARD_CACHE (zul_smartcard_scard_cache_get_type ())

ZUL_API ZulSmartcardSCardCache *zul_smartcard_scard_cache_new (void);
ZUL_API ZulSmartcardSCardCache *zul_smartcard_scard_cache_ref (ZulSmartcardSCardCache *cache);
ZUL_API void zul_smartcard_scard_cache_unref (ZulSmartcardSCardCache *cache);
/* Takes its own reference of `data`; the caller keeps its own. */
ZUL_API void zul_smartcard_scard_cache_add (ZulSmartcardSCardCache *cache, const char *card_id,
                                            guint32 freshness_counter, const char *lookup_name, GBytes *data);
/* 1 found (*data receives a new reference), 0 not found, -1 stale (the entry
 * is removed); *data is written only for 1. */
ZUL_API gint32 zul_smartcard_scard_cache_get (ZulSmartcardSCardCache *cache, const char *card_id,
                                              guint32 freshness_counter, const char *lookup_name, GBytes **data);
ZUL_API void zul_smartcard_scard_cache_clear (ZulSmartcardSCardCache *cache);

G_END_DECLS

#endif /* ZUL_SMARTCARD_CACHE_H */
