/* Multi-object tracking and line counting on the detector's boxes: the C
 * interface of libtq_track.
 *
 * Using it
 *   1. tq_track_create(&tracker, frame_rate, NULL) makes a tracker for one
 *      stream; tq_lines_create(&lines, definitions, n, err, sizeof err) a set of
 *      counting lines for it.
 *   2. For each detected frame, in order: tq_track_update(tracker, index,
 *      boxes, n, ids) gives each of the frame's boxes (tq_motor_result's
 *      boxes, as tq_motor_process_batch wrote them) its track id;
 *      tq_track_ended(tracker, &ended) the tracks that update ended; then
 *      tq_lines_observe(lines, boxes, ids, n, ended, n_ended, crossings,
 *      capacity) the frame's line crossings.
 *   3. tq_lines_total(lines, line, direction, class_id) the counts so far;
 *      tq_track_destroy and tq_lines_destroy at the end.
 *
 * Tracking
 *   In frame order, in the way of ByteTrack: a constant-velocity Kalman
 *   filter on each track's centre and size predicts it into the frame;
 *   boxes scoring high_score or more are assigned optimally (Hungarian
 *   method) to the confirmed tracks' predictions by IoU (at least
 *   first_iou), then boxes from low_score up to high_score to the tracks
 *   still unmatched that were matched in one of the last two updates (IoU
 *   at least second_iou), but a weaker box at
 *   same_object_iou with a strong one of another class (one vehicle named
 *   two ways) goes with the strong ones; a lost track is then offered
 *   the strong boxes left along its way from where it was last seen to its
 *   prediction; then the tracks not yet confirmed take strong boxes of their
 *   own class left (IoU at least first_iou); and only then do boxes scoring
 *   new_track_score or more start tracks of their own, the largest first,
 *   not a box with a share inside_share of its area inside a box taken this
 *   frame (nor one at IoU same_object_iou with it): part of a vehicle, or
 *   the same vehicle as another class, seen twice; but a box along the top
 *   of the other whose bottom lies above the other's by more than its own
 *   height does start one (a farther vehicle seen over a nearer one's box),
 *   and one of the other's class with its bottom on the other's (within a
 *   twentieth of its height) and a third of its area on it does not (more
 *   of that vehicle: vehicles in one lane stand one behind the other).
 *   A weaker box left (low_score up), clear of every box taken, opens a
 *   track for one frame: a box of the next frame that could start a track
 *   (the rules above) and lies on it at IoU second_iou or more continues it
 *   instead, the weak box then counting as its first match (a vehicle
 *   coming in at the frame's edge scores low in its first frame).
 *   A track's class is the one most of its boxes had. A box of another class
 *   may continue a track (a detector that wavers between car and truck on
 *   one vehicle): at other_class_cost more (so the track's own class wins),
 *   never for a track not yet confirmed, from frame to frame only on a box
 *   of about the track's size, and for a lost track found again only on a
 *   box no larger than it and at least 0.6 of its height. A moving track
 *   (its heading from its last few matched boxes) never takes a box whose
 *   centre lies behind its last one by more than a third of its length, and
 *   pays for a box off its heading; a box that lies well on two tracks'
 *   predictions corrects the track it goes to but not its speed.
 *   A track is confirmed once it has been matched in confirm_hits of its
 *   first confirm_window frames, or at once when the box that starts it
 *   scores 0.7 or more (the detector is sure of it), and ends unconfirmed
 *   when it can no longer be: until then its boxes get id 0, so a weaker box
 *   seen in one frame (clutter, a stray class) gets no id, and one must last
 *   a frame past its confirmation to count a crossing (its anchor seen on
 *   both sides of the line with an id). Ids are given at
 *   confirmation, 1, 2, 3, ... in that order with no gaps, never reused by a
 *   tracker. A confirmed track without a match ends after keep_seconds of
 *   frame indices at the tracker's frame rate, frames skipped or dropped
 *   included, so a gap is predicted over; frames in which a lost track lies
 *   under a tracked box (a share hidden_cover of it) do not count, unless
 *   its last box lay mostly (inside_share) inside another track's (a part
 *   of that vehicle seen twice, not a vehicle it hides) or it was matched
 *   in one frame only (no motion to predict it by).
 *
 * Counting
 *   A line is NAME:X1,Y1,X2,Y2 (frame pixels, 0..8191: the detector takes
 *   frames of at most 8192 x 8192). A track's anchor is its box's bottom
 *   centre, ((x1 + x2) / 2, y2). With z = (X2 - X1)(py - Y1) - (Y2 - Y1)(px - X1)
 *   (x to the right, y down), a crossing from z < 0 to z > 0 is
 *   TQ_CROSSING_IN, from z > 0 to z < 0 TQ_CROSSING_OUT: for a line drawn
 *   downwards, traffic to the left is "in". A track's side of a line only
 *   changes once its anchor is more than a tenth of its box height
 *   (y2 - y1 + 1) away from the line, and it counts at most once per
 *   direction and line, so a vehicle that stops on the line, or whose box
 *   wobbles there, is not counted twice. Only boxes with a track id count
 *   (a confirmed track's). A crossing carries the class most of the track's
 *   boxes so far had (a tie: the earlier of them), not the crossing box's.
 *
 * Threads
 *   The library starts no threads and takes no locks. A tracker or a set of
 *   lines is used by one thread at a time; different objects may be used in
 *   parallel on different threads. Nothing here needs the platform.
 *
 * Statuses
 *   TQ_TRACK_OK (0) success; TQ_TRACK_ERROR_ARGUMENT (-1) an argument out of
 *   its range (nothing changed); TQ_TRACK_ERROR_MEMORY (-2) host memory
 *   exhausted: a create call then leaves nothing behind; after an update or
 *   an observe the object is in an unknown state and is only good for
 *   destroying. Functions that count return the count, or one of these.
 *
 * Ownership
 *   The caller owns the boxes, ids, definitions, crossing and point arrays; the
 *   library reads and writes them only during the call and keeps no
 *   reference. Trackers and line sets belong to the library from their
 *   create call until their destroy call.
 */
