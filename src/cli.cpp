#include "cli.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace tillbrook {
namespace {

constexpr const char* program_name = "tillbrook";
constexpr const char* program_version = "0.1.0";
constexpr const char* usage_line = "Usage: tillbrook [OPTIONS] --model <MODEL> --dmodel <DMODEL> --rmodel <RMODEL>";
constexpr const char* help_hint = "For more information, try '--help'.";

// The typed defaults; their texts are what the help shows and what is parsed when an option is
// not given.
constexpr std::uint32_t default_device_id = 0;
constexpr std::uint32_t default_batch = 1;
constexpr std::uint32_t default_batch_min = 1;
constexpr std::uint32_t default_batch_max = 32;
constexpr float default_conf = 0.3f;
constexpr float default_iou = 0.45f;
constexpr float default_kconf = 0.55f;

struct DefaultTexts {
    std::string device_id, batch, batch_min, batch_max, conf, iou, kconf;
};

// Built once per process, under a one-time guard, and shared by all concurrent parses.
// Integers in plain decimal, floats in their shortest round-trip form ("0.3", not "0.300000012").
const DefaultTexts& default_texts() {
    static const DefaultTexts texts{
        fmt::format("{}", default_device_id), fmt::format("{}", default_batch),
        fmt::format("{}", default_batch_min), fmt::format("{}", default_batch_max),
        fmt::format("{}", default_conf),      fmt::format("{}", default_iou),
        fmt::format("{}", default_kconf),
    };
    return texts;
}

// A decimal integer from 0 to 4294967295: digits with an optional plus sign; no minus sign, no
// spaces.
std::optional<std::uint32_t> to_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Decimal floating point with an optional sign and exponent, or the words for infinity and
// not-a-number (any case). A value beyond the float range becomes an infinity (or zero when too
// small), as with any decimal-to-binary rounding.
std::optional<float> to_f32(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    // from_chars would also take "nan(...)" forms and hexadecimal digits after "0x"; neither is decimal.
    if (body.find('(') != std::string_view::npos || body.find_first_of("xX") != std::string_view::npos) {
        return std::nullopt;
    }
    float value = 0.0f;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        value = std::strtof(std::string(body).c_str(), nullptr);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::string u32_problem(const std::string& text) {
    return to_u32(text) ? std::string() : fmt::format("invalid value '{}': expected an integer from 0 to 4294967295", text);
}

std::string f32_problem(const std::string& text) {
    return to_f32(text) ? std::string() : fmt::format("invalid value '{}': expected a decimal number", text);
}

std::string task_problem(const std::string& text) {
    return task_from_word(text) ? std::string()
                                : fmt::format("invalid value '{}': expected one of classify, detect, pose, segment", text);
}

const CLI::Validator u32_value(u32_problem, "");
const CLI::Validator f32_value(f32_problem, "");
const CLI::Validator task_value(task_problem, "");

ParseStop usage_error(std::string_view message) {
    return ParseStop{2, "", fmt::format("error: {}\n\n{}\n\n{}\n", message, usage_line, help_hint)};
}

// The texts of the valued options as given; empty when not given (the option's count tells).
struct RawOptions {
    std::string model, dmodel, rmodel, device_id, batch, batch_min, batch_max, task, nc, nk, nm, width, height, conf,
        iou, kconf;
};

}  // namespace

std::variant<Args, ParseStop> parse_arguments(std::span<const std::string> argv) {
    const DefaultTexts& defaults = default_texts();
    CLI::App app{"", program_name};
    app.set_version_flag("-V,--version", fmt::format("{} {}", program_name, program_version), "Print version");
    app.set_help_flag("-h,--help", "Print help");
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    RawOptions raw;
    auto valued = [&](const char* name, std::string& target, const char* value_name, const char* help,
                      const CLI::Validator* check, const std::string* default_text) {
        CLI::Option* option = app.add_option(name, target, help)->type_name(value_name)->expected(1);
        if (check) option->check(*check);
        if (default_text) option->default_str(*default_text);
        return option;
    };
    // A flag takes no value: "--plot=false" is refused rather than read as true.
    auto flag = [&](const char* name, const char* help) {
        return app.add_flag(name)->description(help)->disable_flag_override();
    };
    CLI::Option* model = valued("--model", raw.model, "MODEL", "ONNX model path", nullptr, nullptr);
    CLI::Option* dmodel = valued("--dmodel", raw.dmodel, "DMODEL", "", nullptr, nullptr);
    CLI::Option* rmodel = valued("--rmodel", raw.rmodel, "RMODEL", "", nullptr, nullptr);
    CLI::Option* device_id =
        valued("--device-id", raw.device_id, "DEVICE_ID", "input path device id", &u32_value, &defaults.device_id);
    CLI::Option* trt = flag("--trt", "using TensorRT EP");
    CLI::Option* cuda = flag("--cuda", "using CUDA EP");
    CLI::Option* batch = valued("--batch", raw.batch, "BATCH", "input batch size", &u32_value, &defaults.batch);
    CLI::Option* batch_min =
        valued("--batch-min", raw.batch_min, "BATCH_MIN", "trt input min_batch size", &u32_value, &defaults.batch_min);
    CLI::Option* batch_max =
        valued("--batch-max", raw.batch_max, "BATCH_MAX", "trt input max_batch size", &u32_value, &defaults.batch_max);
    CLI::Option* fp16 = flag("--fp16", "using TensorRT --fp16");
    CLI::Option* task = valued("--task", raw.task, "TASK", "specify YOLO task", &task_value, nullptr);
    CLI::Option* nc = valued("--nc", raw.nc, "NC", "num_classes", &u32_value, nullptr);
    CLI::Option* nk = valued("--nk", raw.nk, "NK", "num_keypoints", &u32_value, nullptr);
    CLI::Option* nm = valued("--nm", raw.nm, "NM", "num_masks", &u32_value, nullptr);
    CLI::Option* width = valued("--width", raw.width, "WIDTH", "input image width", &u32_value, nullptr);
    CLI::Option* height = valued("--height", raw.height, "HEIGHT", "input image height", &u32_value, nullptr);
    CLI::Option* conf = valued("--conf", raw.conf, "CONF", "confidence threshold", &f32_value, &defaults.conf);
    CLI::Option* iou = valued("--iou", raw.iou, "IOU", "iou threshold in NMS", &f32_value, &defaults.iou);
    CLI::Option* kconf =
        valued("--kconf", raw.kconf, "KCONF", "confidence threshold of keypoint", &f32_value, &defaults.kconf);
    CLI::Option* plot = flag("--plot", "plot inference result and save");
    CLI::Option* profile = flag("--profile", "check time consumed in each stage");

    // CLI11 takes the arguments after the program name, last first.
    std::vector<std::string> reversed;
    if (!argv.empty()) reversed.assign(argv.rbegin(), std::prev(argv.rend()));
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return ParseStop{0, app.help(), ""};
    } catch (const CLI::CallForVersion& version) {
        return ParseStop{0, fmt::format("{}\n", version.what()), ""};
    } catch (const CLI::Error& error) {
        return usage_error(error.what());
    }

