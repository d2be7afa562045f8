/* BIO: the library's byte stream. A BIO points to a method table (BIO_METHOD)
 * and carries the state every stream needs; the file BIO over a C library
 * stream is the one built-in method, and callers build more with
 * BIO_meth_new and its setters. Printing (BIO_printf, BIO_indent, BIO_puts,
 * ERR_print_errors) and reading one DER element (BIO_read_asn1) sit on top.
 *
 * A BIO is used by one thread at a time; only its reference count is atomic.
 * Dispatch failures return -2 for a missing method or an uninitialised
 * stream, the callback's value when a callback refuses, the method's result
 * otherwise. */
#ifndef QUZLC_BIO_H
#define QUZLC_BIO_H

#include <stdarg.h>
#include <stdio.h>

#include <quzlc/base.h>
#include <quzlc/ex_data.h>
#include <quzlc/thread.h>

QUZLC_BEGIN_DECLS

typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;

/* Method types: the low byte numbers the kind, the high bits say what it is. */
#define BIO_TYPE_NONE 0
#define BIO_TYPE_DESCRIPTOR 0x0100
#define BIO_TYPE_FILTER 0x0200
#define BIO_TYPE_SOURCE_SINK 0x0400
#define BIO_TYPE_FILE (2 | BIO_TYPE_SOURCE_SINK)
/* First type number handed out by BIO_get_new_index. */
#define BIO_TYPE_START 128

/* Flags (bits above 3 are free for the method). */
#define BIO_FLAGS_READ 0x01
#define BIO_FLAGS_WRITE 0x02
#define BIO_FLAGS_IO_SPECIAL 0x04
#define BIO_FLAGS_RWS (BIO_FLAGS_READ | BIO_FLAGS_WRITE | BIO_FLAGS_IO_SPECIAL)
#define BIO_FLAGS_SHOULD_RETRY 0x08

/* Callback operation codes; ORed with BIO_CB_RETURN for the after call. */
#define BIO_CB_FREE 0x01
#define BIO_CB_READ 0x02
#define BIO_CB_WRITE 0x03
#define BIO_CB_PUTS 0x04
#define BIO_CB_GETS 0x05
#define BIO_CB_CTRL 0x06
#define BIO_CB_RETURN 0x80

/* Control commands. */
#define BIO_CTRL_RESET 1
#define BIO_CTRL_EOF 2
#define BIO_CTRL_INFO 3
#define BIO_CTRL_GET_CLOSE 8
#define BIO_CTRL_SET_CLOSE 9
#define BIO_CTRL_PENDING 10
#define BIO_CTRL_FLUSH 11
#define BIO_CTRL_WPENDING 13
#define BIO_C_SET_FILE_PTR 106
#define BIO_C_GET_FILE_PTR 107
#define BIO_C_SET_FILENAME 108
#define BIO_C_FILE_SEEK 128
#define BIO_C_FILE_TELL 133

/* Close flag and file open flags (larg of BIO_C_SET_FILE_PTR and
 * BIO_C_SET_FILENAME). */
#define BIO_NOCLOSE 0
#define BIO_CLOSE 1
#define BIO_FP_READ 0x02
#define BIO_FP_WRITE 0x04
#define BIO_FP_APPEND 0x08

/* Reasons of the BIO library (ERR_LIB_BIO). */
#define BIO_R_BAD_FOPEN_MODE 100
#define BIO_R_BROKEN_PIPE 101
#define BIO_R_CONNECT_ERROR 102
#define BIO_R_ERROR_SETTING_NBIO 103
#define BIO_R_INVALID_ARGUMENT 104
#define BIO_R_IN_USE 105
#define BIO_R_KEEPALIVE 106
#define BIO_R_NBIO_CONNECT_ERROR 107
#define BIO_R_NO_HOSTNAME_SPECIFIED 108
#define BIO_R_NO_PORT_SPECIFIED 109
#define BIO_R_NO_SUCH_FILE 110
#define BIO_R_NULL_PARAMETER 111
#define BIO_R_SYS_LIB 112
#define BIO_R_UNABLE_TO_CREATE_SOCKET 113
#define BIO_R_UNINITIALIZED 114
#define BIO_R_UNSUPPORTED_METHOD 115
#define BIO_R_WRITE_TO_READ_ONLY_BIO 116

