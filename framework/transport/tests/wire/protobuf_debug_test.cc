// The descriptor-driven debug text of protobuf-c messages: the wire layer's
// own control schema, and a hand-made descriptor for what that schema lacks
// (two one-ofs in one message, a number the enumeration does not list,
// repeated fields, bytes, a string that must be escaped).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "wire/control.pb-c.h"
#include "wuk/wire/protobuf_debug.h"

namespace {

// Builds protobuf-c messages in memory, never packing them, and compares the whole string from
// debug_text with an expected one. Each call gets the message's base, whose descriptor describes
// the fields, and a callback that names a field in the output. The callbacks give the members of a
// one-of a shared label, so the choice prints as one entry, None or Some. This one can answer
// "msg" for every one-of member because its message shows a single choice.
const char *debug_control_label(const ProtobufCMessageDescriptor *, const ProtobufCFieldDescriptor *f) {
  return (f->flags & PROTOBUF_C_FIELD_FLAG_ONEOF) ? "msg" : f->name;
}

TEST(ProtobufDebugText, ControlMessages) {
  Wuk__Control__ControlMessage m = WUK__CONTROL__CONTROL_MESSAGE__INIT;
  EXPECT_EQ(wuk::wire::protobuf::debug_text(m.base, debug_control_label), "ControlMessage { msg: None }");
  Wuk__Control__IntermediateNetworkStats stats = WUK__CONTROL__INTERMEDIATE_NETWORK_STATS__INIT;
  // The largest 64-bit unsigned value, which would print as -1 if it were read as signed.
  stats.intermediate_id = 18446744073709551615u;
  stats.rtt_ms = 3;
  // The case and the pointer must be set together: the case tells which member is live. The
  // message only borrows stats from the stack.
  m.msg_case = WUK__CONTROL__CONTROL_MESSAGE__MSG_INTERMEDIATE_NETWORK_STATS;
  m.intermediate_network_stats = &stats;
  EXPECT_EQ(wuk::wire::protobuf::debug_text(m.base, debug_control_label),
            "ControlMessage { msg: Some(IntermediateNetworkStats(IntermediateNetworkStats { "
            "intermediate_id: 18446744073709551615, rtt_ms: 3 })) }");
}

// A message of two choices, a repeated enumeration, bytes and a string.
struct DebugMixed {
  // Must stay first: protobuf-c treats a pointer to the message as a pointer to this base.
  ProtobufCMessage base;
  // Holds the field number of the member that is set, or 0 for none.
  std::uint32_t first_case;
  std::int32_t a;
  char *b;
  std::uint32_t second_case;
  std::int32_t c;
  std::size_t n_kinds;
  std::int32_t *kinds;
  ProtobufCBinaryData blob;
  char *text;
};

const ProtobufCEnumValue kDebugKindValues[] = {{"KIND_NONE", "KIND_NONE", 0}, {"KIND_SOME_MORE", "KIND_SOME_MORE", 1}};
const ProtobufCEnumValueIndex kDebugKindByName[] = {{"KIND_NONE", 0}, {"KIND_SOME_MORE", 1}};
// Each entry pairs a first value with its index in the value table; the last is a sentinel holding
// the total. The one real range spans 2 - 0 = 2 values, so 0 and 1 are found and 9 is not.
const ProtobufCIntRange kDebugKindRanges[] = {{0, 0}, {0, 2}};
const ProtobufCEnumDescriptor kDebugKind = {PROTOBUF_C__ENUM_DESCRIPTOR_MAGIC, "t.Kind", "Kind", "Kind", "t", 2,
                                       kDebugKindValues, 2, kDebugKindByName, 1, kDebugKindRanges, nullptr, nullptr, nullptr,
                                       nullptr};

constexpr auto kDebugOneof = PROTOBUF_C_FIELD_FLAG_ONEOF;
// The first offset locates the case for one-of members and the element count for the repeated
// field; the plain fields leave it 0.
const ProtobufCFieldDescriptor kDebugMixedFields[] = {
    {"a", 1, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_INT32, offsetof(DebugMixed, first_case), offsetof(DebugMixed, a), nullptr,
     nullptr, kDebugOneof, 0, nullptr, nullptr},
    {"b", 2, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_STRING, offsetof(DebugMixed, first_case), offsetof(DebugMixed, b), nullptr,
     nullptr, kDebugOneof, 0, nullptr, nullptr},
    {"c", 3, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_INT32, offsetof(DebugMixed, second_case), offsetof(DebugMixed, c), nullptr,
     nullptr, kDebugOneof, 0, nullptr, nullptr},
    {"kinds", 4, PROTOBUF_C_LABEL_REPEATED, PROTOBUF_C_TYPE_ENUM, offsetof(DebugMixed, n_kinds), offsetof(DebugMixed, kinds),
     &kDebugKind, nullptr, 0, 0, nullptr, nullptr},
    {"blob", 5, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_BYTES, 0, offsetof(DebugMixed, blob), nullptr, nullptr, 0, 0,
     nullptr, nullptr},
    {"text", 6, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_STRING, 0, offsetof(DebugMixed, text), nullptr, nullptr, 0, 0,
     nullptr, nullptr},
};
// The 6 must match the field array's length. There is no init function, so a test sets the
// descriptor itself.
const ProtobufCMessageDescriptor kDebugMixed = {PROTOBUF_C__MESSAGE_DESCRIPTOR_MAGIC, "t.DebugMixed", "DebugMixed", "DebugMixed", "t",
                                           sizeof(DebugMixed), 6, kDebugMixedFields, nullptr, 0, nullptr, nullptr, nullptr,
                                           nullptr, nullptr};

// Numbers 1 and 2 belong to the first choice, 3 to the second.
const char *debug_mixed_label(const ProtobufCMessageDescriptor *, const ProtobufCFieldDescriptor *f) {
  if (!(f->flags & PROTOBUF_C_FIELD_FLAG_ONEOF)) return f->name;
  return f->id < 3 ? "first" : "second";
}

TEST(ProtobufDebugText, EachChoiceOnceUnderItsOwnName) {
  // 9 has no entry in kDebugKindValues, so it is expected as a bare number.
  std::int32_t kinds[] = {1, 0, 9};
  std::uint8_t blob[] = {0, 255};
  char text[] = "say \"hi\"\n";
  char b[] = "bee";
  DebugMixed m{};
  m.base.descriptor = &kDebugMixed;
  m.n_kinds = 3;
  m.kinds = kinds;
  m.blob = {2, blob};
  m.text = text;
  EXPECT_EQ(wuk::wire::protobuf::debug_text(m.base, debug_mixed_label),
            "DebugMixed { first: None, second: None, kinds: [KindSomeMore, KindNone, 9], blob: [0, 255], "
            "text: \"say \\\"hi\\\"\\n\" }");
  // Selects b, whose number is 2; a is still zero and must not appear.
  m.first_case = 2;
  m.b = b;
  m.second_case = 3;
  m.c = -4;
  EXPECT_EQ(wuk::wire::protobuf::debug_text(m.base, debug_mixed_label),
            "DebugMixed { first: Some(b(\"bee\")), second: Some(c(-4)), kinds: [KindSomeMore, KindNone, 9], "
            "blob: [0, 255], text: \"say \\\"hi\\\"\\n\" }");
}

}  // namespace
