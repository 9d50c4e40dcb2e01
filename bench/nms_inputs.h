// Model outputs for the suppression benchmarks and the usual way to decode
// and suppress them, which the library's paths are compared with.
#ifndef TQ_BENCH_NMS_INPUTS_H
#define TQ_BENCH_NMS_INPUTS_H

#include <algorithm>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/dnn/dnn.hpp>
#include <random>
#include <vector>

namespace bench_nms {

// Anchor-major records of 4 + classes floats in a 640 x 640 input: scores
// below conf everywhere (each u^power * conf * 0.99, u uniform), then
// percent % of the anchors in clusters of about ten confident ones around
// one object each.
inline std::vector<float> ClusteredAnchors(int anchors, int classes, int percent, float conf, int power) {
    const int row = 4 + classes;
    std::mt19937 rng(static_cast<uint32_t>(anchors * 100 + percent));
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(anchors) * row);
    for (int i = 0; i < anchors; ++i) {
        float *a = &v[static_cast<size_t>(i) * row];
        a[0] = u(rng) * 640, a[1] = u(rng) * 640, a[2] = 10 + u(rng) * 100, a[3] = 10 + u(rng) * 100;
        for (int k = 4; k < row; ++k) {
            float s = u(rng);
            if (power == 2) s *= u(rng);
            a[k] = s * conf * 0.99f;
        }
    }
    const int confident = anchors * percent / 100;
    for (int done = 0; done < confident;) {
        const float cx = u(rng) * 640, cy = u(rng) * 640, w = 20 + u(rng) * 120, h = 20 + u(rng) * 120;
        const int cls = static_cast<int>(rng() % static_cast<uint32_t>(classes));
        for (int m = 0; m < 10 && done < confident; ++m, ++done) {
            float *a = &v[static_cast<size_t>(rng() % static_cast<uint32_t>(anchors)) * row];
            a[0] = cx + (u(rng) - 0.5f) * 0.1f * w, a[1] = cy + (u(rng) - 0.5f) * 0.1f * h;
            a[2] = w * (0.95f + 0.1f * u(rng)), a[3] = h * (0.95f + 0.1f * u(rng));
            a[4 + cls] = 0.3f + 0.65f * u(rng);
        }
    }
    return v;
}

// The common way on anchor-major records: each anchor's best class, boxes
// shifted by class so one cv::dnn::NMSBoxes call keeps the classes apart,
// then rows as the library gives them (left, top, width, height, score, class).
inline void OpenCvNms(const float *records, int anchors, int row, float conf, float iou,
                      std::vector<std::vector<float>> *out) {
    std::vector<cv::Rect> boxes;
    std::vector<float> scores;
    std::vector<int> classes, kept;
    std::vector<int> anchorOf;
    for (int i = 0; i < anchors; ++i) {
        const float *a = records + static_cast<size_t>(i) * row;
        const float *best = std::max_element(a + 4, a + row);
        if (!(*best > conf)) continue;
        const int cls = static_cast<int>(best - (a + 4));
        const float offset = static_cast<float>(cls) * 7680.0f;
        boxes.emplace_back(static_cast<int>(a[0] - 0.5f * a[2] + offset), static_cast<int>(a[1] - 0.5f * a[3] + offset),
                           static_cast<int>(a[2]), static_cast<int>(a[3]));
        scores.push_back(*best);
        classes.push_back(cls);
        anchorOf.push_back(i);
    }
    cv::dnn::NMSBoxes(boxes, scores, conf, iou, kept);
    out->clear();
    for (int k : kept) {
        const float *a = records + static_cast<size_t>(anchorOf[k]) * row;
        out->push_back({a[0] - 0.5f * a[2], a[1] - 0.5f * a[3], a[2], a[3], scores[k], static_cast<float>(classes[k])});
    }
}

}  // namespace bench_nms

#endif
