/* A shared library needs one source of its own; the content is the archive. */
typedef int quzlc_symcheck_unit;
