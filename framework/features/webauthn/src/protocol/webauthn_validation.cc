#include "protocol/webauthn_validation.h"

#include <limits>

#include <fmt/format.h>

#include <zul/log.hpp>

#include "protocol/webauthn_messages.h"

namespace zul::features::webauthn {

namespace validation_impl {

constexpr const char *kValidationLog = "ZUL:webauthn";

wuk::Result<Valid, std::string> handle_error(std::string message) {
  ZUL_LOG_ERROR(kValidationLog, "{}", message);
  return wuk::err(std::move(message));
}

void handle_ok(std::string_view message) { ZUL_LOG_DEBUG(kValidationLog, "{}", message); }

bool has_member(const nlohmann::json &v, const char *name) { return v.is_object() && v.contains(name); }

std::string parse_failure(std::string_view record) {
  return fmt::format("{} could not be parsed from the json request", record);
}

std::string parse_success(std::string_view record) {
  return fmt::format("{} was parsed from the json request", record);
}

bool has_override(const std::optional<nlohmann::json> &extensions) {
  return extensions && extensions->is_object() && extensions->contains("remoteDesktopClientOverride");
}

wuk::Result<Valid, std::string> validate_create(const nlohmann::json &request, std::int32_t message_type) {
  if (auto id = validate_request_id(request, "create"); !id) return id;
  if (!has_member(request, "request"))
    return handle_error("webauthn request didn't contain an inner request field to deserialize to CreateRequest");
  const nlohmann::json &inner = request.at("request");
  if (message_type == 1) {
    auto read = read_native_create_request(inner);
    if (!read) return handle_error(parse_failure("CreateRequest"));
    const NativeCreateRequest &r = read.value();
    if (r.pub_key_cred_params.empty()) return handle_error("NativeCreateRequest contains empty pub key cred params");
    if (r.client_data.client_data_json.empty())
      return handle_error("NativeCreateRequest contains empty client data json");
    if (r.user.id.empty()) return handle_error("NativeCreateRequest contains empty user id");
    if (r.user.display_name.empty()) return handle_error("NativeCreateRequest contains empty display name");
    if (!r.user.name || r.user.name->empty()) return handle_error("NativeCreateRequest contains empty user name");
    if (r.rp.name.empty()) return handle_error("NativeCreateRequest contains empty relying party name");
    if (r.rp.id.empty()) return handle_error("NativeCreateRequest contains empty relying party id");
    handle_ok(parse_success("NativeCreateRequest"));
    return Valid{};
  }
  auto read = read_create_request(inner);
  if (!read) return handle_error(parse_failure("CreateRequest"));
  const CreateRequest &r = read.value();
  if (r.pub_key_cred_params.empty()) return handle_error("CreateRequest contains empty pub key cred params");
  if (r.challenge.empty()) return handle_error("CreateRequest contains empty challenge");
  if (r.user.id.empty()) return handle_error("CreateRequest contains empty user id");
  if (r.user.display_name.empty()) return handle_error("CreateRequest contains empty display name");
  if (!r.user.name) return handle_error("CreateRequest contains empty user name");
  if (r.rp.name.empty()) return handle_error("CreateRequest contains empty relying party name");
  if (r.rp.id.empty()) return handle_error("CreateRequest contains empty relying party id");
  if (!r.extensions) return handle_error("CreateRequest is missing extensions");
  if (!has_override(r.extensions))
    return handle_error("CreateRequest is missing remoteDesktopClientOverride extensions key");
  handle_ok(parse_success("CreateRequest"));
  return Valid{};
}

}  // namespace validation_impl

wuk::Result<Valid, std::string> validate_request_id(const nlohmann::json &request, std::string_view operation) {
  const nlohmann::json &id = request.at("requestId");
  if (!id.is_number())
    return validation_impl::handle_error(
        fmt::format("{} request failed to parse request id as it is not a number", operation));
  bool fits = id.is_number_integer() &&
              (!id.is_number_unsigned() ||
               id.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits) return validation_impl::handle_error(fmt::format("{} request failed to parse request id to i64", operation));
  validation_impl::handle_ok(fmt::format("{} request has valid request id", operation));
  return Valid{};
}

wuk::Result<Valid, std::string> validate_get_request(const nlohmann::json &request, std::int32_t message_type) {
  using namespace validation_impl;
  if (auto id = validate_request_id(request, "get"); !id) return id;
  if (!has_member(request, "request"))
    return handle_error("webauthn request didn't contain an inner request field to deserialize to GetRequest");
  const nlohmann::json &inner = request.at("request");
  if (message_type == 1) {
    auto read = read_native_get_request(inner);
    if (!read) return handle_error(fmt::format("{}: {}", parse_failure("NativeGetRequest"), read.error()));
    const NativeGetRequest &r = read.value();
    if (r.rp_id.empty()) return handle_error("NativeGetRequest contains empty relying party id");
    if (r.client_data.client_data_json.empty()) return handle_error("NativeGetRequest contains empty client data json");
    if (r.client_data.hash_algorithm.empty()) return handle_error("NativeGetRequest contains empty hash algorithm");
    handle_ok("GetRequest was succesfully validated");
  } else {
    auto read = read_get_request(inner);
    if (!read) return handle_error(fmt::format("{} {}", parse_failure("GetRequest"), read.error()));
    const GetRequest &r = read.value();
    if (r.challenge.empty()) return handle_error("GetRequest contains empty challenge");
    if (r.rp_id.empty()) return handle_error("GetRequest contains empty relying party id");
    if (!r.extensions) return handle_error("GetRequest is missing extensions");
    if (!has_override(r.extensions))
      return handle_error("GetRequest is missing remoteDesktopClientOverride extensions key");
    handle_ok(parse_success("GetRequest"));
  }
  handle_ok("GetRequest succesfully validated");
  return Valid{};
}

wuk::Result<Valid, std::string> validate_request(const nlohmann::json &request, std::int32_t message_type) {
  using namespace validation_impl;
  if (!has_member(request, "requestId")) return handle_error("webauthn request contains an invalid requestId");
  if (!has_member(request, "operation"))
    return handle_error("webauthn request does not contain an operation or it could not be parsed");
  const nlohmann::json &op = request.at("operation");
  if (!op.is_string()) return handle_error("webauthn request didn't contain an operation");
  const std::string &name = op.get_ref<const std::string &>();
  if (name == "get") return validate_get_request(request, message_type);
  if (name == "create") return validate_create(request, message_type);
  if (name == "cancel" || name == "is-uvpaa") return validate_request_id(request, name);
  return handle_error("webauthn request contains an invalid operation");
}

}  // namespace zul::features::webauthn
