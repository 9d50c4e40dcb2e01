/* Marks the names the detector library exports; everything else is hidden. */
#ifndef TQ_EXPORT_H
#define TQ_EXPORT_H
#if defined(__GNUC__)
#define TQ_EXPORT __attribute__((visibility("default")))
#else
#define TQ_EXPORT
#endif
#endif
