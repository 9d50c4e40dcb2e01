/* Detection on a video decoded by the media engine's video decoder (VDEC):
 * an H.264 or H.265 elementary stream is cut into pictures, decoded into
 * DVPP memory, and each picture goes to the detector where it lies
 * (tq_motor_process_batch_dvpp), with no copy of its pixels.
 *
 *   detect_h264_vdec MODEL STREAM [CHANNEL_ID [THRESHOLD]]
 *
 * STREAM is an Annex-B elementary stream (start codes, as ffmpeg writes
 * .h264 / .h265 files; MP4's length prefixes are not taken:
 * `ffmpeg -i in.mp4 -c:v copy -bsf:v h264_mp4toannexb out.h264`). A name
 * ending in .h265, .265 or .hevc is H.265, any other H.264. CHANNEL_ID is
 * the VDEC channel, 0..255 (default 0); THRESHOLD the detector's (0.25).
 *
 * Prints one line per frame, in display order, numbered from 0 (failed
 * frames included):
 *   {"frame":0,"boxes":[{"class_id":2,"score":0.87,"x1":10,"y1":20,"x2":90,"y2":60}]}
 * and for a frame the decoder could not give {"frame":N,"ret_code":R,"boxes":[]}
 * (exit status 1 at the end). The rules relied on are stated in
 * acl/ops/acl_dvpp.h (the decoder) and tq_det_motor.h (the detector). */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "acl/acl.h"
#include "acl/ops/acl_dvpp.h"
#include "tq_det_motor.h"

/* ---- The bitstream ------------------------------------------------------ */

/* Reads the file whole: the example keeps it simple; a live source would
 * cut access units out of what has arrived the same way. */
static uint8_t *read_file(const char *path, size_t *size) {
    FILE *f = fopen(path, "rb");
    if (f == NULL) return NULL;
    uint8_t *data = NULL;
    if (fseek(f, 0, SEEK_END) == 0) {
        long n = ftell(f);
        if (n > 0 && fseek(f, 0, SEEK_SET) == 0 && (data = malloc((size_t)n)) != NULL) {
            if (fread(data, 1, (size_t)n, f) == (size_t)n) {
                *size = (size_t)n;
            } else {
                free(data);
                data = NULL;
            }
        }
    }
    fclose(f);
    return data;
}

/* One NAL unit: begin is where its start code begins (with a leading zero
 * byte of a 4-byte code), header the NAL header's first byte, end the begin
 * of the next unit (or the end of the stream). */
typedef struct nal_unit {
    size_t begin, header, end;
} nal_unit;

/* The position of the next 00 00 01 at or after from, or size. */
static size_t find_start_code(const uint8_t *d, size_t size, size_t from) {
    for (size_t i = from; i + 3 <= size; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
    }
    return size;
}

/* The NAL unit whose start code lies at or after pos; 0 at the stream's end. */
static int next_nal(const uint8_t *d, size_t size, size_t pos, nal_unit *u) {
    size_t sc = find_start_code(d, size, pos);
    if (sc >= size) return 0;
    u->begin = sc > pos && d[sc - 1] == 0 ? sc - 1 : sc;
    u->header = sc + 3;
    size_t next = find_start_code(d, size, u->header);
    /* The next unit's zero byte (of a 4-byte start code) is that unit's. */
    u->end = next < size && next > u->header && d[next - 1] == 0 ? next - 1 : next;
    return u->header < size;
}

typedef enum codec { CODEC_H264, CODEC_H265 } codec;

/* NAL types: what a picture is made of, and what starts one. */
static unsigned nal_type(codec c, const uint8_t *d, const nal_unit *u) {
    return c == CODEC_H264 ? d[u->header] & 0x1fu : (d[u->header] >> 1) & 0x3fu;
}

static int is_slice(codec c, unsigned type) { return c == CODEC_H264 ? type >= 1 && type <= 5 : type <= 31; }

static int is_sps(codec c, unsigned type) { return c == CODEC_H264 ? type == 7 : type == 33; }

/* True for the first slice of a picture. H.264: first_mb_in_slice == 0, an
 * exp-Golomb ue(v) right after the one-byte header, which is 0 exactly when
 * its first bit is 1 (partitions B and C, types 3 and 4, never start one).
 * H.265: first_slice_segment_in_pic_flag, the first bit after the two-byte
 * header. Neither byte can be an emulation prevention byte. */
static int starts_picture(codec c, const uint8_t *d, const nal_unit *u, unsigned type) {
    const size_t at = u->header + (c == CODEC_H264 ? 1 : 2);
    if (at >= u->end) return 0;
    if (c == CODEC_H264) return (type == 1 || type == 2 || type == 5) && (d[at] & 0x80) != 0;
    return (d[at] & 0x80) != 0;
}