    for (CLI::Option* flag : {trt, cuda, fp16, plot, profile}) {
        if (flag->count() > 1) {
            return usage_error(fmt::format("the argument '{}' cannot be used multiple times", flag->get_name()));
        }
    }
    std::string missing;
    for (CLI::Option* required : {model, dmodel, rmodel}) {
        if (required->count() == 0) missing += fmt::format("\n  {} <{}>", required->get_name(), required->get_type_name());
    }
    if (!missing.empty()) return usage_error("the following required arguments were not provided:" + missing);

    // Every text below passed its validator (or is a default built from a typed value).
    auto u32_of = [](CLI::Option* option, const std::string& given, const std::string& fallback) {
        return *to_u32(option->count() ? given : fallback);
    };
    auto optional_u32 = [](CLI::Option* option, const std::string& given) -> std::optional<std::uint32_t> {
        if (option->count() == 0) return std::nullopt;
        return to_u32(given);
    };
    auto f32_of = [](CLI::Option* option, const std::string& given, const std::string& fallback) {
        return *to_f32(option->count() ? given : fallback);
    };

    Args args;
    args.model = raw.model;
    args.dmodel = raw.dmodel;
    args.rmodel = raw.rmodel;
    args.device_id = u32_of(device_id, raw.device_id, defaults.device_id);
    args.trt = trt->count() > 0;
    args.cuda = cuda->count() > 0;
    args.batch = u32_of(batch, raw.batch, defaults.batch);
    args.batch_min = u32_of(batch_min, raw.batch_min, defaults.batch_min);
    args.batch_max = u32_of(batch_max, raw.batch_max, defaults.batch_max);
    args.fp16 = fp16->count() > 0;
    if (task->count()) args.task = task_from_word(raw.task);
    args.nc = optional_u32(nc, raw.nc);
    args.nk = optional_u32(nk, raw.nk);
    args.nm = optional_u32(nm, raw.nm);
    args.width = optional_u32(width, raw.width);
    args.height = optional_u32(height, raw.height);
    args.conf = f32_of(conf, raw.conf, defaults.conf);
    args.iou = f32_of(iou, raw.iou, defaults.iou);
    args.kconf = f32_of(kconf, raw.kconf, defaults.kconf);
    args.plot = plot->count() > 0;
    args.profile = profile->count() > 0;
    return args;
}

namespace {

// The process's argument vector as given; written once at start-up, before any request, and
// only read afterwards.
std::vector<std::string>& kept_arguments() {
    static std::vector<std::string> arguments;
    return arguments;
}
std::once_flag arguments_kept;

std::vector<std::string> read_proc_cmdline() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        arguments.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return arguments;
}

}  // namespace

void keep_process_arguments(int argc, char** argv) {
    std::call_once(arguments_kept, [&] { kept_arguments().assign(argv, argv + argc); });
}

Args parse() {
    std::call_once(arguments_kept, [] { kept_arguments() = read_proc_cmdline(); });
    auto outcome = parse_arguments(kept_arguments());
    if (auto* args = std::get_if<Args>(&outcome)) return std::move(*args);
    const ParseStop& stop = std::get<ParseStop>(outcome);
    std::fputs(stop.out.c_str(), stdout);
    std::fputs(stop.err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    // The one place the program ends itself: an invalid command line, help or version output.
    // _Exit, not exit: other workers may still be running, and static destructors must not race them.
    std::_Exit(stop.status);
}

}  // namespace tillbrook
