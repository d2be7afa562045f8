/*
 * Registers a GObject type derived from the data channel type that adds no behaviour, only a
 * channel name and a protocol version. Both are set on the class, so every instance shares them.
 */
#include "zul/testing/display_channel.hpp"

#include <zul/zul-channel.h>

typedef struct {
  ZulDataChannel parent_instance;
} ZulTestingDisplayChannel;
typedef struct {
  ZulDataChannelClass parent_class;
} ZulTestingDisplayChannelClass;
// Registers the type on the first get_type call.
G_DEFINE_TYPE(ZulTestingDisplayChannel, zul_testing_display_channel, ZUL_TYPE_DATA_CHANNEL)
static void zul_testing_display_channel_init(ZulTestingDisplayChannel *) {}
static void zul_testing_display_channel_class_init(ZulTestingDisplayChannelClass *klass) {
  ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);
  channel_class->channel_name = zul_channel_name_new("zul", "display");
  channel_class->protocol_version = zul_protocol_version_new(1, 12);
}

namespace zul::testing {

GType display_channel_type() { return zul_testing_display_channel_get_type(); }

}  // namespace zul::testing
