/*
 * Drives parse_arguments with argument vectors built in memory, then checks the Args fields and
 * defaults, and the ParseStop returned for refused, help and version command lines. The helpers
 * put the program name first and, through with_models, the three required model options, so each
 * case lists only what it adds. parsed and stopped each extract one alternative of the variant and
 * record a test failure when the other is present. A death test covers parse, which reads
 * arguments stored earlier by keep_process_arguments and may end the process.
 */
#include "cli.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tillbrook {
namespace {

using ::testing::HasSubstr;

// Puts the program name in the argv[0] slot, ahead of the options under test.
std::vector<std::string> command(std::vector<std::string> options) {
    std::vector<std::string> argv{"tillbrook"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

// Supplies the three required options so that cases about other options are not refused for
// missing ones. A case that repeats one of them, such as --model, is then refused as a duplicate.
std::vector<std::string> with_models(std::vector<std::string> options) {
    std::vector<std::string> argv = command({"--model", "m.onnx", "--dmodel", "d.onnx", "--rmodel", "r.onnx"});
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

// On a refusal this adds a failure carrying the parser's error text and returns default Args. The
// calling test then continues, and its field checks fail as well, instead of std::get throwing.
Args parsed(const std::vector<std::string>& argv) {
    auto outcome = parse_arguments(argv);
    if (auto* stop = std::get_if<ParseStop>(&outcome)) {
        ADD_FAILURE() << "command line refused: " << stop->err;
        return Args{};
    }
    return std::get<Args>(outcome);
}

// Mirror of parsed: an accepted command line counts as a failure and yields a default ParseStop.
ParseStop stopped(const std::vector<std::string>& argv) {
    auto outcome = parse_arguments(argv);
    if (!std::holds_alternative<ParseStop>(outcome)) {
        ADD_FAILURE() << "command line accepted";
        return ParseStop{};
    }
    return std::get<ParseStop>(outcome);
}

// With only the model paths given, the numeric fields take their defaults. Every flag is false,
// and task, nc, nk, nm, width and height all test false, meaning no value was supplied.
TEST(Cli, OnlyRequiredOptionsGiveDefaults) {
    Args args = parsed(with_models({}));
    EXPECT_EQ(args.model, "m.onnx");
    EXPECT_EQ(args.dmodel, "d.onnx");
    EXPECT_EQ(args.rmodel, "r.onnx");
    EXPECT_EQ(args.device_id, 0u);
    EXPECT_EQ(args.batch, 1u);
    EXPECT_EQ(args.batch_min, 1u);
    EXPECT_EQ(args.batch_max, 32u);
    EXPECT_EQ(args.conf, 0.3f);
    EXPECT_EQ(args.iou, 0.45f);
    EXPECT_EQ(args.kconf, 0.55f);
    EXPECT_FALSE(args.trt || args.cuda || args.fp16 || args.plot || args.profile);
    EXPECT_FALSE(args.task || args.nc || args.nk || args.nm || args.width || args.height);
}

// Covers the separate and the '=' forms, a value containing a blank kept whole, and the largest
// 32-bit batch 4294967295. It also covers a leading plus on an integer, and exponent and
// leading-dot float forms such as "1e-1" and "-.25".
TEST(Cli, EveryOptionReachesItsField) {
    Args args = parsed(command({"--model=a b.onnx", "--dmodel", "d", "--rmodel", "r", "--device-id", "3", "--trt",
                                "--cuda", "--batch", "4294967295", "--batch-min=0", "--batch-max", "64", "--fp16",
                                "--task", "pose", "--nc", "+80", "--nk", "17", "--nm", "32", "--width", "640",
                                "--height=480", "--conf", "0.5", "--iou=1e-1", "--kconf", "-.25", "--plot",
                                "--profile"}));
    EXPECT_EQ(args.model, "a b.onnx");
    EXPECT_EQ(args.device_id, 3u);
    EXPECT_TRUE(args.trt);
    EXPECT_TRUE(args.cuda);
    EXPECT_EQ(args.batch, 4294967295u);
    EXPECT_EQ(args.batch_min, 0u);
    EXPECT_EQ(args.batch_max, 64u);
    EXPECT_TRUE(args.fp16);
    EXPECT_EQ(args.task, YOLOTask::Pose);
    EXPECT_EQ(args.nc, 80u);
    EXPECT_EQ(args.nk, 17u);
    EXPECT_EQ(args.nm, 32u);
    EXPECT_EQ(args.width, 640u);
    EXPECT_EQ(args.height, 480u);
    EXPECT_EQ(args.conf, 0.5f);
    EXPECT_EQ(args.iou, 0.1f);
    EXPECT_EQ(args.kconf, -0.25f);
    EXPECT_TRUE(args.plot);
    EXPECT_TRUE(args.profile);
}

// Only the four lower-case words are accepted; the refusal of "Detect" is in the invalid-line
// table below.
TEST(Cli, TaskWordsAreExact) {
    const struct {
        const char* word;
        YOLOTask task;
    } cases[] = {{"classify", YOLOTask::Classify}, {"detect", YOLOTask::Detect},
                 {"pose", YOLOTask::Pose},         {"segment", YOLOTask::Segment}};
    for (const auto& c : cases) EXPECT_EQ(parsed(with_models({"--task", c.word})).task, c.task) << c.word;
}

// Floats accept exponents, a plus sign, a trailing dot and infinity words in mixed case. "1e40"
// overflows float and yields infinity, not a refusal. NaN is checked with isnan because NaN never
// compares equal.
TEST(Cli, FloatValuesTakeExponentsAndSpecialWords) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* text;
        float value;
    } cases[] = {{"1e3", 1000.0f}, {"+2.5", 2.5f}, {"inf", inf}, {"-Infinity", -inf}, {"7.", 7.0f},
                 {"1e40", inf},    {"0", 0.0f}};
    for (const auto& c : cases) EXPECT_EQ(parsed(with_models({"--conf", c.text})).conf, c.value) << c.text;
    EXPECT_TRUE(std::isnan(parsed(with_models({"--iou", "NaN"})).iou));
}

// Integers refuse negatives, values above 4294967295, fractions, a doubled sign, a leading blank
// and empty text; floats refuse hexadecimal. Any repeated option or flag is refused, as is a value
// given to a flag. Every refusal has status 2, an empty out, and err holding the message, the
// usage line and a pointer to '--help'. Missing required options are listed in order, one per
// line.
TEST(Cli, InvalidCommandLinesStopWithStatusTwo) {
    const struct {
        std::vector<std::string> argv;
        const char* message;
    } cases[] = {
        {with_models({"--device-id", "-1"}), "--device-id: invalid value '-1'"},
        {with_models({"--device-id=-1"}), "--device-id: invalid value '-1'"},
        {with_models({"--batch", "4294967296"}), "--batch: invalid value '4294967296'"},
        {with_models({"--batch", "1.5"}), "--batch: invalid value '1.5'"},
        {with_models({"--nc", "+-3"}), "--nc: invalid value '+-3'"},
        {with_models({"--nc", " 3"}), "--nc: invalid value ' 3'"},
        {with_models({"--width", ""}), "--width: invalid value ''"},
        {with_models({"--conf", "abc"}), "--conf: invalid value 'abc'"},
        {with_models({"--conf", "0x10"}), "--conf: invalid value '0x10'"},
        {with_models({"--task", "Detect"}), "--task: invalid value 'Detect'"},
        {with_models({"--conf", "0.1", "--conf", "0.2"}), "--conf"},
        {with_models({"--model", "again.onnx"}), "--model"},
        {with_models({"--plot", "--plot"}), "the argument '--plot' cannot be used multiple times"},
        {with_models({"--trt=false"}), "flag override"},
        {with_models({"--bogus"}), "--bogus"},
        {with_models({"stray"}), "stray"},
        {with_models({"--conf"}), "--conf"},
        {command({"--dmodel", "d", "--rmodel", "r"}),
         "the following required arguments were not provided:\n  --model <MODEL>\n\n"},
        {command({}),
         "the following required arguments were not provided:\n  --model <MODEL>\n  --dmodel <DMODEL>\n"
         "  --rmodel <RMODEL>\n\n"},
    };
    for (const auto& c : cases) {
        ParseStop stop = stopped(c.argv);
        EXPECT_EQ(stop.status, 2) << c.message;
        EXPECT_EQ(stop.out, "");
        EXPECT_THAT(stop.err, HasSubstr(c.message));
        EXPECT_THAT(stop.err, HasSubstr("\nUsage: tillbrook [OPTIONS] --model <MODEL> --dmodel <DMODEL> --rmodel <RMODEL>\n"));
        EXPECT_THAT(stop.err, HasSubstr("'--help'"));
    }
}

// Help and version end parsing with status 0 and write only to out. The help text shows each
// option with its placeholder, its default where it has one, and its description.
TEST(Cli, HelpAndVersionStopWithStatusZero) {
    for (const char* flag : {"-V", "--version"}) {
        ParseStop stop = stopped(command({flag}));
        EXPECT_EQ(stop.status, 0);
        EXPECT_EQ(stop.out, "tillbrook 0.1.0\n");
        EXPECT_EQ(stop.err, "");
    }
    for (const char* flag : {"-h", "--help"}) {
        ParseStop stop = stopped(command({flag}));
        EXPECT_EQ(stop.status, 0);
        EXPECT_EQ(stop.err, "");
        for (const char* part : {"tillbrook", "--model MODEL", "ONNX model path", "--dmodel DMODEL", "--rmodel RMODEL",
                                 "--device-id DEVICE_ID=0", "input path device id", "--trt", "using TensorRT EP",
                                 "--cuda", "using CUDA EP", "--batch BATCH=1", "input batch size",
                                 "--batch-min BATCH_MIN=1", "trt input min_batch size", "--batch-max BATCH_MAX=32",
                                 "trt input max_batch size", "--fp16", "using TensorRT --fp16", "--task TASK",
                                 "specify YOLO task", "--nc NC", "num_classes", "--nk NK", "num_keypoints", "--nm NM",
                                 "num_masks", "--width WIDTH", "input image width", "--height HEIGHT",
                                 "input image height", "--conf CONF=0.3", "confidence threshold", "--iou IOU=0.45",
                                 "iou threshold in NMS", "--kconf KCONF=0.55", "confidence threshold of keypoint",
                                 "--plot", "plot inference result and save", "--profile",
                                 "check time consumed in each stage"}) {
            EXPECT_THAT(stop.out, HasSubstr(part));
        }
    }
}

// `parse` reads the kept process arguments and is the one place that ends the process; each case
// runs in a child process.
void parse_kept(std::vector<std::string> arguments) {
    // The char pointers point into arguments, which outlives every use here because the function
    // ends in std::exit.
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    keep_process_arguments(int(argv.size()), argv.data());
    Args args = parse();
    // Exit code 42 tells the parent that parse returned normally with the expected model; 43 means
    // it returned other Args.
    std::exit(args.model == "m.onnx" ? 42 : 43);
}

// Refusals end the child with 2 and their text on stderr, and --version ends it with 0. An
// accepted line returns, so the child exits with 42. The threadsafe style re-executes the test
// binary for each child instead of forking the current state.
TEST(CliDeathTest, ParseEndsTheProcessOnlyWhenItMust) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(parse_kept(command({})), ::testing::ExitedWithCode(2),
                "required arguments were not provided:\n  --model <MODEL>\n  --dmodel <DMODEL>\n  --rmodel <RMODEL>");
    EXPECT_EXIT(parse_kept(with_models({"--batch", "-4"})), ::testing::ExitedWithCode(2), "--batch");
    EXPECT_EXIT(parse_kept(command({"--version"})), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(parse_kept(with_models({})), ::testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace tillbrook
