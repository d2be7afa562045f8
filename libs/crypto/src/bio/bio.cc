// The BIO dispatch layer: life cycle and chains, the I/O and control
// dispatch with its callbacks, flags and accessors, extra data and the
// method builder.
#include <limits.h>
#include <string.h>

#include <quzlc/bio.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "core/internal.h"

namespace {

// Routes calls on a BIO to the function pointers of its BIO_METHOD, so the concrete transports
// stay behind one interface. Reads, writes, gets and puts meet in dispatch, while control commands
// meet in BIO_ctrl; both wrap the method in a callback before and after it. The life-cycle code
// keeps a reference count per BIO and links BIOs through next_bio, and freeing one walks down that
// link. A method sets init once its BIO is usable, and until then dispatch refuses I/O. Retry
// flags are plain state that methods set and callers query after a call that made no progress.
CRYPTO_EX_DATA_CLASS g_ex_data_class = CRYPTO_EX_DATA_CLASS_INIT_WITH_APP_DATA;

// Guards g_next_index, the process-wide counter from which BIO_get_new_index hands out types.
CRYPTO_STATIC_MUTEX g_index_lock = CRYPTO_STATIC_MUTEX_INIT;
int g_next_index = BIO_TYPE_START;

// Narrows a long where an int is required, saturating so that the sign survives: where long has 64
// bits, 3000000000 becomes 2147483647, whereas a plain cast could turn it negative and read as a
// failure.
int clamp_to_int(long v) {
  if (v < INT_MIN) return INT_MIN;
  if (v > INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

// Adapts the legacy callback to the shape of the preferred one.
long legacy_callback(BIO *bio, int oper, const char *argp, size_t len, int argi, long argl,
                     int inret, size_t *processed) {
  // Drops the return marker so that the calls before and after an operation can be matched by one
  // code.
  const int bare = oper & ~BIO_CB_RETURN;
  // Only here is processed dereferenced. Calls before an operation, control calls and the free
  // notification pass it as null, so a new caller that adds BIO_CB_RETURN to any other code must
  // supply a valid pointer.
  const bool after_io = (oper & BIO_CB_RETURN) != 0 && bare != BIO_CB_CTRL;
  if (bare == BIO_CB_READ || bare == BIO_CB_WRITE || bare == BIO_CB_GETS) {
    if (len > INT_MAX) return -1;
    // The legacy signature has no length parameter, so the length travels in argi. Other
    // operations keep the argi they were given, which for control calls is the command.
    argi = static_cast<int>(len);
  }
  long ret = inret;
  if (inret > 0 && after_io) {
    if (*processed > INT_MAX) return -1;
    // The preferred shape splits status and byte count, the legacy one merges them. With inret 1
    // and *processed 4 the legacy callback receives 4; if it answers 3, *processed becomes 3 and
    // the status goes back to 1.
    ret = static_cast<long>(*processed);
  }
  ret = bio->callback(bio, oper, argp, argi, argl, ret);
  if (ret > 0 && after_io) {
    *processed = static_cast<size_t>(ret);
    ret = 1;
  }
  return ret;
}

// The callback in effect: the preferred one, else the legacy one through
// the adapter, else none.
BIO_callback_fn_ex effective_callback(const BIO *bio) {
  // The preferred callback hides the legacy one when both are set; they are not chained.
  if (bio->callback_ex != nullptr) return bio->callback_ex;
  if (bio->callback != nullptr) return legacy_callback;
  return nullptr;
}

enum class Op { kRead, kGets, kWrite, kPuts };

// The read/write dispatch: callbacks around the method operation and the
// byte counters.
int dispatch(BIO *bio, Op op, void *buf, int len) {
  const BIO_METHOD *m = bio != nullptr ? bio->method : nullptr;
  bool present = false;
  if (m != nullptr) {
    switch (op) {
      case Op::kRead: present = m->read != nullptr; break;
      case Op::kGets: present = m->gets != nullptr; break;
      case Op::kWrite: present = m->write != nullptr; break;
      // Puts needs no slot of its own, since it can be carried out through write below.
      case Op::kPuts: present = m->puts != nullptr || m->write != nullptr; break;
    }
  }
  if (!present) {
    ZIDUVUD_PUT_ERROR(BIO, BIO_R_UNSUPPORTED_METHOD);
    return -2;
  }
  // BIO_puts passes 0 as length because the text is measured later, so it must not be caught by
  // this shortcut. For the others an empty or negative length ends here, before any callback runs
  // and before init is checked.
  if (op != Op::kPuts && len <= 0) return 0;

  int code = 0;
  switch (op) {
    case Op::kRead: code = BIO_CB_READ; break;
    case Op::kGets: code = BIO_CB_GETS; break;
    case Op::kWrite: code = BIO_CB_WRITE; break;
    case Op::kPuts: code = BIO_CB_PUTS; break;
  }
  const size_t cb_len = op == Op::kPuts ? 0 : static_cast<size_t>(len);
  const char *cb_buf = static_cast<const char *>(buf);
  BIO_callback_fn_ex cb = effective_callback(bio);
  if (cb != nullptr) {
    const long r = cb(bio, code, cb_buf, cb_len, 0, 0, 1, nullptr);
    // A result of zero or less from the first call vetoes the operation: the method is not run,
    // the counters stay as they are, and the caller gets this value.
    if (r <= 0) return clamp_to_int(r);
  }
  if (!bio->init) {
    ZIDUVUD_PUT_ERROR(BIO, BIO_R_UNINITIALIZED);
    return -2;
  }

  int ret;
  switch (op) {
    case Op::kRead: ret = m->read(bio, static_cast<char *>(buf), len); break;
    case Op::kGets: ret = m->gets(bio, static_cast<char *>(buf), len); break;
    case Op::kWrite: ret = m->write(bio, static_cast<const char *>(buf), len); break;
    case Op::kPuts:
    default:
      // A method's own puts takes the string as it is; otherwise its length is measured and must
      // fit the int that write accepts.
      if (m->puts != nullptr) {
        ret = m->puts(bio, static_cast<const char *>(buf));
      } else {
        const size_t n = strlen(static_cast<const char *>(buf));
        if (n > INT_MAX) {
          ZIDUVUD_PUT_ERROR(BIO, ERR_R_OVERFLOW);
          return -1;
        }
        ret = m->write(bio, static_cast<const char *>(buf), static_cast<int>(n));
      }
      break;
  }

  size_t processed = 0;
  if (ret > 0) {
    if (op == Op::kRead || op == Op::kGets) {
      // The counters take what the method really moved, before the second callback can alter the
      // result.
      bio->num_read += static_cast<uint64_t>(ret);
    } else {
      bio->num_write += static_cast<uint64_t>(ret);
    }
    processed = static_cast<size_t>(ret);
    // From here ret is only a status and processed holds the count. A write that moved 4 of 10
    // bytes gives ret 1 and processed 4, and the function returns 4 unless the callback changes
    // either.
    ret = 1;
  }
  if (cb != nullptr) {
    // The callback has the last word: it can turn success into failure through its result, or
    // change the reported count through processed.
    const long r = cb(bio, code | BIO_CB_RETURN, cb_buf, cb_len, 0, 0, ret, &processed);
    ret = (r < INT_MIN || r > INT_MAX) ? -1 : static_cast<int>(r);
  }
  if (ret <= 0) return ret;
  if (processed > INT_MAX) return -1;
  return static_cast<int>(processed);
}

}  // namespace

extern "C" {

// The new BIO holds one reference, owned by the caller. Zeroed memory leaves init at 0, so either
// the create hook or a later setup call has to set it. The method is kept by pointer and must
// outlive the BIO.
BIO *BIO_new(const BIO_METHOD *method) {
  BIO *bio = static_cast<BIO *>(ZIDUVUD_zalloc(sizeof(BIO)));
  if (bio == nullptr) return nullptr;
  bio->method = method;
  bio->shutdown = 1;
  bio->references = 1;
  CRYPTO_new_ex_data(&bio->ex_data);
  if (method != nullptr && method->create != nullptr && !method->create(bio)) {
    ZIDUVUD_free(bio);
    return nullptr;
  }
  return bio;
}

// Drops one reference on the head and, if that was the last, goes on to the next BIO in the chain.
// It stops with 0 at the first BIO still referenced elsewhere: in A, B, C where B has two
// references, A is freed, B falls to one and keeps C. Null returns 1.
int BIO_free(BIO *bio) {
  while (bio != nullptr) {
    if (!CRYPTO_refcount_dec_and_test_zero(&bio->references)) return 0;
    // The link is saved and cut before the destroy hook runs, as the BIO's memory is gone by the
    // time the loop moves on.
    BIO *next = bio->next_bio;
    bio->next_bio = nullptr;
    if (bio->method != nullptr && bio->method->destroy != nullptr) bio->method->destroy(bio);
    BIO_callback_fn_ex cb = effective_callback(bio);
    if (cb != nullptr) {
      const long r = cb(bio, BIO_CB_FREE, nullptr, 0, 0, 0, 1, nullptr);
      if (r <= 0) return r < INT_MIN ? INT_MIN : static_cast<int>(r);
    }
    CRYPTO_free_ex_data(&g_ex_data_class, bio, &bio->ex_data);
    ZIDUVUD_free(bio);
    bio = next;
  }
  return 1;
}

void BIO_vfree(BIO *bio) { BIO_free(bio); }
void BIO_free_all(BIO *bio) { BIO_free(bio); }

int BIO_up_ref(BIO *bio) {
  CRYPTO_refcount_inc(&bio->references);
  return 1;
}

// Appends after the last BIO of the chain and takes no new reference, so the caller's reference to
// appended passes to the chain and is dropped when BIO_free walks it.
BIO *BIO_push(BIO *bio, BIO *appended) {
  if (bio == nullptr) return nullptr;
  BIO *last = bio;
  while (last->next_bio != nullptr) last = last->next_bio;
  last->next_bio = appended;
  return bio;
}

// Detaches the head and returns the rest of the chain. No count changes, so the caller now has to
// free both parts.
BIO *BIO_pop(BIO *bio) {
  if (bio == nullptr) return nullptr;
  BIO *next = bio->next_bio;
  bio->next_bio = nullptr;
  return next;
}

BIO *BIO_next(BIO *bio) { return bio != nullptr ? bio->next_bio : nullptr; }

BIO *BIO_find_type(BIO *bio, int type) {
  // A type with a nonzero low byte names one exact kind; one with a zero low byte is a class mask.
  // Thus 0x0105 matches only 0x0105, while 0x0100 matches any type sharing that bit, 0x0105
  // included.
  const int kind = type & 0xff;
  for (; bio != nullptr; bio = bio->next_bio) {
    if (bio->method == nullptr) continue;
    const int t = bio->method->type;
    if (kind != 0 ? t == type : (t & type) != 0) return bio;
  }
  return nullptr;
}

int BIO_read(BIO *bio, void *buf, int len) { return dispatch(bio, Op::kRead, buf, len); }
int BIO_gets(BIO *bio, char *buf, int size) { return dispatch(bio, Op::kGets, buf, size); }
int BIO_write(BIO *bio, const void *data, int len) {
  return dispatch(bio, Op::kWrite, const_cast<void *>(data), len);
}
int BIO_puts(BIO *bio, const char *text) {
  return dispatch(bio, Op::kPuts, const_cast<char *>(text), 0);
}

// Returns 1 only when at least one byte arrived. End of data, an error and a zero len all give 0
// with *out_read cleared, so the caller must look at the retry flags or the error queue to tell
// them apart.
int BIO_read_ex(BIO *bio, void *data, size_t len, size_t *out_read) {
  if (bio == nullptr || out_read == nullptr) {
    ZIDUVUD_PUT_ERROR(BIO, BIO_R_NULL_PARAMETER);
    return 0;
  }
  const int n = BIO_read(bio, data, len > INT_MAX ? INT_MAX : static_cast<int>(len));
  if (n > 0) {
    *out_read = static_cast<size_t>(n);
    return 1;
  }
  *out_read = 0;
  return 0;
}

// Unlike the read variant, this accepts a null out_written. One call hands over at most INT_MAX
// bytes, and success may mean a partial write, so callers check the count.
int BIO_write_ex(BIO *bio, const void *data, size_t len, size_t *out_written) {
  if (out_written != nullptr) *out_written = 0;
  if (bio == nullptr) {
    ZIDUVUD_PUT_ERROR(BIO, BIO_R_NULL_PARAMETER);
    return 0;
  }
  const int n = BIO_write(bio, data, len > INT_MAX ? INT_MAX : static_cast<int>(len));
  if (n > 0) {
    if (out_written != nullptr) *out_written = static_cast<size_t>(n);
    return 1;
  }
  return 0;
}

// Repeats BIO_write until all is taken: 10 bytes into a method that accepts 4 at a time go out as
// 4, 4 and 2. A zero len succeeds without touching the BIO. On failure, bytes already written are
// not reported.
int BIO_write_all(BIO *bio, const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (len > 0) {
    const int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    const int n = BIO_write(bio, p, chunk);
    if (n <= 0) {
      ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_BUFFER_TOO_SMALL);
      return 0;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 1;
}

// Runs the method's control hook between two callbacks; a first result of zero or less skips the
// hook. The callback takes the hook's result as an int, hence the clamp, and its own answer
// replaces that result. Without a callback the full long is returned.
long BIO_ctrl(BIO *bio, int command, long larg, void *parg) {
  if (bio == nullptr) return 0;
  if (bio->method == nullptr || bio->method->ctrl == nullptr) {
    ZIDUVUD_PUT_ERROR(BIO, BIO_R_UNSUPPORTED_METHOD);
    return -2;
  }
  BIO_callback_fn_ex cb = effective_callback(bio);
  const char *cb_arg = static_cast<const char *>(parg);
  if (cb != nullptr) {
    const long r = cb(bio, BIO_CB_CTRL, cb_arg, 0, command, larg, 1, nullptr);
    if (r <= 0) return r;
  }
  long ret = bio->method->ctrl(bio, command, larg, parg);
  if (cb != nullptr) {
    ret = cb(bio, BIO_CB_CTRL | BIO_CB_RETURN, cb_arg, 0, command, larg, clamp_to_int(ret),
             nullptr);
  }
  return ret;
}

char *BIO_ptr_ctrl(BIO *bio, int command, long larg) {
  // Starts as null, so a command that succeeds without storing a pointer also yields null.
  void *p = nullptr;
  if (BIO_ctrl(bio, command, larg, &p) <= 0) return nullptr;
  return static_cast<char *>(p);
}

long BIO_int_ctrl(BIO *bio, int command, long larg, int iarg) {
  // The hook gets the address of this local, which is valid only during the call.
  int i = iarg;
  return BIO_ctrl(bio, command, larg, &i);
}

long BIO_callback_ctrl(BIO *bio, int command, BIO_info_cb *function) {
  if (bio == nullptr || bio->method == nullptr || bio->method->callback_ctrl == nullptr) {
    ZIDUVUD_PUT_ERROR(BIO, BIO_R_UNSUPPORTED_METHOD);
    return 0;
  }
  return bio->method->callback_ctrl(bio, command, function);
}

int BIO_reset(BIO *bio) { return static_cast<int>(BIO_ctrl(bio, BIO_CTRL_RESET, 0, nullptr)); }
int BIO_eof(BIO *bio) { return static_cast<int>(BIO_ctrl(bio, BIO_CTRL_EOF, 0, nullptr)); }
int BIO_get_close(BIO *bio) {
  return static_cast<int>(BIO_ctrl(bio, BIO_CTRL_GET_CLOSE, 0, nullptr));
}
int BIO_set_close(BIO *bio, int close_flag) {
  return static_cast<int>(BIO_ctrl(bio, BIO_CTRL_SET_CLOSE, close_flag, nullptr));
}
int BIO_flush(BIO *bio) { return static_cast<int>(BIO_ctrl(bio, BIO_CTRL_FLUSH, 0, nullptr)); }

// The check demands a nonnegative answer, so a method without a control hook, for which BIO_ctrl
// gives -2, does not pass it. A null BIO counts as 0 pending bytes.
static size_t pending(const BIO *bio, int command) {
  const long r = BIO_ctrl(const_cast<BIO *>(bio), command, 0, nullptr);
  QUZLC_CHECK(r >= 0);
  return static_cast<size_t>(r);
}

size_t BIO_pending(const BIO *bio) { return pending(bio, BIO_CTRL_PENDING); }
size_t BIO_ctrl_pending(const BIO *bio) { return pending(bio, BIO_CTRL_PENDING); }
size_t BIO_wpending(const BIO *bio) { return pending(bio, BIO_CTRL_WPENDING); }

void BIO_set_flags(BIO *bio, int flags) { bio->flags |= flags; }
void BIO_clear_flags(BIO *bio, int flags) { bio->flags &= ~flags; }
// Yields the matching bits themselves, not 0 or 1, so with several flags a nonzero result means
// that at least one is set.
int BIO_test_flags(const BIO *bio, int flags) { return bio->flags & flags; }
int BIO_should_read(const BIO *bio) { return BIO_test_flags(bio, BIO_FLAGS_READ); }
int BIO_should_write(const BIO *bio) { return BIO_test_flags(bio, BIO_FLAGS_WRITE); }
int BIO_should_io_special(const BIO *bio) { return BIO_test_flags(bio, BIO_FLAGS_IO_SPECIAL); }
int BIO_should_retry(const BIO *bio) { return BIO_test_flags(bio, BIO_FLAGS_SHOULD_RETRY); }
int BIO_get_retry_flags(BIO *bio) {
  return bio->flags & (BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
}
// Clears the reason along with the flags. The setters below only add bits, so a method calls this
// first to keep an earlier direction from lingering.
void BIO_clear_retry_flags(BIO *bio) {
  BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  bio->retry_reason = 0;
}
void BIO_set_retry_read(BIO *bio) { bio->flags |= BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY; }
void BIO_set_retry_write(BIO *bio) { bio->flags |= BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY; }
void BIO_set_retry_special(BIO *bio) { bio->flags |= BIO_FLAGS_READ | BIO_FLAGS_IO_SPECIAL; }
int BIO_get_retry_reason(const BIO *bio) { return bio->retry_reason; }
void BIO_set_retry_reason(BIO *bio, int reason) { bio->retry_reason = reason; }
// Lets a filter BIO report why the BIO beneath it stalled. Only the retry bits are replaced; its
// other flags stay.
void BIO_copy_next_retry(BIO *bio) {
  QUZLC_CHECK(bio->next_bio != nullptr);
  const int mask = BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY;
  bio->flags = (bio->flags & ~mask) | (bio->next_bio->flags & mask);
  bio->retry_reason = bio->next_bio->retry_reason;
}
int BIO_method_type(const BIO *bio) { return bio->method->type; }
const char *BIO_method_name(const BIO *bio) { return bio->method->name; }
void BIO_set_data(BIO *bio, void *ptr) { bio->ptr = ptr; }
void *BIO_get_data(BIO *bio) { return bio->ptr; }
// Custom methods must set this to nonzero before any I/O, or dispatch fails with -2.
void BIO_set_init(BIO *bio, int init) { bio->init = init; }
int BIO_get_init(BIO *bio) { return bio->init; }
void BIO_set_shutdown(BIO *bio, int shutdown) { bio->shutdown = shutdown; }
int BIO_get_shutdown(BIO *bio) { return bio->shutdown; }
void BIO_set_callback_ex(BIO *bio, BIO_callback_fn_ex callback) { bio->callback_ex = callback; }
void BIO_set_callback(BIO *bio, BIO_callback_fn callback) { bio->callback = callback; }
void BIO_set_callback_arg(BIO *bio, char *arg) { bio->cb_arg = arg; }
char *BIO_get_callback_arg(const BIO *bio) { return static_cast<char *>(bio->cb_arg); }
uint64_t BIO_number_read(const BIO *bio) { return bio->num_read; }
uint64_t BIO_number_written(const BIO *bio) { return bio->num_write; }
int BIO_set_write_buffer_size(BIO *, int) { return 0; }

// The two unnamed parameters are accepted but ignored. Failure gives -1, which is never stored as
// an index.
int BIO_get_ex_new_index(long argl, void *argp, void *, void *, CRYPTO_EX_free *free_func) {
  int index;
  if (!CRYPTO_get_ex_new_index(&g_ex_data_class, &index, argl, argp, free_func)) return -1;
  return index;
}

int BIO_set_ex_data(BIO *bio, int index, void *arg) {
  return CRYPTO_set_ex_data(&bio->ex_data, index, arg);
}

void *BIO_get_ex_data(const BIO *bio, int index) {
  return CRYPTO_get_ex_data(&bio->ex_data, index);
}

int BIO_get_new_index(void) {
  CRYPTO_STATIC_MUTEX_lock_write(&g_index_lock);
  int index = -1;
  // Types stay within the low byte, the part BIO_find_type compares as the kind. Once 255 has been
  // given out, each later call returns -1; values are not reused.
  if (g_next_index <= 255) index = g_next_index++;
  CRYPTO_STATIC_MUTEX_unlock_write(&g_index_lock);
  return index;
}

// All hooks start null, which the dispatch code treats as unsupported. The name is stored by
// pointer, so the string must live as long as the method.
BIO_METHOD *BIO_meth_new(int type, const char *name) {
  BIO_METHOD *m = static_cast<BIO_METHOD *>(ZIDUVUD_zalloc(sizeof(BIO_METHOD)));
  if (m == nullptr) return nullptr;
  m->type = type;
  m->name = name;
  return m;
}

// BIOs point at their method without counting references, so free it only after the last BIO using
// it is gone.
void BIO_meth_free(BIO_METHOD *method) { ZIDUVUD_free(method); }

int BIO_meth_set_write(BIO_METHOD *method, int (*write)(BIO *, const char *, int)) {
  method->write = write;
  return 1;
}
int BIO_meth_set_read(BIO_METHOD *method, int (*read)(BIO *, char *, int)) {
  method->read = read;
  return 1;
}
// Optional when a write hook is set, because dispatch then sends the text through write.
int BIO_meth_set_puts(BIO_METHOD *method, int (*puts)(BIO *, const char *)) {
  method->puts = puts;
  return 1;
}
int BIO_meth_set_gets(BIO_METHOD *method, int (*gets)(BIO *, char *, int)) {
  method->gets = gets;
  return 1;
}
int BIO_meth_set_ctrl(BIO_METHOD *method, long (*ctrl)(BIO *, int, long, void *)) {
  method->ctrl = ctrl;
  return 1;
}
int BIO_meth_set_create(BIO_METHOD *method, int (*create)(BIO *)) {
  method->create = create;
  return 1;
}
int BIO_meth_set_destroy(BIO_METHOD *method, int (*destroy)(BIO *)) {
  method->destroy = destroy;
  return 1;
}
int BIO_meth_set_callback_ctrl(BIO_METHOD *method,
                               long (*callback_ctrl)(BIO *, int, BIO_info_cb *)) {
  method->callback_ctrl = callback_ctrl;
  return 1;
}
int (*BIO_meth_get_puts(const BIO_METHOD *method))(BIO *, const char *) { return method->puts; }
int (*BIO_meth_get_gets(const BIO_METHOD *method))(BIO *, char *, int) { return method->gets; }
long (*BIO_meth_get_ctrl(const BIO_METHOD *method))(BIO *, int, long, void *) {
  return method->ctrl;
}
int (*BIO_meth_get_create(const BIO_METHOD *method))(BIO *) { return method->create; }
int (*BIO_meth_get_destroy(const BIO_METHOD *method))(BIO *) { return method->destroy; }
long (*BIO_meth_get_callback_ctrl(const BIO_METHOD *method))(BIO *, int, BIO_info_cb *) {
  return method->callback_ctrl;
}

}  // extern "C"
