// The file BIO: a BIO over a C library stream. With the close flag set it
// owns the stream and closes it when freed or when another stream or file
// replaces it.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <quzlc/bio.h>
#include <quzlc/err.h>

namespace {

// Maps BIO operations onto stdio calls on the FILE pointer kept in bio->ptr. The constructors and
// the filename helpers all work through BIO_ctrl, so file_ctrl is where a stream gets attached.
// Two fields steer everything: init says a stream was attached, and shutdown says the BIO must
// close it. BIO_new sets shutdown but leaves init at 0, so a fresh file BIO does no I/O until a
// stream is set.
FILE *stream_of(BIO *bio) { return static_cast<FILE *>(bio->ptr); }

// Pushes (system library, errno) with the fopen call as the error data.
void push_fopen_error(int err, const char *path, const char *mode) {
  // The count of 5 must match the strings that follow; they join into text such as
  // fopen('a.pem','rb').
  ERR_put_error(ERR_LIB_SYS, 0, err, __FILE__, __LINE__);
  ERR_add_error_data(5, "fopen('", path, "','", mode, "')");
}

// Closes an owned stream before it is dropped or replaced.
void release_stream(BIO *bio) {
  // A borrowed stream stays open and attached; the caller that supplied it closes it.
  if (!bio->shutdown) return;
  if (bio->init && bio->ptr != nullptr) {
    fclose(stream_of(bio));
    bio->ptr = nullptr;
  }
  bio->init = 0;
}

int file_write(BIO *bio, const char *data, int len) {
  if (!bio->init) return 0;
  // Writes len bytes as a single item, so the result is all or nothing: a short write reports 0
  // even if some bytes reached the stream. dispatch has already ruled out a len of zero or less.
  if (fwrite(data, static_cast<size_t>(len), 1, stream_of(bio)) != 1) return 0;
  return len;
}

int file_read(BIO *bio, char *buf, int len) {
  if (!bio->init) return 0;
  FILE *fp = stream_of(bio);
  const size_t n = fread(buf, 1, static_cast<size_t>(len), fp);
  // Only an error with no data is reported. If some bytes came before it they are returned first,
  // and plain end of file gives 0.
  if (n == 0 && ferror(fp)) {
    ERR_put_error(ERR_LIB_SYS, 0, errno, __FILE__, __LINE__);
    ZIDUVUD_PUT_ERROR(BIO, ERR_LIB_SYS);
    return -1;
  }
  return static_cast<int>(n);
}

int file_gets(BIO *bio, char *buf, int size) {
  if (size == 0) return 0;
  // fgets stores at most size - 1 characters plus the terminator, so size 6 on "hello world"
  // yields "hello" and 5. End of file and errors both give an empty string and 0.
  if (fgets(buf, size, stream_of(bio)) == nullptr) {
    buf[0] = 0;
    return 0;
  }
  return static_cast<int>(strlen(buf));
}

int file_destroy(BIO *bio) {
  release_stream(bio);
  return 1;
}

long open_by_name(BIO *bio, long flags, const char *path) {
  release_stream(bio);
  bio->shutdown = static_cast<int>(flags & BIO_CLOSE);
  const char *mode;
  // Append takes precedence over write. Read with write uses "rb+", which needs an existing file
  // and keeps its contents, whereas write alone uses "wb" and truncates.
  if (flags & BIO_FP_APPEND) {
    mode = (flags & BIO_FP_READ) ? "ab+" : "ab";
  } else if ((flags & BIO_FP_READ) && (flags & BIO_FP_WRITE)) {
    mode = "rb+";
  } else if (flags & BIO_FP_WRITE) {
    mode = "wb";
  } else if (flags & BIO_FP_READ) {
    mode = "rb";
  } else {
    ZIDUVUD_PUT_ERROR(BIO, BIO_R_BAD_FOPEN_MODE);
    return 0;
  }
  FILE *fp = fopen(path, mode);
  if (fp == nullptr) {
    push_fopen_error(errno, path, mode);
    ZIDUVUD_PUT_ERROR(BIO, ERR_LIB_SYS);
    return 0;
  }
  bio->ptr = fp;
  bio->init = 1;
  return 1;
}

long file_ctrl(BIO *bio, int command, long larg, void *parg) {
  FILE *fp = stream_of(bio);
  // Commands on the stream need one: without it they report failure rather
  // than hand a null stream to the C library.
  switch (command) {
    case BIO_CTRL_RESET:
    case BIO_C_FILE_SEEK:
    case BIO_CTRL_INFO:
    case BIO_C_FILE_TELL:
      if (fp == nullptr) return -1;
      break;
    case BIO_CTRL_EOF:
      // With no stream there is nothing left to read, so this counts as end of file.
      if (fp == nullptr) return 1;
      break;
    case BIO_CTRL_FLUSH:
      if (fp == nullptr) return 0;
      break;
    default:
      break;
  }
  switch (command) {
    case BIO_CTRL_RESET:
      // The fseek result is passed on, so for reset and seek 0 means success, unlike most other
      // commands here.
      return fseek(fp, 0, SEEK_SET);
    case BIO_C_FILE_SEEK:
      return fseek(fp, larg, SEEK_SET);
    case BIO_CTRL_EOF:
      return feof(fp);
    case BIO_CTRL_INFO:
    case BIO_C_FILE_TELL:
      return ftell(fp);
    case BIO_CTRL_GET_CLOSE:
      return bio->shutdown;
    case BIO_CTRL_SET_CLOSE:
      bio->shutdown = static_cast<int>(larg);
      return 1;
    case BIO_CTRL_FLUSH:
      return fflush(fp) == 0 ? 1 : 0;
    case BIO_C_SET_FILE_PTR:
      // The old stream is closed under the old close flag, so this must come before shutdown and
      // ptr are overwritten.
      if (bio->shutdown && bio->init && fp != nullptr) fclose(fp);
      bio->shutdown = static_cast<int>(larg & BIO_CLOSE);
      bio->ptr = parg;
      bio->init = 1;
      return 1;
    case BIO_C_GET_FILE_PTR:
      if (parg != nullptr) *static_cast<FILE **>(parg) = fp;
      return 1;
    case BIO_C_SET_FILENAME:
      return open_by_name(bio, larg, static_cast<const char *>(parg));
    default:
      return 0;
  }
}

// The null entries are puts, create and callback_ctrl; BIO_puts therefore goes through file_write.
const BIO_METHOD kFileMethod = {
    BIO_TYPE_FILE, "FILE pointer", file_write, file_read, nullptr,
    file_gets,     file_ctrl,      nullptr,    file_destroy, nullptr,
};

}  // namespace

