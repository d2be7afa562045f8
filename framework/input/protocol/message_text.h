// The text form of the input protocol's messages, for log lines: one walk
// over protobuf-c's descriptors serves every message of both directions.
//
// An envelope reads as its case's message name with the body in
// parentheses, every field of the body in field order as "name: value":
//   PointerMotionEvent(x: 10, y: 20, request_ack: true, sequence_num: 0, last_button_sequence_num: 0)
// Nested messages are "{ ... }" ("none" when absent), repeated fields
// "[a, b]", enumerations their names (an upper-case name as a word:
// LOCK_OS_SESSION reads LockOsSession; a number outside the list as the
// number), strings quoted and escaped, doubles in their shortest exact form
// with a decimal point. An envelope without a case reads "None", a message
// without fields "Idle()".
//
// What a user typed never reaches a log: the character of a key event and
// its physical key read "<hidden>", as does a security-key response
// document (it answers a credential request).
#pragma once

#include <protobuf-c/protobuf-c.h>

#include <string>

namespace zul::input::protocol {

// The envelope `message` (a message whose fields form one one-of) as above.
std::string envelope_text(const ProtobufCMessage &message);

}  // namespace zul::input::protocol
