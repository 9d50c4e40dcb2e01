/* The caller-visible records as a C compiler lays them out. */
#include <stddef.h>

#include "tq_det_motor.h"

/* Offsets and widths in the order the C++ side lists them. */
#define FIELD(type, member) offsetof(type, member), sizeof(((type *)0)->member)
/* FIELD yields two entries, so field i has its offset at 2 * i and its width at 2 * i + 1. The
   null pointer is not dereferenced, because sizeof does not evaluate its operand. In C a const
   object at file scope has external linkage, so the C++ test can link to it. */
const size_t tq_c_layout[] = {
    FIELD(tq_motor_param, reserved),
    FIELD(tq_motor_param, model_path),
    FIELD(tq_motor_param, conf_threshold),
    FIELD(zr_img, data),
    FIELD(zr_img, width),
    FIELD(zr_img, height),
    FIELD(zr_img, reserved),
    FIELD(tq_motor_box, x1),
    FIELD(tq_motor_box, y1),
    FIELD(tq_motor_box, x2),
    FIELD(tq_motor_box, y2),
    FIELD(tq_motor_box, class_id),
    FIELD(tq_motor_box, score),
    FIELD(tq_motor_result, boxes),
    FIELD(tq_motor_result, num_boxes),
    FIELD(tq_motor_model_info, struct_size),
    FIELD(tq_motor_model_info, input_width),
    FIELD(tq_motor_model_info, input_height),
    FIELD(tq_motor_model_info, num_classes),
    FIELD(tq_motor_model_info, layout),
    FIELD(tq_motor_model_info, num_anchors),
};
/* Counts entries, not fields: twice the number of FIELD lines. */
const size_t tq_c_layout_count = sizeof tq_c_layout / sizeof tq_c_layout[0];
/* Compared by index with the C++ list, so the order matters. */
const size_t tq_c_record_sizes[] = {sizeof(zr_img), sizeof(tq_motor_box), sizeof(tq_motor_result),
                                    sizeof(tq_motor_model_info)};
