/* ZulSmartcard: smart-card redirection of one client. Runs the PC/SC calls
 * remote applications forward over the "smartcard" channel on the local
 * service, while the user's attach is in force, and reports PIV and MS-GIDS
 * cards to the server. "status" (ZulFeatureStatus) mirrors the bound
 * channel's; "cache-enabled" is always FALSE. Main context only. */
#ifndef ZUL_SMARTCARD_H
#define ZUL_SMARTCARD_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

#define ZUL_TYPE_SMARTCARD (zul_smartcard_get_type ())
ZUL_API GType zul_smartcard_get_type (void);
G_DECLARE_FINAL_TYPE (ZulSmartcard, zul_smartcard, ZUL, SMARTCARD, GObject)

typedef enum {
  ZUL_SMARTCARD_WINDOWS_PNP_CARD_TYPE_UNKNOWN = 0,
  ZUL_SMARTCARD_WINDOWS_PNP_CARD_TYPE_PIV = 1,
  ZUL_SMARTCARD_WINDOWS_PNP_CARD_TYPE_MS_GIDS = 2,
} ZulSmartcardWindowsPnpCardType;

ZUL_API GType zul_smartcard_windows_pnp_card_type_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_SMARTCARD_WINDOWS_PNP_CARD_TYPE (zul_smartcard_windows_pnp_card_type_get_type ())

G_END_DECLS

#endif /* ZUL_SMARTCARD_H */
