/* A shared library needs one source of its own; the content is the archive.
 * Including every public header here also checks that they are valid C. */
#include <quzlc/bytestring.h>
#include <quzlc/crypto.h>
#include <quzlc/err.h>
#include <quzlc/ex_data.h>
#include <quzlc/lhash.h>
#include <quzlc/mem.h>
#include <quzlc/posix_time.h>
#include <quzlc/stack.h>
#include <quzlc/thread.h>

typedef int quzlc_symcheck_unit;
