// Prints the library version, then decodes and suppresses a small anchor list
// (default: the bundled tools/nms_demo/nms_demo.txt, or the file given as the
// first argument) and prints the kept rows.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tq_det_motor.h"
#include "yolov8_nms.h"

namespace {

constexpr int32_t kRowSize = 8;  // cx, cy, w, h, four class scores
constexpr float kConfThreshold = 0.25f;
constexpr float kIouThreshold = 0.8f;

}  // namespace

int main(int argc, char **argv) {
    std::printf("version: %s\n", tq_motor_getversion());
    const std::string path = argc > 1 ? argv[1] : TQ_NMS_DEMO_DATA;
    std::ifstream file(path);
    if (!file) {
        std::printf("cannot open %s\n", path.c_str());
        return 1;
    }
    std::vector<float> values;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        float v;
        while (fields >> v) values.push_back(v);
    }
    if (values.size() % kRowSize != 0) {
        std::printf("%s: %zu numbers, not whole anchors of %d\n", path.c_str(), values.size(), kRowSize);
        return 1;
    }
    const int32_t anchors = static_cast<int32_t>(values.size() / kRowSize);
    std::vector<std::vector<float>> rows;
    nms_yolov8(rows, values, anchors, kRowSize, kConfThreshold, kIouThreshold);
    std::printf("%d anchors, confidence > %.2f, IoU > %.2f suppressed: %zu kept\n", anchors, kConfThreshold,
                kIouThreshold, rows.size());
    std::printf("%8s %8s %8s %8s %6s %5s\n", "left", "top", "width", "height", "score", "class");
    for (const std::vector<float> &r : rows) {
        std::printf("%8.2f %8.2f %8.2f %8.2f %6.3f %5d\n", r[0], r[1], r[2], r[3], r[4], static_cast<int>(r[5]));
    }
    return 0;
}
