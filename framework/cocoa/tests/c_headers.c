/* The client interface's C headers compile as C. */
#include <zul/zul-cocoa-enums.h>
#include <zul/zul-cocoa.h>
#include <zul/zul-keyboard-binding.h>

int zul_cocoa_c_headers_compile (void);

int
zul_cocoa_c_headers_compile (void)
{
  ZulCocoaRawLoggingConfig config = { 0 };
  _ZulCocoaConnectionErrorCode code = ZUL_COCOA_CONNECTION_ERROR_OTHER;
  /* Assigning the function to a pointer of an exact type makes the C compiler check the header's
     signature; nothing is called, so no ZulCocoaProxy has to exist. */
  void (*free_fn) (ZulCocoaProxy *) = zul_cocoa_proxy_free;
  (void) free_fn;
  ZulKeyboardKey **(*key_map) (ZulKeyboard *) = zul_keyboard_triggered_key_map;
  (void) key_map;
  return config.level + (int) code;
}
