/* The public C headers of the channel layer compile as C. */
#include <zul/zul-channel-enums.h>
#include <zul/zul-channel-utils.h>
#include <zul/zul-message.h>
#include <zul/zul-network-monitor.h>
#include <zul/zul-stats.h>
#include <zul/setup.pb-c.h>
#include <zul/extensions.pb-c.h>

/* Uses the headers from plain C as well as including them: builds a reliable message and returns
   non-zero when its size, an enumeration type and the padding macro are as expected. */
int zul_channel_c_headers_check (void);

int
zul_channel_c_headers_check (void)
{
  Zul__Setup__ProtocolVersionNumber version = ZUL__SETUP__PROTOCOL_VERSION_NUMBER__INIT;
  ZulMessage *message;
  int ok;

  version.major = 1;
  message = zul_message_new (ZUL_RELIABILITY_FLAGS_RELIABLE, &version.base, NULL, NULL);
  ok = zul_message_get_size (message) == 16;
  zul_message_unref (message);
  /* A length of 13 needs 3 more bytes to reach 16. */
  return ok && zul_disconnection_reason_get_type () != G_TYPE_INVALID && ZUL_MESSAGE_PAD_LENGTH (13) == 3;
}
