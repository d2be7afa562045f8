// The WebAuthn request readers (text and value), request validation, the
// error envelope and the checks before the key work, with the fuzz target's
// seeds replayed through them.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <support/log_capture.hpp>
#include <nlohmann/json.hpp>

#include "protocol/webauthn_fido2_log.h"
#include "protocol/webauthn_messages.h"
#include "protocol/webauthn_responses.h"
#include "protocol/webauthn_tree.h"
#include "protocol/webauthn_validation.h"

namespace {

namespace wa = zul::features::webauthn;
using nlohmann::json;

// These small builders return a fresh object on each call, so a test can change its copy without
// touching another test's input. nlohmann reads a braced list whose entries are all string-first
// pairs as an object; any other list becomes an array.
json rp() { return {{"id", "example.test"}, {"name", "Example"}}; }
json user() { return {{"displayName", "Ann"}, {"id", "dXNlcg"}, {"name", "ann"}}; }
// The extra pair of braces matters: json::array takes a list of elements, and the one element here
// is an object with `alg` and `type`. The result is [{"alg":-7,"type":"public-key"}].
json params() { return json::array({{{"alg", -7}, {"type", "public-key"}}}); }
// Browser requests must carry the `remoteDesktopClientOverride` key to pass validation, so both
// browser builders use this object. The reader alone does not ask for the key; only the validation
// tables show it missing as an error.
json ext() { return {{"remoteDesktopClientOverride", {{"origin", "https://example.test"}}}}; }
json client_data() { return {{"clientDataJson", "{}"}, {"hashAlgorithm", "SHA-256"}}; }

// The smallest browser create that both reads and validates. `excludeCredentials` may be empty but
// not absent: the table below drops it and expects a refusal. The challenge sits directly in the
// request, where the native form carries `clientData` instead.
json browser_create() {
  return {{"rp", rp()},       {"user", user()}, {"challenge", "Y2g"}, {"pubKeyCredParams", params()},
          {"excludeCredentials", json::array()}, {"extensions", ext()}};
}
// The native form has no `challenge` and no `extensions`. With `clientData` and without a
// challenge the text reader gives it kind 1, while a browser create that also has `clientData`
// remains kind 0.
json native_create() {
  return {{"rp", rp()}, {"user", user()}, {"pubKeyCredParams", params()}, {"excludeCredentials", json::array()},
          {"clientData", client_data()}};
}
json browser_get() { return {{"challenge", "Y2g"}, {"rpId", "example.test"}, {"extensions", ext()}}; }
json native_get() { return {{"rpId", "example.test"}, {"clientData", client_data()}}; }

// Wraps a request as the readers expect it. Passing nullptr as `inner` writes "request":null,
// which is the form used for is-uvpaa. `id` is a json value rather than an int so that a test can
// send one outside 32 bits, such as 4294967296.
json envelope(const std::string &op, json inner, json id = 1) {
  return {{"operation", op}, {"requestId", std::move(id)}, {"request", std::move(inner)}};
}

// -- text reader ---------------------------------------------------------

struct TextCase {
  const char *name;
  // The text is owned because many rows are built by `dump()`, whose temporary string is gone once
  // the table is made.
  std::string text;
  // Compared with the enumerator cast to int, so the table depends on the numeric order of
  // RequestKind: 0 browser create, 1 native create, 2 browser get, 3 native get, 4 a null request.
  // Reordering the enum means renumbering these rows.
  int kind;               // expected RequestKind, or -1 for an error
  const char *error_has;  // part of the error text
};

// The class adds nothing to the gtest base; it ties this parameter type to a suite name of its
// own, which TEST_P and the instantiation below both refer to.
class WebauthnTextReader : public testing::TestWithParam<TextCase> {};

TEST_P(WebauthnTextReader, ReadsOrRefuses) {
  const TextCase &c = GetParam();
  auto r = wa::read_request_text(c.text);
  if (c.kind >= 0) {
    // ASSERT rather than EXPECT, so that the test ends here and `value()` is not read from a
    // failed result.
    ASSERT_TRUE(r.is_ok()) << r.error();
    EXPECT_EQ(static_cast<int>(r.value().kind()), c.kind);
  } else {
    ASSERT_FALSE(r.is_ok());
    // A substring search, so a row that expects an error needs a non-empty `error_has`: an empty
    // string is found in any text and would check nothing about the message.
    EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
  }
}

// Sets or replaces one member of a copy of `inner`. The operation written is "create" even when a
// get request is passed in, and the row `get_with_client_data` still expects kind 2. This shows
// that the reader picks the kind from the members of the request and not from the operation's
// name.
std::string with(json inner, const char *key, json value) {
  inner[key] = std::move(value);
  return envelope("create", std::move(inner)).dump();
}
// Removes one member from a copy and wraps the rest as a create. It is how a single required field
// is shown to be required.
std::string without(json inner, const char *key) {
  inner.erase(key);
  return envelope("create", std::move(inner)).dump();
}
// Builds text of exactly `depth` levels. The envelope object is itself the first level, so only
// depth - 1 arrays are opened: nested(128) is one object and 127 brackets. `depth` must be at
// least 1, since depth - 1 becomes an unsigned string length.
std::string nested(int depth) {
  return R"({"operation":"x","requestId":1,"request":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// A table is built in a function of its own: INSTANTIATE_TEST_SUITE_P
// repeats its arguments in code that never runs (its argument checks), so
// cases written inside it would be compiled twice.
std::vector<WebauthnTextReader::ParamType> webauthn_text_reader_cases() {
  // Several rows sit on both sides of a limit. `timeout` takes 4294967295 but not 4294967296, -1
  // or 1.5; `alg` takes -2147483648 but not 2147483648; nesting of 128 is read as far as the
  // request's type while 129 is refused for its depth. Repeated keys are refused where the reader
  // knows the field and let through where it skips the key. Structs may also come as arrays, but
  // then every position must be there: three for the envelope, eight for a get.
  return {
      TextCase{"null_request_is_uvpaa", R"({"operation":"create","requestId":1,"request":null})", 4, ""},
      TextCase{"empty_object_request", R"({"operation":"get","requestId":1,"request":{}})", -1, "RequestType"},
      TextCase{"empty_array_request", R"({"operation":"get","requestId":1,"request":[]})", -1, "RequestType"},
      TextCase{"missing_request", R"({"operation":"get","requestId":1})", -1, "`request`"},
      TextCase{"missing_operation_first", R"({"request":null})", -1, "`operation`"},
      TextCase{"browser_create", envelope("create", browser_create()).dump(), 0, ""},
      TextCase{"no_exclude_credentials", without(browser_create(), "excludeCredentials"), -1, "RequestType"},
      TextCase{"create_with_client_data", with(browser_create(), "clientData", client_data()), 0, ""},
      TextCase{"native_create", envelope("create", native_create()).dump(), 1, ""},
      TextCase{"browser_get", envelope("get", browser_get()).dump(), 2, ""},
      TextCase{"get_with_client_data", with(browser_get(), "clientData", client_data()), 2, ""},
      TextCase{"native_get", envelope("get", native_get()).dump(), 3, ""},
      TextCase{"descriptor_without_transports",
               with(browser_create(), "excludeCredentials", json::array({{{"id", "eA"}, {"type", "public-key"}}})),
               -1, "RequestType"},
      TextCase{"descriptor_empty_transports",
               with(browser_create(), "excludeCredentials",
                    json::array({{{"id", "eA"}, {"transports", json::array()}, {"type", "public-key"}}})),
               0, ""},
      TextCase{"timeout_max", with(browser_create(), "timeout", 4294967295u), 0, ""},
      TextCase{"timeout_over", with(browser_create(), "timeout", 4294967296u), -1, "RequestType"},
      TextCase{"timeout_negative", with(browser_create(), "timeout", -1), -1, "RequestType"},
      TextCase{"timeout_fraction", with(browser_create(), "timeout", 1.5), -1, "RequestType"},
      TextCase{"alg_min",
               with(browser_create(), "pubKeyCredParams", json::array({{{"alg", -2147483648LL}, {"type", "p"}}})), 0,
               ""},
      TextCase{"alg_over",
               with(browser_create(), "pubKeyCredParams", json::array({{{"alg", 2147483648LL}, {"type", "p"}}})), -1,
               "RequestType"},
      TextCase{"request_id_string", R"({"operation":"x","requestId":"5","request":null})", -1, "invalid type"},
      TextCase{"request_id_i64", R"({"operation":"x","requestId":4294967296,"request":null})", -1, "i32"},
      TextCase{"unknown_keys_skipped",
               R"({"x":[1,{"y":null}],"operation":"get","requestId":1,"request":{"challenge":"c","rpId":"r","zz":{}}})",
               2, ""},
      TextCase{"repeated_record_key",
               R"({"operation":"get","requestId":1,"request":{"challenge":"a","challenge":"b","rpId":"r"}})", -1,
               "RequestType"},
      TextCase{"repeated_unknown_key",
               R"({"operation":"get","requestId":1,"request":{"challenge":"a","q":1,"q":2,"rpId":"r"}})", 2, ""},
      TextCase{"repeated_envelope_key", R"({"operation":"get","operation":"get","requestId":1,"request":null})", -1,
               "duplicate field `operation`"},
      TextCase{"array_envelope", R"(["get",1,null])", 4, ""},
      TextCase{"array_envelope_short", R"(["get",1])", -1, "invalid length 2, expected struct Request with 3"},
      TextCase{"array_envelope_long", R"(["get",1,null,4])", -1, "trailing"},
      TextCase{"envelope_not_object", R"("get")", -1, "struct Request"},
      TextCase{"trailing_space", R"({"operation":"get","requestId":1,"request":null}  )" "\n", 4, ""},
      TextCase{"trailing_character", R"({"operation":"get","requestId":1,"request":null} x)", -1, "line 1 column"},
      TextCase{"empty_text", "  \n", -1, "end of input"},
      TextCase{"depth_128", nested(128), -1, "RequestType"},
      TextCase{"depth_129", nested(129), -1, "nesting deeper than 128"},
      TextCase{"get_array_8", R"({"operation":"get","requestId":1,"request":["c","r",null,null,null,null,null,null]})",
               2, ""},
      TextCase{"get_array_7", R"({"operation":"get","requestId":1,"request":["c","r",null,null,null,null,null]})",
               -1, "RequestType"}};
}

// The last argument names each test after its row instead of its index, giving names such as
// Table/WebauthnTextReader.ReadsOrRefuses/timeout_max. gtest requires these names to be unique
// within the suite and made of letters, digits and underscores, so a new row must follow that.
INSTANTIATE_TEST_SUITE_P(
    Table, WebauthnTextReader,
    testing::ValuesIn(webauthn_text_reader_cases()),
    [](const testing::TestParamInfo<TextCase> &i) { return std::string(i.param.name); });

// -- value readers -----------------------------------------------------------

TEST(WebauthnValueReader, GetDefaultsAndNulls) {
  // Neither field is in `browser_get()`, so the values expected below are the reader's defaults
  // for missing members.
  auto plain = wa::read_get_request(browser_get());
  ASSERT_TRUE(plain.is_ok());
  EXPECT_EQ(plain.value().user_verification, "preferred");
  EXPECT_EQ(plain.value().attestation, "none");
  // An explicit null is not the same as a missing member: it leaves the optional empty instead of
  // giving it the default. A change that treats the two alike would fail here. The members are set
  // directly because `patched` below would drop a null and not write it.
  json nulls = browser_get();
  nulls["userVerification"] = nullptr;
  nulls["attestation"] = nullptr;
  auto n = wa::read_get_request(nulls);
  ASSERT_TRUE(n.is_ok());
  EXPECT_FALSE(n.value().user_verification);
  EXPECT_FALSE(n.value().attestation);
  // The native get uses the same two defaults as the browser get.
  auto native = wa::read_native_get_request(native_get());
  ASSERT_TRUE(native.is_ok());
  EXPECT_EQ(native.value().user_verification, "preferred");
  EXPECT_EQ(native.value().attestation, "none");

  json c = browser_create();
  // An empty selection object is accepted and counts as present, which is why the optional can be
  // dereferenced below. Create has no defaults: attestation and the selection's user verification
  // stay empty when missing, unlike the same fields of a get.
  c["authenticatorSelection"] = json::object();
  auto create = wa::read_create_request(c);
  ASSERT_TRUE(create.is_ok());
  EXPECT_FALSE(create.value().attestation);
  EXPECT_FALSE(create.value().authenticator_selection->user_verification);
  EXPECT_FALSE(wa::read_native_create_request(native_create()).value().attestation);
}

TEST(WebauthnValueReader, UserAndArrayForms) {
  json c = browser_create();
  // This replaces the whole user object, so `name` is absent and not empty. The reader accepts
  // that and leaves the optional unset; it is validation that later refuses a browser create
  // without a user name.
  c["user"] = {{"displayName", "A"}, {"id", "eA"}};
  auto no_name = wa::read_create_request(c);
  ASSERT_TRUE(no_name.is_ok());
  EXPECT_FALSE(no_name.value().user.name);
  // Both `displayName` and `id` are missing now, and the error has to name `displayName`.
  c["user"] = {{"name", "a"}};
  auto bad = wa::read_create_request(c);
  ASSERT_FALSE(bad.is_ok());
  EXPECT_NE(bad.error().find("`displayName`"), std::string::npos) << bad.error();

  // In the array form a position stands for a field, so optional fields are filled with null
  // rather than left out. Eight elements are accepted; the seven and nine element arrays below are
  // refused, and the message gives the length that was found.
  json eight = json::array({"c", "r", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  EXPECT_TRUE(wa::read_get_request(eight).is_ok());
  json seven = json::array({"c", "r", nullptr, nullptr, nullptr, nullptr, nullptr});
  auto short_form = wa::read_get_request(seven);
  ASSERT_FALSE(short_form.is_ok());
  EXPECT_NE(short_form.error().find("invalid length 7, expected struct GetRequest with 8"), std::string::npos)
      << short_form.error();
  json nine = eight;
  nine.push_back(nullptr);
  auto long_form = wa::read_get_request(nine);
  ASSERT_FALSE(long_form.is_ok());
  EXPECT_NE(long_form.error().find("invalid length 9"), std::string::npos) << long_form.error();
  // Null is no get request for this reader. In a full envelope the text reader does accept a null
  // request, but as a kind of its own.
  EXPECT_FALSE(wa::read_get_request(nullptr).is_ok());
}

TEST(WebauthnValueReader, RepeatedKeyKeepsTheLastValue) {
  // The generic value collapses repeated keys; the value reader sees one.
  auto value = wa::parse_request_value(R"({"challenge":"a","challenge":"b","rpId":"r"})");
  ASSERT_TRUE(value.is_ok());
  auto r = wa::read_get_request(value.value());
  ASSERT_TRUE(r.is_ok()) << r.error();
  EXPECT_EQ(r.value().challenge, "b");
  // The same inner object read straight from text. Here both `challenge` keys are still visible
  // and the repetition is refused, so the two readers differ on this input by intent of the test:
  // last value "b" from the value, an error from the text.
  auto text = wa::read_request_text(R"({"operation":"get","requestId":1,"request":{"challenge":"a","challenge":"b","rpId":"r"}})");
  EXPECT_FALSE(text.is_ok());
}

TEST(WebauthnValueReader, ExtensionsKeptAsParsed) {
  json g = browser_get();
  // Extensions that the reader does not know must survive unchanged, nested values, floats and
  // nulls included. The comparison is on the whole json value, so a lost or converted member would
  // show.
  g["extensions"]["credProps"] = true;
  g["extensions"]["deep"] = {{"a", json::array({1, 2.5, "x", nullptr})}};
  auto r = wa::read_get_request(g);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(*r.value().extensions, g["extensions"]);
  // Extensions must be an object; even an empty array is refused.
  g["extensions"] = json::array();
  EXPECT_FALSE(wa::read_get_request(g).is_ok());
}

// -- validation ----------------------------------------------------------------

struct ValidationCase {
  const char *name;
  // Already a generic value, not text: by this stage repeated keys have been merged and keys are
  // sorted, so rows here cannot test either.
  json request;
  // The message type, 0 for browser and 1 for native. It decides which request form the inner
  // object is checked as, and so which rules and which record name appear in the error.
  int type;
  // Unlike `TextCase::error_has` this is the full message, compared for equality.
  const char *error;  // nullptr: passes
};

class WebauthnValidation : public testing::TestWithParam<ValidationCase> {};

// Whole messages are compared, so the table fixes the order of the rules as well as their wording.
// For example, `create_first_empty` has both an empty challenge and an empty relying party id and
// expects only the challenge to be reported.
TEST_P(WebauthnValidation, FirstFailingRule) {
  const ValidationCase &c = GetParam();
  auto r = wa::validate_request(c.request, c.type);
  if (c.error == nullptr) {
    EXPECT_TRUE(r.is_ok()) << r.error();
  } else {
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Applies a JSON merge patch to a copy. Objects merge member by member, arrays are replaced whole,
// and null removes the member. {"user":{"name":null}} therefore drops `name` and keeps
// `displayName` and `id`, while {"user":{"name":""}} leaves an empty name. It follows that a patch
// can never write an explicit null.
json patched(json base, const json &patch) {
  base.merge_patch(patch);
  return base;
}

// The first rows follow the order of the envelope checks: `requestId` must be there, then a known
// operation in lower case, then an integer id, and only then the inner request.
// `create_bad_id_first` has two faults, a string id and no inner request, and must report the id.
std::vector<WebauthnValidation::ParamType> webauthn_validation_cases() {
  // The id range here is that of a signed 64-bit integer: INT64_MIN passes, 9223372036854775808
  // fails, and 7.0 fails although it is a number. This is wider than the text reader's 32 bits, so
  // 4294967296 passes here and is refused later. For is-uvpaa the inner request is not looked at,
  // so even 5 passes.
  return {
      ValidationCase{"array", json::array({1}), 0, "webauthn request contains an invalid requestId"},
      ValidationCase{"string", "x", 0, "webauthn request contains an invalid requestId"},
      ValidationCase{"no_operation", {{"requestId", 1}}, 0,
                     "webauthn request does not contain an operation or it could not be parsed"},
      ValidationCase{"operation_number", {{"requestId", 1}, {"operation", 5}}, 0,
                     "webauthn request didn't contain an operation"},
      ValidationCase{"operation_case", {{"requestId", 1}, {"operation", "GET"}}, 0,
                     "webauthn request contains an invalid operation"},
      ValidationCase{"operation_create_case", {{"requestId", 1}, {"operation", "Create"}}, 0,
                     "webauthn request contains an invalid operation"},
      ValidationCase{"id_null", {{"requestId", nullptr}, {"operation", "cancel"}}, 0,
                     "cancel request failed to parse request id as it is not a number"},
      ValidationCase{"id_string", {{"requestId", "7"}, {"operation", "is-uvpaa"}}, 0,
                     "is-uvpaa request failed to parse request id as it is not a number"},
      ValidationCase{"id_float", {{"requestId", 7.0}, {"operation", "cancel"}}, 0,
                     "cancel request failed to parse request id to i64"},
      ValidationCase{"id_over_i64", {{"requestId", 9223372036854775808ULL}, {"operation", "cancel"}}, 0,
                     "cancel request failed to parse request id to i64"},
      ValidationCase{"id_min_i64", {{"requestId", INT64_MIN}, {"operation", "cancel"}}, 0, nullptr},
      ValidationCase{"id_i64_passes", {{"requestId", 4294967296LL}, {"operation", "is-uvpaa"}}, 0, nullptr},
      ValidationCase{"uvpaa_anything", {{"requestId", 1}, {"operation", "is-uvpaa"}, {"request", 5}}, 1, nullptr},
      ValidationCase{"create_no_inner", {{"requestId", 1}, {"operation", "create"}}, 0,
                     "webauthn request didn't contain an inner request field to deserialize to CreateRequest"},
      ValidationCase{"create_bad_id_first", {{"requestId", "x"}, {"operation", "create"}}, 0,
                     "create request failed to parse request id as it is not a number"},
      ValidationCase{"get_no_inner", {{"requestId", 1}, {"operation", "get"}}, 0,
                     "webauthn request didn't contain an inner request field to deserialize to GetRequest"},
      ValidationCase{"create_ok", envelope("create", browser_create()), 0, nullptr},
      ValidationCase{"create_empty_name_passes",
                     envelope("create", patched(browser_create(), {{"user", {{"name", ""}}}})), 0, nullptr},
      ValidationCase{"native_create_empty_name",
                     envelope("create", patched(native_create(), {{"user", {{"name", ""}}}})), 1,
                     "NativeCreateRequest contains empty user name"},
      ValidationCase{"create_no_name", envelope("create", patched(browser_create(), {{"user", {{"name", nullptr}}}})),
                     0, "CreateRequest contains empty user name"},
      ValidationCase{"create_first_empty",
                     envelope("create", patched(browser_create(), {{"challenge", ""}, {"rp", {{"id", ""}}}})), 0,
                     "CreateRequest contains empty challenge"},
      ValidationCase{"create_no_params",
                     envelope("create", patched(browser_create(), {{"pubKeyCredParams", json::array()}})), 0,
                     "CreateRequest contains empty pub key cred params"},
      ValidationCase{"create_no_ext", envelope("create", patched(browser_create(), {{"extensions", nullptr}})), 0,
                     "CreateRequest is missing extensions"},
      ValidationCase{"create_no_override",
                     envelope("create", patched(browser_create(), {{"extensions", {{"remoteDesktopClientOverride", nullptr}, {"x", 1}}}})),
                     0, "CreateRequest is missing remoteDesktopClientOverride extensions key"},
      ValidationCase{"native_create_no_client_json",
                     envelope("create", patched(native_create(), {{"clientData", {{"clientDataJson", ""}}}})), 1,
                     "NativeCreateRequest contains empty client data json"},
      ValidationCase{"native_create_empty_rp",
                     envelope("create", patched(native_create(), {{"rp", {{"name", ""}}}})), 1,
                     "NativeCreateRequest contains empty relying party name"},
      ValidationCase{"get_ok", envelope("get", browser_get()), 0, nullptr},
      ValidationCase{"get_empty_ext", envelope("get", patched(browser_get(), {{"extensions", nullptr}})), 0,
                     "GetRequest is missing extensions"},
      ValidationCase{"get_empty_challenge", envelope("get", patched(browser_get(), {{"challenge", ""}})), 0,
                     "GetRequest contains empty challenge"},
      ValidationCase{"get_empty_rp", envelope("get", patched(browser_get(), {{"rpId", ""}})), 0,
                     "GetRequest contains empty relying party id"},
      ValidationCase{"native_get_ok", envelope("get", native_get()), 1, nullptr},
      ValidationCase{"native_get_empty_hash",
                     envelope("get", patched(native_get(), {{"clientData", {{"hashAlgorithm", ""}}}})), 1,
                     "NativeGetRequest contains empty hash algorithm"}};
}

INSTANTIATE_TEST_SUITE_P(
    Table, WebauthnValidation,
    testing::ValuesIn(webauthn_validation_cases()),
    [](const testing::TestParamInfo<ValidationCase> &i) { return std::string(i.param.name); });

TEST(WebauthnValidationTexts, ParseFailuresNameTheRecord) {
  // The inner request is {"rp":1}, a member of the wrong type, so reading fails before any rule
  // about empty fields is reached.
  auto create = wa::validate_request(envelope("create", {{"rp", 1}}), 0);
  ASSERT_FALSE(create.is_ok());
  // rfind with position 0 can only match at the start, which makes it a starts-with test. The rest
  // of the message is left open here.
  EXPECT_EQ(create.error().rfind("CreateRequest ", 0), 0u) << create.error();
  auto native = wa::validate_request(envelope("create", {{"rp", 1}}), 1);
  ASSERT_FALSE(native.is_ok());
  // A native create that cannot be read is also reported as "CreateRequest", although its failed
  // rules say "NativeCreateRequest". The get below does use the native name, so the two cannot
  // share one way of choosing the prefix.
  EXPECT_EQ(native.error().rfind("CreateRequest ", 0), 0u) << native.error();
  auto get = wa::validate_request(envelope("get", {{"rpId", 1}}), 0);
  ASSERT_FALSE(get.is_ok());
  EXPECT_EQ(get.error().rfind("GetRequest ", 0), 0u);
  // Browser and native get differ by a colon after "json request". Both spellings are checked, so
  // tidying them into one would fail the test.
  EXPECT_NE(get.error().find("json request invalid type"), std::string::npos) << get.error();
  auto native_get_error = wa::validate_request(envelope("get", {{"rpId", 1}}), 1);
  ASSERT_FALSE(native_get_error.is_ok());
  EXPECT_EQ(native_get_error.error().rfind("NativeGetRequest ", 0), 0u);
  EXPECT_NE(native_get_error.error().find("json request: invalid type"), std::string::npos) << native_get_error.error();
  // A get request with extensions but no override; a native get needs none.
  json g = browser_get();
  // Extensions that are present but empty give a different error from absent ones, which the table
  // above covers with "GetRequest is missing extensions".
  g["extensions"] = json::object();
  EXPECT_EQ(wa::validate_request(envelope("get", g), 0).error(),
            "GetRequest is missing remoteDesktopClientOverride extensions key");
  // `native_get()` has no extensions, and removing a missing member changes nothing, so this
  // validates the plain native get.
  EXPECT_TRUE(wa::validate_request(envelope("get", patched(native_get(), {{"extensions", nullptr}})), 1).is_ok());
}

// -- error envelopes and the checks before the key work --------------------------

TEST(WebauthnResponses, ErrorEnvelope) {
  // With no kind the operation is written as "unknown". Quotes, newlines and control bytes are
  // escaped, while valid UTF-8 goes out as it is. In the C++ literal the space after \x01 also
  // ends the hex escape, which would otherwise swallow any hex digits that follow.
  EXPECT_EQ(wa::build_error_response("bad \"x\"\n\x01 é", std::nullopt, 0),
            "{\"operation\":\"unknown\",\"requestId\":0,\"response\":{\"error\":\"bad \\\"x\\\"\\n\\u0001 é\"}}");
  // A given kind is written by its name, a negative id is kept, and the slash is not escaped.
  EXPECT_EQ(wa::build_error_response("e/f", wa::RequestKind::NativeGet, -3),
            R"({"operation":"native get","requestId":-3,"response":{"error":"e/f"}})");
  // The byte 0xff cannot occur in UTF-8, so no JSON can be made of this message. The result is
  // then a fixed plain sentence and not an envelope, which code that parses the response has to
  // allow for.
  EXPECT_EQ(wa::build_error_response("\xff", wa::RequestKind::Create, 1), "Unable to build error response.");
}

struct PrepareCase {
  const char *name;
  std::string text;
  // 0 and 1 are the message types that are accepted; a row also sends 2 to reach the check on the
  // type itself.
  int type;
  const char *error;  // the error text in the response, nullptr: prepared
};

class WebauthnPrepare : public testing::TestWithParam<PrepareCase> {};

TEST_P(WebauthnPrepare, AnswersOrPrepares) {
  const PrepareCase &c = GetParam();
  // The last argument is an identifier that appears in the messages for a failed parse or a
  // mismatched kind, as "id=id-7". The validation messages in the table do not contain it.
  auto r = wa::prepare_request(c.text, c.type, "id-7");
  if (c.error == nullptr) {
    EXPECT_TRUE(r.is_ok()) << r.error();
    return;
  }
  ASSERT_FALSE(r.is_ok());
  // The error is a complete response envelope, ready to be sent, and not a bare message, so it is
  // parsed before it is compared.
  json response = json::parse(r.error());
  // Refusals at this stage answer with "unknown" and 0 even if the request named both.
  // `get_as_native`, for instance, carries "get" and id 1, and neither comes back.
  EXPECT_EQ(response["operation"], "unknown");
  EXPECT_EQ(response["requestId"], 0);
  // Comparing the whole object also shows that the response has no member besides `error`.
  EXPECT_EQ(response["response"], json({{"error", c.error}}));
}

std::vector<WebauthnPrepare::ParamType> webauthn_prepare_cases() {
  // The rows follow the stages in order: message type, JSON, validation, typed reading, then a
  // match of type and kind. Id 4294967296 passes the 64-bit check in validation and fails the
  // 32-bit one in the reader. A browser get with `clientData` added validates as native, but its
  // challenge makes the reader call it a browser get, so only the last stage refuses it.
  return {
      PrepareCase{"type_2", envelope("is-uvpaa", nullptr).dump(), 2,
                  "Error validating webauthn request - invalid webauthn request type=2"},
      PrepareCase{"not_json", "{", 0, "Error validating json request - error=Unable to parse request for validation"},
      PrepareCase{"invalid", "[]", 0,
                  "Error validating json request - error=webauthn request contains an invalid requestId"},
      PrepareCase{"id_beyond_i32", envelope("is-uvpaa", nullptr, 4294967296LL).dump(), 0,
                  "Error parsing request into json, id=id-7"},
      PrepareCase{"get_as_native", envelope("get", browser_get()).dump(), 1,
                  "Error validating json request - error=NativeGetRequest could not be parsed from the json request: "
                  "missing field `clientData`"},
      PrepareCase{"browser_get_with_client_data_as_native",
                  envelope("get", patched(browser_get(), {{"clientData", client_data()}})).dump(), 1,
                  "Error parsing request into json, request type does not match deserialized type, id=id-7"},
      PrepareCase{"uvpaa", envelope("is-uvpaa", nullptr).dump(), 1, nullptr},
      PrepareCase{"native_get", envelope("get", native_get()).dump(), 1, nullptr},
      PrepareCase{"browser_create", envelope("create", browser_create()).dump(), 0, nullptr}};
}

INSTANTIATE_TEST_SUITE_P(
    Table, WebauthnPrepare,
    testing::ValuesIn(webauthn_prepare_cases()),
    [](const testing::TestParamInfo<PrepareCase> &i) { return std::string(i.param.name); });

TEST(WebauthnPrepareLimits, LongTextRefused) {
  std::string text = envelope("is-uvpaa", nullptr).dump();
  // Trailing spaces are allowed after a request, so the text is still valid JSON and its length is
  // the only thing left to refuse. The request itself adds to the appended count, which puts the
  // total above the limit.
  text.append(wa::kMaxRequestTextBytes, ' ');
  auto r = wa::prepare_request(text, 0, "x");
  ASSERT_FALSE(r.is_ok());
  EXPECT_NE(r.error().find("Unable to parse request for validation"), std::string::npos);
}

TEST(WebauthnFuzzSeeds, EverySeedAnswersOrPrepares) {
  int seeds = 0;
  // The macro must expand to a string literal, since it is joined to the path by literal
  // concatenation. If the directory does not exist the iterator throws, which fails the test.
  for (const auto &entry : std::filesystem::directory_iterator(ZUL_CHANNEL_KIT_CORPUS "/webauthn_request")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Needed before the next step: `substr(1)` throws on an empty view and `bytes[0]` would be no
    // seed byte.
    ASSERT_FALSE(bytes.empty()) << entry.path();
    // The first byte of a seed selects the message type and the rest is the request text. The
    // remainder by 3 also reaches the invalid type 2; a seed starting with '1' (49) runs as type
    // 1. The view points into `bytes`, which lives until the end of this round.
    auto r = wa::prepare_request(std::string_view(bytes).substr(1), bytes[0] % 3, "seed");
    if (!r.is_ok()) {
      // A refusal must parse as JSON and carry an error, whatever the seed held; the exact text is
      // not checked.
      EXPECT_TRUE(json::parse(r.error())["response"].contains("error")) << entry.path();
    }
    ++seeds;
  }
  // Without a minimum, an empty directory would let the test pass without running a single seed.
  EXPECT_GE(seeds, 10);
}

// The checks before the key work read the request as a generic value would
// (sorted keys, a repeated key's last value, floats as the value writes
// them) without building one: each text, in both message types, must be
// refused with the text the generic value's validation gives, or pass it.
void expect_validation_as_value(std::string_view text, const std::string &where) {
  auto value = wa::parse_request_value(text);
  // The text has to parse as a value, otherwise there is nothing to compare with. An ASSERT in a
  // helper only leaves the helper, so the calling loop goes on with its next text; `where` tells
  // which one failed.
  ASSERT_TRUE(value.is_ok()) << where;
  // Both types are tried whatever the text was written for, so a browser request is also checked
  // as a native one and the other way round.
  for (std::int32_t type : {0, 1}) {
    auto expected = wa::validate_request(value.value(), type);
    auto got = wa::prepare_request(text, type, "x");
    if (!expected) {
      ASSERT_FALSE(got.is_ok()) << where << " type " << type;
      // `validate_request` gives the bare message, so it is wrapped here in the same prefix and
      // envelope that `prepare_request` uses, and the two are compared as whole strings.
      EXPECT_EQ(got.error(), wa::build_error_response("Error validating json request - error=" + expected.error(),
                                                      std::nullopt, 0))
          << where << " type " << type;
    } else if (!got) {
      // Passing validation does not mean that the request gets prepared.
      // {"requestId":-3,"operation":"cancel"} validates but has no `request` member, which the
      // text reader requires. Such a refusal is accepted as long as its message does not begin
      // with "Error validating".
      EXPECT_EQ(json::parse(got.error())["response"]["error"].get<std::string>().rfind("Error validating", 0),
                std::string::npos)
          << where << " type " << type << ": " << got.error();
    }
  }
}

TEST(WebauthnValidationAsValue, AgreesWithTheGenericValue) {
  // The texts put repeated keys at each level, with the last value deciding: "bogus" then "get"
  // counts as a get, an `rpId` of "" then "r" is not empty, and a descriptor `id` of "a" then 5
  // has the wrong type. Others have unsorted keys with more than one fault, floats such as 1e2 and
  // 2.0 where an integer belongs, an id beyond 64 bits, and a create in array form with its ten
  // positions.
  const char *texts[] = {
      R"({"requestId":1.5,"operation":"get","request":{}})",
      R"({"requestId":9223372036854775808,"operation":"cancel"})",
      R"({"requestId":-3,"operation":"cancel"})",
      R"({"operation":"get","requestId":1,"request":{"rpId":"r","challenge":"c","timeout":1e2,
          "extensions":{"remoteDesktopClientOverride":{}}}})",
      R"({"operation":"get","requestId":1,"request":{"rpId":"","rpId":"r","challenge":"c",
          "extensions":{"remoteDesktopClientOverride":1}}})",
      R"({"request":{"timeout":-1,"challenge":5,"rpId":"r"},"requestId":1,"operation":"get"})",
      R"({"operation":"bogus","operation":"get","requestId":1,"request":{"rpId":"r","challenge":"c"}})",
      R"({"operation":"get","requestId":"x","requestId":2,"request":{"rpId":"r","challenge":"c",
          "extensions":{"x":1,"remoteDesktopClientOverride":1}}})",
      R"({"operation":"get","requestId":1,"request":{"rpId":"r","challenge":"c","extensions":{},
          "allowCredentials":[{"type":"public-key","id":"a","id":5,"transports":[]}]}})",
      R"({"operation":"get","requestId":1,"request":{"rpId":"r","challenge":"c","extensions":{},
          "allowCredentials":[{"type":"public-key","transports":["usb"],"id":"a"}]}})",
      R"({"operation":"get","requestId":1,"request":{"rpId":"r","clientData":{"hashAlgorithm":"","clientDataJson":"{}"},
          "clientData":{"clientDataJson":"{}","hashAlgorithm":"SHA-256"}}})",
      R"({"operation":"create","requestId":1,"request":{"user":{"name":"n","id":"dQ","displayName":"N"},
          "rp":{"name":"E","id":"e"},"challenge":"c","pubKeyCredParams":[{"type":"public-key","alg":-7}],
          "excludeCredentials":[],"extensions":{"other":true}}})",
      R"({"operation":"create","requestId":1,"request":[{"id":"e","name":"E"},{"displayName":"N","id":"dQ"},
          "c",[[-7,"public-key"]],null,[],null,null,null,{"remoteDesktopClientOverride":1}]})",
      R"({"operation":"get","requestId":1,"request":{"timeout":2.0,"rpId":"r","rpId":"r"}})",
  };
  for (const char *text : texts) expect_validation_as_value(text, text);
  for (const auto &entry : std::filesystem::directory_iterator(ZUL_CHANNEL_KIT_CORPUS "/webauthn_request")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the text is used; the seed's type byte is dropped because the helper runs both types.
    std::string_view text = std::string_view(bytes).substr(1);
    // Seeds that are not JSON are left out here, as they have no generic value to agree with. The
    // seed test above still runs them.
    if (wa::parse_request_value(text).is_ok()) expect_validation_as_value(text, entry.path().string());
  }
}