#ifndef TQ_TRACK_H
#define TQ_TRACK_H

#include <stddef.h>
#include <stdint.h>

#include "tq_det_motor.h"

#if defined(__GNUC__)
#define TQ_TRACK_EXPORT __attribute__((visibility("default")))
#else
#define TQ_TRACK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TQ_TRACK_OK 0
#define TQ_TRACK_ERROR_ARGUMENT (-1)
#define TQ_TRACK_ERROR_MEMORY (-2)

typedef struct tq_tracker tq_tracker;
typedef struct tq_lines tq_lines;

/* The tracker's thresholds (see "Tracking" above). The caller sets
 * struct_size to sizeof(tq_track_settings) as it was compiled; later
 * versions only append fields. */
typedef struct tq_track_settings {
    uint32_t struct_size;
    float high_score;      /* 0.5: boxes of the first stage */
    float low_score;       /* 0.1: boxes below are ignored */
    float new_track_score; /* 0.6: unmatched boxes from here on start a track */
    float first_iou;       /* 0.2: least IoU of a first-stage match */
    float second_iou;      /* 0.5: least IoU of a second-stage match */
    float same_object_iou; /* 0.8: a box this close to one taken starts no track */
    float hidden_cover;    /* 0.5: share of a lost track's box under a tracked box that hides it */
    double keep_seconds;   /* 1.0: how long a lost track outlives its last match */
    uint32_t trail_length; /* 20: anchors kept per track (tq_track_trail) */
    /* Appended later: a caller whose struct_size ends before them gets their defaults. */
    uint32_t confirm_hits;   /* 2: matched frames that confirm a track ... */
    uint32_t confirm_window; /* 3: ... within its first this many frames (updates) */
    float other_class_cost;  /* 0.3: added to the cost of a box of another class than the track's */
    float inside_share;      /* 0.7: an unmatched box with this share of its area in a taken box starts no track */
} tq_track_settings;

/* Fills *settings with the defaults above for the fields struct_size
 * covers. Returns TQ_TRACK_OK, or TQ_TRACK_ERROR_ARGUMENT for a null
 * settings or a struct_size below 4. */
TQ_TRACK_EXPORT int32_t tq_track_default_settings(tq_track_settings *settings);

/* Creates a tracker for one stream of frame_rate frames per second (0, a
 * negative or a non-finite value: 25). settings NULL: the defaults; fields
 * beyond its struct_size keep their defaults. On success writes the tracker
 * into *tracker. TQ_TRACK_ERROR_ARGUMENT: null tracker, a struct_size below
 * 4, a threshold or cost that is not finite or outside 0..1, keep_seconds
 * not finite or negative, a trail_length above 100000, a confirm_hits of 0
 * or a confirm_window below it or above 1000. *tracker is left as it was on
 * failure. */
TQ_TRACK_EXPORT int32_t tq_track_create(tq_tracker **tracker, double frame_rate, const tq_track_settings *settings);

/* One frame's boxes: count boxes (0..TQ_MOTOR_MAX_BOXES), in any order;
 * writes ids[k], box k's track id, or 0 for a box that belongs to no
 * confirmed track (a weak box no track took, a track not yet confirmed). frame is the frame's index, any int64: the
 * frames since the previous update are the difference of the two indices
 * (exact for any pair, so skipped frames are predicted over), and an index
 * not after the previous one counts as the next frame (pictures with no
 * index of their own). boxes and ids may be NULL when count is 0.
 * TQ_TRACK_ERROR_ARGUMENT (null tracker, a count out of range, a null array
 * with a count above 0) changes nothing. */