/* Units that belong to the picture after them: H.264 SEI, SPS, PPS, access
 * unit delimiter, 14..18; H.265 VPS, SPS, PPS, delimiter, prefix SEI, 41..44,
 * 48..55. Others after a picture's slices (end of sequence or stream, filler,
 * H.265's suffix SEI) stay with that picture. */
static int goes_with_next_picture(codec c, unsigned type) {
    if (c == CODEC_H264) return (type >= 6 && type <= 9) || (type >= 14 && type <= 18);
    return (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
}

/* The next access unit (one picture with the parameter sets and SEI before
 * it: what one aclvdecSendFrame takes) from *pos; 0 when none is left.
 * Units after the last slice that form no picture are dropped. *sps gets
 * the unit's first SPS (its header 0 when there is none). */
static int next_access_unit(codec c, const uint8_t *d, size_t size, size_t *pos, size_t *begin, size_t *end,
                            nal_unit *sps) {
    nal_unit u;
    int has_slice = 0, have_begin = 0;
    sps->header = 0;
    while (next_nal(d, size, *pos, &u)) {
        const unsigned type = nal_type(c, d, &u);
        if (has_slice && (goes_with_next_picture(c, type) || starts_picture(c, d, &u, type))) {
            *end = u.begin; /* this unit opens the next access unit */
            return 1;
        }
        if (!have_begin) {
            *begin = u.begin;
            have_begin = 1;
        }
        if (is_sps(c, type) && sps->header == 0) *sps = u;
        if (is_slice(c, type)) has_slice = 1;
        *pos = u.end;
    }
    *end = size;
    return has_slice;
}

/* An exp-Golomb reader over a NAL unit's payload with the emulation
 * prevention bytes (the 03 of 00 00 03) taken out. */
typedef struct bit_reader {
    uint8_t rbsp[1024]; /* more than the fields read here need, scaling lists included */
    size_t bits, at;
} bit_reader;

static void bits_init(bit_reader *b, const uint8_t *d, size_t from, size_t to) {
    size_t n = 0, zeros = 0;
    for (size_t i = from; i < to && n < sizeof b->rbsp; ++i) {
        if (zeros >= 2 && d[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = d[i] == 0 ? zeros + 1 : 0;
        b->rbsp[n++] = d[i];
    }
    b->bits = n * 8;
    b->at = 0;
}

/* Past the end every bit reads as 0: a truncated SPS then gives sizes the
 * range check refuses. */
static uint32_t read_bits(bit_reader *b, unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++b->at) {
        const unsigned bit = b->at < b->bits ? (b->rbsp[b->at / 8] >> (7 - b->at % 8)) & 1u : 0u;
        v = v << 1 | bit;
    }
    return v;
}

static uint32_t read_ue(bit_reader *b) {
    unsigned zeros = 0;
    while (read_bits(b, 1) == 0) {
        if (++zeros > 31 || b->at >= b->bits) return UINT32_MAX;
    }
    return (uint32_t)((UINT64_C(1) << zeros) - 1 + read_bits(b, zeros));
}

static void skip_se(bit_reader *b) { (void)read_ue(b); }

/* What the channel needs before it exists, from the stream's first SPS. */
typedef struct stream_info {
    uint32_t width, height; /* the displayed size (after cropping) */
    uint32_t pictures;      /* the most pictures the decoder keeps for reference and reordering */
    uint32_t bit_depth;     /* of luma */
    uint32_t chroma;        /* chroma_format_idc: 1 is 4:2:0 */
    acldvppStreamFormat format;
} stream_info;

/* H.264's largest decoded picture buffer, in macroblocks, by level_idc. */
static uint32_t h264_max_dpb_mbs(uint32_t level) {
    static const struct {
        uint32_t level, mbs;
    } table[] = {{9, 396},     {10, 396},    {11, 900},    {12, 2376},   {13, 2376},   {20, 2376},  {21, 4752},
                 {22, 8100},   {30, 8100},   {31, 18000},  {32, 20480},  {40, 32768},  {41, 32768}, {42, 34816},
                 {50, 110400}, {51, 184320}, {52, 184320}, {60, 696320}, {61, 696320}, {62, 696320}};
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
        if (table[i].level == level) return table[i].mbs;
    }
    return 0;
}

static void h264_skip_scaling_list(bit_reader *b, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && next != 0; ++j) {
        /* delta_scale se(v): its value is needed to know whether the list goes on */
        uint32_t k = read_ue(b);
        const int delta = k == UINT32_MAX ? 0 : (k & 1) ? (int)((k + 1) / 2) : -(int)(k / 2);
        next = (last + delta + 256) % 256;
        last = next == 0 ? last : next;
    }
}

