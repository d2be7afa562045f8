/* ZulPrinter: printer redirection of one client connection. It announces
 * the local printers once the server reports the printer service active
 * and the user allows it ("enable-printer-redirection"), and prints the
 * remote session's jobs on the local printers, each after the user
 * confirmed it in the print dialog. Documents printed to the server's file
 * printer are reported with "file-printed" (resource id).
 *
 * Properties: "file-printer-status" (ZulFeatureStatus, read-only),
 * "printer-redirection-status" (ZulFeatureStatus, read-only),
 * "enable-printer-redirection" (boolean, notifies only on change).
 * Main-context thread only. */
#ifndef ZUL_PRINTER_H
#define ZUL_PRINTER_H

#include <glib-object.h>

#include <zul/zul-export.h>

G_BEGIN_DECLS

#define ZUL_TYPE_PRINTER (zul_printer_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulPrinter, zul_printer, ZUL, PRINTER, GObject)

G_END_DECLS

#endif /* ZUL_PRINTER_H */
