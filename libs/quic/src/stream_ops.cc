/*
 * Walks ranges of stream ids and describes the receive and send state machines as Graphviz text.
 * The transition tables feed only dot(), whose result display() prints. name() finds a state's
 * label in an array indexed by the enum value, so the array must keep the order of the
 * enumerators.
 */
#include "quic/stream_ops.h"

#include <algorithm>

namespace quic::stream {

std::optional<StreamId> StreamIter::next() {
  if (finished_) return std::nullopt;
  // The range includes last_. Testing for it before adding 4 lets a range end at the highest id
  // without reaching the panic below. From 0 to 8 gives 0, 4, 8; from 0 to 6 gives 0, 4 and then
  // stops, as 8 is past the end.
  if (next_ == last_) {
    finished_ = true;
    return next_;
  }
  if (last_ < next_) {
    finished_ = true;
    return std::nullopt;
  }
  StreamId out = next_;
  uint64_t n = next_.id.value() + 4;
  if (n > VarInt::MAX) panic("Expect a valid Stream ID");
  next_.id = VarInt::unchecked(n);
  return out;
}

namespace state {

namespace {
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // An unescaped quote or backslash would end or alter the DOT string.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

constexpr Transition kRecv[] = {
    {"Recv", "on_receive_fin", "SizeKnown"},      {"SizeKnown", "on_receive_all_data", "DataRecvd"},
    {"DataRecvd", "on_app_read_all_data", "DataRead"}, {"Recv", "on_reset", "ResetRecvd"},
    {"SizeKnown", "on_reset", "ResetRecvd"},      {"ResetRecvd", "on_app_read_reset", "ResetRead"},
};

constexpr Transition kSend[] = {
    {"Ready", "on_send_stream", "Send"},         {"Ready", "on_send_fin", "DataSent"},
    {"Send", "on_send_fin", "DataSent"},         {"DataSent", "on_recv_all_acks", "DataRecvd"},
    {"ResetQueued", "on_recv_all_acks", "DataRecvd"}, {"Ready", "on_queue_reset", "ResetQueued"},
    {"Send", "on_queue_reset", "ResetQueued"},   {"DataSent", "on_queue_reset", "ResetQueued"},
    {"Ready", "on_send_reset", "ResetSent"},     {"Send", "on_send_reset", "ResetSent"},
    {"DataSent", "on_send_reset", "ResetSent"},  {"ResetQueued", "on_send_reset", "ResetSent"},
    {"ResetSent", "on_recv_reset_ack", "ResetRecvd"},
};
}  // namespace

std::string Dot::display() const {
  std::string s = "digraph {\n  label = " + quoted(title) + ";\n";
  std::vector<std::string_view> names;
  for (const Transition &t : transitions) {
    names.push_back(t.from);
    names.push_back(t.to);
  }
  // A state appears in several transitions; sorting lets unique drop the repeats and gives the
  // nodes a fixed order.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (std::string_view n : names) s += "  " + std::string(n) + ";\n";
  for (const Transition &t : transitions)
    s += "  " + std::string(t.from) + " -> " + std::string(t.to) + " [label = " + quoted(t.event) + "];\n";
  return s + "}\n";
}

namespace recv {
const char *name(State s) {
  static const char *const names[] = {"Recv", "SizeKnown", "DataRecvd", "DataRead", "ResetRecvd", "ResetRead"};
  return names[static_cast<int>(s)];
}
Dot Receiver::dot(std::string_view title) { return {title, kRecv}; }
}  // namespace recv

namespace send {
const char *name(State s) {
  static const char *const names[] = {"Ready", "Send", "DataSent", "DataRecvd", "ResetQueued", "ResetSent",
                                      "ResetRecvd"};
  return names[static_cast<int>(s)];
}
Dot Sender::dot(std::string_view title) { return {title, kSend}; }
}  // namespace send

}  // namespace state
}  // namespace quic::stream
