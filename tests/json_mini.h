// A small JSON reader for the tests: enough to parse the tool's output and
// the evaluation set's ground truth, and to reject malformed text.
#ifndef TQ_TESTS_JSON_MINI_H
#define TQ_TESTS_JSON_MINI_H

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace json_mini {

// Reads JSON text into a tree of Value nodes by recursive descent. parse() builds a Parser for one
// text, and parseDocument() takes a single value and refuses anything but whitespace after it. The
// parsing methods share one cursor, pos_, and each leaves it just past what it consumed. In a
// Value, kind tells which of the other members holds the data; the rest keep their defaults.
// Malformed input and failed lookups both end in std::runtime_error, so a caller gets a whole tree
// or an exception.
struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<Value> arr;
    std::map<std::string, Value> obj;

    // Unlike std::map's own operator[], this never inserts: a missing key, or a node that is not
    // an object, throws. Chained lookups therefore stop at the first wrong step.
    const Value &operator[](const std::string &k) const {
        auto it = obj.find(k);
        if (kind != Object || it == obj.end()) {
            throw std::runtime_error("missing key " + k);
        }
        return it->second;
    }
    const Value &operator[](size_t i) const {
        if (kind != Array || i >= arr.size()) {
            throw std::runtime_error("index out of range");
        }
        return arr[i];
    }
    // The way to probe for an optional key without an exception; false for a node that is not an
    // object.
    bool has(const std::string &k) const { return kind == Object && obj.count(k) != 0; }
};

class Parser {
public:
    // Keeps a reference, not a copy, so the text must outlive the parser.
    explicit Parser(const std::string &text) : s_(text) {}
    Value parseDocument() {
        Value v = parseValue();
        skipWs();
        // For "1 2" the value ends at offset 1, whitespace moves the cursor to 2, and 2 is not the
        // size 3, so the text is refused.
        if (pos_ != s_.size()) {
            fail("trailing characters");
        }
        return v;
    }

private:
    // Being noreturn, it lets callers such as peek() go on without a return value after a failure.
    // The reported position is a byte offset from 0.
    [[noreturn]] void fail(const std::string &why) {
        throw std::runtime_error("json: " + why + " at " + std::to_string(pos_));
    }
    void skipWs() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
            ++pos_;
        }
    }
    // Skips whitespace but does not consume the character it returns, so pos_ is in range and on
    // that character afterwards.
    char peek() {
        skipWs();
        if (pos_ >= s_.size()) {
            fail("unexpected end");
        }
        return s_[pos_];
    }
    void expect(char c) {
        if (peek() != c) {
            fail(std::string("expected ") + c);
        }
        ++pos_;
    }
    // Whitespace is skipped only before the opening quote; from there on the text is read
    // directly, since blanks inside a string belong to it.
    std::string parseString() {
        expect('"');
        std::string out;
        while (true) {
            if (pos_ >= s_.size()) {
                fail("unterminated string");
            }
            char c = s_[pos_++];
            if (c == '"') {
                return out;
            }
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // UTF-8 text would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                fail("control character in string");
            }
            if (c == '\\') {
                if (pos_ >= s_.size()) {
                    fail("bad escape");
                }
                char e = s_[pos_++];
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        if (pos_ + 4 > s_.size()) {
                            fail("bad \\u escape");
                        }
                        const unsigned long cp = std::strtoul(s_.substr(pos_, 4).c_str(), nullptr, 16);
                        pos_ += 4;
                        if (cp < 0x80) {
                            out += static_cast<char>(cp);
                        } else {
                            out += '?';  // the tests need no non-ASCII text
                        }
                        break;
                    }
                    default: fail("bad escape");
                }
            } else {
                out += c;
            }
        }
    }
    Value parseValue() {
        Value v;
        const char c = peek();
        if (c == '{') {
            ++pos_;
            v.kind = Value::Object;
            // The empty object needs its own exit because the loop insists on a key. That also
            // refuses a trailing comma: in {"a":1,} the next parseString() meets '}' instead of a
            // quote.
            if (peek() == '}') {
                ++pos_;
                return v;
            }
            while (true) {
                std::string k = parseString();
                expect(':');
                // A repeated key overwrites the earlier value, so the last one wins.
                v.obj[k] = parseValue();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            ++pos_;
            v.kind = Value::Array;
            if (peek() == ']') {
                ++pos_;
                return v;
            }
            while (true) {
                // After a trailing comma, as in [1,], this call meets ']', which starts no value,
                // and fails with "bad value".
                v.arr.push_back(parseValue());
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.kind = Value::String;
            v.str = parseString();
            return v;
        }
        // compare() clamps to the end of the text, so a short tail such as "tr" is merely unequal.
        // Letters after the word are left for the caller to refuse.
        if (s_.compare(pos_, 4, "true") == 0) {
            pos_ += 4;
            v.kind = Value::Bool;
            v.b = true;
            return v;
        }
        if (s_.compare(pos_, 5, "false") == 0) {
            pos_ += 5;
            v.kind = Value::Bool;
            return v;
        }
        if (s_.compare(pos_, 4, "null") == 0) {
            pos_ += 4;
            return v;
        }
        const char *start = s_.c_str() + pos_;
        char *end = nullptr;
        v.num = std::strtod(start, &end);
        // strtod reports "nothing read" by leaving end at start. For "12.5," it stops at the comma
        // and the cursor moves on by 4.
        if (end == start) {
            fail("bad value");
        }
        pos_ += static_cast<size_t>(end - start);
        v.kind = Value::Number;
        return v;
    }

    const std::string &s_;
    size_t pos_ = 0;
};

// The temporary Parser lives until the end of this expression, and the returned Value holds its
// own strings, so nothing refers to text afterwards.
inline Value parse(const std::string &text) { return Parser(text).parseDocument(); }

}  // namespace json_mini

#endif
