// The broker and topic of --mqtt: mqtt://HOST[:PORT]/TOPIC, HOST a name, an
// IPv4 address or an IPv6 one in brackets.
#ifndef TQ_TOOLS_TQ_MOTOR_DETECT_BROKER_URL_H
#define TQ_TOOLS_TQ_MOTOR_DETECT_BROKER_URL_H

#include <string>

struct BrokerUrl {
    std::string host;  // without the brackets of an IPv6 address
    int port = 1883;
    std::string topic;  // without trailing slashes
};

// Without a port, 1883, or 8883 when tls (--mqtt-ca). On a bad URL, false
// with the message for the user in err.
bool parseBrokerUrl(const std::string &url, bool tls, BrokerUrl &out, std::string &err);

#endif