// A request whose keys are not in order but none repeats is checked as it
// stands; what is logged and answered is what the generic value's checks
// give, whether the checks pass or refuse it.
TEST(WebauthnValidationAsValue, DocumentOrderLogsAsTheGenericValue) {
  // The second text shows why order matters: `timeout` is -1 and `challenge` is 5, both wrong,
  // with `timeout` first in the text and `challenge` first when sorted. Both paths have to report
  // the same fault. No key repeats in any row, so each one stays on the path that this test is
  // about.
  struct Case {
    const char *text;
    int type;
  } cases[] = {
      {R"({"requestId":1,"operation":"get","request":{"rpId":"r","challenge":"c",
          "extensions":{"remoteDesktopClientOverride":{}},"allowCredentials":[{"type":"public-key","id":"a",
          "transports":["usb"]}]}})",
       0},
      {R"({"request":{"timeout":-1,"challenge":5,"rpId":"r"},"requestId":1,"operation":"get"})", 0},
      {R"({"requestId":2,"operation":"get","request":{"rpId":"r","clientData":{"hashAlgorithm":"SHA-256",
          "clientDataJson":"{}"}}})",
       1},
      {R"({"request":{"user":{"name":"n","id":"dQ","displayName":"N"},"rp":{"name":"E","id":"e"},"challenge":"",
          "pubKeyCredParams":[{"type":"public-key","alg":-7}],"excludeCredentials":[],
          "extensions":{"remoteDesktopClientOverride":1}},"operation":"create","requestId":1})",
       0},
  };
  // Takes the messages captured so far and drops those about the handling of the request and the
  // response sent, which are not part of validation. The comparison below relies on the first call
  // having emptied the capture: if the lines stayed, the second list would hold both runs.
  auto validation_lines = [](zul::testing::LogCapture &logs) {
    std::vector<std::string> out;
    for (auto &m : logs.take_messages("ZUL:webauthn"))
      if (m.rfind("Handling webauthn request", 0) != 0 && m.rfind("Error response:", 0) != 0) out.push_back(m);
    return out;
  };
  for (const auto &c : cases) {
    // One capture per case, opened at debug level before either call, so lines from one case
    // cannot be counted in the next.
    zul::testing::LogCapture logs(zul::log::Level::Debug);
    auto expected = wa::validate_request(json::parse(c.text), c.type);
    auto expected_lines = validation_lines(logs);
    // Two empty lists would compare equal, so this makes sure that validation did log something to
    // compare.
    EXPECT_FALSE(expected_lines.empty()) << c.text;
    auto got = wa::prepare_request(c.text, c.type, "x");
    // The lines must match in number, order and text, whether the request passes or is refused.
    EXPECT_EQ(validation_lines(logs), expected_lines) << c.text;
    ASSERT_EQ(got.is_ok(), expected.is_ok()) << c.text;
    if (!expected) {
      EXPECT_EQ(got.error(), wa::build_error_response("Error validating json request - error=" + expected.error(),
                                                      std::nullopt, 0));
    }
  }
  // The first case again, this time for its content: the keys are out of order in the text and
  // each value must still land in its own field.
  auto got = wa::prepare_request(cases[0].text, 0, "x");
  ASSERT_TRUE(got.is_ok());
  // std::get throws if the variant holds another request type, so this line also checks that the
  // text was read as a browser get.
  const auto &get = std::get<wa::GetRequest>(got.value().request);
  ASSERT_TRUE(get.allow_credentials.has_value());
  // ASSERT, because the lines below index the first element.
  ASSERT_EQ(get.allow_credentials->size(), 1u);
  EXPECT_EQ((*get.allow_credentials)[0].id, "a");
  EXPECT_EQ((*get.allow_credentials)[0].transports, std::vector<std::string>{"usb"});
  EXPECT_EQ(get.rp_id, "r");
}

