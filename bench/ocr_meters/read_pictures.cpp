// Reads meter pictures the way the meter route does (mask, meter image, prepared input, text),
// with both models loaded once, and prints what detection found on each. A quick way to see
// why a reading went wrong, and to compare two model builds on the same pictures.
//
//   ocr_meters_read [--debug] DMODEL RMODEL PICTURE.jpg...
//   -> per picture: "<name>\t<text with \n escaped>" and one "  word x y w h angle" line per word;
//   --debug adds the engine's per-operator detection timings and batch lines on standard error

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numbers>
#include <span>
#include <string>

#include "cls.h"
#include "file_read.h"
#include "image/jpeg.h"
#include "ocr_engine.h"

namespace {

std::optional<parvex::Model> load_model(const char* path) {
    auto bytes = tillbrook::read_whole_file_blocking(path);
    if (!bytes) {
        std::cerr << path << ": " << bytes.error().message << "\n";
        return std::nullopt;
    }
    auto model = parvex::Model::load(std::span<const std::uint8_t>(*bytes));
    if (!model) {
        std::cerr << path << ": " << model.error().message << "\n";
        return std::nullopt;
    }
    return std::move(model).value();
}

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const bool debug = argc > 1 && std::string(argv[1]) == "--debug";
    if (debug) {
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::cerr << "usage: ocr_meters_read [--debug] DMODEL RMODEL PICTURE.jpg...\n";
        return 2;
    }
    auto detector = load_model(argv[1]);
    auto recognizer = load_model(argv[2]);
    if (!detector || !recognizer) return 1;
    auto engine = parvex::OcrEngine::create(
        {std::move(detector), std::move(recognizer), parvex::CtcSearch::greedy(), debug, &std::cerr});
    if (!engine) {
        std::cerr << engine.error().message << "\n";
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        const auto started = std::chrono::steady_clock::now();
        auto bytes = tillbrook::read_whole_file_blocking(argv[i]);
        if (!bytes) {
            std::cerr << argv[i] << ": " << bytes.error().message << "\n";
            return 1;
        }
        auto picture = tillbrook::decode_jpeg(*bytes);
        if (!picture) {
            std::cerr << argv[i] << ": " << picture.error().message << "\n";
            return 1;
        }
        auto input = tillbrook::meter_image(tillbrook::mask_meter_region(*picture));
        if (!input) {
            std::cerr << argv[i] << ": " << input.error().message << "\n";
            return 1;
        }
        auto prepared = engine->prepare_input(input->view());
        if (!prepared) {
            std::cerr << argv[i] << ": " << prepared.error().message << "\n";
            return 1;
        }
        auto words = engine->detect_words(prepared->view());
        auto text = engine->get_text(prepared->view());
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        std::cout << argv[i] << "\t" << (text ? escaped(*text) : "error: " + text.error().message) << "\t" << ms << " ms\n";
        if (!words) continue;
        for (const auto& w : *words) {
            const double angle = std::atan2(w.up.x, -w.up.y) * 180.0 / std::numbers::pi;
            std::printf("  word %.0f %.0f %.0f %.0f %.1f\n", w.centre.x, w.centre.y, w.width, w.height, angle);
        }
    }
    return 0;
}
