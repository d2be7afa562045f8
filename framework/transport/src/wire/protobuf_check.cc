/*
 * Walks encoded protobuf bytes against a protobuf-c descriptor before they are unpacked, giving
 * either a detailed error text or a CheckedShape describing traits of the input. check() drives
 * the recursive walk and formats its error path. Two rewriting helpers adapt input to what
 * protobuf-c reads: shorten_prefixes re-encodes over-long keys and lengths, and
 * merge_oneof_messages appends a merged occurrence of a repeated one-of member. The helpers do not
 * report malformed input, so bytes should pass check() first. The parsing routines share one
 * convention: a span passed by reference is advanced past what was read.
 */
#include "wuk/wire/protobuf_check.h"

#include <algorithm>
#include <utility>

namespace wuk::wire::protobuf {
namespace {

// The values are the low three bits of a field key and also index the table in wire_name.
enum WireType { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, ThirtyTwoBit = 5 };
// w must be 0 to 5; walk refuses larger values before it asks for a name.
const char *wire_name(int w) {
  static const char *names[] = {"Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};
  return names[w];
}

int expected_wire(ProtobufCType t) {
  switch (t) {
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_DOUBLE: return SixtyFourBit;
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_FIXED32:
    case PROTOBUF_C_TYPE_FLOAT: return ThirtyTwoBit;
    case PROTOBUF_C_TYPE_STRING:
    case PROTOBUF_C_TYPE_BYTES:
    case PROTOBUF_C_TYPE_MESSAGE: return LengthDelimited;
    // The remaining integer types, bool and enum travel as varints.
    default: return Varint;
  }
}

// The walk compares description with "buffer underflow" to decide whether past_end applies, so
// that text is part of the logic and not just for display.
struct WalkError {
  std::vector<std::pair<std::string, std::string>> stack;  // innermost first
  std::string description;
};

// A base-128 varint of at most 64 bits.
bool read_long_varint(std::span<const std::uint8_t> &in, std::uint64_t &out, WalkError &err);

inline bool read_varint(std::span<const std::uint8_t> &in, std::uint64_t &out, WalkError &err) {
  // Keys, lengths and most values of a message fit in one byte.
  if (!in.empty() && in[0] < 0x80) {
    out = in[0];
    in = in.subspan(1);
    return true;
  }
  return read_long_varint(in, out, err);
}

// Joins groups of 7 bits, lowest first: bytes AC 02 give 0x2C | (2 << 7) = 300. On failure the
// span stays advanced past the bytes already read.
bool read_long_varint(std::span<const std::uint8_t> &in, std::uint64_t &out, WalkError &err) {
  out = 0;
  for (int i = 0; i < 10; ++i) {
    if (in.empty()) {
      err.description = "buffer underflow";
      return false;
    }
    std::uint8_t b = in[0];
    in = in.subspan(1);
    // The tenth byte lands at bit 63, so just its lowest bit fits. A value above 1 would overflow
    // or continue into an eleventh byte, and both end as "invalid varint".
    if (i == 9 && b > 1) break;
    out |= std::uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  err.description = "invalid varint";
  return false;
}

// Writes the shortest form: 300 becomes AC 02. The do-while makes 0 come out as one zero byte.
void put_varint(std::vector<std::uint8_t> &out, std::uint64_t n) {
  do {
    std::uint8_t b = n & 0x7F;
    n >>= 7;
    out.push_back(n ? (b | 0x80) : b);
  } while (n);
}

// The longest key or length prefix protobuf-c reads.
constexpr std::size_t kCodecPrefixMax = 5;

// `beyond`: the bytes of the whole body after the end of `in`. A field of
// an embedded message that runs past the message's end but not past the
// body's is the message's fault, not the body's: "delimited length
// exceeded", reported at the field that holds the message.
bool walk(const ProtobufCMessageDescriptor *d, std::span<const std::uint8_t> in, WalkError &err, int depth,
          FieldLabel label, CheckedShape &shape, std::size_t beyond = 0) {
  // Decides who is at fault for a shortfall. With 2 bytes left, a field of length 5 lacks 3; if 10
  // bytes follow the embedded message, its own length was too small and the text is replaced. At
  // the top level beyond is 0, so the underflow stands.
  const auto past_end = [&](std::size_t missing) {
    if (beyond == 0 || missing > beyond) return false;
    err.description = "delimited length exceeded";
    return true;
  };
  // The top message has depth 0, so 100 nested levels pass and the next is refused. This bounds
  // the recursion, whose depth the input controls.
  if (depth > 100) {
    err.description = "recursion limit reached";
    return false;
  }
  std::uint64_t seen_singular = 0;  // by field index
  std::uint32_t oneof_tag = 0;
  while (!in.empty()) {
    std::uint64_t key;
    const std::size_t key_at = in.size();
    if (!read_varint(in, key, err)) {
      // The result is not needed: no field is known yet, so nothing would be added to the stack
      // here. Only the change of description matters.
      if (err.description == "buffer underflow") past_end(1);
      return false;
    }
    // An over-long prefix is accepted and flagged, not refused. A key of 0x0A padded to six bytes
    // still decodes to 10, but exceeds what protobuf-c reads.
    if (key_at - in.size() > kCodecPrefixMax) shape.long_prefixes = true;
    // Keeping the key within 32 bits means the narrowing of the tag below loses nothing.
    if (key > 0xFFFFFFFFull) {
      err.description = "invalid key value: " + std::to_string(key);
      return false;
    }
    int wire = int(key & 7);
    std::uint32_t tag = std::uint32_t(key >> 3);
    if (wire > 5) {
      err.description = "invalid wire type value: " + std::to_string(wire);
      return false;
    }
    if (tag == 0) {
      err.description = "invalid tag value: 0";
      return false;
    }
    const ProtobufCFieldDescriptor *f = protobuf_c_message_descriptor_get_field(d, tag);
    // Unknown fields are not an error; their bytes are still checked and skipped according to the
    // wire type.
    if (f == nullptr) shape.repeated_or_unknown = true;
    else if (f->type == PROTOBUF_C_TYPE_STRING) shape.strings = true;
    // A repeated scalar may come packed: one length-delimited run of values.
    const bool packed = f && wire == LengthDelimited && f->label == PROTOBUF_C_LABEL_REPEATED &&
                        expected_wire(f->type) != LengthDelimited;
    // A packed run arrives as LengthDelimited although its element type expects another wire type,
    // so it is exempt from this comparison.
    if (f && !packed && expected_wire(f->type) != wire) {
      err.description = std::string("invalid wire type: ") + wire_name(wire) + " (expected " +
                        wire_name(expected_wire(f->type)) + ")";
      err.stack.emplace_back(d->short_name, label(d, f));
      return false;
    }
    bool exceeded = false;  // the embedded message's own end, not this field, is at fault
    // Within the switch, `continue` means the field was sound and moves on to the next key, while
    // `break` means failure and falls through to the error return below. A new case must keep to
    // this.
    switch (wire) {
      case Varint: {
        std::uint64_t v;
        if (!read_varint(in, v, err)) {
          if (err.description == "buffer underflow") exceeded = past_end(1);
          break;
        }
        continue;
      }
      case SixtyFourBit:
      case ThirtyTwoBit: {
        std::size_t n = wire == SixtyFourBit ? 8 : 4;
        if (in.size() < n) {
          err.description = "buffer underflow";
          exceeded = past_end(n - in.size());
          break;
        }
        in = in.subspan(n);
        continue;
      }
      case LengthDelimited: {
        std::uint64_t len;
        const std::size_t len_at = in.size();
        if (!read_varint(in, len, err)) {
          if (err.description == "buffer underflow") exceeded = past_end(1);
          break;
        }
        if (len_at - in.size() > kCodecPrefixMax) shape.long_prefixes = true;
        if (len > in.size()) {
          err.description = "buffer underflow";
          // The shortfall is compared as a 64-bit value before the cast, so a huge length cannot
          // be cut down to a small one where size_t is narrower.
          exceeded = len - in.size() <= beyond && past_end(static_cast<std::size_t>(len - in.size()));
          break;
        }
        // Only the top level is tracked. Member tags 1, 1 raise the flag, while 1, 2, 1 do not,
        // because the last member seen has changed.
        if (f && depth == 0 && (f->flags & PROTOBUF_C_FIELD_FLAG_ONEOF)) {
          if (tag == oneof_tag) shape.oneof_repeated = true;
          oneof_tag = tag;
        }
        if (f && f->type == PROTOBUF_C_TYPE_MESSAGE && f->label != PROTOBUF_C_LABEL_REPEATED &&
            !(f->flags & PROTOBUF_C_FIELD_FLAG_ONEOF)) {
          const auto index = static_cast<unsigned>(f - d->fields);
          // One bit per field index fits 64 fields. A singular message field beyond that has no
          // bit and raises the flag on its first occurrence, erring towards reporting a repeat.
          const std::uint64_t bit = index < 64 ? std::uint64_t{1} << index : 0;
          if (!bit || (seen_singular & bit)) shape.repeated_or_unknown = true;
          seen_singular |= bit;
        }
        std::span<const std::uint8_t> inner = in.subspan(0, len);
        in = in.subspan(len);
        // What follows the embedded message is the rest of this level plus what already followed
        // this level.
        const std::size_t inner_beyond = in.size() + beyond;
        if (packed) {
          bool sound = true;
          // Varint elements are read one by one within the run. Fixed-size elements need just a
          // length test: 10 bytes of 4-byte values leave 2 over and fail.
          if (expected_wire(f->type) == Varint) {
            for (std::uint64_t v; sound && !inner.empty();) sound = read_varint(inner, v, err);
          } else if (inner.size() % (expected_wire(f->type) == SixtyFourBit ? 8 : 4) != 0) {
            err.description = "buffer underflow";
            sound = false;
          }
          if (!sound) break;
          continue;
        }
        // The inner walk records its own field before returning, and the `break` then adds this
        // one, which keeps the stack innermost first.
        if (f && f->type == PROTOBUF_C_TYPE_MESSAGE &&
            !walk(static_cast<const ProtobufCMessageDescriptor *>(f->descriptor), inner, err, depth + 1, label, shape,
                  inner_beyond))
          break;
        continue;
      }
      // Just the two group types get here, and for unknown fields alone: a known field never
      // expects a group and has already failed the comparison above.
      default:
        err.description = std::string("unexpected wire type: ") + wire_name(wire);
        break;
    }
    if (f && !exceeded) err.stack.emplace_back(d->short_name, label(d, f));
    return false;
  }
  return true;
}

// Copies an encoding that passed the walk with keys and lengths re-encoded
// in their shortest form. Sets `shortened` when a prefix was longer than
// protobuf-c reads.
void shorten(const ProtobufCMessageDescriptor *d, std::span<const std::uint8_t> in, std::vector<std::uint8_t> &out,
             bool &shortened) {
  // Errors are dropped because the input is expected to have passed the walk. On malformed bytes
  // the function just returns, leaving `out` incomplete.
  WalkError ignored;
  while (!in.empty()) {
    std::uint64_t key;
    const std::size_t before = in.size();
    if (!read_varint(in, key, ignored)) return;
    if (before - in.size() > kCodecPrefixMax) shortened = true;
    put_varint(out, key);
    const int wire = int(key & 7);
    switch (wire) {
      case Varint: {
        // The drop in size from here is the number of bytes the varint took; stepping back that
        // far from in.data() finds its first byte.
        const std::size_t start = in.size();
        std::uint64_t v;
        if (!read_varint(in, v, ignored)) return;
        // Values are copied as they are: protobuf-c reads up to 10 bytes.
        const std::uint8_t *first = in.data() - (start - in.size());
        out.insert(out.end(), first, in.data());
        continue;
      }
      case SixtyFourBit:
      case ThirtyTwoBit: {
        const std::size_t n = wire == SixtyFourBit ? 8 : 4;
        if (in.size() < n) return;
        out.insert(out.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
        in = in.subspan(n);
        continue;
      }
      case LengthDelimited: {
        std::uint64_t len;
        const std::size_t at = in.size();
        if (!read_varint(in, len, ignored) || len > in.size()) return;
        if (at - in.size() > kCodecPrefixMax) shortened = true;
        const std::span<const std::uint8_t> inner = in.subspan(0, len);
        in = in.subspan(len);
        const ProtobufCFieldDescriptor *f = protobuf_c_message_descriptor_get_field(d, std::uint32_t(key >> 3));
        if (f && f->type == PROTOBUF_C_TYPE_MESSAGE) {
          // Built apart because the length goes in front and is not known until the content is
          // rewritten: cutting an inner key from six bytes to one makes the nested message 5 bytes
          // shorter.
          std::vector<std::uint8_t> nested;
          shorten(static_cast<const ProtobufCMessageDescriptor *>(f->descriptor), inner, nested, shortened);
          put_varint(out, nested.size());
          out.insert(out.end(), nested.begin(), nested.end());
        } else {
          put_varint(out, len);
          out.insert(out.end(), inner.begin(), inner.end());
        }
        continue;
      }
      default: return;  // the walk refuses every other wire type
    }
  }
}

}  // namespace

// Returns nullopt when no key or length exceeded kCodecPrefixMax, and the caller goes on with its
// own bytes. A key padded to just two bytes does not count as a reason to replace them.
std::optional<std::vector<std::uint8_t>> shorten_prefixes(const ProtobufCMessageDescriptor *descriptor,
                                                          std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  bool shortened = false;
  shorten(descriptor, bytes, out, shortened);
  if (!shortened) return std::nullopt;
  return out;
}

std::optional<std::string> check(const ProtobufCMessageDescriptor *descriptor, std::span<const std::uint8_t> bytes,
                                 FieldLabel label) {
  CheckedShape shape;
  return check(descriptor, bytes, label, shape);
}

// nullopt means the bytes passed; a string is the error. The path is printed innermost field
// first, each as "Message.field: ", followed by the description. After a failure, shape covers
// only what was walked before it.
std::optional<std::string> check(const ProtobufCMessageDescriptor *descriptor, std::span<const std::uint8_t> bytes,
                                 FieldLabel label, CheckedShape &shape) {
  WalkError err;
  if (walk(descriptor, bytes, err, 0, label, shape)) return std::nullopt;
  std::string s = "failed to decode Protobuf message: ";
  for (const auto &[m, f] : err.stack) s += m + "." + f + ": ";
  return s + err.description;
}

std::optional<std::vector<std::uint8_t>> merge_oneof_messages(std::span<const std::uint8_t> bytes,
                                                              std::span<const std::uint32_t> oneof_tags) {
  // The occurrences of the member the one-of ends on, since the last other
  // member: protobuf merges them, as parsing their encodings one after the
  // other would.
  // The run's first occurrence is held apart so that the common case (one
  // occurrence) allocates nothing.
  std::span<const std::uint8_t> run_first;
  std::size_t run_count = 0;
  std::vector<std::span<const std::uint8_t>> run;
  std::uint32_t run_tag = 0;
  std::span<const std::uint8_t> in = bytes;
  WalkError ignored;
  while (!in.empty()) {
    std::uint64_t key, len = 0;
    if (!read_varint(in, key, ignored)) return std::nullopt;
    switch (key & 7) {
      case Varint:
        // len serves as scratch space here; the value of a varint field is not used.
        if (!read_varint(in, len, ignored)) return std::nullopt;
        continue;
      case SixtyFourBit:
      case ThirtyTwoBit: {
        const std::size_t n = (key & 7) == SixtyFourBit ? 8 : 4;
        if (in.size() < n) return std::nullopt;
        in = in.subspan(n);
        continue;
      }
      case LengthDelimited: break;
      default: return std::nullopt;
    }
    if (!read_varint(in, len, ignored) || len > in.size()) return std::nullopt;
    const std::uint32_t tag = std::uint32_t(key >> 3);
    if (std::find(oneof_tags.begin(), oneof_tags.end(), tag) != oneof_tags.end()) {
      // Another member of the one-of discards what was collected, so tags 1, 1, 2 leave a run of
      // one. Fields outside oneof_tags do not interrupt a run.
      if (tag != run_tag) {
        run.clear();
        run_count = 0;
      }
      run_tag = tag;
      if (run_count == 0) {
        run_first = in.subspan(0, len);
      } else {
        // The second occurrence brings the held first one into the vector, so from then on `run`
        // is complete and in input order.
        if (run_count == 1) run.push_back(run_first);
        run.push_back(in.subspan(0, len));
      }
      run_count += 1;
    }
    in = in.subspan(len);
  }
  if (run_count < 2) return std::nullopt;
  // The codec keeps the last member it reads: one more occurrence holding the
  // whole run, after everything else, is the merged value.
  std::size_t total = 0;
  for (const auto &r : run) total += r.size();
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  // For tag 2 with occurrences of 3 and 4 bytes this appends key 0x12, length 7 and the 7 bytes.
  // The collected spans point into `bytes`, so growing `out` does not invalidate them.
  put_varint(out, (std::uint64_t{run_tag} << 3) | LengthDelimited);
  put_varint(out, total);
  out.reserve(out.size() + total);
  for (const auto &r : run) out.insert(out.end(), r.begin(), r.end());
  return out;
}

}  // namespace wuk::wire::protobuf