/* Reasons of the ASN.1 library (ERR_LIB_ASN1) pushed by the writers and the
 * DER reader here. */
#define ASN1_R_BUFFER_TOO_SMALL 107
#define ASN1_R_DECODE_ERROR 109
#define ASN1_R_HEADER_TOO_LONG 123
#define ASN1_R_NOT_ENOUGH_DATA 162
#define ASN1_R_TOO_LONG 177

/* Preferred callback: ret is the result so far (1 before the operation);
 * processed, on after calls of I/O, points at the byte count, which the
 * callback may change. */
typedef long (*BIO_callback_fn_ex)(BIO *bio, int oper, const char *argp, size_t len, int argi,
                                   long argl, int ret, size_t *processed);
/* Legacy callback, used only when no BIO_callback_fn_ex is installed. */
typedef long (*BIO_callback_fn)(BIO *bio, int oper, const char *argp, int argi, long argl,
                                long ret);
/* Function carried by BIO_callback_ctrl. */
typedef int BIO_info_cb(BIO *bio, int event, int ret);

struct bio_method_st {
  int type;
  const char *name;
  int (*write)(BIO *bio, const char *data, int len);
  int (*read)(BIO *bio, char *buf, int len);
  int (*puts)(BIO *bio, const char *text);
  int (*gets)(BIO *bio, char *buf, int size);
  long (*ctrl)(BIO *bio, int command, long larg, void *parg);
  int (*create)(BIO *bio);
  int (*destroy)(BIO *bio);
  long (*callback_ctrl)(BIO *bio, int command, BIO_info_cb *function);
};

struct bio_st {
  const BIO_METHOD *method; /* borrowed */
  CRYPTO_EX_DATA ex_data;
  BIO_callback_fn_ex callback_ex;
  BIO_callback_fn callback;
  void *cb_arg;
  int init;     /* non-zero once the stream is ready */
  int shutdown; /* the method releases its resource when the BIO is freed */
  int flags;
  int retry_reason;
  int num;
  CRYPTO_refcount_t references;
  void *ptr;         /* method data; the file BIO's stream */
  BIO *next_bio;     /* owns one reference */
  uint64_t num_read; /* bytes returned by successful read and gets calls */
  uint64_t num_write;
};

/* Life cycle and chains. */
QUZLC_EXPORT BIO *BIO_new(const BIO_METHOD *method);
QUZLC_EXPORT int BIO_free(BIO *bio);
QUZLC_EXPORT void BIO_vfree(BIO *bio);
QUZLC_EXPORT void BIO_free_all(BIO *bio);
QUZLC_EXPORT int BIO_up_ref(BIO *bio);
QUZLC_EXPORT BIO *BIO_push(BIO *bio, BIO *appended);
QUZLC_EXPORT BIO *BIO_pop(BIO *bio);
QUZLC_EXPORT BIO *BIO_next(BIO *bio);
QUZLC_EXPORT BIO *BIO_find_type(BIO *bio, int type);

/* I/O. */
QUZLC_EXPORT int BIO_read(BIO *bio, void *buf, int len);
QUZLC_EXPORT int BIO_gets(BIO *bio, char *buf, int size);
QUZLC_EXPORT int BIO_write(BIO *bio, const void *data, int len);
QUZLC_EXPORT int BIO_puts(BIO *bio, const char *text);
QUZLC_EXPORT int BIO_read_ex(BIO *bio, void *data, size_t len, size_t *out_read);
QUZLC_EXPORT int BIO_write_ex(BIO *bio, const void *data, size_t len, size_t *out_written);
QUZLC_EXPORT int BIO_write_all(BIO *bio, const void *data, size_t len);