/* seq_parameter_set_data(): the size is 16 x the macroblock counts less the
 * cropping, in units of 2 luma samples for 4:2:0 (and twice that vertically
 * for field coding). */
static int parse_h264_sps(const uint8_t *d, size_t header, size_t end, stream_info *s) {
    bit_reader b;
    bits_init(&b, d, header + 1, end);
    const uint32_t profile = read_bits(&b, 8);
    read_bits(&b, 8); /* constraint flags */
    const uint32_t level = read_bits(&b, 8);
    read_ue(&b); /* seq_parameter_set_id */
    s->chroma = 1;
    s->bit_depth = 8;
    uint32_t separate_planes = 0;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
        profile == 135) {
        s->chroma = read_ue(&b);
        if (s->chroma == 3) separate_planes = read_bits(&b, 1);
        s->bit_depth = read_ue(&b) + 8;
        read_ue(&b); /* bit_depth_chroma_minus8 */
        read_bits(&b, 1);
        if (read_bits(&b, 1)) { /* seq_scaling_matrix_present_flag */
            for (int i = 0; i < (s->chroma != 3 ? 8 : 12); ++i) {
                if (read_bits(&b, 1)) h264_skip_scaling_list(&b, i < 6 ? 16 : 64);
            }
        }
    }
    read_ue(&b); /* log2_max_frame_num_minus4 */
    const uint32_t poc_type = read_ue(&b);
    if (poc_type == 0) {
        read_ue(&b);
    } else if (poc_type == 1) {
        read_bits(&b, 1);
        skip_se(&b);
        skip_se(&b);
        const uint32_t cycle = read_ue(&b);
        for (uint32_t i = 0; i < cycle && i < 256; ++i) skip_se(&b);
    }
    const uint32_t ref_frames = read_ue(&b);
    read_bits(&b, 1); /* gaps_in_frame_num_value_allowed_flag */
    const uint32_t width_mbs = read_ue(&b) + 1;
    const uint32_t height_units = read_ue(&b) + 1;
    const uint32_t frame_mbs_only = read_bits(&b, 1);
    if (!frame_mbs_only) read_bits(&b, 1);
    read_bits(&b, 1);                /* direct_8x8_inference_flag */
    uint32_t crop[4] = {0, 0, 0, 0}; /* left, right, top, bottom */
    if (read_bits(&b, 1)) {
        for (int i = 0; i < 4; ++i) crop[i] = read_ue(&b);
    }
    if (b.at > b.bits || width_mbs == 0 || height_units == 0 || width_mbs > 1024 || height_units > 1024) return 0;
    const uint32_t array_type = separate_planes ? 0 : s->chroma;
    const uint32_t unit_x = array_type == 0 ? 1 : (array_type == 3 ? 1 : 2);
    const uint32_t unit_y = (array_type == 1 ? 2 : 1) * (2 - frame_mbs_only);
    const uint32_t height_mbs = height_units * (2 - frame_mbs_only);
    const uint64_t cut_x = (uint64_t)unit_x * ((uint64_t)crop[0] + crop[1]);
    const uint64_t cut_y = (uint64_t)unit_y * ((uint64_t)crop[2] + crop[3]);
    if (cut_x >= width_mbs * 16 || cut_y >= height_mbs * 16) return 0;
    s->width = width_mbs * 16 - (uint32_t)cut_x;
    s->height = height_mbs * 16 - (uint32_t)cut_y;
    /* The level's buffer size in frames, at most 16; without it (a level not
     * in the table) the most any stream may keep. Reordering never holds more
     * pictures than the buffer has. */
    const uint32_t dpb_mbs = h264_max_dpb_mbs(level);
    uint32_t frames = dpb_mbs != 0 ? dpb_mbs / (width_mbs * height_mbs) : 16;
    if (frames > 16) frames = 16;
    if (frames < ref_frames) frames = ref_frames;
    s->pictures = frames;
    s->format = profile == 66 ? H264_BASELINE_LEVEL : profile == 77 ? H264_MAIN_LEVEL : H264_HIGH_LEVEL;
    return 1;
}

/* seq_parameter_set_rbsp(): pic_width/height_in_luma_samples less the
 * conformance window (offsets in chroma samples: 2 luma samples for 4:2:0),
 * and sps_max_dec_pic_buffering of the highest sub-layer. */
