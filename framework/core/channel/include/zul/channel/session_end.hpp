// The client's own end of a session, as its channels learn it.
#pragma once

#include <zul/zul-channel.h>

namespace zul::channel {

// The client is ending the session `channel` belongs to (a disconnection,
// quit or shutdown it asked for). From then on the peer's end of the
// channel's stream (the server closes its side once the session is over,
// often before the client's own close of that channel has begun) is the end
// the client asked for: logged at debug level and reported with `reason`
// (or the close's reason once the client closed the channel), not as a
// failure. Any other stream error still warns. Main-context thread only.
void expect_end(ZulChannel *channel, ZulDisconnectionReason reason);

}  // namespace zul::channel