/* Control. */
QUZLC_EXPORT long BIO_ctrl(BIO *bio, int command, long larg, void *parg);
QUZLC_EXPORT char *BIO_ptr_ctrl(BIO *bio, int command, long larg);
QUZLC_EXPORT long BIO_int_ctrl(BIO *bio, int command, long larg, int iarg);
QUZLC_EXPORT long BIO_callback_ctrl(BIO *bio, int command, BIO_info_cb *function);
QUZLC_EXPORT int BIO_reset(BIO *bio);
QUZLC_EXPORT int BIO_eof(BIO *bio);
QUZLC_EXPORT int BIO_get_close(BIO *bio);
QUZLC_EXPORT int BIO_set_close(BIO *bio, int close_flag);
QUZLC_EXPORT int BIO_flush(BIO *bio);
QUZLC_EXPORT size_t BIO_pending(const BIO *bio);
QUZLC_EXPORT size_t BIO_ctrl_pending(const BIO *bio);
QUZLC_EXPORT size_t BIO_wpending(const BIO *bio);

/* Flags and accessors. */
QUZLC_EXPORT void BIO_set_flags(BIO *bio, int flags);
QUZLC_EXPORT void BIO_clear_flags(BIO *bio, int flags);
QUZLC_EXPORT int BIO_test_flags(const BIO *bio, int flags);
QUZLC_EXPORT int BIO_should_read(const BIO *bio);
QUZLC_EXPORT int BIO_should_write(const BIO *bio);
QUZLC_EXPORT int BIO_should_io_special(const BIO *bio);
QUZLC_EXPORT int BIO_should_retry(const BIO *bio);
QUZLC_EXPORT int BIO_get_retry_flags(BIO *bio);
QUZLC_EXPORT void BIO_clear_retry_flags(BIO *bio);
QUZLC_EXPORT void BIO_set_retry_read(BIO *bio);
QUZLC_EXPORT void BIO_set_retry_write(BIO *bio);
QUZLC_EXPORT void BIO_set_retry_special(BIO *bio);
QUZLC_EXPORT int BIO_get_retry_reason(const BIO *bio);
QUZLC_EXPORT void BIO_set_retry_reason(BIO *bio, int reason);
QUZLC_EXPORT void BIO_copy_next_retry(BIO *bio);
QUZLC_EXPORT int BIO_method_type(const BIO *bio);
QUZLC_EXPORT const char *BIO_method_name(const BIO *bio);
QUZLC_EXPORT void BIO_set_data(BIO *bio, void *ptr);
QUZLC_EXPORT void *BIO_get_data(BIO *bio);
QUZLC_EXPORT void BIO_set_init(BIO *bio, int init);
QUZLC_EXPORT int BIO_get_init(BIO *bio);
QUZLC_EXPORT void BIO_set_shutdown(BIO *bio, int shutdown);
QUZLC_EXPORT int BIO_get_shutdown(BIO *bio);
QUZLC_EXPORT void BIO_set_callback_ex(BIO *bio, BIO_callback_fn_ex callback);
QUZLC_EXPORT void BIO_set_callback(BIO *bio, BIO_callback_fn callback);
QUZLC_EXPORT void BIO_set_callback_arg(BIO *bio, char *arg);
QUZLC_EXPORT char *BIO_get_callback_arg(const BIO *bio);
QUZLC_EXPORT uint64_t BIO_number_read(const BIO *bio);
QUZLC_EXPORT uint64_t BIO_number_written(const BIO *bio);
QUZLC_EXPORT int BIO_set_write_buffer_size(BIO *bio, int buffer_size);

/* Extra data (index 0 is the application-data slot; the first index handed
 * out is 1). */
QUZLC_EXPORT int BIO_get_ex_new_index(long argl, void *argp, void *unused1, void *unused2,
                                      CRYPTO_EX_free *free_func);
QUZLC_EXPORT int BIO_set_ex_data(BIO *bio, int index, void *arg);
QUZLC_EXPORT void *BIO_get_ex_data(const BIO *bio, int index);

