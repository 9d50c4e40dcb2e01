// The protobuf wire format is read as far as the graph's nodes need it; every
// other byte is copied as it is. Anything unexpected leaves the model alone.
#include "onnx_fuse.h"

#include <map>
#include <set>
#include <vector>

namespace hostacl {

namespace {

// Field numbers of onnx.proto.
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphNode = 1, kGraphOutput = 12;
constexpr uint32_t kNodeInput = 1, kNodeOutput = 2, kNodeOpType = 4, kNodeAttribute = 5, kNodeDomain = 7;
constexpr uint32_t kAttrGraph = 6, kAttrGraphs = 11;
constexpr uint32_t kValueInfoName = 1;
// Protobuf wire types. kBytes carries strings and nested messages alike, so the field number
// decides how the bytes are read.
constexpr int kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5;

// Holds offsets from the start of the whole buffer, not of the enclosing message, and no bytes of
// its own. valueBegin and valueEnd stay 0 unless wireType is kBytes.
struct Field {
    uint32_t number = 0;
    int wireType = 0;
    size_t begin = 0, end = 0;            // the whole field, key included
    size_t valueBegin = 0, valueEnd = 0;  // a length-delimited field's bytes
};

// Seven bits per byte, lowest group first, the top bit meaning that more follow: AC 02 is 0x2c +
// (2 << 7) = 300. Fails at end or when a tenth byte still asks for more; *pos may have moved by
// then.
bool readVarint(const uint8_t *d, size_t end, size_t *pos, uint64_t *v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (*pos >= end) return false;
        const uint8_t b = d[(*pos)++];
        *v |= uint64_t(b & 0x7f) << shift;
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

// The fields of the message in [begin, end); false on anything malformed.
bool readFields(const uint8_t *d, size_t begin, size_t end, std::vector<Field> *out) {
    out->clear();
    size_t pos = begin;
    while (pos < end) {
        Field f;
        f.begin = pos;
        uint64_t key = 0;
        if (!readVarint(d, end, &pos, &key)) return false;
        f.number = uint32_t(key >> 3);
        f.wireType = int(key & 7);
        // Tested on the 64-bit key, because the cast to uint32_t above could cut an oversized
        // number down to a valid one. Protobuf field numbers have at most 29 bits.
        if (f.number == 0 || (key >> 3) > 0x1fffffff) return false;
        uint64_t v = 0;
        switch (f.wireType) {
            case kVarint:
                if (!readVarint(d, end, &pos, &v)) return false;
                break;
            case kFixed64:
                // pos never passes end, so the subtraction cannot wrap, whereas pos + 8 might.
                if (end - pos < 8) return false;
                pos += 8;
                break;
            case kFixed32:
                if (end - pos < 4) return false;
                pos += 4;
                break;
            case kBytes:
                // The length is compared in 64 bits with what is left, before the cast to size_t,
                // so a huge value can neither wrap nor reach past end.
                if (!readVarint(d, end, &pos, &v) || v > end - pos) return false;
                f.valueBegin = pos;
                f.valueEnd = pos + size_t(v);
                pos = f.valueEnd;
                break;
            default:  // groups: not in onnx.proto
                return false;
        }
        // Each field starts where the last one ended, so joining the [begin, end) ranges gives
        // back the message byte for byte. The copying in fuseSwish depends on this.
        f.end = pos;
        out->push_back(f);
    }
    return true;
}

// The inverse of readVarint: 300 becomes AC 02, and 0 is one zero byte.
void putVarint(std::string *s, uint64_t v) {
    while (v >= 0x80) {
        s->push_back(char(uint8_t(v) | 0x80));
        v >>= 7;
    }
    s->push_back(char(v));
}

// Key, length, value: op type "Swish" is 22 (4 << 3 | 2), 05 and the five letters.
void putBytes(std::string *s, uint32_t number, const std::string &value) {
    putVarint(s, (uint64_t(number) << 3) | kBytes);
    putVarint(s, value.size());
    *s += value;
}

// fields keeps even those that readNode does not interpret, so that a rewritten node can carry
// them over.
struct Node {
    Field field;  // in the graph
    std::vector<Field> fields;
    std::vector<std::string> inputs, outputs;
    std::string opType;
    bool plain = true;  // no attributes, the default domain
};

std::string text(const uint8_t *d, const Field &f) {
    return std::string(reinterpret_cast<const char *>(d + f.valueBegin), f.valueEnd - f.valueBegin);
}

// False when the node cannot be read, or holds a subgraph (whose nodes may
// read any name of this graph, so no name can be taken away).
bool readNode(const uint8_t *d, const Field &nf, Node *n) {
    n->field = nf;
    if (!readFields(d, nf.valueBegin, nf.valueEnd, &n->fields)) return false;
    for (const Field &f : n->fields) {
        const bool bytes = f.wireType == kBytes;
        if (f.number == kNodeInput && bytes) {
            n->inputs.push_back(text(d, f));
        } else if (f.number == kNodeOutput && bytes) {
            n->outputs.push_back(text(d, f));
        } else if (f.number == kNodeOpType && bytes) {
            n->opType = text(d, f);
        } else if (f.number == kNodeDomain && bytes) {
            // An empty domain string means the default domain, the same as no domain field.
            if (f.valueEnd != f.valueBegin) n->plain = false;
        } else if (f.number == kNodeAttribute) {
            // Any attribute rules the node out for fusing, whatever it says; its contents are read
            // only to find subgraphs.
            n->plain = false;
            std::vector<Field> attr;
            if (!bytes || !readFields(d, f.valueBegin, f.valueEnd, &attr)) return false;
            for (const Field &a : attr) {
                if (a.number == kAttrGraph || a.number == kAttrGraphs) return false;
            }
        }
    }
    return true;
}

}  // namespace

// Works in three passes: index the nodes with the readers and producer of each name, pick the
// pairs, then write the model again with only the graph changed. Every early return comes before
// *fused is set, so it goes with 0.
std::string fuseSwish(const uint8_t *d, size_t size, int *fused) {
    *fused = 0;
    std::vector<Field> model, graph;
    if (d == nullptr || !readFields(d, 0, size, &model)) return std::string();
    const Field *graphField = nullptr;
    for (const Field &f : model) {
        if (f.number != kModelGraph) continue;
        if (graphField != nullptr || f.wireType != kBytes) return std::string();  // merged graphs: leave alone
        // Points into model, which must not change from here on: the last loop recognises the
        // graph by this address.
        graphField = &f;
    }
    if (graphField == nullptr || !readFields(d, graphField->valueBegin, graphField->valueEnd, &graph)) {
        return std::string();
    }

    std::vector<Node> nodes;
    std::map<std::string, int> readers;  // nodes and graph outputs reading a name
    std::map<std::string, size_t> producer;
    for (const Field &f : graph) {
        if (f.number == kGraphNode) {
            Node n;
            if (f.wireType != kBytes || !readNode(d, f, &n)) return std::string();
            // Counts uses, not nodes: a Mul that reads the same name twice adds 2.
            for (const std::string &in : n.inputs) ++readers[in];
            for (const std::string &o : n.outputs) producer[o] = nodes.size();
            nodes.push_back(std::move(n));
        } else if (f.number == kGraphOutput) {
            std::vector<Field> info;
            if (f.wireType != kBytes || !readFields(d, f.valueBegin, f.valueEnd, &info)) return std::string();
            for (const Field &i : info) {
                // A graph output counts as a reader, so a Sigmoid whose result the model returns
                // is kept.
                if (i.number == kValueInfoName && i.wireType == kBytes) ++readers[text(d, i)];
            }
        }
    }

    // Mul(x, Sigmoid(x)) or Mul(Sigmoid(x), x), the Sigmoid read by nothing else.
    std::set<size_t> dropped;
    // Keys here and in dropped are indexes into nodes, the order of the node fields in the graph.
    std::map<size_t, std::string> swish;  // Mul node -> x
    for (size_t m = 0; m < nodes.size(); ++m) {
        const Node &mul = nodes[m];
        if (mul.opType != "Mul" || !mul.plain || mul.inputs.size() != 2) continue;
        // Multiplication commutes, so each input is tried as x with the other as the Sigmoid's
        // result.
        for (int side = 0; side < 2; ++side) {
            const std::string &x = mul.inputs[side], &s = mul.inputs[1 - side];
            auto p = producer.find(s);
            // s may be a graph input or a stored weight, with no producer. A Sigmoid must also
            // stand before its Mul, the order ONNX asks of nodes.
            if (p == producer.end() || p->second >= m || dropped.count(p->second)) continue;
            const Node &sig = nodes[p->second];
            // With b = Sigmoid(a) and c = Mul(a, b), readers[b] is 1 and the pair fuses. If
            // another node read b as well, the count would be 2 and dropping the Sigmoid would
            // leave that node without its input.
            if (sig.opType != "Sigmoid" || !sig.plain || sig.inputs.size() != 1 || sig.outputs.size() != 1 ||
                sig.inputs[0] != x || readers[s] != 1) {
                continue;
            }
            dropped.insert(p->second);
            // x may be the output of an earlier fused Mul: that node keeps its output name, so
            // chains need no renaming.
            swish[m] = x;
            break;
        }
    }
    if (swish.empty()) return std::string();

    std::string newGraph;
    size_t nodeIndex = 0;
    for (const Field &f : graph) {
        if (f.number != kGraphNode) {
            newGraph.append(reinterpret_cast<const char *>(d + f.begin), f.end - f.begin);
            continue;
        }
        // Advances for every node field, dropped ones too, to stay in step with nodes.
        const size_t i = nodeIndex++;
        if (dropped.count(i)) continue;
        auto s = swish.find(i);
        if (s == swish.end()) {
            newGraph.append(reinterpret_cast<const char *>(d + f.begin), f.end - f.begin);
            continue;
        }
        std::string node;
        // The Mul's output and name fields stay, so whatever read its result finds it under the
        // same name. Both old inputs and the op type go, replaced below; protobuf allows fields in
        // any order, so appending them is enough.
        for (const Field &nf : nodes[i].fields) {
            if (nf.number == kNodeInput || nf.number == kNodeOpType) continue;
            node.append(reinterpret_cast<const char *>(d + nf.begin), nf.end - nf.begin);
        }
        putBytes(&node, kNodeInput, s->second);
        putBytes(&node, kNodeOpType, "Swish");
        // Takes the Mul's place in the order, where x has already been computed.
        putBytes(&newGraph, kGraphNode, node);
    }

    std::string out;
    out.reserve(size);
    for (const Field &f : model) {
        if (&f == graphField) {
            // The graph's length has changed, so its key and length are written anew; the model's
            // other fields are copied unchanged.
            putBytes(&out, kModelGraph, newGraph);
        } else {
            out.append(reinterpret_cast<const char *>(d + f.begin), f.end - f.begin);
        }
    }
    *fused = int(swish.size());
    return out;
}

}  // namespace hostacl
