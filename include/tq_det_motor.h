/* Object detector on YUV420SP (NV12) frames with a YOLOv8-style model: the C
 * interface.
 *
 * Using it
 *   1. The application sets up the platform: aclInit, aclrtSetDevice and a
 *      context (aclrtCreateContext) current on the calling thread. The library
 *      never initialises the runtime, selects a device or touches a context.
 *   2. tq_motor_init(&handle, &param) loads the model and opens the handle's
 *      stream and DVPP channel.
 *   3. tq_motor_process_batch(handle, frames, n, results) detects objects in n
 *      frames and fills one tq_motor_result per frame;
 *      tq_motor_process_batch_dvpp does the same for frames that already lie
 *      in DVPP memory (as the video decoder writes them), without copying
 *      them. tq_motor_get_model_info tells the model's input size, class
 *      count and output layout.
 *   4. tq_motor_release(handle); then the application tears the platform down.
 *
 * Threads
 *   The library starts no threads and keeps no timers. A handle is used by one
 *   thread at a time: calls on the same handle, tq_motor_release included,
 *   must not overlap. Different handles may be used in parallel on different
 *   threads, and tq_motor_init may run on any thread that has a context
 *   current. Every call on a handle needs, current on the calling thread, the
 *   context that was current when the handle was created (the handle's stream
 *   belongs to it); a handle may move to another thread between calls if that
 *   thread makes the context current (aclrtSetCurrentContext).
 *
 * Models
 *   The model's input size w x h is the one it states; the frame is
 *   letterboxed into it: scaled to fit, centred, grey bars around it. The
 *   scaler places the paste region's left edge on a multiple of 16 and its
 *   edges on even pixels, so the frame's aspect ratio is kept only up to
 *   that alignment: with bars left and right the region is up to 8 columns
 *   wider or narrower than the exact fit (a 1080 x 1920 frame on a 640 x 384
 *   model is pasted into 220 columns for 216, stretched by 1.9 %), with bars
 *   above and below up to 2 rows, and an odd model width or height loses its
 *   last column or row. Boxes are mapped back through that same region.
 *   The scaler writes pictures of 17..4096 x 6..4096 only: a model input
 *   outside that takes no frame. The output is read at tq_motor_init:
 *   - one output [1, A, B] or [A, B] with A != B: anchor-major when B < A (A
 *     anchors of B = 4 + C floats each), channel-major when A < B (A = 4 + C
 *     rows of B anchors each); C >= 1 classes. An anchor's floats are cx, cy,
 *     w, h (box centre and size in model input pixels), then C class scores,
 *     used as they are (no activation is applied). Such an output whose float
 *     count disagrees with its dims, or with 4 + C < 5, makes tq_motor_init
 *     fail with -1 and "[ERROR]  model output dims [...] (n floats) cannot be
 *     read as detection records of 4 + C floats, C >= 1".
 *   - any other output (several outputs, another rank, a first dim other than
 *     1, A == B): the floats of all outputs, one after another, as records of
 *     8 (4 classes); a last part shorter than a record is ignored.
 *   Each anchor's class is its best score (on a tie the lower class); within
 *   each class a box is dropped when its IoU with a higher-scored box of that
 *   class that was kept is greater than 0.8.
 *
 * Frames
 *   NV12 in the layout and at the sizes stated at zr_img below. For
 *   tq_motor_process_batch frames lie in host memory when aclrtGetRunMode
 *   gives ACL_HOST, else in device memory (aclrtMalloc); for
 *   tq_motor_process_batch_dvpp in DVPP memory (acldvppMalloc) in either run
 *   mode. The scaler crops a frame to even width and height before
 *   it letterboxes it: an odd last column or row does not reach the model.
 *
 * Results
 *   Boxes come in ascending class_id; within a class by descending score,
 *   equal scores in the model's anchor order. class_id is 0..C-1 for a model
 *   of C classes. At most TQ_MOTOR_MAX_BOXES per frame: the first 1000 in
 *   that order are written, the rest (higher classes, lower scores) dropped.
 *   Corners are the model's box edges mapped back to frame pixels through
 *   the letterbox's paste region (scaled by the frame size over the region's
 *   size), truncated toward zero, then clamped into 0..width - 1 and
 *   0..height - 1. (x1, y1) is the top-left pixel of the box; x2 and y2 are
 *   its right and bottom edges, one past its last column and row, so
 *   x2 - x1 and y2 - y1 are its width and height: a box over columns 0..119
 *   of a 224 x 224 frame on a 224 x 224 model gives x1 = 0, x2 = 120. Only
 *   a box that reaches the frame's right or bottom edge ends at width - 1 or
 *   height - 1 (the clamp). 0 <= x1 <= x2 <= width - 1 and
 *   0 <= y1 <= y2 <= height - 1. Not
 *   written, and not counted: boxes lying wholly outside the frame (in the
 *   letterbox bars), and rows that are no box (an edge that is not a number,
 *   a width or height below zero or not a number). score is the model's
 *   class score, greater than conf_threshold. A tq_motor_result is about
 *   32 KB: give a batch its blocks from the heap, not the stack.
 *
 * Statuses
 *   0 success; -1 invalid argument, invalid frame, model that cannot be
 *   loaded or whose output cannot be read, platform failure or host memory
 *   exhausted; -250 the model failed to run; -252 its output could not be
 *   fetched (or no longer has the size read at init). tq_motor_init and
 *   tq_motor_get_model_info return only 0 or -1.
 *
 * Messages
 *   The library reports failures as lines on standard output, each beginning
 *   with "[ERROR]" (never standard error, no log levels); one failure may
 *   print more than one line, and some are silent and show only in the status
 *   (a model file that is missing or cannot be read, for one). Nothing is
 *   printed on success.
 *
 * Ownership
 *   The caller owns the parameter record, the frames (host, device or DVPP
 *   memory), the result blocks and the model-info record; the library only
 *   reads param and the frames, only during the call, keeps no reference to
 *   them, and writes only results[0 .. n-1] and the fields of the model-info
 *   record that struct_size covers. The handle belongs to the library from tq_motor_init
 *   until tq_motor_release. The version text is the library's.
 */
