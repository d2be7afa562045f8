/* Export macro of the client framework's C interface.
 *
 * The framework is built with hidden visibility; only declarations marked
 * ZUL_API are exported from libZulCocoaFramework.so. The same headers are
 * used by callers, for whom the attribute is harmless. */
#ifndef ZUL_EXPORT_H
#define ZUL_EXPORT_H

#if defined(__GNUC__)
#define ZUL_API __attribute__((visibility("default")))
#else
#define ZUL_API
#endif

#endif /* ZUL_EXPORT_H */
