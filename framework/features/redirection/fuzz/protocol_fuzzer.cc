// libFuzzer target: one server message body of the redirection channel,
// decoded through the checked walker with a counting allocator.
//
// Properties: once the decoded message is freed nothing stays allocated; the
// decoded message never holds more than four times the input's size plus
// 64 KiB at its peak; a failed decode is a text naming the decoder; a decoded
// message re-encodes to bytes that decode again to the same member.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/counting_allocator.hpp"
#include <vector>

#include "protocol/redirection_protocol.h"
#include "wuk/wire/protobuf_decode.h"

namespace {

namespace proto = zul::features::redirection::protocol;

// What the channel reads of each member: names of every enumeration
// number, and the debug text of the whole member.
void redirection_fuzz_inspect(const proto::ServerMessage &m) {
  if (proto::server_case_name(proto::server_case(m)) == nullptr) std::abort();
  // The warning text of unsupported members walks every field.
  if (proto::member_debug_text(m).empty()) std::abort();
  switch (proto::server_case(m)) {
    case proto::ServerCase::StatusUpdate:
      (void)proto::enum_text(proto::redirection_service_name(wuk::wire::protobuf::enum_field_value(m.status_update->redirection_service)),
                             wuk::wire::protobuf::enum_field_value(m.status_update->redirection_service));
      (void)proto::enum_text(proto::service_status_name(wuk::wire::protobuf::enum_field_value(m.status_update->redirection_service_status)),
                             wuk::wire::protobuf::enum_field_value(m.status_update->redirection_service_status));
      break;
    case proto::ServerCase::AddDeviceResponse:
      (void)proto::enum_text(proto::error_code_name(wuk::wire::protobuf::enum_field_value(m.add_device_response->error_code)),
                             wuk::wire::protobuf::enum_field_value(m.add_device_response->error_code));
      break;
    case proto::ServerCase::PrJobReady:
      if (m.pr_job_ready->resource_id == nullptr || m.pr_job_ready->printer_name == nullptr ||
          m.pr_job_ready->document_title == nullptr)
        std::abort();
      break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  zul::test::CountingAllocator counts;
  ProtobufCAllocator &allocator = counts.allocator;
  std::string error;
  ProtobufCMessage *message = proto::kSchema.decode_server_into(data, size, &allocator, error);
  if (message == nullptr) {
    if (error.rfind("failed to decode Protobuf message", 0) != 0) std::abort();
  } else {
    const auto &server = *reinterpret_cast<const proto::ServerMessage *>(message);
    redirection_fuzz_inspect(server);
    std::vector<std::uint8_t> again(protobuf_c_message_get_packed_size(message));
    if (!again.empty()) protobuf_c_message_pack(message, again.data());
    auto redecoded = proto::kSchema.decode_server_typed(again);
    if (redecoded.is_err() || redecoded.value()->msg_case != server.msg_case) std::abort();
    protobuf_c_message_free_unpacked(message, &allocator);
  }
  if (counts.live != 0) std::abort();
  if (counts.peak > 4 * size + 64 * 1024) std::abort();
  return 0;
}