#ifndef TQ_DET_MOTOR_H
#define TQ_DET_MOTOR_H

#include <stdint.h>

#include "tq_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parameters of tq_motor_init; read only during the call, owned by the caller. */
typedef struct tq_motor_param {
    void *reserved;         /* not read */
    const char *model_path; /* NUL-terminated path of the offline model */
    float conf_threshold;   /* a box is kept when its score is greater; no range check (NaN keeps none) */
} tq_motor_param;

/* One caller frame, NV12. The library reads exactly stride x rows x 3 / 2
 * bytes from data: a luma plane of `rows` lines of `stride` bytes, then the
 * interleaved U, V plane (U first) of rows / 2 lines of `stride` bytes,
 * starting at data + stride x rows; stride = width rounded up to 16, rows =
 * height rounded up to 2. Bytes past `width` in a line are not looked at.
 * For tq_motor_process_batch in host memory when the run mode is ACL_HOST,
 * else in device memory; for tq_motor_process_batch_dvpp in DVPP memory
 * (acldvppMalloc, e.g. a video decoder's output picture) whatever the run
 * mode. Only read.
 *
 * Accepted sizes follow from the scaler that letterboxes the frame into the
 * model input (its width x height as the model states it): width 17..8192,
 * height 6..8192, a paste region of at least 10 x 6, and the letterboxed
 * picture may shrink the frame at most 32 times and enlarge it at most 16
 * times per axis (the width and height trimmed to even count). For a
 * 224 x 224 model that is e.g. 17 x 17 up to 7168 wide;
 * for 640 x 640, 40 x 40 up to 8192 x 8192. Another frame makes the batch stop
 * with -1 and "[ERROR]   frame W x H cannot be letterboxed into the model
 * input w x h". */
typedef struct zr_img {
    uint8_t *data;
    int32_t width;
    int32_t height;
    int64_t reserved; /* not read */
} zr_img;

/* One detection in frame pixels. The 4 bytes after class_id are never written. */
typedef struct tq_motor_box {
    int32_t x1;
    int32_t y1;
    int32_t x2;
    int32_t y2;
    int32_t class_id;
    double score;
} tq_motor_box;

#define TQ_MOTOR_MAX_BOXES 1000

/* Result block of one frame. Only boxes[0 .. num_boxes-1] and num_boxes are
 * written; the rest keeps what the caller left there. */
typedef struct tq_motor_result {
    tq_motor_box boxes[TQ_MOTOR_MAX_BOXES];
    int32_t num_boxes;
} tq_motor_result;

/* Creates a detector. On success writes the new handle into *handle and
 * returns 0. On failure returns -1, leaves *handle as it was and keeps nothing
 * allocated. Null handle, param or model_path: -1. */
TQ_EXPORT int32_t tq_motor_init(void **handle, const tq_motor_param *param);

/* Detects objects in num_images frames, in array order, writing results[k]
 * for frame k. Returns 0 when every frame was processed (also for
 * num_images <= 0, when nothing is read or written); at the first failing frame
 * k it stops and returns -1 (invalid frame, copy or letterbox failure), -250
 * (inference failed) or -252 (output fetch failed); blocks 0..k-1 are then
 * complete and blocks k.. untouched. An unknown or released handle, or null
 * images/results with num_images > 0: -1, nothing written. */
