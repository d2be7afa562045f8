/* ZulBattery: reports the local battery to the server over the redirection
 * channel while the server announces the battery service as available or
 * active. No properties or signals. Main-context thread only. */
#ifndef ZUL_BATTERY_H
#define ZUL_BATTERY_H

#include <glib-object.h>

#include <zul/zul-export.h>

G_BEGIN_DECLS

#define ZUL_TYPE_BATTERY (zul_battery_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulBattery, zul_battery, ZUL, BATTERY, GObject)

G_END_DECLS

#endif /* ZUL_BATTERY_H */
