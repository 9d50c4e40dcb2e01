// The packer: description and ONNX files in, model files the stand-in loads out.
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "model/model_format.h"
#include "test_model_file_support.h"
#include "tool_command.h"

using namespace mft;

namespace {

// What one run of the packer leaves behind. The tests build an argument string, let pack() run the
// tool in a shell, check the status and messages held here, and then read back the model file the
// tool wrote.
struct PackRun {
    int status;
    std::string err, out;
};

PackRun pack(const std::string &args) {
    // The capture files have fixed names, so runs must follow one another: each run overwrites
    // what the last one captured.
    std::string errPath = tmpPath("pack.err"), outPath = tmpPath("pack.out");
    // The shell splits args, which is pasted in unquoted, so the paths in it must hold no spaces
    // or shell characters.
    std::string cmd = tq_test::ToolCommand(TQ_MODEL_PACK) + " " + args + " >" + outPath + " 2>" + errPath;
    int rc = std::system(cmd.c_str());
    auto text = [](const std::string &p) {
        std::vector<uint8_t> b = readBytes(p);
        return std::string(b.begin(), b.end());
    };
    // system() returns a wait status rather than the exit code; on Linux, exit code 2 arrives as
    // 512. A command that did not exit normally becomes -1, which equals neither of the statuses 0
    // and 2 that the tests name.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, text(errPath), text(outPath)};
}

std::string writeText(const std::string &name, const std::string &text) {
    std::string path = tmpPath(name);
    writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    return path;
}

// The raw bytes go back to the caller as well, because payloadOffset is an index into them. The
// check is an EXPECT because an ASSERT can't be used in a function that returns a value; after a
// failure the caller still gets an info object.
hostacl::ModelInfo parseFile(const std::string &path, std::vector<uint8_t> *bytes) {
    *bytes = readBytes(path);
    hostacl::ModelInfo info;
    EXPECT_EQ(hostacl::validateModel(bytes->data(), bytes->size(), &info), ACL_SUCCESS);
    return info;
}

TEST(ModelPack, ConstDescriptionBecomesALoadableModel) {
    // Blank lines and # lines are skipped, and "-" stands for an empty name or an empty dims list.
    // The byte size is taken as written: 460800 is half the 921600 elements of 1,640,480,3 and is
    // still accepted.
    std::string desc = writeText("desc.txt",
                                 "# fixed outputs\n"
                                 "input images 1,640,480,3 460800 type=4\n"
                                 "\n"
                                 "input - - 0\n"
                                 "output boxes 1,2 8 floats 0.25 -1.5\n"
                                 "output raw -1 5 type=4 bytes 01 02ff 03 04\n"
                                 "output pad 3 3 fill 0x7f\n");
    std::string om = tmpPath("desc.om");
    // A model left by an earlier run must not stand in for one that this run failed to write.
    std::remove(om.c_str());
    PackRun r = pack("const " + desc + " -o " + om);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> bytes;
    hostacl::ModelInfo info = parseFile(om, &bytes);
    ASSERT_EQ(info.inputs.size(), 2u);
    EXPECT_EQ(info.inputs[0].dims, (std::vector<int64_t>{1, 640, 480, 3}));
    EXPECT_EQ(info.inputs[0].dataType, 4);
    EXPECT_EQ(info.inputs[1].name, "");
    EXPECT_TRUE(info.inputs[1].dims.empty());
    ASSERT_EQ(info.outputs.size(), 3u);
    EXPECT_EQ(info.outputs[1].dims, (std::vector<int64_t>{-1}));
    float f[2] = {0.25f, -1.5f};
    std::vector<uint8_t> want(reinterpret_cast<uint8_t *>(f), reinterpret_cast<uint8_t *>(f) + 8);
    // The payload holds the outputs back to back in the order described: 8 bytes of floats, 5 hex
    // bytes whose grouping by spaces doesn't matter, and 3 fill bytes, 16 in total.
    want.insert(want.end(), {1, 2, 0xff, 3, 4, 0x7f, 0x7f, 0x7f});
    // The comparison runs to the end of the file, so padding between the outputs or extra bytes
    // after them would fail it.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + long(info.payloadOffset), bytes.end()), want);
    Loaded l;
    EXPECT_EQ(l.load(om), ACL_SUCCESS);
}

TEST(ModelPack, OnnxNetworkGetsItsOutputShapesFromARun) {
    std::string net = std::string(TQ_TEST_DATA) + "/fixtures/";
    std::string om = tmpPath("packed_means.om");
    PackRun r = pack("onnx " + net + "means.onnx --size 32x16 --mean 1,2,3 --scale 0.5,0.25,2 --bgr -o " + om);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> bytes;
    hostacl::ModelInfo info = parseFile(om, &bytes);
    EXPECT_EQ(info.width, 32u);
    EXPECT_EQ(info.height, 16u);
    EXPECT_EQ(std::vector<float>(info.mean, info.mean + 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(std::vector<float>(info.scale, info.scale + 3), (std::vector<float>{0.5f, 0.25f, 2}));
    EXPECT_TRUE(info.bgr);
    ASSERT_EQ(info.outputs.size(), 1u);
    EXPECT_EQ(info.outputs[0].name, "means");
    EXPECT_EQ(info.outputs[0].dims, (std::vector<int64_t>{1, 3}));
    // Three floats of 4 bytes each; the command line gives no output shape or size.
    EXPECT_EQ(info.outputs[0].byteSize, 12u);

    om = tmpPath("packed_yolo.om");
    r = pack("onnx " + net + "tiny_yolo.onnx --size 224x224 --mean 0,0,0 --scale 1,1,1 -o " + om);
    ASSERT_EQ(r.status, 0) << r.err;
    // parseFile starts from a new ModelInfo, so the bgr flag and scales of the first model can't
    // leak into the checks below.
    info = parseFile(om, &bytes);
    ASSERT_EQ(info.outputs.size(), 1u);
    EXPECT_EQ(info.outputs[0].dims, (std::vector<int64_t>{1, 8, 1029}));
    EXPECT_FALSE(info.bgr);
    EXPECT_EQ(info.scale[2], 1.f);
    Loaded l;
    EXPECT_EQ(l.load(om), ACL_SUCCESS);
}

// The input normalisation is never guessed: --preset yolov8 or both --mean and
// --scale; the size range is the one the scaler writes.
TEST(ModelPack, NormalisationAndSizeRange) {
    const std::string net = std::string(TQ_TEST_DATA) + "/fixtures/means.onnx";
    // The decimal must round to the same float as 1.0f / 255.0f for the byte comparison further
    // down. 1/255 lies just above the midpoint of two neighbouring floats, so a value rounded
    // down, such as 0.00392156862, would give the lower neighbour.
    const std::string norm = " --mean 0,0,0 --scale 0.00392156863,0.00392156863,0.00392156863";
    // Each case is one command line with its exit status and a piece of the expected error text.
    // An empty message matches whatever was printed, since find("") returns 0.
    struct Case {
        std::string name, args;
        int status;
        std::string message;
    } cases[] = {
        {"no normalisation", "--size 32x16", 2, "give the network's input normalisation"},
        {"mean only", "--size 32x16 --mean 1,2,3", 2, "give the network's input normalisation"},
        {"scale only", "--size 32x16 --scale 1,1,1", 2, "give the network's input normalisation"},
        {"unknown preset", "--size 32x16 --preset yolov5", 2, "--preset takes yolov8"},
        {"explicit", "--size 32x16" + norm, 0, ""},
        {"preset", "--size 32x16 --preset yolov8", 0, ""},
        {"preset, mean overridden", "--size 32x16 --preset yolov8 --mean 1,2,3", 0, ""},
        {"smallest", "--size 18x6 --preset yolov8", 0, ""},
        {"widest", "--size 4096x6 --preset yolov8", 0, ""},
        {"too narrow", "--size 16x16 --preset yolov8", 2, "even W in 18..4096 and even H in 6..4096"},
        {"too low", "--size 32x4 --preset yolov8", 2, "even W in 18..4096"},
        {"too wide", "--size 4098x16 --preset yolov8", 2, "even W in 18..4096"},
        {"odd", "--size 33x16 --preset yolov8", 2, "even W in 18..4096"},
    };
    std::map<std::string, std::vector<uint8_t>> packed;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string om = tmpPath("norm.om");
        // The cases share one output name, so the file has to go before each run for the exists()
        // check to speak about this case.
        std::remove(om.c_str());
        const PackRun r = pack("onnx " + net + " " + c.args + " -o " + om);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::filesystem::exists(om), c.status == 0);
        if (c.status == 0) {
            packed[c.name] = readBytes(om);
        }
    }
    // The accepted cases are explicit, preset, mean overridden, smallest and widest. The count
    // stops the test here if one is absent, since operator[] below would quietly insert an empty
    // vector.
    ASSERT_EQ(packed.size(), 5u);
    // The preset is exactly the usual 0 and 1/255.
    EXPECT_EQ(packed["preset"], packed["explicit"]);
    std::vector<uint8_t> bytes = packed["preset"];
    hostacl::ModelInfo info;
    ASSERT_EQ(hostacl::validateModel(bytes.data(), bytes.size(), &info), ACL_SUCCESS);
    EXPECT_EQ(std::vector<float>(info.mean, info.mean + 3), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(std::vector<float>(info.scale, info.scale + 3), (std::vector<float>(3, 1.0f / 255.0f)));
    // An explicit --mean replaces only the preset's mean; the scale stays at 1/255.
    bytes = packed["preset, mean overridden"];
    ASSERT_EQ(hostacl::validateModel(bytes.data(), bytes.size(), &info), ACL_SUCCESS);
    EXPECT_EQ(std::vector<float>(info.mean, info.mean + 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(std::vector<float>(info.scale, info.scale + 3), (std::vector<float>(3, 1.0f / 255.0f)));
}

TEST(ModelPack, HelpAndBadInput) {
    PackRun help = pack("--help");
    // Help is a success and goes to standard output, while the failures below report on standard
    // error.
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("tq_model_pack onnx NET.onnx --size WxH"), std::string::npos);
    EXPECT_NE(help.out.find("floats V1 V2"), std::string::npos);

    std::string net = std::string(TQ_TEST_DATA) + "/fixtures/means.onnx";
    std::string junk = writeText("junk.onnx", "not a network");
    // Each line breaks one rule of the description format. For example, 8 bytes need two floats
    // but one is given, and a single hex digit isn't a whole byte. A dim of -1 is accepted in the
    // first test, but -2 is not.
    const std::pair<std::string, std::string> lines[] = {
        {"floats short", "output o 2 8 floats 1\n"},
        {"unknown kind", "output o 2 8 words 1 2\n"},
        {"bad dims", "input i 1,x 4\n"},
        {"dim -2", "input i 1,-2 4\n"},
        {"odd hex", "output o 1 1 bytes 0\n"},
        {"no data", "output o 1 4\n"},
        {"data after an input", "input i 1 4 floats 1\n"},
        {"type out of range", "input i 1 4 type=13\n"},
        {"name too long", "input " + std::string(128, 'n') + " 1 4\n"},
        {"unknown line", "tensor t 1 4\n"},
    };
    // X marks where the loop puts the real output path. Entries without it also test a command
    // that names no output.
    std::vector<std::string> args = {
        "",
        "frobnicate",
        "onnx " + net + " -o X",
        "onnx " + net + " --size 31x16 -o X",
        "onnx " + net + " --size 32 -o X",
        "onnx " + net + " --size 32x16 --mean 1,2 -o X",
        "onnx " + net + " --size 32x16",
        "onnx " + tmpPath("absent.onnx") + " --size 32x16 -o X",
        "onnx " + junk + " --size 32x16 -o X",
        "onnx " + net + " --size 32x16 --frob -o X",
        "const " + tmpPath("absent.txt") + " -o X",
        "const -o X",
    };
    for (const auto &l : lines) {
        // The files are all written before the first run, so each needs its own name. args grows
        // with every push, which gives bad_12.txt, bad_13.txt and so on.
        args.push_back("const " + writeText("bad_" + std::to_string(args.size()) + ".txt", l.second) + " -o X");
    }
    // A copy, because the placeholder is replaced in place.
    for (std::string a : args) {
        std::string om = tmpPath("bad.om");
        std::remove(om.c_str());
        size_t at = a.find(" -o X");
        // 5 is the length of " -o X"; the new text keeps the leading space that separates it from
        // the argument before.
        if (at != std::string::npos) a.replace(at, 5, " -o " + om);
        PackRun r = pack(a);
        EXPECT_NE(r.status, 0) << a;
        // A crash would give a nonzero status too, so the tool's own message prefix is required as
        // well.
        EXPECT_NE(r.err.find("tq_model_pack: "), std::string::npos) << a;
        EXPECT_FALSE(std::filesystem::exists(om)) << a;
    }
}

}  // namespace
