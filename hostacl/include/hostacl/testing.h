/* Test hooks of the CPU stand-in. Exported by the stand-in libraries only;
 * the detector library never includes this header. */
#ifndef HOSTACL_TESTING_H
#define HOSTACL_TESTING_H

#include <stddef.h>
#include <stdint.h>

#include "acl/acl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum hostaclResource {
    HOSTACL_DEVICE_BLOCKS = 0, /* aclrtMalloc */
    HOSTACL_DVPP_BLOCKS,       /* acldvppMalloc */
    HOSTACL_HOST_BLOCKS,       /* aclrtMallocHost */
    HOSTACL_STREAMS,
    HOSTACL_CONTEXTS, /* explicit aclrtCreateContext contexts */
    HOSTACL_MODELS,   /* loaded model ids */
    HOSTACL_MODEL_DESCS,
    HOSTACL_DATASETS,
    HOSTACL_DATA_BUFFERS,
    HOSTACL_CHANNEL_DESCS,
    HOSTACL_CHANNELS,
    HOSTACL_PIC_DESCS,
    HOSTACL_ROI_CONFIGS,
    HOSTACL_VDEC_CHANNEL_DESCS,
    HOSTACL_VDEC_CHANNELS,
    HOSTACL_STREAM_DESCS,
    HOSTACL_FRAME_CONFIGS,
    HOSTACL_REPORT_SUBSCRIPTIONS, /* (thread, stream) pairs of aclrtSubscribeReport */
    HOSTACL_VENC_CHANNEL_DESCS,
    HOSTACL_VENC_CHANNELS,
    HOSTACL_VENC_FRAME_CONFIGS,
    HOSTACL_JPEGE_CONFIGS,
    HOSTACL_RESOURCE_COUNT
} hostaclResource;

/* Ret codes the video decoder puts in a failed frame's picture description. */
#define HOSTACL_VDEC_RET_UNDECODABLE 0x10000u /* damaged or unsupported: no picture came out */
#define HOSTACL_VDEC_RET_NO_FIT 0x40000u      /* the picture does not fit the channel or the output */

/* Ret codes the video encoder puts in a failed frame's output stream
 * description (acldvppGetStreamDescRetCode in its callback). */
#define HOSTACL_VENC_RET_UNREADABLE 0x10000u /* the picture was no longer in its block when its turn came */
#define HOSTACL_VENC_RET_FAILED 0x20000u     /* the encoder refused the picture or gave nothing for it */
#define HOSTACL_VENC_RET_NO_ROOM 0x40000u    /* the encoded frame is larger than the channel's buffer size */

/* Run mode reported by aclrtGetRunMode (ACL_HOST by default). In ACL_DEVICE
 * mode ordinary process memory counts as device memory. */
ACL_FUNC_VISIBILITY void hostaclTestSetRunMode(aclrtRunMode mode);
/* Chip name reported by aclrtGetSocName ("Ascend310P3" by default); NULL makes
 * aclrtGetSocName return NULL. The text is copied. */
ACL_FUNC_VISIBILITY void hostaclTestSetSocName(const char *name);

/* Make the nth call (1 = the next one) of function fn fail with code.
 * Pointer-returning functions return NULL instead, size getters 0.
 * Several faults may be armed at once. */
ACL_FUNC_VISIBILITY void hostaclTestInjectFault(const char *fn, int nth, aclError code);
/* Make the nth call of any hooked function fail (for sweeping every step). */
ACL_FUNC_VISIBILITY void hostaclTestInjectFaultAny(int nth, aclError code);
/* Disarm all faults and zero the call counters. */
ACL_FUNC_VISIBILITY void hostaclTestClearFaults(void);
/* Calls of fn since the last clear (fn NULL: all hooked calls). */
ACL_FUNC_VISIBILITY int hostaclTestCallCount(const char *fn);
/* Name of the function the last injected fault hit, "" if none. */
ACL_FUNC_VISIBILITY const char *hostaclTestLastFault(void);

/* Live objects of a kind. */
ACL_FUNC_VISIBILITY size_t hostaclTestLiveCount(hostaclResource kind);
/* Sum over every kind: 0 means nothing is left behind. */
ACL_FUNC_VISIBILITY size_t hostaclTestLiveTotal(void);

/* The kind argument of the last copy that succeeded (an aclrtMemcpy, or an
 * aclrtMemcpyAsync job when its stream ran it), -1 if none. */
ACL_FUNC_VISIBILITY int hostaclTestLastMemcpyKind(void);
/* Bytes moved by the copies of a kind that succeeded (the same two), since
 * the process began (0 for a kind out of range). */
ACL_FUNC_VISIBILITY uint64_t hostaclTestMemcpyBytes(aclrtMemcpyKind kind);
/* Parallel loops of model executions that ran on the execution's own share
 * of the cores, since the process began: 0 in a program that loads OpenCV
 * before the stand-in (its loops then share the cores as OpenCV does). */
ACL_FUNC_VISIBILITY uint64_t hostaclTestModelLoopsOnShare(void);
/* Seconds of CPU that device work took on threads named name (NULL: every
 * thread), since the process began: held streams' jobs run by the thread that
 * waits or destroys, model executions on the calling thread, synchronous
 * copies and fills of device memory. Work on the stand-in's own workers
 * (acl-stream, acl-vdec, acl-model) is not counted here. The variable
 * HOSTACL_DEVICE_CPU=FILE writes the same totals at exit, a line
 * "thread-name seconds" per name. */
ACL_FUNC_VISIBILITY double hostaclTestDeviceCpuOnThreads(const char *name);

/* While hold is non-zero the video decoders decode nothing: frames sent wait
 * on their channel's decoding stream (so a test can free or reuse what they
 * use first), and an eos or a destroy waits until hold is cleared. */
ACL_FUNC_VISIBILITY void hostaclTestHoldVdec(int hold);
/* While hold is non-zero the video encoders encode nothing: pictures sent
 * wait on their channel's encoding stream, unread (so a test can free or
 * reuse them first), and an eos or a destroy waits until hold is cleared. */
ACL_FUNC_VISIBILITY void hostaclTestHoldVenc(int hold);
/* VDEC channels created with output mode outMode since the process began. */
ACL_FUNC_VISIBILITY uint64_t hostaclTestVdecChannelsInMode(uint32_t outMode);

#ifdef __cplusplus
}
#endif

#endif
