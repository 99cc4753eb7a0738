#pragma once
// The command line: the only configuration of the service.
//
// It is not interpreted at start-up. `keep_process_arguments` stores the argument vector as
// given; every request that needs a model calls `parse`, which reads it afresh into a new `Args`.
// An invalid command line therefore ends the process at the first such request (status 2), and
// help or version output there as well (status 0).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "yolo_task.h"

namespace tillbrook {

struct Args {
    std::string model;    // YOLOv8 ONNX model file
    std::string dmodel;   // OCR text-detection model file
    std::string rmodel;   // OCR text-recognition model file
    std::uint32_t device_id = 0;
    bool trt = false;
    bool cuda = false;
    std::uint32_t batch = 1;
    std::uint32_t batch_min = 1;
    std::uint32_t batch_max = 32;
    bool fp16 = false;
    std::optional<YOLOTask> task;
    std::optional<std::uint32_t> nc;
    std::optional<std::uint32_t> nk;
    std::optional<std::uint32_t> nm;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    float conf = 0.3f;
    float iou = 0.45f;
    float kconf = 0.55f;
    bool plot = false;
    bool profile = false;
};

// A command line that yields no `Args`: what to print and the status the process ends with
// (2 with the error, a usage line and a `--help` hint on `err`; 0 with help or version on `out`).
struct ParseStop {
    int status = 0;
    std::string out;
    std::string err;
};

// Reads one argument vector (program name first). Pure: prints nothing, ends nothing.
std::variant<Args, ParseStop> parse_arguments(std::span<const std::string> argv);

// Stores the process's argument vector, uninterpreted. Called once, first thing in main; without
// it `parse` reads /proc/self/cmdline.
void keep_process_arguments(int argc, char** argv);

// Parses the kept argument vector into a fresh `Args`. The one sanctioned exit of the program:
// on a `ParseStop` it writes the texts and ends the process with its status. Thread-safe.
Args parse();

}  // namespace tillbrook
