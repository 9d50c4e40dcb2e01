/*
 * Splits the broker URL from the command line into host, port and topic, testing each part as it
 * is cut out. The first fault ends the parse with a message that quotes the offending text.
 */
#include "broker_url.h"

#include <mosquitto.h>

#include <cstdlib>

bool parseBrokerUrl(const std::string &url, bool tls, BrokerUrl &out, std::string &err) {
    // Clears what an earlier call left and brings back the default port. After a failure some
    // fields may already be filled, so out is meaningful only when the result is true.
    out = BrokerUrl{};
    const std::string scheme = "mqtt://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        err = "bad --mqtt '" + url + "' (mqtt://HOST:PORT/TOPIC)";
        return false;
    }
    const std::string rest = url.substr(scheme.size());
    const auto slash = rest.find('/');
    // The first slash ends the host part, so "box:1884/a/b" gives the topic "a/b". A slash at the
    // very start is refused, which also guarantees that hostPort[0] exists below.
    if (slash == std::string::npos || slash == 0 || slash + 1 >= rest.size()) {
        err = "bad --mqtt '" + url + "' (mqtt://HOST:PORT/TOPIC)";
        return false;
    }
    const std::string hostPort = rest.substr(0, slash);
    out.topic = rest.substr(slash + 1);
    // MQTT allows + and # in subscriptions only, not in a topic published to.
    if (out.topic.find_first_of("+#") != std::string::npos) {
        err = "bad --mqtt topic '" + out.topic + "' (no wildcards)";
        return false;
    }
    if (mosquitto_validate_utf8(out.topic.c_str(), static_cast<int>(out.topic.size())) != MOSQ_ERR_SUCCESS) {
        err = "bad --mqtt topic '" + out.topic + "' (not valid UTF-8, or a control character in it)";
        return false;
    }
    while (!out.topic.empty() && out.topic.back() == '/') {
        out.topic.pop_back();
    }
    // [v6 address]:port, host:port or host.
    std::string portText;
    // An IPv6 address has colons of its own, so the brackets mark where it ends: "[::1]:1884"
    // gives the host "::1" and the port text "1884". After the bracket only a colon may follow.
    if (hostPort[0] == '[') {
        const auto close = hostPort.find(']');
        if (close == std::string::npos) {
            err = "bad --mqtt host '" + hostPort + "'";
            return false;
        }
        out.host = hostPort.substr(1, close - 1);
        if (close + 1 < hostPort.size()) {
            if (hostPort[close + 1] != ':') {
                err = "bad --mqtt host '" + hostPort + "'";
                return false;
            }
            portText = hostPort.substr(close + 2);
        }
    } else {
        const auto colon = hostPort.rfind(':');
        // Without a colon, rfind gives npos and substr takes the whole text as the host.
        out.host = hostPort.substr(0, colon);
        if (colon != std::string::npos) {
            portText = hostPort.substr(colon + 1);
        }
    }
    if (!portText.empty()) {
        char *end = nullptr;
        const long p = std::strtol(portText.c_str(), &end, 10);
        // Requiring the number to end the text refuses "1883x". A number too big for long comes
        // back from strtol as the largest long, so the range test catches it.
        if (*end != '\0' || p < 1 || p > 65535) {
            err = "bad --mqtt port '" + portText + "'";
            return false;
        }
        // A port given in the URL wins over the TLS default.
        out.port = static_cast<int>(p);
    } else if (tls) {
        out.port = 8883;
    }
    if (out.host.empty()) {
        err = "bad --mqtt '" + url + "' (no host)";
        return false;
    }
    return true;
}
