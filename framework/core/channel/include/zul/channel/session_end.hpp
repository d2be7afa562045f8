// The client's own end of a session, as its channels learn it.
#pragma once

#include <string>

#include <zul/zul-channel.h>

namespace zul::channel {

// The session `channel` belongs to is ending: the client ends it (a
// disconnection, quit or shutdown it asked for), or its main channel ended
// (the server ended the session, or it was lost) and the data channels are
// closed with it. From then on the peer's end of the channel's stream (the
// server closes or cuts its side once the session is over, often before
// the client's own close of that channel has begun) is that end: logged at
// debug level and reported with `reason` (or the close's reason once the
// client closed the channel), not as a failure, and so is the channel's
// disconnection (info, whatever the reason: the session's end told it
// once). Any other stream error still warns. Main-context thread only.
void expect_end(ZulChannel *channel, ZulDisconnectionReason reason);

// What the protocol error that ended `channel` said (its first one), empty
// when none did: for the person to be told why the channel stopped.
std::string protocol_error_text(ZulChannel *channel);

}  // namespace zul::channel
