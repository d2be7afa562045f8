/* The file-storage enumerations: the kind of a listed entry and the
 * listing state of the file-storage component. Registered with
 * glib-mkenums (<zul/zul-filestorage-enum-types.h>). */
#ifndef ZUL_FILESTORAGE_TYPES_H
#define ZUL_FILESTORAGE_TYPES_H

#include <glib.h>

G_BEGIN_DECLS

typedef enum {
  ZUL_FILESTORAGE_ITEM_TYPE_DIRECTORY = 0,
  ZUL_FILESTORAGE_ITEM_TYPE_FILE = 1,
} ZulFilestorageItemType;

typedef enum {
  ZUL_FILESTORAGE_PHASE_READY = 0,
  ZUL_FILESTORAGE_PHASE_LOADING = 1,
  ZUL_FILESTORAGE_PHASE_ERROR = 2,
} ZulFilestoragePhase;

G_END_DECLS

#endif /* ZUL_FILESTORAGE_TYPES_H */
