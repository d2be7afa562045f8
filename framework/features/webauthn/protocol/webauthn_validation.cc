/*
 * Runs one set of request checks over two forms of the same request, a generic JSON value and a
 * parsed tree; pairs of small overloads hide the difference from the templates. Control goes from
 * validate_request_of, which picks by operation, to the request id check and then to the create or
 * get checks, which read the inner record and look at its fields. Refusals leave through
 * handle_error and passed steps report through handle_ok; both follow a thread-local pointer that
 * tells a trial run from a normal one. webauthn_validate_tree sets that pointer for a quiet run
 * and can hand the record it read back to its caller.
 */
#include "protocol/webauthn_validation.h"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include <zul/log.hpp>

#include "protocol/webauthn_messages.h"
#include "protocol/webauthn_tree.h"

namespace zul::features::webauthn {

namespace validation_impl {

constexpr const char *kValidationLog = "ZUL:webauthn";

// While checks run on trial (`webauthn_validate_tree`, quiet), their lines
// wait here: logged if they pass, dropped with a refusal. One thread's
// checks run start to end without a pause, so the list is the thread's own.
thread_local std::vector<std::string> *validation_trial_lines = nullptr;

// Builds the refusal so that a check can report and leave in one return. On a trial run the text
// reaches the caller through the result alone.
wuk::Result<Valid, std::string> handle_error(std::string message) {
  if (!validation_trial_lines) ZUL_LOG_ERROR(kValidationLog, "{}", message);
  // The move has to follow the log call, which still needs the text.
  return wuk::err(std::move(message));
}

// The trial list stores its own copy of the text, because the view often points into a temporary
// from fmt::format that is gone after the call.
void handle_ok(std::string_view message) {
  if (validation_trial_lines) validation_trial_lines->emplace_back(message);
  else ZUL_LOG_DEBUG(kValidationLog, "{}", message);
}

// The checks read a request either as a generic value or as a parsed tree
// in value form; these give both the same face.
using ValidationNode = messages_impl::WebauthnNode;

// False for a value that is not an object, so a caller may ask before it knows the kind; the tree
// overload gets the same from the null that webauthn_member returns.
bool has_member(const nlohmann::json &v, const char *name) { return v.is_object() && v.contains(name); }
bool has_member(const ValidationNode &v, const char *name) { return messages_impl::webauthn_member(v, name) != nullptr; }

// Call this after has_member has said yes: at() throws for a missing key, and the tree overload
// dereferences the found pointer without a test.
const nlohmann::json &member(const nlohmann::json &v, const char *name) { return v.at(name); }
const ValidationNode &member(const ValidationNode &v, const char *name) { return *messages_impl::webauthn_member(v, name); }

// The view points into the request itself, so it is good for as long as the request is; nothing is
// copied.
std::optional<std::string_view> string_of(const nlohmann::json &v) {
  if (!v.is_string()) return std::nullopt;
  return v.get_ref<const std::string &>();
}
std::optional<std::string_view> string_of(const ValidationNode &v) {
  if (v.kind != ValidationNode::Kind::String) return std::nullopt;
  return v.text();
}

// Whether the value is a number, and whether it fits an i64.
bool is_number(const nlohmann::json &v) { return v.is_number(); }
bool is_number(const ValidationNode &v) {
  return v.kind == ValidationNode::Kind::Int || v.kind == ValidationNode::Kind::Uint ||
         v.kind == ValidationNode::Kind::Float;
}
// nlohmann counts unsigned values as integers too, so the second test holds those to the i64
// maximum: 9223372036854775807 passes and 9223372036854775808 does not. A float fails the first
// test, even 1.0.
bool fits_i64(const nlohmann::json &id) {
  return id.is_number_integer() &&
         (!id.is_number_unsigned() ||
          id.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}
// An Int node already holds an i64, so the bound is tested for Uint nodes alone.
bool fits_i64(const ValidationNode &id) {
  return id.kind == ValidationNode::Kind::Int ||
         (id.kind == ValidationNode::Kind::Uint &&
          id.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// Each pair below gives the templates one name to call. Both overloads of a pair return the same
// result type, so the code after the read is shared.
auto read_create(const nlohmann::json &v) { return read_create_request(v); }
auto read_create(const ValidationNode &v) { return messages_impl::webauthn_read_create(v); }
auto read_native_create(const nlohmann::json &v) { return read_native_create_request(v); }
auto read_native_create(const ValidationNode &v) { return messages_impl::webauthn_read_native_create(v); }
auto read_get(const nlohmann::json &v) { return read_get_request(v); }
auto read_get(const ValidationNode &v) { return messages_impl::webauthn_read_get(v); }
auto read_native_get(const nlohmann::json &v) { return read_native_get_request(v); }
auto read_native_get(const ValidationNode &v) { return messages_impl::webauthn_read_native_get(v); }

std::string parse_failure(std::string_view record) {
  return fmt::format("{} could not be parsed from the json request", record);
}

std::string parse_success(std::string_view record) {
  return fmt::format("{} was parsed from the json request", record);
}

// The key's presence is what counts; its value is not looked at, so even a null there passes.
bool has_override(const std::optional<nlohmann::json> &extensions) {
  return extensions && extensions->is_object() && extensions->contains("remoteDesktopClientOverride");
}

// The caller must have made sure that "requestId" exists. The two refusals differ: "7" as a string
// is not a number, while 1.5 is a number that does not fit an i64.
template <class V>
wuk::Result<Valid, std::string> validate_request_id_of(const V &request, std::string_view operation) {
  const V &id = member(request, "requestId");
  if (!is_number(id))
    return handle_error(fmt::format("{} request failed to parse request id as it is not a number", operation));
  // The range here is wider than the envelope reader's, which takes the id as an i32: 3000000000
  // passes this check and is refused there.
  if (!fits_i64(id)) return handle_error(fmt::format("{} request failed to parse request id to i64", operation));
  handle_ok(fmt::format("{} request has valid request id", operation));
  return Valid{};
}

// On success the record read on the way is moved into kept, when given; on a refusal kept stays as
// it was.
template <class V>
wuk::Result<Valid, std::string> validate_create(const V &request, std::int32_t message_type,
                                                std::optional<RequestType> *kept) {
  // The id's refusal has already been reported by the callee, so it is passed on as it is.
  if (auto id = validate_request_id_of(request, "create"); !id) return id;
  if (!has_member(request, "request"))
    return handle_error("webauthn request didn't contain an inner request field to deserialize to CreateRequest");
  const V &inner = member(request, "request");
  // Every message type other than 1 takes the browser path below, not just 0.
  if (message_type == 1) {
    auto read = read_native_create(inner);
    if (!read) return handle_error(parse_failure("CreateRequest"));
    const NativeCreateRequest &r = read.value();
    if (r.pub_key_cred_params.empty()) return handle_error("NativeCreateRequest contains empty pub key cred params");
    if (r.client_data.client_data_json.empty())
      return handle_error("NativeCreateRequest contains empty client data json");
    if (r.user.id.empty()) return handle_error("NativeCreateRequest contains empty user id");
    if (r.user.display_name.empty()) return handle_error("NativeCreateRequest contains empty display name");
    // A native request needs a user name that is both present and not empty. The presence test
    // comes first, since the optional may hold nothing.
    if (!r.user.name || r.user.name->empty()) return handle_error("NativeCreateRequest contains empty user name");
    if (r.rp.name.empty()) return handle_error("NativeCreateRequest contains empty relying party name");
    if (r.rp.id.empty()) return handle_error("NativeCreateRequest contains empty relying party id");
    handle_ok(parse_success("NativeCreateRequest"));
    // This has to stay the last use of the record: r refers into read, and the move empties what
    // it refers to.
    if (kept) *kept = std::move(read).value();
    return Valid{};
  }
  auto read = read_create(inner);
  if (!read) return handle_error(parse_failure("CreateRequest"));
  const CreateRequest &r = read.value();
  if (r.pub_key_cred_params.empty()) return handle_error("CreateRequest contains empty pub key cred params");
  if (r.challenge.empty()) return handle_error("CreateRequest contains empty challenge");
  if (r.user.id.empty()) return handle_error("CreateRequest contains empty user id");
  if (r.user.display_name.empty()) return handle_error("CreateRequest contains empty display name");
  // An absent or null name is refused here, while an empty string passes; the native branch above
  // refuses both.
  if (!r.user.name) return handle_error("CreateRequest contains empty user name");
  if (r.rp.name.empty()) return handle_error("CreateRequest contains empty relying party name");
  if (r.rp.id.empty()) return handle_error("CreateRequest contains empty relying party id");
  // Tested apart from the key below so that a request without extensions gets its own text.
  if (!r.extensions) return handle_error("CreateRequest is missing extensions");
  if (!has_override(r.extensions))
    return handle_error("CreateRequest is missing remoteDesktopClientOverride extensions key");
  handle_ok(parse_success("CreateRequest"));
  if (kept) *kept = std::move(read).value();
  return Valid{};
}

// Works like validate_create, but a failed read also carries the reader's own reason, such as a
// missing field's name, into the refusal.
template <class V>
wuk::Result<Valid, std::string> validate_get_of(const V &request, std::int32_t message_type,
                                                std::optional<RequestType> *kept = nullptr) {
  if (auto id = validate_request_id_of(request, "get"); !id) return id;
  if (!has_member(request, "request"))
    return handle_error("webauthn request didn't contain an inner request field to deserialize to GetRequest");
  const V &inner = member(request, "request");
  if (message_type == 1) {
    auto read = read_native_get(inner);
    if (!read) return handle_error(fmt::format("{}: {}", parse_failure("NativeGetRequest"), read.error()));
    const NativeGetRequest &r = read.value();
    if (r.rp_id.empty()) return handle_error("NativeGetRequest contains empty relying party id");
    if (r.client_data.client_data_json.empty()) return handle_error("NativeGetRequest contains empty client data json");
    if (r.client_data.hash_algorithm.empty()) return handle_error("NativeGetRequest contains empty hash algorithm");
    handle_ok("GetRequest was succesfully validated");
    if (kept) *kept = std::move(read).value();
  } else {
    auto read = read_get(inner);
    if (!read) return handle_error(fmt::format("{} {}", parse_failure("GetRequest"), read.error()));
    const GetRequest &r = read.value();
    if (r.challenge.empty()) return handle_error("GetRequest contains empty challenge");
    if (r.rp_id.empty()) return handle_error("GetRequest contains empty relying party id");
    if (!r.extensions) return handle_error("GetRequest is missing extensions");
    if (!has_override(r.extensions))
      return handle_error("GetRequest is missing remoteDesktopClientOverride extensions key");
    handle_ok(parse_success("GetRequest"));
    if (kept) *kept = std::move(read).value();
  }
  // Reached by both branches, so a passing get request reports three lines: the id, the inner
  // record and this one.
  handle_ok("GetRequest succesfully validated");
  return Valid{};
}

// The two presence tests come first because the member calls after them rely on the keys being
// there. An operation that is not a string, such as 5, gives no name and is refused before the
// comparisons.
template <class V>
wuk::Result<Valid, std::string> validate_request_of(const V &request, std::int32_t message_type,
                                                    std::optional<RequestType> *kept = nullptr) {
  if (!has_member(request, "requestId")) return handle_error("webauthn request contains an invalid requestId");
  if (!has_member(request, "operation"))
    return handle_error("webauthn request does not contain an operation or it could not be parsed");
  const std::optional<std::string_view> name = string_of(member(request, "operation"));
  if (!name) return handle_error("webauthn request didn't contain an operation");
  if (*name == "get") return validate_get_of(request, message_type, kept);
  if (*name == "create") return validate_create(request, message_type, kept);
  // These two operations need a valid id and nothing more: the inner request is not looked at,
  // message_type plays no part and kept is left alone.
  if (*name == "cancel" || *name == "is-uvpaa") return validate_request_id_of(request, *name);
  return handle_error("webauthn request contains an invalid operation");
}

}  // namespace validation_impl

// Goes straight to the id check, so the request must be an object that has "requestId"; otherwise
// at() throws.
wuk::Result<Valid, std::string> validate_request_id(const nlohmann::json &request, std::string_view operation) {
  return validation_impl::validate_request_id_of(request, operation);
}

// Skips the operation test that validate_request makes, and like validate_request_id expects
// "requestId" to be there.
wuk::Result<Valid, std::string> validate_get_request(const nlohmann::json &request, std::int32_t message_type) {
  return validation_impl::validate_get_of(request, message_type);
}

wuk::Result<Valid, std::string> validate_request(const nlohmann::json &request, std::int32_t message_type) {
  return validation_impl::validate_request_of(request, message_type);
}

namespace messages_impl {

wuk::Result<Valid, std::string> webauthn_validate_tree(const WebauthnNode &request, std::int32_t message_type,
                                                       std::optional<RequestType> *read, bool quiet) {
  if (!quiet) return validation_impl::validate_request_of(request, message_type, read);
  std::vector<std::string> lines;
  // Resets the pointer on every way out, exceptions included; left set, it would point at a list
  // that no longer exists. It resets to null and not to an earlier value, so quiet runs must not
  // be nested on one thread.
  struct Trial {
    explicit Trial(std::vector<std::string> *lines) { validation_impl::validation_trial_lines = lines; }
    ~Trial() { validation_impl::validation_trial_lines = nullptr; }
  };
  // The lambda's scope ends the trial before the result is looked at, so what follows logs
  // normally again.
  auto valid = [&] {
    Trial trial(&lines);
    return validation_impl::validate_request_of(request, message_type, read);
  }();
  // The held lines come out in the order the checks made them; after a refusal the list is simply
  // destroyed.
  if (valid)
    for (const auto &line : lines) ZUL_LOG_DEBUG(validation_impl::kValidationLog, "{}", line);
  return valid;
}

}  // namespace messages_impl

}  // namespace zul::features::webauthn