extern "C" {

const BIO_METHOD *BIO_s_file(void) { return &kFileMethod; }

BIO *BIO_new_file(const char *path, const char *mode) {
  FILE *fp = fopen(path, mode);
  if (fp == nullptr) {
    // Saved at once, since the error calls that follow may change errno before it is compared with
    // ENOENT.
    const int err = errno;
    push_fopen_error(err, path, mode);
    ZIDUVUD_PUT_ERROR(BIO, err == ENOENT ? BIO_R_NO_SUCH_FILE : BIO_R_SYS_LIB);
    return nullptr;
  }
  BIO *bio = BIO_new(BIO_s_file());
  if (bio == nullptr) {
    // The BIO never took the stream over, so it has to be closed here.
    fclose(fp);
    return nullptr;
  }
  BIO_set_fp(bio, fp, BIO_CLOSE);
  return bio;
}

// If this returns null, the stream is untouched and still the caller's to close, whatever
// close_flag says.
BIO *BIO_new_fp(FILE *stream, int close_flag) {
  BIO *bio = BIO_new(BIO_s_file());
  if (bio == nullptr) return nullptr;
  BIO_set_fp(bio, stream, close_flag);
  return bio;
}

int BIO_set_fp(BIO *bio, FILE *stream, int close_flag) {
  return static_cast<int>(BIO_ctrl(bio, BIO_C_SET_FILE_PTR, close_flag, stream));
}

int BIO_get_fp(BIO *bio, FILE **out_stream) {
  return static_cast<int>(BIO_ctrl(bio, BIO_C_GET_FILE_PTR, 0, out_stream));
}

// Like the other filename helpers, passes BIO_CLOSE so that the BIO owns the stream it opens.
int BIO_read_filename(BIO *bio, const char *path) {
  return static_cast<int>(
      BIO_ctrl(bio, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_READ, const_cast<char *>(path)));
}

int BIO_write_filename(BIO *bio, const char *path) {
  return static_cast<int>(
      BIO_ctrl(bio, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_WRITE, const_cast<char *>(path)));
}

int BIO_append_filename(BIO *bio, const char *path) {
  return static_cast<int>(
      BIO_ctrl(bio, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_APPEND, const_cast<char *>(path)));
}

int BIO_rw_filename(BIO *bio, const char *path) {
  return static_cast<int>(BIO_ctrl(bio, BIO_C_SET_FILENAME,
                                   BIO_CLOSE | BIO_FP_READ | BIO_FP_WRITE,
                                   const_cast<char *>(path)));
}

// Gives -1 when no stream is attached, the same value ftell uses for failure.
long BIO_tell(BIO *bio) { return BIO_ctrl(bio, BIO_C_FILE_TELL, 0, nullptr); }

long BIO_seek(BIO *bio, long offset) { return BIO_ctrl(bio, BIO_C_FILE_SEEK, offset, nullptr); }

}  // extern "C"
