/* The plain shortcut record the viewer's C interface hands over: a count of
 * keys and, in shortcut order, that many pointers to key records. The
 * location is 0 standard, 1 left, 2 right, 3 numpad or 4 any location. The
 * caller owns every part (the framework copies what it keeps). */
#ifndef ZUL_SHORTCUT_RECORD_H
#define ZUL_SHORTCUT_RECORD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZulShortcutKeyRecord {
  char *key_name;  /* NUL-terminated UTF-8 */
  int location;
} ZulShortcutKeyRecord;

typedef struct ZulShortcutRecord {
  uint64_t count;
  ZulShortcutKeyRecord **items;
} ZulShortcutRecord;

#ifdef __cplusplus
}
#endif

#endif
