#include "mqtt_publisher.h"

#include <mosquitto.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "frame_json.h"
#include "log.h"

namespace {

// A topic level of a stream's name: valid UTF-8 as the JSON makes it (bytes
// that are not become U+FFFD), then '_' for what a topic name to publish to
// may not hold: wildcards, '/', NUL and the other characters the client
// refuses (control characters, non-characters).
std::string topicLevel(const std::string &s) {
    const std::string u = validUtf8(s);
    std::string o;
    for (size_t i = 0; i < u.size();) {
        const unsigned char c = static_cast<unsigned char>(u[i]);
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const std::string ch = u.substr(i, n);
        i += n;
        const bool refused = c == '+' || c == '#' || c == '/' || c == '\0' ||
                             mosquitto_validate_utf8(ch.data(), static_cast<int>(ch.size())) != MOSQ_ERR_SUCCESS;
        o += refused ? std::string("_") : ch;
    }
    return o.empty() ? "_" : o;
}

// A publish the client did not take because the connection is away: sent again
// once it is back. Any other refusal (a topic, payload or packet the client
// or the broker's limits refuse) would come again every time.
bool connectionAway(int rc) { return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST; }

std::once_flag libOnce;

}  // namespace

MqttPublisher::~MqttPublisher() { finish(0); }

bool MqttPublisher::start(const MqttSettings &s, std::string &err) {
    capacity_ = s.outbox < 1 ? 1 : s.outbox;
    const std::string scheme = "mqtt://";
    if (s.url.compare(0, scheme.size(), scheme) != 0) {
        err = "bad --mqtt '" + s.url + "' (mqtt://HOST:PORT/TOPIC)";
        return false;
    }
    const std::string rest = s.url.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= rest.size()) {
        err = "bad --mqtt '" + s.url + "' (mqtt://HOST:PORT/TOPIC)";
        return false;
    }
    std::string hostPort = rest.substr(0, slash);
    topic_ = rest.substr(slash + 1);
    if (topic_.find_first_of("+#") != std::string::npos) {
        err = "bad --mqtt topic '" + topic_ + "' (no wildcards)";
        return false;
    }
    if (mosquitto_validate_utf8(topic_.c_str(), static_cast<int>(topic_.size())) != MOSQ_ERR_SUCCESS) {
        err = "bad --mqtt topic '" + topic_ + "' (not valid UTF-8, or a control character in it)";
        return false;
    }
    while (!topic_.empty() && topic_.back() == '/') {
        topic_.pop_back();
    }
    // [v6 address]:port, host:port or host.
    std::string portText;
    if (hostPort[0] == '[') {
        const auto close = hostPort.find(']');
        if (close == std::string::npos) {
            err = "bad --mqtt host '" + hostPort + "'";
            return false;
        }
        host_ = hostPort.substr(1, close - 1);
        if (close + 1 < hostPort.size()) {
            if (hostPort[close + 1] != ':') {
                err = "bad --mqtt host '" + hostPort + "'";
                return false;
            }
            portText = hostPort.substr(close + 2);
        }
    } else {
        const auto colon = hostPort.rfind(':');
        host_ = hostPort.substr(0, colon);
        if (colon != std::string::npos) {
            portText = hostPort.substr(colon + 1);
        }
    }
    if (!portText.empty()) {
        char *end = nullptr;
        const long p = std::strtol(portText.c_str(), &end, 10);
        if (*end != '\0' || p < 1 || p > 65535) {
            err = "bad --mqtt port '" + portText + "'";
            return false;
        }
        port_ = static_cast<int>(p);
    } else if (!s.caFile.empty()) {
        port_ = 8883;
    }
    if (host_.empty()) {
        err = "bad --mqtt '" + s.url + "' (no host)";
        return false;
    }
    broker_ = host_ + ":" + std::to_string(port_);

    // Credentials never come from the command line, where every user of the
    // machine can read them.
    std::string user, password;
    if (!s.credentialsFile.empty()) {
        std::ifstream in(s.credentialsFile);
        if (!in || !std::getline(in, user)) {
            err = "cannot read credentials from " + s.credentialsFile;
            return false;
        }
        std::getline(in, password);
        for (std::string *v : {&user, &password}) {
            if (!v->empty() && v->back() == '\r') {
                v->pop_back();
            }
        }
    } else {
        if (const char *u = std::getenv("TQ_MQTT_USERNAME")) {
            user = u;
        }
        if (const char *p = std::getenv("TQ_MQTT_PASSWORD")) {
            password = p;
        }
    }

    std::call_once(libOnce, [] { mosquitto_lib_init(); });
    const std::string id = "tq_motor_detect-" + std::to_string(::getpid());
    mosq_ = mosquitto_new(id.c_str(), true, this);
    if (mosq_ == nullptr) {
        err = "cannot create the MQTT client";
        return false;
    }
    // MQTT v5, so that a broker can say it refused a message (MQTT 3.1.1
    // acknowledges a publish it drops by its access rules like any other).
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(mosq_, &MqttPublisher::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttPublisher::onDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, &MqttPublisher::onPublish);
    mosquitto_log_callback_set(mosq_, &MqttPublisher::onLog);
    mosquitto_max_inflight_messages_set(mosq_, kInFlight);
    mosquitto_reconnect_delay_set(mosq_, 1, 4, true);
    if (!user.empty() && mosquitto_username_pw_set(mosq_, user.c_str(),
                                                   password.empty() ? nullptr : password.c_str()) != MOSQ_ERR_SUCCESS) {
        err = "bad MQTT credentials";
        return false;
    }
    if (!s.caFile.empty()) {
        const int rc = mosquitto_tls_set(mosq_, s.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            err = "cannot use CA file " + s.caFile + ": " + mosquitto_strerror(rc);
            return false;
        }
    }
    // An unreachable broker is no error: the client keeps trying.
    const int rc = mosquitto_connect_async(mosq_, host_.c_str(), port_, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
        detect_log::error("mqtt " + broker_ + ": " + mosquitto_strerror(rc) + "; will keep trying");
    }
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
        err = "cannot start the MQTT client";
        return false;
    }
    pump_ = std::thread(&MqttPublisher::pumpGuarded, this);
    return true;
}