TQ_EXPORT int32_t tq_motor_process_batch(void *handle, const zr_img *images, int32_t num_images,
                                         tq_motor_result *results);

/* tq_motor_process_batch for frames whose data lie in DVPP memory
 * (acldvppMalloc), in either run mode: each frame is letterboxed where it
 * lies, with no copy and no DVPP buffer beyond the letterboxed picture, and
 * its bytes are never read by host code. The layout is zr_img's (stride =
 * width rounded up to 16, rows = height rounded up to 2, the chroma plane
 * right after rows lines), which is how the video decoder writes its output
 * pictures; the stride x rows x 3 / 2 bytes from data must lie inside one
 * acldvppMalloc block, which may hold other pictures too. The frames are
 * the caller's, only read, and only during the call: once it returns they
 * may be reused or freed.
 * A video decoder's picture (acl/ops/acl_dvpp.h) is the decoder's until
 * its frame's callback: it is taken from then on, in the callback or on
 * another thread that holds it back from the next send until the batch
 * returns, and only with a ret code of 0 (a failed picture is not
 * written); width and height are the picture description's. The callback
 * thread is the application's, and has no context by itself: it makes the
 * handle's context current (aclrtSetCurrentContext) before its first call,
 * and is then the one thread using the handle (see Threads above).
 * Detecting in the callback holds the channel's later callbacks for that
 * long; examples/detect_h264_vdec.c does it so, with one channel.
 * Returns what tq_motor_process_batch returns, with the same per-frame
 * contract (stop at the first failing frame k; blocks 0..k-1 complete,
 * blocks k.. untouched):
 *    0   every frame processed (also for num_images <= 0: nothing read or
 *        written);
 *   -1   unknown or released handle, or null images/results with
 *        num_images > 0 (nothing written); a frame with null data or a
 *        width or height <= 0 ("[ERROR]   Dezuvavizida get null input
 *        ptr!"), one outside the sizes stated at zr_img, or one the scaler
 *        refuses where it lies, above all data that is not DVPP memory or a
 *        block too short for the frame ("[ERROR]   frame W x H at P could
 *        not be letterboxed where it lies: a DVPP batch takes frames in
 *        acldvppMalloc memory, N bytes from data"), or a platform failure;
 *   -250 the model failed to run;
 *   -252 its output could not be fetched. */
TQ_EXPORT int32_t tq_motor_process_batch_dvpp(void *handle, const zr_img *images, int32_t num_images,
                                              tq_motor_result *results);

/* How a model's output is read (tq_motor_model_info.layout). */
#define TQ_MOTOR_LAYOUT_ANCHOR_MAJOR 1  /* one output [1, N, 4 + C]: N records of cx, cy, w, h, C scores */
#define TQ_MOTOR_LAYOUT_CHANNEL_MAJOR 2 /* one output [1, 4 + C, N]: 4 + C rows of N values */
#define TQ_MOTOR_LAYOUT_RECORDS_OF_8 3  /* any other output: all floats as records of 8 (C = 4) */

/* What a detector's model is, for sizing buffers and naming classes. The
 * caller sets struct_size to sizeof(tq_motor_model_info) as it was compiled;
 * later versions of the library only append fields. */
typedef struct tq_motor_model_info {
    uint32_t struct_size; /* in: bytes the caller provides; out: bytes written */
    int32_t input_width;  /* model input, pixels */
    int32_t input_height;
    int32_t num_classes; /* C: class_id is 0..C-1 */
    int32_t layout;      /* TQ_MOTOR_LAYOUT_* */
    int32_t num_anchors; /* N: candidate boxes per frame before suppression */
} tq_motor_model_info;

/* Fills *info for the detector's model. The caller sets info->struct_size;
 * the library writes the fields that lie within both it and its own
 * sizeof(tq_motor_model_info), then sets struct_size to the bytes it wrote
 * (so a program built against a later header learns which fields are
 * valid). Makes no platform call: it needs no context, and may run while a
 * batch runs on the same handle. Returns 0, or -1 with nothing written for
 * an unknown or released handle, a null info, or a struct_size below 24
 * (the fields up to num_anchors). Prints nothing. */
TQ_EXPORT int32_t tq_motor_get_model_info(void *handle, tq_motor_model_info *info);

/* Destroys a detector: its model, DVPP channel, stream and record. A null or
 * unknown handle, or one already released, is ignored. */
TQ_EXPORT void tq_motor_release(void *handle);

/* The library's version text; the same pointer on every call, owned by the
 * library, valid while it is loaded. */
TQ_EXPORT const char *tq_motor_getversion(void);

#ifdef __cplusplus
}
#endif

#endif
