/* The frame provider as the render system reads it: each pull hands over the
 * decoded frames due now and a layout waiting to be applied.
 *
 * A NULL handle ends the process ("assertion failed: !this.is_null()"); a
 * frame index at or past the count ends it with "index out of bounds". */
#ifndef ZUL_FRAME_PROVIDER_H
#define ZUL_FRAME_PROVIDER_H

#include <glib-object.h>
#include <zul/zul-decompressed-frame.h>
#include <zul/zul-display-layout.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef struct _ZulFrameProvider ZulFrameProvider;
typedef struct _ZulPullResult ZulPullResult;

ZUL_API GType zul_frame_provider_get_type (void) G_GNUC_CONST;
ZUL_API void zul_frame_provider_unref (ZulFrameProvider *provider);
/* A new pull result owned by the caller. */
ZUL_API ZulPullResult *zul_frame_provider_pull (ZulFrameProvider *provider);
ZUL_API void zul_frame_provider_set_presentation_delay (ZulFrameProvider *provider, guint64 delay_us,
                                                        gboolean estimated);

ZUL_API ZulPullResult *zul_pull_result_new (void);
ZUL_API void zul_pull_result_free (ZulPullResult *result);
/* The index of the first frame marked as a stream's or layout's first; 0 when none is. */
ZUL_API guint64 zul_pull_result_get_first_frame_index (ZulPullResult *result);
ZUL_API guint zul_pull_result_get_frame_count (ZulPullResult *result);
/* Borrowed: valid while the result lives. */
ZUL_API ZulDecompressedFrame *zul_pull_result_get_frame (ZulPullResult *result, guint index);
/* Borrowed, or NULL. */
ZUL_API ZulDisplayLayout *zul_pull_result_get_layout (ZulPullResult *result);
ZUL_API gboolean zul_pull_result_has_content (ZulPullResult *result);

G_END_DECLS

#endif
