// Each frame's JSON to an MQTT broker (MQTT v5, QoS 1) on TOPIC/STREAM.
// Messages wait in a bounded outbox while the broker is away; the oldest are
// dropped when it is full, and counted. A PUBACK with a failure reason code
// (not authorised, quota exceeded, ...) counts the message as refused, and so
// does a publish the client refuses for another reason than a lost connection
// (a packet beyond the broker's maximum, ...): it is not sent again.
#ifndef TQ_TOOLS_DETECT_MQTT_PUBLISHER_H
#define TQ_TOOLS_DETECT_MQTT_PUBLISHER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "repeats.h"

struct mosquitto;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

struct MqttSettings {
    std::string url;              // mqtt://HOST[:PORT]/TOPIC
    std::string credentialsFile;  // user name line, password line
    std::string caFile;           // TLS when set
    size_t outbox = 1000;
};

class MqttPublisher {
public:
    MqttPublisher() = default;
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher &) = delete;
    MqttPublisher &operator=(const MqttPublisher &) = delete;

    // Parses the URL, reads the credentials, starts the client (which keeps
    // trying to connect). False with a message for a bad URL or credentials.
    bool start(const MqttSettings &s, std::string &err);
    void publish(const std::string &stream, const std::string &payload);
    // Waits up to linger seconds for the outbox and the messages in flight,
    // then disconnects.
    void finish(double linger);

    int64_t delivered() const;
    int64_t dropped() const;
    int64_t undelivered() const;  // still waiting when the run ended
    int64_t refused() const;      // acknowledged with a failure reason code, or not sent
    // The reason codes of the refusals, with their texts and counts.
    std::string refusals() const;
    const std::string &broker() const { return broker_; }

private:
    void pump();
    void pumpGuarded();
    static void onConnect(mosquitto *, void *self, int rc, int flags, const mosquitto_property *props);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid, int reason, const mosquitto_property *props);
    static void onLog(mosquitto *, void *self, int level, const char *text);

    mosquitto *mosq_ = nullptr;
    std::string host_, topic_, broker_;
    int port_ = 1883;
    size_t capacity_ = 1000;
    static constexpr int kInFlight = 16;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<std::string, std::string>> outbox_;
    int inFlight_ = 0;
    bool connected_ = false;
    bool stopping_ = false;
    bool everConnected_ = false;
    bool pumpFailed_ = false;
    int64_t delivered_ = 0, dropped_ = 0, undelivered_ = 0, refused_ = 0;
    std::map<int, int64_t> refusals_;  // by reason code
    std::map<int, int64_t> unsent_;    // refused by the client, by its error
    uint64_t connections_ = 0;         // connections made, so far
    Repeats logSeen_{100};
    std::thread pump_;
};

#endif
