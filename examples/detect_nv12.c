/* Smallest complete use of the detector: set up the platform, create a
 * detector, run one NV12 frame from a file, print its boxes, give everything
 * back.
 *
 *   detect_nv12 MODEL FRAME.nv12 WIDTH HEIGHT [THRESHOLD]
 *
 * The file holds the frame as the library takes it: WIDTH rounded up to 16
 * bytes per row, HEIGHT rounded up to 2 rows, the Y plane then the
 * interleaved UV plane. Prints one line per box: class_id score x1 y1 x2 y2. */
#include <stdio.h>
#include <stdlib.h>

#include "acl/acl.h"
#include "tq_det_motor.h"

static unsigned char *read_file(const char *path, size_t *size) {
    FILE *f = fopen(path, "rb");
    if (f == NULL) return NULL;
    unsigned char *data = NULL;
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

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s MODEL FRAME.nv12 WIDTH HEIGHT [THRESHOLD]\n", argv[0]);
        return 2;
    }
    const int width = atoi(argv[3]), height = atoi(argv[4]);
    const size_t expected = (size_t)((width + 15) / 16 * 16) * (size_t)((height + 1) / 2 * 2) * 3 / 2;
    size_t size = 0;
    unsigned char *frame = read_file(argv[2], &size);
    if (frame == NULL || size < expected) {
        fprintf(stderr, "cannot read %zu bytes of NV12 from %s\n", expected, argv[2]);
        free(frame);
        return 1;
    }

    /* The platform: the application's job, once per process and thread. */
    aclrtContext context = NULL;
    if (aclInit(NULL) != ACL_SUCCESS || aclrtSetDevice(0) != ACL_SUCCESS ||
        aclrtCreateContext(&context, 0) != ACL_SUCCESS) {
        fprintf(stderr, "platform set-up failed\n");
        free(frame);
        return 1;
    }
    /* Frames lie in host memory on a host with the device attached, in device
     * memory when the program runs on the device itself. */
    aclrtRunMode mode = ACL_HOST;
    void *device = NULL;
    unsigned char *pixels = frame;
    int rc = 1;
    if (aclrtGetRunMode(&mode) != ACL_SUCCESS) goto teardown;
    if (mode == ACL_DEVICE) {
        if (aclrtMalloc(&device, expected, ACL_MEM_MALLOC_NORMAL_ONLY) != ACL_SUCCESS ||
            aclrtMemcpy(device, expected, frame, expected, ACL_MEMCPY_HOST_TO_DEVICE) != ACL_SUCCESS)
            goto teardown;
        pixels = device;
    }

    tq_motor_param param = {NULL, argv[1], argc > 5 ? (float)atof(argv[5]) : 0.25f};
    void *detector = NULL;
    if (tq_motor_init(&detector, &param) != 0) {
        fprintf(stderr, "cannot load the model %s\n", argv[1]);
        goto teardown;
    }
    zr_img image = {pixels, width, height, 0};
    static tq_motor_result result; /* about 32 KB: keep it off the stack */
    int32_t status = tq_motor_process_batch(detector, &image, 1, &result);
    if (status == 0) {
        for (int32_t i = 0; i < result.num_boxes; ++i) {
            const tq_motor_box *b = &result.boxes[i];
            printf("%d %.6g %d %d %d %d\n", b->class_id, b->score, b->x1, b->y1, b->x2, b->y2);
        }
        rc = 0;
    } else {
        fprintf(stderr, "tq_motor_process_batch: %d\n", status);
    }
    tq_motor_release(detector);

teardown:
    if (device != NULL) aclrtFree(device);
    aclrtDestroyContext(context);
    aclrtResetDevice(0);
    aclFinalize();
    free(frame);
    return rc;
}
