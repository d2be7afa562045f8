// Printing through a BIO: formatted text, indentation and the error queue.
#include <stdarg.h>
#include <stdio.h>

#include <quzlc/bio.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "core/internal.h"

namespace {

int write_error_line(const char *line, size_t len, void *ctx) {
  return BIO_write_all(static_cast<BIO *>(ctx), line, len);
}

}  // namespace

extern "C" {

int BIO_printf(BIO *bio, const char *format, ...) {
  // Short texts are formatted on the stack; longer ones once more into a
  // buffer of their exact size.
  char buf[256];
  va_list args;
  va_start(args, format);
  const int len = vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  if (len < 0) return -1;
  if (static_cast<size_t>(len) < sizeof(buf)) return BIO_write(bio, buf, len);

  char *heap = static_cast<char *>(ZIDUVUD_malloc(static_cast<size_t>(len) + 1));
  if (heap == nullptr) return -1;
  va_start(args, format);
  const int len2 = vsnprintf(heap, static_cast<size_t>(len) + 1, format, args);
  va_end(args);
  QUZLC_CHECK(len2 == len);
  const int ret = BIO_write(bio, heap, len);
  ZIDUVUD_free(heap);
  return ret;
}

int BIO_snprintf(char *buf, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int ret = vsnprintf(buf, size, format, args);
  va_end(args);
  return ret;
}

int BIO_vsnprintf(char *buf, size_t size, const char *format, va_list args) {
  return vsnprintf(buf, size, format, args);
}

int BIO_indent(BIO *bio, unsigned indent, unsigned max_indent) {
  if (indent > max_indent) indent = max_indent;
  while (indent-- > 0) {
    if (BIO_puts(bio, " ") != 1) return 0;
  }
  return 1;
}

void ERR_print_errors(BIO *bio) { ERR_print_errors_cb(write_error_line, bio); }

}  // extern "C"