// -- our text reader against nlohmann's SAX parser ---------------------------

namespace tree = zul::features::webauthn::messages_impl;

// Both parses of one text end alike: the same refusal text, or the same
// tree (values, keys in document order, plain marks).
void expect_parse_as_sax(std::string_view text, const std::string &where) {
  // nlohmann's parser is the reference. `webauthn_parse_tree` is held to it on every text, while
  // `webauthn_read_tree` is the reader that may decline a text by returning an empty optional.
  auto sax = tree::webauthn_parse_tree_by_sax(text);
  auto got = tree::webauthn_parse_tree(text);
  // If the two disagree, exactly one has an error, and the message prints that one.
  ASSERT_EQ(got.is_ok(), sax.is_ok()) << where << ": " << (got.is_ok() ? sax.error() : got.error());
  if (!sax.is_ok()) {
    EXPECT_EQ(got.error(), sax.error()) << where;
    return;
  }
  EXPECT_TRUE(tree::webauthn_same_tree(got.value().root(), sax.value().root())) << where;
  // When the reader takes the text, its own tree is compared as well. When it declines there is
  // nothing more to check, since the result above already covers the text.
  if (auto fast = tree::webauthn_read_tree(text)) {
    EXPECT_TRUE(tree::webauthn_same_tree(fast->root(), sax.value().root())) << where;
  }
}

