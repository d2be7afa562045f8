/* ZulFileStorageChannel: the client end of the "filestorage" data channel
 * (zul::filestorage, protocol 1.2): listings, folder and file management,
 * acknowledged chunked uploads and downloads announced as resources. The
 * properties "upload-status" and "download-status" (ZulFeatureStatus) say
 * whether the server allows transfers. Lives on the main context that
 * connected it. */
#ifndef ZUL_FILESTORAGE_CHANNEL_H
#define ZUL_FILESTORAGE_CHANNEL_H

#include <zul/zul-channel.h>

G_BEGIN_DECLS

#define ZUL_TYPE_FILESTORAGE_CHANNEL (zul_filestorage_channel_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (ZulFileStorageChannel, zul_filestorage_channel, ZUL, FILESTORAGE_CHANNEL, ZulDataChannel)

G_END_DECLS

#endif /* ZUL_FILESTORAGE_CHANNEL_H */
