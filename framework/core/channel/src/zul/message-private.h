// What the write path hands to the transport: the framed header and body.
#pragma once

#include <zul/zul-message.h>

extern "C" GBytes *zul_message_get_header_and_body(ZulMessage *message);
