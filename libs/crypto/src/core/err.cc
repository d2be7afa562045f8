// The per-thread error queue: a ring of 16 slots (at most 15 errors), texts
// attached to entries, marks, save and restore, and the string functions.
#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/thread.h>

#include "core/err_data.h"
#include "core/internal.h"

namespace {

// Errors wait in one ring per thread, which every function here reaches through thread-local
// storage, so the queue itself needs no lock. ERR_put_error advances head and overwrites the
// oldest entry when full, text functions attach to the entry at head, and removing reads advance
// tail. Marks unwind from the head end; save and restore copy entries out and back. Strings are
// looked up from the packed code only when asked for. One of the 16 slots stays unused, because a
// completely full ring would have head == tail, which means empty.
constexpr unsigned kNumErrors = 16;

struct ErrEntry {
  // Stored as a pointer and not copied, so the string must outlive the entry, as a __FILE__
  // literal does.
  const char *file;
  char *data;  // owned, from the C library's allocator
  // Library number in the top 8 bits, reason in the low 12.
  uint32_t packed;
  uint16_t line;
  uint8_t mark;
};

struct ErrState {
  ErrEntry errors[kNumErrors];
  unsigned head;  // newest entry
  unsigned tail;  // slot just before the oldest entry; empty when head == tail
  char *to_free;  // data text handed out by the last removing read
  unsigned suppress_count;
};

// Zeroing after the free leaves data null, so clearing a slot twice is harmless. It also drops the
// mark.
void clear_entry(ErrEntry *e) {
  free(e->data);
  memset(e, 0, sizeof(*e));
}

void err_state_free(void *p) {
  auto *state = static_cast<ErrState *>(p);
  if (state == nullptr) return;
  for (auto &e : state->errors) clear_entry(&e);
  free(state->to_free);
  free(state);
}

// Creates the calling thread's state on first use. Returns null when that fails, and callers then
// behave as if the queue were empty or drop the error.
ErrState *err_get_state() {
  auto *state = static_cast<ErrState *>(CRYPTO_get_thread_local(QUZLC_THREAD_LOCAL_ERR));
  if (state == nullptr) {
    // Zeroed memory is already a valid empty queue: head == tail == 0 and no texts to free.
    state = static_cast<ErrState *>(calloc(1, sizeof(ErrState)));
    if (state == nullptr) return nullptr;
    if (!CRYPTO_set_thread_local(QUZLC_THREAD_LOCAL_ERR, state, err_state_free)) return nullptr;
  }
  return state;
}

// Copies with malloc rather than the library's allocator, because entry texts are released with
// free(). Null gives null, as does a failed allocation.
char *dup_system(const char *s) {
  if (s == nullptr) return nullptr;
  const size_t n = strlen(s) + 1;
  auto *r = static_cast<char *>(malloc(n));
  if (r != nullptr) memcpy(r, s, n);
  return r;
}

// Common body of all get and peek calls; returns 0 on an empty queue. remove must only be paired
// with newest == false, as all callers do: removal sets tail to the entry read, so removing the
// newest would discard the whole queue.
uint32_t get_error_values(bool remove, bool newest, const char **file, int *line,
                          const char **data, int *flags) {
  ErrState *state = err_get_state();
  if (state == nullptr || state->head == state->tail) return 0;
  const unsigned i = newest ? state->head : (state->tail + 1) % kNumErrors;
  ErrEntry *e = &state->errors[i];
  const uint32_t ret = e->packed;
  // The position is reported only when both pointers are given.
  if (file != nullptr && line != nullptr) {
    if (e->file == nullptr) {
      *file = "NA";
      *line = 0;
    } else {
      *file = e->file;
      *line = e->line;
    }
  }
  if (data != nullptr) {
    if (e->data == nullptr) {
      *data = "";
      if (flags != nullptr) *flags = 0;
    } else {
      *data = e->data;
      if (flags != nullptr) *flags = ERR_FLAG_STRING | ERR_FLAG_MALLOCED;
      if (remove) {
        // The caller may still read the text: keep it until the next such
        // read or a clear.
        free(state->to_free);
        state->to_free = e->data;
        // Ownership has moved to to_free; without this, clear_entry below would free the text the
        // caller was just given.
        e->data = nullptr;
      }
    }
  }
  if (remove) {
    clear_entry(e);
    // tail names the slot before the oldest entry, so the slot just emptied becomes the new tail.
    state->tail = i;
  }
  return ret;
}

// Attaches `data` (C library allocation, ownership taken) to the newest entry.
void err_set_error_data(char *data) {
  ErrState *state = err_get_state();
  // With errors suppressed the text is dropped too, since the newest entry is then an older,
  // unrelated error.
  if (state == nullptr || state->head == state->tail || state->suppress_count > 0) {
    free(data);
    return;
  }
  ErrEntry *e = &state->errors[state->head];
  free(e->data);
  e->data = data;
}

const char *const kLibraryNames[ERR_NUM_LIBS] = {
    "invalid library (0)",
    "unknown library",
    "system library",
    "bignum routines",
    "RSA routines",
    "Diffie-Hellman routines",
    "public key routines",
    "memory buffer routines",
    "object identifier routines",
    "PEM routines",
    "DSA routines",
    "X.509 certificate routines",
    "ASN.1 encoding routines",
    "configuration file routines",
    "common libcrypto routines",
    "elliptic curve routines",
    "SSL routines",
    "BIO routines",
    "PKCS7 routines",
    "PKCS8 routines",
    "X509 V3 routines",
    "random number generator",
    "ENGINE routines",
    "OCSP routines",
    "UI routines",
    "COMP routines",
    "ECDSA routines",
    "ECDH routines",
    "HMAC routines",
    "Digest functions",
    "Cipher functions",
    "HKDF functions",
    "Trust Token functions",
    "User defined functions",
};

const char *library_name(unsigned lib) { return lib < ERR_NUM_LIBS ? kLibraryNames[lib] : nullptr; }

// The reason's text, or null when it has none.
const char *reason_text(uint32_t packed) {
  const unsigned lib = packed >> 24;
  const unsigned reason = packed & 0xfff;
  if (lib == ERR_LIB_SYS) {
    if (reason > 126) return nullptr;
    return strerror(static_cast<int>(reason));
  }
  if (reason < ERR_NUM_LIBS) return kLibraryNames[reason];
  if (reason < 100) {
    switch (reason) {
      case ERR_R_MALLOC_FAILURE: return "malloc failure";
      case ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED: return "function should not have been called";
      case ERR_R_PASSED_NULL_PARAMETER: return "passed a null parameter";
      case ERR_R_INTERNAL_ERROR: return "internal error";
      case ERR_R_OVERFLOW: return "overflow";
      default: return nullptr;
    }
  }
  // The table key has 6 bits for the library and 11 for the reason. A library of 64 or more does
  // not fit, and a reason of 2048 or more would run into the library bits.
  if (packed >= 0x40000000u || reason >= 2048) return nullptr;
  // Library 4 with reason 100 gives 4 * 2048 + 100 = 8292. The search compares this with the upper
  // bits of each table value, so the table must be sorted by them; the low 15 bits are the offset
  // of the text in kReasonNames.
  const uint32_t key = (lib << 11) | reason;
  size_t lo = 0, hi = quzlc::kReasonValuesCount;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint32_t v = quzlc::kReasonValues[mid] >> 15;
    if (v == key) return &quzlc::kReasonNames[quzlc::kReasonValues[mid] & 0x7fff];
    if (v < key) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

CRYPTO_STATIC_MUTEX g_next_library_lock = CRYPTO_STATIC_MUTEX_INIT;
// Starts just past the built-in libraries, so numbers handed out have no entry in kLibraryNames.
int g_next_library = ERR_NUM_LIBS;

}  // namespace

// A snapshot in order from oldest to newest. It owns its copies of the texts but shares the file
// pointers, and it does not keep marks.
struct err_save_state_st {
  struct Saved {
    const char *file;
    char *data;
    uint32_t packed;
    uint16_t line;
  } *errors;
  size_t num_errors;
};

extern "C" {

void ERR_put_error(int library, int, int reason, const char *file, unsigned line) {
  const int saved_errno = errno;  // before anything below can touch it
  ErrState *state = err_get_state();
  if (state == nullptr || state->suppress_count > 0) return;
  if (library == ERR_LIB_SYS && reason == 0) reason = saved_errno;
  state->head = (state->head + 1) % kNumErrors;
  // On a full ring the oldest entry is given up. With tail 0 and head 15, head wraps to 0 and tail
  // moves to 1, leaving slots 2 to 15 and 0: again 15 errors.
  if (state->head == state->tail) state->tail = (state->tail + 1) % kNumErrors;
  ErrEntry *e = &state->errors[state->head];
  // The slot may still own the text of an entry that was dropped when the ring was full.
  clear_entry(e);
  e->file = file;
  e->line = static_cast<uint16_t>(line);
  e->packed = ERR_PACK(library, reason);
}

// Joins count strings in two passes, one to measure and one to copy, skipping nulls. If the length
// overflows or memory runs out, the entry keeps the text it had.
void ERR_add_error_data(unsigned count, ...) {
  va_list args;
  size_t total = 0;
  va_start(args, count);
  for (unsigned i = 0; i < count; i++) {
    const char *s = va_arg(args, const char *);
    if (s == nullptr) continue;
    const size_t n = strlen(s);
    if (total + n < total) {
      va_end(args);
      return;
    }
    total += n;
  }
  va_end(args);
  if (total == SIZE_MAX) return;
  auto *buf = static_cast<char *>(malloc(total + 1));
  if (buf == nullptr) return;
  size_t pos = 0;
  va_start(args, count);
  for (unsigned i = 0; i < count; i++) {
    const char *s = va_arg(args, const char *);
    if (s == nullptr) continue;
    const size_t n = strlen(s);
    memcpy(buf + pos, s, n);
    pos += n;
  }
  va_end(args);
  buf[pos] = 0;
  err_set_error_data(buf);
}

void ERR_add_error_dataf(const char *format, ...) {
  char *buf = nullptr;
  va_list args;
  va_start(args, format);
  const int ret = ZIDUVUD_vasprintf_internal(&buf, format, args, 1);
  va_end(args);
  if (ret < 0) return;
  err_set_error_data(buf);
}

void ERR_set_error_data(char *data, int flags) {
  if (!(flags & ERR_FLAG_STRING)) {
    // Only texts can be attached. A text handed over must still be released.
    if (flags & ERR_FLAG_MALLOCED) ZIDUVUD_free(data);
    return;
  }
  // The copy must precede the release, and is needed because the two allocators differ.
  char *copy = dup_system(data);
  if (flags & ERR_FLAG_MALLOCED) ZIDUVUD_free(data);
  if (copy == nullptr) return;
  err_set_error_data(copy);
}

// The get calls remove the oldest error, the peek calls leave it in place, and the peek_last calls
// look at the newest. A peeked text still belongs to its entry and dies with it.
uint32_t ERR_get_error(void) { return get_error_values(true, false, nullptr, nullptr, nullptr, nullptr); }
uint32_t ERR_get_error_line(const char **file, int *line) {
  return get_error_values(true, false, file, line, nullptr, nullptr);
}
uint32_t ERR_get_error_line_data(const char **file, int *line, const char **data, int *flags) {
  return get_error_values(true, false, file, line, data, flags);
}
uint32_t ERR_peek_error(void) { return get_error_values(false, false, nullptr, nullptr, nullptr, nullptr); }
uint32_t ERR_peek_error_line(const char **file, int *line) {
  return get_error_values(false, false, file, line, nullptr, nullptr);
}
uint32_t ERR_peek_error_line_data(const char **file, int *line, const char **data, int *flags) {
  return get_error_values(false, false, file, line, data, flags);
}
uint32_t ERR_peek_last_error(void) { return get_error_values(false, true, nullptr, nullptr, nullptr, nullptr); }
uint32_t ERR_peek_last_error_line(const char **file, int *line) {
  return get_error_values(false, true, file, line, nullptr, nullptr);
}
uint32_t ERR_peek_last_error_line_data(const char **file, int *line, const char **data,
                                       int *flags) {
  return get_error_values(false, true, file, line, data, flags);
}

// Also invalidates the text returned by the last removing read. The suppression count is left
// alone, so a clear inside a suppressed section does not end it.
void ERR_clear_error(void) {
  ErrState *state = err_get_state();
  if (state == nullptr) return;
  for (auto &e : state->errors) clear_entry(&e);
  free(state->to_free);
  state->to_free = nullptr;
  state->head = state->tail = 0;
}

void ERR_remove_thread_state(const void *tid) {
  // Only the calling thread's queue can be reached, so no other thread may be named.
  QUZLC_CHECK(tid == nullptr);
  ERR_clear_error();
}

void ERR_remove_state(unsigned long) { ERR_clear_error(); }

void ERR_clear_system_error(void) { errno = 0; }

// Marks the newest entry so that ERR_pop_to_mark can later drop everything added after it. Returns
// 0 on an empty queue, which has no entry to carry the mark.
int ERR_set_mark(void) {
  ErrState *state = err_get_state();
  if (state == nullptr || state->head == state->tail) return 0;
  state->errors[state->head].mark = 1;
  return 1;
}

// Removes entries from the newest end until a marked one, which stays but loses its mark. Without
// any mark the queue ends up empty and the result is 0.
int ERR_pop_to_mark(void) {
  ErrState *state = err_get_state();
  if (state == nullptr) return 0;
  while (state->head != state->tail) {
    ErrEntry *e = &state->errors[state->head];
    if (e->mark & 1) {
      e->mark &= ~1;
      return 1;
    }
    clear_entry(e);
    state->head = state->head == 0 ? kNumErrors - 1 : state->head - 1;
  }
  return 0;
}

// Calls nest: new errors are recorded again only after as many ends as begins. Errors already
// queued stay readable.
int ERR_suppress_errors_begin(void) {
  ErrState *state = err_get_state();
  if (state == nullptr) return 0;
  state->suppress_count++;
  return 1;
}

void ERR_suppress_errors_end(void) {
  // Reads the slot directly, so that an end does not create a state; a matching begin has already
  // made one.
  auto *state = static_cast<ErrState *>(CRYPTO_get_thread_local(QUZLC_THREAD_LOCAL_ERR));
  if (state == nullptr) return;
  QUZLC_CHECK(state->suppress_count > 0);
  state->suppress_count--;
}

ERR_SAVE_STATE *ERR_save_state(void) {
  ErrState *state = err_get_state();
  if (state == nullptr || state->head == state->tail) return nullptr;
  auto *ret = static_cast<ERR_SAVE_STATE *>(malloc(sizeof(ERR_SAVE_STATE)));
  if (ret == nullptr) return nullptr;
  // With tail 14 and head 2 this is (2 + 16 - 14) % 16 = 4, for slots 15, 0, 1 and 2.
  const size_t num = (state->head + kNumErrors - state->tail) % kNumErrors;
  ret->errors = static_cast<err_save_state_st::Saved *>(calloc(num, sizeof(*ret->errors)));
  if (ret->errors == nullptr) {
    free(ret);
    return nullptr;
  }
  ret->num_errors = num;
  for (size_t i = 0; i < num; i++) {
    const ErrEntry &e = state->errors[(state->tail + 1 + i) % kNumErrors];
    ret->errors[i].file = e.file;
    ret->errors[i].data = dup_system(e.data);
    ret->errors[i].packed = e.packed;
    ret->errors[i].line = e.line;
  }
  return ret;
}

void ERR_restore_state(const ERR_SAVE_STATE *saved) {
  if (saved == nullptr || saved->num_errors == 0) {
    ERR_clear_error();
    return;
  }
  // Sixteen entries would put head at 15, equal to tail, and the queue would read as empty.
  QUZLC_CHECK(saved->num_errors < kNumErrors);
  ErrState *state = err_get_state();
  if (state == nullptr) return;
  // Slots outside the restored range go too, so the queue holds exactly the
  // saved entries.
  for (auto &e : state->errors) clear_entry(&e);
  for (size_t i = 0; i < saved->num_errors; i++) {
    ErrEntry *e = &state->errors[i];
    e->file = saved->errors[i].file;
    e->data = dup_system(saved->errors[i].data);
    e->packed = saved->errors[i].packed;
    e->line = saved->errors[i].line;
  }
  state->head = static_cast<unsigned>(saved->num_errors - 1);
  // Entries start at slot 0, so the slot before the oldest is 15. Three saved errors give head 2
  // and tail 15.
  state->tail = kNumErrors - 1;
}

void ERR_SAVE_STATE_free(ERR_SAVE_STATE *state) {
  if (state == nullptr) return;
  for (size_t i = 0; i < state->num_errors; i++) free(state->errors[i].data);
  free(state->errors);
  free(state);
}

int ERR_get_next_error_library(void) {
  CRYPTO_STATIC_MUTEX_lock_write(&g_next_library_lock);
  const int ret = g_next_library++;
  CRYPTO_STATIC_MUTEX_unlock_write(&g_next_library_lock);
  return ret;
}

const char *ERR_lib_error_string(uint32_t packed_error) {
  const char *name = library_name(packed_error >> 24);
  return name != nullptr ? name : "unknown library";
}

// ERR_put_error ignores its function argument, so there is only this fixed name to report.
const char *ERR_func_error_string(uint32_t) { return "ZIDUVUD_internal"; }

const char *ERR_reason_error_string(uint32_t packed_error) {
  const char *text = reason_text(packed_error);
  return text != nullptr ? text : "unknown error";
}

void ERR_error_string_n(uint32_t packed_error, char *buf, size_t len) {
  if (len == 0) return;
  const unsigned lib = packed_error >> 24;
  const unsigned reason = packed_error & 0xfff;
  char lib_buf[32], reason_buf[32];
  const char *lib_str = library_name(lib);
  if (lib_str == nullptr) {
    snprintf(lib_buf, sizeof(lib_buf), "lib(%u)", lib);
    lib_str = lib_buf;
  }
  const char *reason_str = reason_text(packed_error);
  if (reason_str == nullptr) {
    snprintf(reason_buf, sizeof(reason_buf), "reason(%u)", reason);
    reason_str = reason_buf;
  }
  const int ret = snprintf(buf, len, "error:%08" PRIx32 ":%s:ZIDUVUD_internal:%s", packed_error,
                           lib_str, reason_str);
  // snprintf returns the length the full text needs, so a value of len or more means it was cut.
  // Below 5 bytes four colons and the terminator do not fit.
  if (ret >= 0 && static_cast<size_t>(ret) >= len && len >= 5) {
    // Truncated: keep the four colons of the format so the fields can still
    // be split.
    constexpr unsigned kColons = 4;
    char *s = buf;
    for (unsigned i = 0; i < kColons; i++) {
      char *colon = strchr(s, ':');
      // The last place where colon i may stand and still leave room for those after it. With len
      // 10 the first may be at index 5, where "error:" has it; the second is missing, so indexes 6
      // to 8 are filled, giving "error::::".
      char *last_pos = &buf[len - 1] - kColons + i;
      if (colon == nullptr || colon > last_pos) {
        memset(last_pos, ':', kColons - i);
        break;
      }
      s = colon + 1;
    }
  }
}

char *ERR_error_string(uint32_t packed_error, char *buf) {
  static char static_buf[ERR_ERROR_STRING_BUF_LEN];
  if (buf == nullptr) buf = static_buf;
  // Clears the full length whatever the text needs, so a caller's buffer must hold
  // ERR_ERROR_STRING_BUF_LEN bytes. The static buffer is overwritten by each call that passes
  // null.
  memset(buf, 0, ERR_ERROR_STRING_BUF_LEN);
  ERR_error_string_n(packed_error, buf, ERR_ERROR_STRING_BUF_LEN);
  return buf;
}

// Empties the queue from the oldest error on. The state's address serves as the thread number in
// each line.
void ERR_print_errors_cb(ERR_print_errors_callback_t callback, void *ctx) {
  const unsigned long thread_hash = reinterpret_cast<uintptr_t>(err_get_state());
  for (;;) {
    const char *file, *data;
    int line, flags;
    const uint32_t packed = ERR_get_error_line_data(&file, &line, &data, &flags);
    if (packed == 0) break;
    char buf[120];
    ERR_error_string_n(packed, buf, sizeof(buf));
    char buf2[1024];
    snprintf(buf2, sizeof(buf2), "%lu:%s:%s:%d:%s\n", thread_hash, buf, file, line,
             (flags & ERR_FLAG_STRING) ? data : "");
    // A result of 0 or less stops the printing. The entry just shown is already removed, while
    // later ones stay queued.
    if (callback(buf2, strlen(buf2), ctx) <= 0) break;
  }
}

static int print_errors_to_file(const char *msg, size_t len, void *ctx) {
  // Writing the message as one item makes a short write return 0, which ends the loop in
  // ERR_print_errors_cb.
  return fwrite(msg, len, 1, static_cast<FILE *>(ctx)) == 1;
}

void ERR_print_errors_fp(FILE *file) { ERR_print_errors_cb(print_errors_to_file, file); }

// The texts are constant tables, so there is nothing to load or free.
void ERR_load_CRYPTO_strings(void) {}
void ERR_load_crypto_strings(void) {}
void ERR_free_strings(void) {}
void ERR_load_BIO_strings(void) {}
void ERR_load_ERR_strings(void) {}
void ERR_load_RAND_strings(void) {}

}  // extern "C"
