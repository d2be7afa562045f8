/*
 * Fixed texts for the wire codes: `to_text` gives sentences for people, `debug_name` the bare
 * names, which `ControlMessage::debug_text` also prints.
 */
#include "wuk/wire/codes.h"

namespace wuk::wire {

std::string_view to_text(StreamProtocolCode code) {
  switch (code) {
    case StreamProtocolCode::TimedOut: return "stream timed-out";
    case StreamProtocolCode::InvalidMessage: return "invalid message";
    case StreamProtocolCode::ProtocolError: return "error on the underlying protocol";
  }
  // Reached only when `code` holds a value outside the three cases, as a cast from an integer can
  // produce; the caller then gets empty text.
  return "";
}

std::string_view to_text(StreamApplicationCode) { return "application has been closed"; }

std::string_view debug_name(StreamProtocolCode code) {
  switch (code) {
    case StreamProtocolCode::TimedOut: return "TimedOut";
    case StreamProtocolCode::InvalidMessage: return "InvalidMessage";
    case StreamProtocolCode::ProtocolError: return "ProtocolError";
  }
  return "";
}

std::string_view debug_name(StreamApplicationCode) { return "ApplicationClose"; }

std::string_view debug_name(EndpointFeatureCode) { return "ControlMessagesV2"; }

std::string_view debug_name(IntermediateFeatureCode code) {
  // Anything other than `ForcedBasicAlpn` gets the second name, so a new code would be misnamed
  // here without a compiler warning.
  return code == IntermediateFeatureCode::ForcedBasicAlpn ? "ForcedBasicAlpn" : "TransportNetworkStats";
}

}  // namespace wuk::wire