/* Method builder. BIO_meth_new stores the caller's name pointer. */
QUZLC_EXPORT int BIO_get_new_index(void);
QUZLC_EXPORT BIO_METHOD *BIO_meth_new(int type, const char *name);
QUZLC_EXPORT void BIO_meth_free(BIO_METHOD *method);
QUZLC_EXPORT int BIO_meth_set_write(BIO_METHOD *method, int (*write)(BIO *, const char *, int));
QUZLC_EXPORT int BIO_meth_set_read(BIO_METHOD *method, int (*read)(BIO *, char *, int));
QUZLC_EXPORT int BIO_meth_set_puts(BIO_METHOD *method, int (*puts)(BIO *, const char *));
QUZLC_EXPORT int BIO_meth_set_gets(BIO_METHOD *method, int (*gets)(BIO *, char *, int));
QUZLC_EXPORT int BIO_meth_set_ctrl(BIO_METHOD *method, long (*ctrl)(BIO *, int, long, void *));
QUZLC_EXPORT int BIO_meth_set_create(BIO_METHOD *method, int (*create)(BIO *));
QUZLC_EXPORT int BIO_meth_set_destroy(BIO_METHOD *method, int (*destroy)(BIO *));
QUZLC_EXPORT int BIO_meth_set_callback_ctrl(BIO_METHOD *method,
                                            long (*callback_ctrl)(BIO *, int, BIO_info_cb *));
QUZLC_EXPORT int (*BIO_meth_get_puts(const BIO_METHOD *method))(BIO *, const char *);
QUZLC_EXPORT int (*BIO_meth_get_gets(const BIO_METHOD *method))(BIO *, char *, int);
QUZLC_EXPORT long (*BIO_meth_get_ctrl(const BIO_METHOD *method))(BIO *, int, long, void *);
QUZLC_EXPORT int (*BIO_meth_get_create(const BIO_METHOD *method))(BIO *);
QUZLC_EXPORT int (*BIO_meth_get_destroy(const BIO_METHOD *method))(BIO *);
QUZLC_EXPORT long (*BIO_meth_get_callback_ctrl(const BIO_METHOD *method))(BIO *, int,
                                                                           BIO_info_cb *);

/* File BIO. */
QUZLC_EXPORT const BIO_METHOD *BIO_s_file(void);
QUZLC_EXPORT BIO *BIO_new_file(const char *path, const char *mode);
QUZLC_EXPORT BIO *BIO_new_fp(FILE *stream, int close_flag);
QUZLC_EXPORT int BIO_set_fp(BIO *bio, FILE *stream, int close_flag);
QUZLC_EXPORT int BIO_get_fp(BIO *bio, FILE **out_stream);
QUZLC_EXPORT int BIO_read_filename(BIO *bio, const char *path);
QUZLC_EXPORT int BIO_write_filename(BIO *bio, const char *path);
QUZLC_EXPORT int BIO_append_filename(BIO *bio, const char *path);
QUZLC_EXPORT int BIO_rw_filename(BIO *bio, const char *path);
QUZLC_EXPORT long BIO_tell(BIO *bio);
QUZLC_EXPORT long BIO_seek(BIO *bio, long offset);

/* Printing. BIO_printf returns BIO_write's result, or -1. */
QUZLC_EXPORT int BIO_printf(BIO *bio, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
QUZLC_EXPORT int BIO_snprintf(char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
QUZLC_EXPORT int BIO_vsnprintf(char *buf, size_t size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
QUZLC_EXPORT int BIO_indent(BIO *bio, unsigned indent, unsigned max_indent);
QUZLC_EXPORT void ERR_print_errors(BIO *bio);

/* Reads one DER element (or an indefinite-length BER one, to the end of the
 * stream) of at most max_len bytes, header included, into a new buffer
 * (*out, released with ZIDUVUD_free) of *out_len bytes. 1 or 0. */
QUZLC_EXPORT int BIO_read_asn1(BIO *bio, uint8_t **out, size_t *out_len, size_t max_len);

QUZLC_END_DECLS

#endif /* QUZLC_BIO_H */