TQ_TRACK_EXPORT int32_t tq_track_update(tq_tracker *tracker, int64_t frame, const tq_motor_box *boxes, int32_t count,
                                        int64_t *ids);

/* The ids of the confirmed tracks the last update ended, into *ids (the library's
 * array, valid until the next update or destroy); returns their count.
 * TQ_TRACK_ERROR_ARGUMENT for a null tracker or ids. */
TQ_TRACK_EXPORT int32_t tq_track_ended(const tq_tracker *tracker, const int64_t **ids);

/* The number of tracks alive (matched or lost, confirmed or not yet), or
 * TQ_TRACK_ERROR_ARGUMENT. */
TQ_TRACK_EXPORT int32_t tq_track_live(const tq_tracker *tracker);

/* A point in frame pixels. */
typedef struct tq_track_point {
    float x;
    float y;
} tq_track_point;

/* The anchors of live track id's matched boxes, oldest first, the last
 * trail_length of them: writes the first min(n, capacity) into points and
 * returns n (0 for an id that is not alive). TQ_TRACK_ERROR_ARGUMENT for a
 * null tracker, a negative capacity, or null points with capacity > 0. */
TQ_TRACK_EXPORT int32_t tq_track_trail(const tq_tracker *tracker, int64_t id, tq_track_point *points, int32_t capacity);

/* Destroys a tracker; NULL is ignored. */
TQ_TRACK_EXPORT void tq_track_destroy(tq_tracker *tracker);

#define TQ_CROSSING_IN 1
#define TQ_CROSSING_OUT 2

/* One crossing of a line by a track. */
typedef struct tq_crossing {
    int32_t line;     /* index of the line, in the order of the definitions */
    int32_t class_id; /* the track's: most of its boxes' so far */
    int64_t track_id;
    int32_t direction; /* TQ_CROSSING_IN or TQ_CROSSING_OUT */
    int32_t reserved;  /* written as 0 */
} tq_crossing;

/* Creates count lines (1..256) from definitions NAME:X1,Y1,X2,Y2: the name is
 * what comes before the last ':' (at least one byte), the coordinates are
 * decimal numbers in 0..8191, the segment has a length, and no two lines
 * have one name. On success writes the set into
 * *lines. On failure returns TQ_TRACK_ERROR_ARGUMENT (or _MEMORY), leaves
 * *lines as it was and, when error is not NULL and error_size > 0, writes a
 * NUL-terminated reason naming the definition (cut to error_size - 1 bytes). */
TQ_TRACK_EXPORT int32_t tq_lines_create(tq_lines **lines, const char *const *definitions, int32_t count, char *error,
                                        size_t error_size);

/* The number of lines, or TQ_TRACK_ERROR_ARGUMENT. */
TQ_TRACK_EXPORT int32_t tq_lines_count(const tq_lines *lines);

/* Line line's name (the library's, valid until destroy), or NULL for an
 * index out of range or a null set. */
TQ_TRACK_EXPORT const char *tq_lines_name(const tq_lines *lines, int32_t line);

/* Line line's end points into xy[0..3] (X1, Y1, X2, Y2). TQ_TRACK_OK or
 * TQ_TRACK_ERROR_ARGUMENT. */
TQ_TRACK_EXPORT int32_t tq_lines_segment(const tq_lines *lines, int32_t line, double xy[4]);

/* One frame's tracked boxes against the lines: count boxes with their ids
 * (tq_track_update's; boxes with id 0 are passed over), after forgetting
 * the n_ended tracks in ended (tq_track_ended's). Every crossing is added
 * to the totals; the first min(n, capacity) are written into crossings, in
 * box order, then line order; returns n. A frame has at most count x
 * tq_lines_count crossings. TQ_TRACK_ERROR_ARGUMENT (null set, a count or
 * n_ended out of range, a null array with a count above 0, a negative
 * capacity) changes nothing. */
TQ_TRACK_EXPORT int32_t tq_lines_observe(tq_lines *lines, const tq_motor_box *boxes, const int64_t *ids, int32_t count,
                                         const int64_t *ended, int32_t n_ended, tq_crossing *crossings,
                                         int32_t capacity);

/* Crossings so far of line line in direction (TQ_CROSSING_IN or _OUT) by
 * tracks of class class_id; 0 for a class never seen. TQ_TRACK_ERROR_ARGUMENT
 * for a null set, a line out of range, another direction or a negative
 * class. */
TQ_TRACK_EXPORT int64_t tq_lines_total(const tq_lines *lines, int32_t line, int32_t direction, int32_t class_id);

/* One more than the largest class id among the crossings so far (0 when
 * there are none): the classes to ask tq_lines_total for. */
TQ_TRACK_EXPORT int32_t tq_lines_classes(const tq_lines *lines);

/* Destroys a set of lines; NULL is ignored. */
TQ_TRACK_EXPORT void tq_lines_destroy(tq_lines *lines);

#ifdef __cplusplus
}
#endif

#endif
