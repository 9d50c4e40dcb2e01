// A private folder under /tmp for a test program's files, removed with all
// it holds when its owner goes (keep one in a function-local static for a
// folder that lasts until exit).
#ifndef TQ_TESTS_TEMP_DIR_H
#define TQ_TESTS_TEMP_DIR_H

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tq_test {

class TempDir {
public:
    // The folder is /tmp/<prefix>XXXXXX; empty path when it cannot be made.
    explicit TempDir(const std::string &prefix) {
        const std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) {
            path_ = buf.data();
        }
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tq_test

#endif
