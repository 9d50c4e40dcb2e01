/*
 * Reads line definitions through the tracking library into the tool's own structs, and sums
 * crossings under a mutex so that several threads can add to one total.
 */
#include "lines.h"

#include "tq_track.h"

bool parseLines(const std::vector<std::string> &definitions, std::vector<LineDef> &lines, std::string &err) {
    lines.clear();
    if (definitions.empty()) return true;
    // These pointers borrow from definitions, which must stay unchanged until the set is created.
    std::vector<const char *> texts;
    for (const std::string &s : definitions) texts.push_back(s.c_str());
    tq_lines *set = nullptr;
    char why[512];
    if (tq_lines_create(&set, texts.data(), static_cast<int32_t>(texts.size()), why, sizeof why) != TQ_TRACK_OK) {
        err = why;
        return false;
    }
    for (int32_t i = 0; i < tq_lines_count(set); ++i) {
        double xy[4];
        tq_lines_segment(set, i, xy);
        // The name is copied into a std::string here, before the set that holds it is destroyed.
        lines.push_back(
            LineDef{definitions[static_cast<size_t>(i)], tq_lines_name(set, i), xy[0], xy[1], xy[2], xy[3]});
    }
    tq_lines_destroy(set);
    return true;
}

void CountTotals::add(const std::vector<Crossing> &c) {
    if (c.empty()) return;
    std::lock_guard<std::mutex> lk(mu_);
    for (const Crossing &x : c) {
        auto &dirs = counts_[x.line];
        ++(x.in ? dirs.first : dirs.second)[x.classId];
    }
}

CountTotals::Table CountTotals::table(const std::vector<LineDef> &lines) const {
    std::lock_guard<std::mutex> lk(mu_);
    Table t = counts_;
    // Indexing inserts an empty entry for a line nobody crossed, in the copy only; writeLineCounts
    // relies on it when it calls at().
    for (const LineDef &l : lines) t[l.name];
    return t;
}