static int parse_h265_sps(const uint8_t *d, size_t header, size_t end, stream_info *s) {
    bit_reader b;
    bits_init(&b, d, header + 2, end);
    read_bits(&b, 4);                             /* sps_video_parameter_set_id */
    const uint32_t sub_layers = read_bits(&b, 3); /* sps_max_sub_layers_minus1 */
    read_bits(&b, 1);
    /* profile_tier_level(1, sub_layers): 88 bits of general profile, the
     * general level, then the sub-layers' flags and fields. */
    read_bits(&b, 32);
    read_bits(&b, 32);
    read_bits(&b, 24);
    read_bits(&b, 8);
    uint32_t profile_present[8] = {0}, level_present[8] = {0};
    for (uint32_t i = 0; i < sub_layers; ++i) {
        profile_present[i] = read_bits(&b, 1);
        level_present[i] = read_bits(&b, 1);
    }
    if (sub_layers > 0) {
        for (uint32_t i = sub_layers; i < 8; ++i) read_bits(&b, 2);
    }
    for (uint32_t i = 0; i < sub_layers; ++i) {
        if (profile_present[i]) {
            read_bits(&b, 32);
            read_bits(&b, 32);
            read_bits(&b, 24);
        }
        if (level_present[i]) read_bits(&b, 8);
    }
    read_ue(&b); /* sps_seq_parameter_set_id */
    s->chroma = read_ue(&b);
    if (s->chroma == 3) read_bits(&b, 1);
    const uint32_t width = read_ue(&b), height = read_ue(&b);
    uint32_t window[4] = {0, 0, 0, 0}; /* left, right, top, bottom */
    if (read_bits(&b, 1)) {
        for (int i = 0; i < 4; ++i) window[i] = read_ue(&b);
    }
    s->bit_depth = read_ue(&b) + 8;
    read_ue(&b); /* bit_depth_chroma_minus8 */
    read_ue(&b); /* log2_max_pic_order_cnt_lsb_minus4 */
    const uint32_t all_layers = read_bits(&b, 1);
    uint32_t buffering = 0;
    for (uint32_t i = all_layers ? 0 : sub_layers; i <= sub_layers; ++i) {
        buffering = read_ue(&b) + 1; /* sps_max_dec_pic_buffering_minus1 */
        read_ue(&b);                 /* sps_max_num_reorder_pics */
        read_ue(&b);                 /* sps_max_latency_increase_plus1 */
    }
    if (b.at > b.bits || width == 0 || height == 0 || width > 16888 || height > 16888) return 0;
    const uint32_t unit_x = s->chroma == 1 || s->chroma == 2 ? 2 : 1, unit_y = s->chroma == 1 ? 2 : 1;
    const uint64_t cut_x = (uint64_t)unit_x * ((uint64_t)window[0] + window[1]);
    const uint64_t cut_y = (uint64_t)unit_y * ((uint64_t)window[2] + window[3]);
    if (cut_x >= width || cut_y >= height) return 0;
    s->width = width - (uint32_t)cut_x;
    s->height = height - (uint32_t)cut_y;
    s->pictures = buffering == 0 || buffering > 16 ? 16 : buffering;
    s->format = H265_MAIN_LEVEL;
    return 1;
}

static int parse_sps(codec c, const uint8_t *d, const nal_unit *sps, stream_info *s) {
    if (sps->header == 0) return 0;
    return c == CODEC_H264 ? parse_h264_sps(d, sps->header, sps->end, s) : parse_h265_sps(d, sps->header, sps->end, s);
}

/* ---- Frames in flight ----------------------------------------------------- */

/* A send's everything: the input bitstream and its description, the output
 * picture and its description. All of it belongs to the decoder from the
 * send until that frame's callback returns; the callback gives the slot back
 * to the pool, the main thread reuses it. */
typedef struct slot {
    struct app *app;
    void *input; /* acldvppMalloc, input_capacity bytes */
    uint32_t input_capacity;
    void *picture; /* acldvppMalloc, one NV12 picture */
    acldvppStreamDesc *stream;
    acldvppPicDesc *pic;
    struct slot *next_free;
} slot;

typedef struct app {
    void *detector;
    aclrtContext context;
    uint32_t width, height, stride, rows, picture_bytes;

    pthread_mutex_t lock; /* guards the fields below */
    pthread_cond_t slot_freed;
    slot *free_slots;
    int stop_reports; /* the callback thread's loop ends */

    /* Written by the callback thread only (read by main after the eos). */
    uint64_t frames;
    uint64_t failed_frames;
    int detector_failed;
    tq_motor_result result; /* about 32 KB: in the record, not on a stack */
} app;