struct TreeCase {
  const char *name;
  // A std::string can hold NUL bytes, which some rows have in the middle.
  std::string text;
  // False does not mean that the text is invalid. [1.5,-0.25] is good JSON that the reader leaves
  // alone, and the comparison with nlohmann still has to succeed for it.
  bool taken;  // read by our reader (else left to nlohmann's)
};

class WebauthnTreeReader : public testing::TestWithParam<TreeCase> {};

TEST_P(WebauthnTreeReader, TakesOrLeavesAsSaxReads) {
  const TreeCase &c = GetParam();
  EXPECT_EQ(tree::webauthn_read_tree(c.text).has_value(), c.taken);
  // The reader may decline a valid text but must not take one that nlohmann refuses.
  if (c.taken) {
    EXPECT_TRUE(tree::webauthn_parse_tree_by_sax(c.text).is_ok());
  }
  expect_parse_as_sax(c.text, c.name);
}

// Alternates objects and arrays from the outside in, starting with an object: a depth of 2 gives
// {"k":[1]}. Closers are put at the front of `close` so that they mirror the openers. It shows
// that both kinds of container count towards one shared limit of 128.
std::string nested_mixed(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 ? "[" : "{\"k\":";
    close.insert(0, i % 2 ? "]" : "}");
  }
  return open + "1" + close;
}

