/* Four-class object detector on YUV420SP (NV12) frames: the C interface.
 *
 * The host application initialises the runtime (aclInit), opens the device and
 * makes a context current on every thread that calls these functions. */
#ifndef TQ_DET_MOTOR_H
#define TQ_DET_MOTOR_H

#include <stdint.h>

#include "tq_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parameters of tq_motor_init; read only during the call, owned by the caller. */
typedef struct tq_motor_param {
    void *reserved;            /* not read */
    const char *model_path;    /* NUL-terminated path of the offline model */
    float conf_threshold;      /* a box is kept when its score is greater; no range check */
} tq_motor_param;

/* One caller frame, NV12. The library reads exactly stride x rows x 3 / 2
 * bytes from data: a luma plane of `rows` lines of `stride` bytes, then the
 * interleaved U, V plane (U first) of rows / 2 lines of `stride` bytes,
 * starting at data + stride x rows; stride = width rounded up to 16, rows =
 * height rounded up to 2. Bytes past `width` in a line are not looked at.
 * In host memory when the run mode is ACL_HOST, else in device memory. Only
 * read.
 *
 * Accepted sizes follow from the scaler that letterboxes the frame into the
 * model input (its width x height as the model states it): width 17..8192,
 * height 6..8192, and the letterboxed picture may shrink the frame at most 32
 * times and enlarge it at most 16 times per axis (the width and height trimmed
 * to even count). For a 224 x 224 model that is e.g. 17 x 17 up to 7168 wide;
 * for 640 x 640, 40 x 40 up to 8192 x 8192. Another frame makes the batch stop
 * with -1 and "[ERROR]   frame W x H cannot be letterboxed into the model
 * input w x h". */
typedef struct zr_img {
    uint8_t *data;
    int32_t width;
    int32_t height;
    int64_t reserved;          /* not read */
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