static void print_frame(uint64_t index, uint32_t ret_code, const tq_motor_result *r) {
    printf("{\"frame\":%llu,", (unsigned long long)index);
    if (ret_code != 0) printf("\"ret_code\":%lu,", (unsigned long)ret_code);
    printf("\"boxes\":[");
    for (int32_t i = 0; r != NULL && i < r->num_boxes; ++i) {
        const tq_motor_box *b = &r->boxes[i];
        /* %.17g: the double as it is, so a reader can compare it exactly */
        printf("%s{\"class_id\":%d,\"score\":%.17g,\"x1\":%d,\"y1\":%d,\"x2\":%d,\"y2\":%d}", i ? "," : "",
               (int)b->class_id, b->score, (int)b->x1, (int)b->y1, (int)b->x2, (int)b->y2);
    }
    printf("]}\n");
    fflush(stdout); /* a line per frame as it comes, also into a pipe */
}

/* The platform's ret code of the field of an interlaced picture that gives
 * no picture of its own. */
#define VDEC_RET_FIELD_WITHOUT_PICTURE 0x20000u

/* A slot back to the pool. The callback allocates and frees no device
 * memory: the main thread reuses the slot's buffers. */
static void give_back(app *a, slot *s) {
    pthread_mutex_lock(&a->lock);
    s->next_free = a->free_slots;
    a->free_slots = s;
    pthread_cond_signal(&a->slot_freed);
    pthread_mutex_unlock(&a->lock);
}

/* The decoder's callback, on the callback thread inside aclrtProcessReport.
 * Callbacks come in display order, one per frame sent; output is the
 * description sent with this frame, userData as given to its send (here the
 * slot). With B frames display order is not the sending order, so the frame
 * number is the callback's count, not anything carried from the send.
 *
 * Detection runs here, on the callback thread: the program has one stream
 * and one detector, and this keeps the display order for free. While it
 * runs the channel's next callbacks wait (the decoder goes on decoding into
 * the pictures it has), which is what bounds the frames in flight anyway.
 * A program with several channels on one callback thread, or a detector
 * slower than the decoder, hands the slot to a thread of its own instead
 * and gives it back after detection. */
static void on_frame(acldvppStreamDesc *input, acldvppPicDesc *output, void *user_data) {
    (void)input;
    slot *s = user_data;
    app *a = s->app;
    /* 0 good; anything else failed, and the picture's bytes are not written.
     * The platform does not publish the failure values; the stand-in gives
     * 0x10000 (damaged or unsupported) and 0x40000 (a picture the output
     * cannot take). One value is not a failure: of the two fields of an
     * interlaced H.264 picture (each sent on its own) one gives no picture. */
    const uint32_t ret_code = output != NULL ? acldvppGetPicDescRetCode(output) : 1;
    if (ret_code == VDEC_RET_FIELD_WITHOUT_PICTURE) {
        give_back(a, s);
        return;
    }
    const uint64_t index = a->frames++;
    if (ret_code != 0) {
        ++a->failed_frames;
        print_frame(index, ret_code, NULL);
    } else if (!a->detector_failed) {
        /* The picture as the decoder wrote it: NV12, stride = width rounded up
         * to 16, the chroma plane after height-stride rows. */
        zr_img image = {acldvppGetPicDescData(output), (int32_t)acldvppGetPicDescWidth(output),
                        (int32_t)acldvppGetPicDescHeight(output), 0};
        const int32_t status = tq_motor_process_batch_dvpp(a->detector, &image, 1, &a->result);
        if (status == 0) {
            print_frame(index, 0, &a->result);
        } else {
            fprintf(stderr, "frame %llu: tq_motor_process_batch_dvpp: %d\n", (unsigned long long)index, (int)status);
            a->detector_failed = 1;
        }
    }
    /* Only now are the input and the picture free again. */
    give_back(a, s);
}

/* The thread that runs the channel's callbacks: its pthread_t is the
 * channel's thread id. The detector is called from here, so the context it
 * was created under is made current first (a new thread has none). */
static void *report_thread(void *arg) {
    app *a = arg;
    if (aclrtSetCurrentContext(a->context) != ACL_SUCCESS) {
        fprintf(stderr, "callback thread: aclrtSetCurrentContext failed\n");
        a->detector_failed = 1; /* set before any callback: nothing else writes it yet */
    }
    for (;;) {
        pthread_mutex_lock(&a->lock);
        const int stop = a->stop_reports;
        pthread_mutex_unlock(&a->lock);
        if (stop) break;
        /* Runs the callbacks due; a timeout (ACL_ERROR_RT_REPORT_TIMEOUT)
         * only means none came within 100 ms: look at the stop flag again. */
        (void)aclrtProcessReport(100);
    }
    return NULL;
}

