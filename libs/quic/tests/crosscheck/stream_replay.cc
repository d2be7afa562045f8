// Replays the STREAM and CRYPTO frames of a capture (as tshark decoded them)
// into the library's receive streams and crypto streams, once in capture
// order and once shuffled, and prints what each stream hands out.
//
// Input, one frame a line: <key> TAB <S|C> TAB <stream ID or level> TAB
// <offset> TAB <fin 0|1> TAB <data hex>
// Output, one stream a line: <order> TAB <key> TAB <S|C> TAB <ID or level>
// TAB <bytes read, hex> TAB <finished 0|1>
#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "quic/crypto_stream.h"
#include "quic/receive_stream.h"

using namespace quic;
using namespace quic::stream;

namespace {

struct ReplayFrame {
  std::string key;
  char kind;
  uint64_t id, offset;
  bool fin;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> replay_unhex(const std::string &s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::string replay_hex(const std::vector<uint8_t> &b) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

int replay(const std::vector<ReplayFrame> &frames, const char *order) {
  constexpr uint32_t window = 16 * 1024 * 1024;
  auto conn = ConnectionIn::make(window, window);
  using Key = std::tuple<std::string, char, uint64_t>;
  std::map<Key, std::unique_ptr<receive_stream::ReceiveStream>> streams;
  std::map<Key, std::unique_ptr<CryptoStream>> cryptos;
  std::map<Key, std::vector<uint8_t>> got;
  std::map<Key, bool> finished;
  for (const auto &f : frames) {
    const Key k{f.key, f.kind, f.id};
    if (f.kind == 'C') {
      auto &c = cryptos[k];
      if (!c) c = std::make_unique<CryptoStream>();
      auto r = c->on_crypto_frame(frame::Crypto{VarInt::unchecked(f.offset), f.data});
      if (r.is_err()) {
        std::cerr << "CRYPTO refused: " << r.error().reason << "\n";
        return 1;
      }
      while (auto b = c->rx.pop()) got[k].insert(got[k].end(), b->data(), b->data() + b->size());
      continue;
    }
    auto &s = streams[k];
    if (!s) s = std::make_unique<receive_stream::ReceiveStream>(VarInt::unchecked(f.id), conn, false, window, window);
    StreamEvents ev;
    auto r = s->on_data(frame::Stream{VarInt::unchecked(f.id), VarInt::unchecked(f.offset), f.data, false, f.fin}, ev);
    if (r.is_err()) {
      std::cerr << "STREAM refused: " << r.error().reason << "\n";
      return 1;
    }
    for (;;) {
      std::vector<wuk::Bytes> out(4);
      ops::Request req;
      req.receive(out);
      auto resp = s->poll_request(*req.rx_mut(), nullptr);
      if (resp.is_err()) break;
      for (size_t i = 0; i < resp.value().consumed_chunks; ++i)
        got[k].insert(got[k].end(), out[i].data(), out[i].data() + out[i].size());
      if (resp.value().status == ops::Status::Finished) finished[k] = true;
      if (resp.value().consumed_chunks == 0) break;
    }
  }
  for (const auto &[k, bytes] : got)
    std::cout << order << "\t" << std::get<0>(k) << "\t" << std::get<1>(k) << "\t" << std::get<2>(k) << "\t"
              << replay_hex(bytes) << "\t" << (finished[k] ? 1 : 0) << "\n";
  return 0;
}

}  // namespace

int main() {
  std::vector<ReplayFrame> frames;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    ReplayFrame f;
    std::string kind, id, off, fin, data;
    std::getline(in, f.key, '\t');
    std::getline(in, kind, '\t');
    std::getline(in, id, '\t');
    std::getline(in, off, '\t');
    std::getline(in, fin, '\t');
    std::getline(in, data, '\t');
    if (kind.empty()) continue;
    f.kind = kind[0];
    f.id = std::stoull(id);
    f.offset = std::stoull(off);
    f.fin = fin == "1";
    f.data = replay_unhex(data);
    frames.push_back(std::move(f));
  }
  if (replay(frames, "capture")) return 1;
  std::shuffle(frames.begin(), frames.end(), std::mt19937(20261219));
  return replay(frames, "shuffled");
}