void MqttPublisher::onConnect(mosquitto *, void *self, int rc, int, const mosquitto_property *) {
    auto *p = static_cast<MqttPublisher *>(self);
    if (rc != 0) {
        detect_log::error("mqtt " + p->broker_ + ": connection refused: " + mosquitto_reason_string(rc));
        return;
    }
    std::lock_guard<std::mutex> lk(p->mu_);
    if (p->everConnected_) {
        detect_log::error("mqtt " + p->broker_ + ": connected again");
    }
    p->connected_ = true;
    ++p->connections_;
    p->everConnected_ = true;
    p->cv_.notify_all();
}

// The client's own errors (TLS handshake, certificate checks), each text twice at most.
void MqttPublisher::onLog(mosquitto *, void *self, int level, const char *text) {
    if (level != MOSQ_LOG_ERR || text == nullptr) {
        return;
    }
    auto *p = static_cast<MqttPublisher *>(self);
    std::unique_lock<std::mutex> lk(p->mu_);
    if (p->logSeen_.see(text).times > 2) {
        return;  // past 100 texts, the others are shown twice in all
    }
    lk.unlock();
    detect_log::error("mqtt " + p->broker_ + ": " + text);
}

void MqttPublisher::onDisconnect(mosquitto *, void *self, int rc) {
    auto *p = static_cast<MqttPublisher *>(self);
    std::lock_guard<std::mutex> lk(p->mu_);
    if (rc != 0 && p->connected_) {
        detect_log::error("mqtt " + p->broker_ + ": connection lost; reconnecting");
    }
    p->connected_ = false;
}

void MqttPublisher::onPublish(mosquitto *, void *self, int, int reason, const mosquitto_property *) {
    auto *p = static_cast<MqttPublisher *>(self);
    std::unique_lock<std::mutex> lk(p->mu_);
    if (p->inFlight_ > 0) {
        --p->inFlight_;
    }
    // Reason codes from 0x80 up are failures; below are successes
    // ("no matching subscribers" included).
    bool first = false;
    if (reason >= 0x80) {
        ++p->refused_;
        first = ++p->refusals_[reason] == 1;
    } else {
        ++p->delivered_;
    }
    p->cv_.notify_all();
    lk.unlock();
    if (first) {
        detect_log::error("mqtt " + p->broker_ + ": message refused: " + mosquitto_reason_string(reason));
    }
}