static slot *take_slot(app *a) {
    pthread_mutex_lock(&a->lock);
    while (a->free_slots == NULL) pthread_cond_wait(&a->slot_freed, &a->lock);
    slot *s = a->free_slots;
    a->free_slots = s->next_free;
    pthread_mutex_unlock(&a->lock);
    return s;
}

/* The picture description the decoder writes into. All four sizes are set
 * (the platform takes all four or none) together with format, size and data;
 * the ret code is reset, as a reused description keeps a failure's code. */
static int describe_picture(const app *a, slot *s) {
    return acldvppSetPicDescData(s->pic, s->picture) == ACL_SUCCESS &&
           acldvppSetPicDescFormat(s->pic, PIXEL_FORMAT_YUV_SEMIPLANAR_420) == ACL_SUCCESS &&
           acldvppSetPicDescWidth(s->pic, a->width) == ACL_SUCCESS &&
           acldvppSetPicDescHeight(s->pic, a->height) == ACL_SUCCESS &&
           acldvppSetPicDescWidthStride(s->pic, a->stride) == ACL_SUCCESS &&
           acldvppSetPicDescHeightStride(s->pic, a->rows) == ACL_SUCCESS &&
           acldvppSetPicDescSize(s->pic, a->picture_bytes) == ACL_SUCCESS &&
           acldvppSetPicDescRetCode(s->pic, 0) == ACL_SUCCESS;
}

/* The access unit's bytes into the slot's DVPP buffer: the decoder reads
 * only acldvppMalloc memory. From host memory on a host with the card
 * (ACL_HOST), from the device's own memory when the program runs on the
 * device (ACL_DEVICE, where malloc gives device memory). */
static int load_input(slot *s, const uint8_t *bytes, uint32_t size, aclrtRunMode mode) {
    if (s->input_capacity < size) {
        if (s->input != NULL) acldvppFree(s->input);
        s->input = NULL;
        s->input_capacity = 0;
        const uint32_t capacity = size < 65536 ? 65536 : size + size / 4;
        if (acldvppMalloc(&s->input, capacity) != ACL_SUCCESS) return 0;
        s->input_capacity = capacity;
    }
    const aclrtMemcpyKind kind = mode == ACL_HOST ? ACL_MEMCPY_HOST_TO_DEVICE : ACL_MEMCPY_DEVICE_TO_DEVICE;
    return aclrtMemcpy(s->input, s->input_capacity, bytes, size, kind) == ACL_SUCCESS;
}

/* How many frames may be in flight (sent, callback not yet returned). The
 * decoder keeps a picture until its display turn: at most the stream's
 * decoded picture buffer (stream_info.pictures, at most 16). Out mode 0
 * holds a few finished pictures on top before the first callback (the
 * platform says "several"; the stand-in holds 3): allowed for with 4. One
 * more is in the callback being detected, and one lets the next send go
 * while it is. A pool at or below what the decoder holds would leave the
 * main thread waiting for a slot that only a later send could free. */
enum { OUT_MODE_0_HELD = 4 };

