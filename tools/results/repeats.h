// How often each message text was seen, so that a repeated message is shown
// only now and then. Bounded: a long run may see any number of texts (a
// decoder's complaints carry positions and counts), so at most a given number
// of them are told apart and the texts after them share one count.
#ifndef TQ_TOOLS_DETECT_REPEATS_H
#define TQ_TOOLS_DETECT_REPEATS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

class Repeats {
public:
    explicit Repeats(size_t texts) : texts_(texts) {}

    struct Seen {
        int64_t times;  // sightings of this text, or of all the texts beyond the bound
        bool beyond;    // the text is one of those beyond the bound
    };
    Seen see(const std::string &text) {
        const auto it = counts_.find(text);
        if (it != counts_.end()) {
            return {++it->second, false};
        }
        if (counts_.size() >= texts_) {
            return {++beyond_, true};
        }
        counts_.emplace(text, 1);
        return {1, false};
    }
    size_t texts() const { return counts_.size(); }

private:
    size_t texts_;
    std::unordered_map<std::string, int64_t> counts_;
    int64_t beyond_ = 0;
};

#endif