void MqttPublisher::publish(const std::string &stream, const std::string &payload) {
    std::lock_guard<std::mutex> lk(mu_);
    if (mosq_ == nullptr || stopping_) {
        return;
    }
    if (pumpFailed_) {
        ++dropped_;
        return;
    }
    while (outbox_.size() >= capacity_) {
        outbox_.pop_front();
        ++dropped_;
    }
    outbox_.emplace_back(topic_ + "/" + topicLevel(stream), payload);
    cv_.notify_all();
}

// What the pump throws stops the messages, not the run: those waiting and
// those published after count as undelivered and dropped.
void MqttPublisher::pumpGuarded() {
    std::string what;
    try {
        pump();
        return;
    } catch (const std::exception &e) {
        what = e.what();
    } catch (...) {
        what = "an exception of unknown type";
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        pumpFailed_ = true;
        cv_.notify_all();
    }
    detect_log::error("mqtt " + broker_ + ": messages stopped: the publishing thread threw: " + what);
}

// Hands messages to the client while it is connected, a few in flight at a
// time, so the outbox bound holds for all that is not yet acknowledged.
void MqttPublisher::pump() {
    std::unique_lock<std::mutex> lk(mu_);
    while (true) {
        cv_.wait(lk, [&] { return stopping_ || (connected_ && inFlight_ < kInFlight && !outbox_.empty()); });
        if (stopping_) {
            return;
        }
        auto msg = std::move(outbox_.front());
        outbox_.pop_front();
        ++inFlight_;
        const uint64_t connection = connections_;
        lk.unlock();
        const int rc = mosquitto_publish_v5(mosq_, nullptr, msg.first.c_str(), static_cast<int>(msg.second.size()),
                                            msg.second.data(), 1, false, nullptr);
        lk.lock();
        if (rc == MOSQ_ERR_SUCCESS) {
            continue;
        }
        --inFlight_;
        if (connectionAway(rc)) {
            // Back to the front, to go first once connected again (unless
            // that happened while this publish was refused).
            outbox_.push_front(std::move(msg));
            if (connections_ == connection) {
                connected_ = false;
            }
            continue;
        }
        ++refused_;
        const bool first = ++unsent_[rc] == 1;
        cv_.notify_all();
        if (first) {
            lk.unlock();
            detect_log::error("mqtt " + broker_ + ": message on " + validUtf8(msg.first) +
                              " not sent: " + mosquitto_strerror(rc));
            lk.lock();
        }
    }
}

void MqttPublisher::finish(double linger) {
    if (mosq_ == nullptr) {
        return;
    }
    {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, std::chrono::duration<double>(linger),
                     [&] { return pumpFailed_ || (outbox_.empty() && inFlight_ == 0); });
        undelivered_ = static_cast<int64_t>(outbox_.size()) + inFlight_;
        stopping_ = true;
        cv_.notify_all();
    }
    if (pump_.joinable()) {
        pump_.join();
    }
    bool connected = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        connected = connected_;
    }
    mosquitto_disconnect(mosq_);
    // A client still trying to reach a broker that is away would wait out its
    // reconnect delay; stop it at once.
    mosquitto_loop_stop(mosq_, !connected);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

int64_t MqttPublisher::delivered() const {
    std::lock_guard<std::mutex> lk(mu_);
    return delivered_;
}
int64_t MqttPublisher::dropped() const {
    std::lock_guard<std::mutex> lk(mu_);
    return dropped_;
}
int64_t MqttPublisher::refused() const {
    std::lock_guard<std::mutex> lk(mu_);
    return refused_;
}
std::string MqttPublisher::refusals() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::string s;
    for (const auto &r : refusals_) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02x", r.first);
        s += (s.empty() ? "" : ", ") + std::to_string(r.second) + " " + mosquitto_reason_string(r.first) + " (" + code +
             ")";
    }
    for (const auto &r : unsent_) {
        s += (s.empty() ? "" : ", ") + std::to_string(r.second) + " not sent: " + mosquitto_strerror(r.first);
    }
    return s;
}
int64_t MqttPublisher::undelivered() const {
    std::lock_guard<std::mutex> lk(mu_);
    return undelivered_;
}