int main(int argc, char **argv) {
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: %s MODEL STREAM [CHANNEL_ID [THRESHOLD]]\n", argv[0]);
        return 2;
    }
    const char *name = argv[2];
    const size_t name_len = strlen(name);
    const codec c = (name_len > 5 && strcmp(name + name_len - 5, ".h265") == 0) ||
                            (name_len > 4 && strcmp(name + name_len - 4, ".265") == 0) ||
                            (name_len > 5 && strcmp(name + name_len - 5, ".hevc") == 0)
                        ? CODEC_H265
                        : CODEC_H264;
    /* Channel ids are the process's to hand out, one per open channel, 0..255
     * on the 310P (VDEC and JPEG decoding share 256 channels): this program
     * opens one and takes its id from the command line. */
    char *end = NULL;
    const unsigned long channel_id = argc > 3 ? strtoul(argv[3], &end, 10) : 0;
    if (argc > 3 && (*end != '\0' || channel_id > 255)) {
        fprintf(stderr, "channel id %s: a number 0..255\n", argv[3]);
        return 2;
    }
    const float threshold = argc > 4 ? (float)atof(argv[4]) : 0.25f;

    size_t size = 0;
    uint8_t *stream = read_file(name, &size);
    if (stream == NULL) {
        fprintf(stderr, "cannot read %s\n", name);
        return 1;
    }
    /* The channel and its pictures are sized before the first frame is sent:
     * from the first SPS. (The alternative, letting the decoder pick the size
     * by setting no picture sizes, still needs a buffer large enough for any
     * picture before the send; parsing the SPS gives the exact one.) */
    stream_info info;
    size_t pos = 0, au_begin = 0, au_end = 0;
    nal_unit sps;
    int have_info = 0;
    while (!have_info && next_access_unit(c, stream, size, &pos, &au_begin, &au_end, &sps)) {
        have_info = parse_sps(c, stream, &sps, &info);
    }
    if (!have_info) {
        fprintf(stderr, "%s: no %s sequence parameter set before a picture\n", name,
                c == CODEC_H264 ? "H.264" : "H.265");
        free(stream);
        return 1;
    }
    /* What VDEC takes on the 310P: 8-bit 4:2:0 (the stand-in has no 10-bit),
     * 128..4096 each way; NV12 output wants even sizes. */
    if (info.bit_depth != 8 || info.chroma != 1 || info.width < 128 || info.height < 128 || info.width > 4096 ||
        info.height > 4096 || info.width % 2 || info.height % 2) {
        fprintf(stderr, "%s: %u x %u, %u bit, chroma format %u: VDEC takes 8-bit 4:2:0, even sizes 128..4096\n", name,
                (unsigned)info.width, (unsigned)info.height, (unsigned)info.bit_depth, (unsigned)info.chroma);
        free(stream);
        return 1;
    }

    static app a; /* static: the result block inside is about 32 KB */
    a.width = info.width;
    a.height = info.height;
    a.stride = (info.width + 15) / 16 * 16;
    a.rows = (info.height + 1) / 2 * 2;
    a.picture_bytes = a.stride * a.rows * 3 / 2;
    pthread_mutex_init(&a.lock, NULL);
    pthread_cond_init(&a.slot_freed, NULL);

    int rc = 1;
    aclvdecChannelDesc *channel = NULL;
    aclvdecFrameConfig *config = NULL;
    acldvppStreamDesc *eos = NULL;
    slot *slots = NULL;
    const uint32_t slot_count = info.pictures + OUT_MODE_0_HELD + 2;
    int thread_started = 0, channel_open = 0;
    pthread_t reports;

    /* The platform, as for any program: the context stays current on this
     * thread, and the callback thread makes it current on its own. */
    if (aclInit(NULL) != ACL_SUCCESS || aclrtSetDevice(0) != ACL_SUCCESS ||
        aclrtCreateContext(&a.context, 0) != ACL_SUCCESS) {
        fprintf(stderr, "platform set-up failed\n");
        free(stream);
        return 1;
    }
    aclrtRunMode mode = ACL_HOST;
    if (aclrtGetRunMode(&mode) != ACL_SUCCESS) goto teardown;

    tq_motor_param param = {NULL, argv[1], threshold};
    if (tq_motor_init(&a.detector, &param) != 0) {
        fprintf(stderr, "cannot load the model %s\n", argv[1]);
        goto teardown;
    }

    if (pthread_create(&reports, NULL, report_thread, &a) != 0) goto teardown;
    thread_started = 1;

    /* The channel: id, callback thread and callback, codec, NV12 out at the
     * stream's size, out mode 0 (the default: B frames need it; mode 1 is for
     * streams without B frames). */
    channel = aclvdecCreateChannelDesc();
    if (channel == NULL || aclvdecSetChannelDescChannelId(channel, (uint32_t)channel_id) != ACL_SUCCESS ||
        aclvdecSetChannelDescThreadId(channel, (uint64_t)reports) != ACL_SUCCESS ||
        aclvdecSetChannelDescCallback(channel, on_frame) != ACL_SUCCESS ||
        aclvdecSetChannelDescEnType(channel, info.format) != ACL_SUCCESS ||
        aclvdecSetChannelDescOutPicFormat(channel, PIXEL_FORMAT_YUV_SEMIPLANAR_420) != ACL_SUCCESS ||
        aclvdecSetChannelDescOutPicWidth(channel, a.width) != ACL_SUCCESS ||
        aclvdecSetChannelDescOutPicHeight(channel, a.height) != ACL_SUCCESS ||
        aclvdecSetChannelDescOutMode(channel, 0) != ACL_SUCCESS) {
        fprintf(stderr, "VDEC channel description refused\n");
        goto teardown;
    }
    aclError e = aclvdecCreateChannel(channel);
    if (e != ACL_SUCCESS) {
        fprintf(stderr, "aclvdecCreateChannel (channel %lu): %d\n", channel_id, e);
        goto teardown;
    }
    channel_open = 1;
    /* The frame configuration has no fields to set; one serves every send. */
    config = aclvdecCreateFrameConfig();
    if (config == NULL) goto teardown;

    slots = calloc(slot_count, sizeof *slots);
    if (slots == NULL) goto teardown;
    for (uint32_t i = 0; i < slot_count; ++i) {
        slot *s = &slots[i];
        s->app = &a;
        s->stream = acldvppCreateStreamDesc();
        s->pic = acldvppCreatePicDesc();
        if (s->stream == NULL || s->pic == NULL || acldvppMalloc(&s->picture, a.picture_bytes) != ACL_SUCCESS) {
            fprintf(stderr, "cannot make %u pictures of %u bytes\n", (unsigned)slot_count, (unsigned)a.picture_bytes);
            goto teardown;
        }
        s->next_free = a.free_slots;
        a.free_slots = s;
    }

    /* One access unit a send, in stream (decoding) order. */
    int sent_all = 1;
    pos = 0;
    while (next_access_unit(c, stream, size, &pos, &au_begin, &au_end, &sps)) {
        stream_info now;
        if (parse_sps(c, stream, &sps, &now) && (now.width != info.width || now.height != info.height)) {
            /* A new size needs a new channel and pictures (tq_motor_detect
             * does that); this example stops here. */
            fprintf(stderr, "the stream changes size to %u x %u: not followed\n", (unsigned)now.width,
                    (unsigned)now.height);
            sent_all = 0;
            break;
        }
        slot *s = take_slot(&a);
        e = ACL_SUCCESS;
        const uint32_t n = (uint32_t)(au_end - au_begin);
        if (!load_input(s, stream + au_begin, n, mode) || acldvppSetStreamDescData(s->stream, s->input) ||
            acldvppSetStreamDescSize(s->stream, n) || acldvppSetStreamDescFormat(s->stream, info.format) ||
            acldvppSetStreamDescEos(s->stream, 0) || !describe_picture(&a, s) ||
            (e = aclvdecSendFrame(channel, s->stream, s->pic, config, s)) != ACL_SUCCESS) {
            fprintf(stderr, "sending %u bytes at %zu failed (aclvdecSendFrame: %d)\n", (unsigned)n, au_begin, e);
            give_back(&a, s); /* not sent: no callback gives it back */
            sent_all = 0;
            break;
        }
    }

    /* eos: no data, no picture. It returns once every frame sent has been
     * decoded and its callback has returned; it must not be sent from the
     * callback thread (it would wait for itself). */
    eos = acldvppCreateStreamDesc();
    if (eos == NULL || acldvppSetStreamDescEos(eos, 1) != ACL_SUCCESS ||
        (e = aclvdecSendFrame(channel, eos, NULL, config, NULL)) != ACL_SUCCESS) {
        fprintf(stderr, "eos failed\n");
        goto teardown;
    }
    /* Every callback has run: the callback thread's fields are stable. */
    rc = sent_all && !a.detector_failed && a.failed_frames == 0 ? 0 : 1;
    if (a.failed_frames != 0) fprintf(stderr, "%llu frames failed to decode\n", (unsigned long long)a.failed_frames);