using namespace std::string_literals;

// Many rows come in pairs around a limit. 18446744073709551615 and -9223372036854775808 are taken,
// and one step further each way is left. Likewise U+10FFFF and U+D7FF are taken as raw UTF-8,
// while the bytes for the next code point are not. Rows that start or end mid-token check that the
// reader stops at the end of its text.
std::vector<WebauthnTreeReader::ParamType> webauthn_tree_reader_cases() {
  // The s suffix on rows with a NUL keeps the whole literal: "[\"a\0b\"]"s has 7 characters,
  // whereas a conversion from const char* would stop after the `a`. In `long_strings` the escape
  // and the two-byte character come right after 15 plain characters, next to strings of 16 and 17,
  // to cover the places around a length of 16.
  return {
      TreeCase{"escapes", R"(["a\"b\\c\/d\b\f\n\r\t"])", true},
      TreeCase{"unicode_escapes", R"(["\u0041\u00e9\u20AC\ud83d\uDE00"])", true},
      TreeCase{"escaped_nul", R"({"k\u0000":"\u0000"})", true},
      TreeCase{"lone_high_surrogate", R"(["\uD800"])", false},
      TreeCase{"high_surrogate_then_letter", R"(["\uD800\u0041"])", false},
      TreeCase{"high_surrogate_then_backslash", R"(["\uD800\\"])", false},
      TreeCase{"lone_low_surrogate", R"(["\uDC00"])", false},
      TreeCase{"short_unicode_escape", R"(["\u12"])", false},
      TreeCase{"bad_hex", R"(["\u12G4"])", false},
      TreeCase{"unknown_escape", R"(["\x"])", false},
      TreeCase{"backslash_at_end", "[\"\\", false},
      TreeCase{"raw_utf8", "[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xed\x9f\xbf\"]", true},
      TreeCase{"overlong_two", "[\"\xc0\x80\"]", false},
      TreeCase{"overlong_three", "[\"\xe0\x80\x80\"]", false},
      TreeCase{"encoded_surrogate", "[\"\xed\xa0\x80\"]", false},
      TreeCase{"beyond_unicode", "[\"\xf4\x90\x80\x80\"]", false},
      TreeCase{"byte_f5", "[\"\xf5\x80\x80\x80\"]", false},
      TreeCase{"lone_continuation", "[\"\x80\"]", false},
      TreeCase{"truncated_sequence", "[\"\xe2\x82\"]", false},
      TreeCase{"truncated_at_end", "[\"\xe2\x82", false},
      TreeCase{"control_byte", "[\"a\x01\"]", false},
      TreeCase{"unit_separator", "[\"\x1f\"]", false},
      TreeCase{"delete_byte", "[\"\x7f\"]", true},
      TreeCase{"nul_in_string", "[\"a\0b\"]"s, false},
      TreeCase{"nul_after_value", "{}\0x"s, false},
      TreeCase{"byte_order_mark", "\xef\xbb\xbf{}", false},
      TreeCase{"broken_byte_order_mark", "\xef\xbb{}", false},
      TreeCase{"long_strings",
               "[\"0123456789abcdef0123456789abcdef\",\"0123456789abcde\\n0123456789\",\"0123456789abcde\xc3\xa9"
               "0123456789\",\"0123456789abcdef\",\"0123456789abcdefg\\\"0123456789abcdef0123456789abcdef\"]",
               true},
      TreeCase{"long_string_control", "[\"0123456789abcdef0123456789\x02xyz\"]", false},
      TreeCase{"long_string_unterminated", "[\"0123456789abcdef0123456789abcdef0123456789", false},
      TreeCase{"integers", "[0,-0,7,-7,18446744073709551615,-9223372036854775808,9223372036854775807]", true},
      TreeCase{"unsigned_overflow", "[18446744073709551616]", false},
      TreeCase{"signed_overflow", "[-9223372036854775809]", false},
      TreeCase{"leading_zero", "[01]", false},
      TreeCase{"minus_alone", "[-]", false},
      TreeCase{"minus_letter", "[-a]", false},
      TreeCase{"fraction", "[1.5,-0.25]", false},
      TreeCase{"exponent", "[1e5,2E-3]", false},
      TreeCase{"dot_without_digits", "[1.]", false},
      TreeCase{"leading_dot", "[.5]", false},
      TreeCase{"float_overflow", "[1e400]", false},
      TreeCase{"number_then_letter", "[1x]", false},
      TreeCase{"literals", "[true,false,null]", true},
      TreeCase{"short_literal", "[tru]", false},
      TreeCase{"long_literal", "[truex]", false},
      TreeCase{"null_at_end", "nul", false},
      TreeCase{"scalar_root", "\"x\"", true},
      TreeCase{"number_root", " 42 ", true},
      TreeCase{"whitespace", " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } } \n", true},
      TreeCase{"form_feed", "\f{}", false},
      TreeCase{"missing_value", R"({"a"})", false},
      TreeCase{"missing_value_after_colon", R"({"a":})", false},
      TreeCase{"lone_comma_object", "{,}", false},
      TreeCase{"trailing_comma_array", "[1,]", false},
      TreeCase{"leading_comma_array", "[,1]", false},
      TreeCase{"trailing_comma_object", R"({"a":1,})", false},
      TreeCase{"missing_comma", "[1 2]", false},
      TreeCase{"missing_member_comma", R"({"a":1 "b":2})", false},
      TreeCase{"number_key", "{1:2}", false},
      TreeCase{"mismatched_close", R"({"a":[}])", false},
      TreeCase{"extra_close", "[]]", false},
      TreeCase{"close_alone", "}", false},
      TreeCase{"open_alone", "[", false},
      TreeCase{"empty_text", "", false},
      TreeCase{"spaces_only", "   ", false},
      TreeCase{"unterminated_string", R"(["abc)", false},
      TreeCase{"empty_string_and_key", R"({"":""})", true},
      TreeCase{"keys_out_of_order", R"({"b":1,"a":2})", true},
      TreeCase{"repeated_key", R"({"a":1,"a":2})", true},
      TreeCase{"unordered_below", R"({"a":1,"b":{"d":1,"c":2}})", true},
      TreeCase{"unordered_in_array", R"({"a":[{"y":0,"x":0}],"b":[]})", true},
      TreeCase{"prefix_keys", R"({"a":1,"ab":2,"b":3})", true},
      TreeCase{"depth_128", std::string(128, '[') + std::string(128, ']'), true},
      TreeCase{"depth_129", std::string(129, '[') + std::string(129, ']'), false},
      TreeCase{"mixed_depth_128", nested_mixed(128), true},
      TreeCase{"mixed_depth_129", nested_mixed(129), false},
      TreeCase{"error_past_depth_129", std::string(129, '[') + "x", false},
      TreeCase{"error_before_depth_129", std::string(100, '[') + "x" + std::string(40, '['), false}};
}

