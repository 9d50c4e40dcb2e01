// A real MQTT broker for the tests (mosquitto on a free loopback port) and a
// subscriber of the test's own: what a program published, in order.
#ifndef TQ_TESTS_MQTT_SUPPORT_H
#define TQ_TESTS_MQTT_SUPPORT_H

#include <mosquitto.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tool_support.h"

namespace tq_tool_test {

// mosquitto keeping its sessions across a restart, so the subscriber misses
// nothing that reached the broker.
class Broker {
public:
    // passwords: a mosquitto password file; empty for anonymous clients.
    // extra: more configuration (a second listener).
    Broker(const fs::path &dir, int port, const fs::path &passwords = {}, const std::string &extra = {})
        : dir_(dir), port_(port) {
        fs::create_directories(dir / "db");
        const passwd *pw = ::getpwuid(::getuid());
        std::ofstream conf(dir / "mosquitto.conf");
        conf << "per_listener_settings false\npersistence true\npersistence_location " << (dir / "db").string()
             << "/\nuser " << (pw != nullptr ? pw->pw_name : "root") << "\n";
        if (passwords.empty()) {
            conf << "allow_anonymous true\n";
        } else {
            conf << "allow_anonymous false\npassword_file " << passwords.string() << "\n";
        }
        conf << "listener " << port << " 127.0.0.1\n" << extra;
    }
    bool start() {
        const std::string exe = fs::exists("/usr/sbin/mosquitto") ? "/usr/sbin/mosquitto" : "mosquitto";
        proc_.start(exe + " -c " + quote((dir_ / "mosquitto.conf").string()), dir_ / "broker.out",
                    dir_ / ("broker" + std::to_string(++runs_) + ".err"));
        return waitFor([&] { return listening(port_); }, scaled(10));
    }
    void stop() { proc_.stop(SIGTERM); }

private:
    fs::path dir_;
    int port_;
    int runs_ = 0;
    Process proc_;
};

class Subscriber {
public:
    Subscriber(int port, const std::string &filter, const std::string &user = "", const std::string &password = "")
        : filter_(filter) {
        mosquitto_lib_init();
        m_ = mosquitto_new("tq_tool_test_subscriber", false, this);
        if (!user.empty()) {
            mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
        }
        mosquitto_connect_callback_set(m_, [](mosquitto *m, void *self, int rc) {
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, static_cast<Subscriber *>(self)->filter_.c_str(), 1);
            }
        });
        mosquitto_subscribe_callback_set(m_, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<Subscriber *>(self)->subscribed_ = true;
        });
        mosquitto_message_callback_set(m_, [](mosquitto *, void *self, const mosquitto_message *msg) {
            auto *s = static_cast<Subscriber *>(self);
            std::lock_guard<std::mutex> lk(s->mu_);
            if (std::string(msg->topic) == kMarkerTopic) {
                s->marker_.assign(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
                return;
            }
            s->messages_.emplace_back(
                msg->topic, std::string(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen)));
        });
        mosquitto_reconnect_delay_set(m_, 1, 1, false);
        mosquitto_connect(m_, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_);
    }
    ~Subscriber() {
        // The disconnect ends the client's loop; a cancelled loop thread would
        // end inside libmosquitto, where ThreadSanitizer cannot follow it.
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
        mosquitto_lib_cleanup();
    }
    bool subscribed() const { return subscribed_; }
    // True once every message the broker had for this subscriber has come:
    // a marker published now reaches it after them (the broker keeps the order).
    bool drained(double seconds) {
        const std::string id = std::to_string(++markers_);
        if (mosquitto_publish(m_, nullptr, kMarkerTopic, static_cast<int>(id.size()), id.data(), 1, false) !=
            MOSQ_ERR_SUCCESS) {
            return false;
        }
        return waitFor(
            [&] {
                std::lock_guard<std::mutex> lk(mu_);
                return marker_ == id;
            },
            seconds);
    }
    std::vector<std::pair<std::string, std::string>> messages() {
        std::lock_guard<std::mutex> lk(mu_);
        return messages_;
    }
    // Messages by frame index (QoS 1 may deliver one twice).
    std::map<int64_t, std::pair<std::string, json>> byFrame() {
        std::map<int64_t, std::pair<std::string, json>> m;
        for (const auto &msg : messages()) {
            const json j = json::parse(msg.second);
            m[j.at("frame").get<int64_t>()] = {msg.first, j};
        }
        return m;
    }

private:
    static constexpr const char *kMarkerTopic = "tq/~marker";
    std::string filter_;
    mosquitto *m_ = nullptr;
    int markers_ = 0;
    std::string marker_;
    std::atomic<bool> subscribed_{false};
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> messages_;
};

}  // namespace tq_tool_test

#endif