teardown:
    /* Who frees what: the channel first (it waits for outstanding callbacks,
     * so nothing is in flight after it), then the callback thread, then the
     * descriptions and buffers the program made, then the detector, then the
     * platform. */
    if (channel_open) aclvdecDestroyChannel(channel);
    if (channel != NULL) aclvdecDestroyChannelDesc(channel);
    if (thread_started) {
        pthread_mutex_lock(&a.lock);
        a.stop_reports = 1;
        pthread_mutex_unlock(&a.lock);
        pthread_join(reports, NULL);
    }
    if (config != NULL) aclvdecDestroyFrameConfig(config);
    if (eos != NULL) acldvppDestroyStreamDesc(eos);
    for (uint32_t i = 0; slots != NULL && i < slot_count; ++i) {
        if (slots[i].stream != NULL) acldvppDestroyStreamDesc(slots[i].stream);
        if (slots[i].pic != NULL) acldvppDestroyPicDesc(slots[i].pic);
        if (slots[i].input != NULL) acldvppFree(slots[i].input);
        if (slots[i].picture != NULL) acldvppFree(slots[i].picture);
    }
    free(slots);
    if (a.detector != NULL) tq_motor_release(a.detector);
    aclrtDestroyContext(a.context);
    aclrtResetDevice(0);
    aclFinalize();
    free(stream);
    pthread_cond_destroy(&a.slot_freed);
    pthread_mutex_destroy(&a.lock);
    return rc;
}