INSTANTIATE_TEST_SUITE_P(
    Table, WebauthnTreeReader,
    testing::ValuesIn(webauthn_tree_reader_cases()),
    [](const testing::TestParamInfo<TreeCase> &i) { return std::string(i.param.name); });

// A request with escapes, UTF-8, repeated and unsorted keys, then every
// truncation of it and a handful of bytes put in at every place: each of
// those texts ends alike through both parsers.
TEST(WebauthnTreeReaderAgreement, EveryTruncationAndByteChange) {
  // Has no fraction or exponent, since the reader would then leave the text to nlohmann. The
  // numbers are integers, one of them the largest unsigned 64-bit value.
  const std::string text =
      "{\"operation\":\"get\",\"requestId\":-12,\"request\":{\"rpId\":\"ex\\u00e9mple.test\",\"challenge\":"
      "\"Y2g\\\"\\\\\\/\",\"allowCredentials\":[{\"id\":\"caf\xc3\xa9\xf0\x9f\x98\x80\",\"transports\":[\"usb\"],"
      "\"type\":\"public-key\"}],\"timeout\":18446744073709551615,\"a\":[true,false,null,{}],"
      "\"a\":\"\\ud83d\\ude00\"}}";
  // If the reader declined the whole text, most comparisons below would only run nlohmann against
  // itself, so this has to hold first.
  ASSERT_TRUE(tree::webauthn_read_tree(text).has_value());
  expect_parse_as_sax(text, "whole");
  // Starts at the empty text and stops one byte short of the whole, which the line above has
  // checked.
  for (std::size_t n = 0; n < text.size(); ++n) expect_parse_as_sax(text.substr(0, n), "first " + std::to_string(n));
  // Structural characters, parts of numbers and escapes, a stray continuation byte, a lead byte,
  // NUL and a control byte. It is an array and not a string so that the loop includes the NUL like
  // any other entry.
  const char bytes[] = {'"', '\\', '}', ']', ',', ':', '0', '.', '-', 'u', 'e', ' ', '\x80', '\xc3', '\0', '\x1f'};
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (char b : bytes) {
      std::string changed = text;
      // Overwrites one byte and keeps the length, working on a new copy each time so that changes
      // never add up. Some changes write the byte that is already there, which simply repeats the
      // whole text.
      changed[at] = b;
      // The cast makes the label show the byte as 0 to 255; where char is signed, '\x80' would
      // otherwise print as -128.
      expect_parse_as_sax(changed, "byte " + std::to_string(at) + " = " + std::to_string(static_cast<unsigned char>(b)));
    }
  }
}

