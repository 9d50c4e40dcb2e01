// A bounded queue between a stream's decoding thread and its detection thread.
#ifndef TQ_TOOLS_TQ_MOTOR_DETECT_BOUNDED_QUEUE_H
#define TQ_TOOLS_TQ_MOTOR_DETECT_BOUNDED_QUEUE_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    // Waits for room; false when the queue was closed.
    bool push(T v) {
        std::unique_lock<std::mutex> lk(mu_);
        notFull_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) {
            return false;
        }
        items_.push_back(std::move(v));
        notEmpty_.notify_one();
        return true;
    }

    // Never waits: a full queue loses its oldest item. Returns how many were lost.
    size_t pushDropOldest(T v) {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) {
            return 0;
        }
        size_t lost = 0;
        while (items_.size() >= capacity_) {
            items_.pop_front();
            ++lost;
        }
        items_.push_back(std::move(v));
        notEmpty_.notify_one();
        return lost;
    }

    // Waits for an item; false once the queue is closed and empty.
    bool pop(T &out) {
        std::unique_lock<std::mutex> lk(mu_);
        notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) {
            return false;
        }
        out = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return true;
    }

    bool tryPop(T &out) {
        std::lock_guard<std::mutex> lk(mu_);
        if (items_.empty()) {
            return false;
        }
        out = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return true;
    }

    // No more pushes; items already in are still handed out.
    void close() {
        std::lock_guard<std::mutex> lk(mu_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

private:
    const size_t capacity_;
    std::mutex mu_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<T> items_;
    bool closed_ = false;
};

#endif
