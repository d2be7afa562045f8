// Fuzz target of BIO_read_asn1: the first two input bytes choose max_len and
// how many bytes each read delivers; the rest is the stream. Elements are
// read until the stream is exhausted or a read fails. Checked: a success
// returns at most max_len bytes that are exactly the stream's next bytes,
// and nothing leaks or reads out of bounds (sanitizers).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/bio.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

namespace {

struct Stream {
  const uint8_t *data;
  size_t len;
  size_t pos;
  int chunk;
};

int stream_read(BIO *bio, char *buf, int len) {
  Stream *s = static_cast<Stream *>(BIO_get_data(bio));
  size_t n = s->len - s->pos;
  if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
  if (n > static_cast<size_t>(s->chunk)) n = static_cast<size_t>(s->chunk);
  memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  return static_cast<int>(n);
}

const BIO_METHOD *StreamMethod() {
  static BIO_METHOD *m = [] {
    BIO_METHOD *method = BIO_meth_new(0x0400 | 0x71, "fuzz stream");
    BIO_meth_set_read(method, stream_read);
    return method;
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // max_len from tiny to unbounded; reads of 1 byte up to everything.
  static const size_t kMaxLens[] = {0, 1, 2, 3, 5, 13, 128, 4098, 70000, SIZE_MAX};
  const size_t max_len = kMaxLens[data[0] % (sizeof(kMaxLens) / sizeof(kMaxLens[0]))];
  const int chunk = (data[1] & 0x80) ? (1 << 30) : (data[1] & 0x7f) + 1;
  Stream s{data + 2, size - 2, 0, chunk};
  BIO *bio = BIO_new(StreamMethod());
  BIO_set_data(bio, &s);
  BIO_set_init(bio, 1);
  for (int i = 0; i < 64; i++) {
    const size_t start = s.pos;
    uint8_t *out = nullptr;
    size_t out_len = 0;
    if (!BIO_read_asn1(bio, &out, &out_len, max_len)) break;
    if (out_len > max_len || out_len != s.pos - start ||
        memcmp(out, s.data + start, out_len) != 0) {
      abort();
    }
    ZIDUVUD_free(out);
    if (s.pos == s.len) break;
  }
  BIO_free(bio);
  ERR_clear_error();
  return 0;
}