TEST(WebauthnTreeReaderAgreement, FuzzSeedsAndALargeRequest) {
  for (const auto &entry : std::filesystem::directory_iterator(ZUL_CHANNEL_KIT_CORPUS "/webauthn_request")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The seed's type byte is dropped again, as only the text is parsed here.
    expect_parse_as_sax(std::string_view(bytes).substr(1), entry.path().string());
  }
  json allow = json::array();
  // A thousand descriptors in one array, to check the reader on a tree far larger than the table's
  // rows. {"usb", "nfc"} becomes an array and not a member, since its entries are plain strings
  // and not pairs.
  for (int i = 0; i < 1000; ++i)
    allow.push_back({{"id", "Y3JlZGVudGlhbC1pZC0" + std::to_string(i)}, {"transports", {"usb", "nfc"}}, {"type", "public-key"}});
  json inner = browser_get();
  inner["allowCredentials"] = allow;
  // One string of 10240 characters without any escape, so the long run of plain bytes is covered
  // too.
  inner["extensions"]["large"] = std::string(10 * 1024, 'x');
  const std::string text = envelope("get", inner).dump();
  // Checks that the reader takes this request itself; the comparison alone would also pass if it
  // were left to nlohmann.
  EXPECT_TRUE(tree::webauthn_read_tree(text).has_value());
  expect_parse_as_sax(text, "large request");
}

TEST(WebauthnFido2Log, LinesAsLogged) {
  // All CR and LF characters at the end are removed, in any order and number, so "a\n\r\n\r"
  // becomes "a" and a line of nothing else becomes empty. Line breaks inside the text stay. Text
  // that is not valid UTF-8 is replaced as a whole by a fixed message, not logged in part.
  struct Case {
    std::string line, logged;
  } cases[] = {
      {"fido_tx: cmd=0x10\r\n", "fido_tx: cmd=0x10"},
      {"a\n\r\n\r", "a"},
      {"\r\n", ""},
      {"inner\nline\n", "inner\nline"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad \xff\n", "unable to log libfido2 log message"},
  };
  for (const auto &c : cases) EXPECT_EQ(wa::fido2_log_text(c.line), c.logged) << c.line;
}

}  // namespace
