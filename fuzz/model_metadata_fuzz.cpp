// The metadata readers on any "names" and "kpt_shape" text and any output shapes.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "model_metadata.h"

using namespace tillbrook;

// One byte picks one of four YOLOTask values by modulo; once the input is used up every read
// yields 0, so task, flags and the shape count all fall back to zero.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes in(data, size);
    const auto task = static_cast<YOLOTask>(in.byte() % 4);
    const std::uint8_t flags = in.byte();
    std::vector<std::vector<std::int32_t>> shapes(in.byte() % 4);
    for (auto& shape : shapes) {
        shape.resize(in.byte() % 5);
        // Dimensions are full 32-bit values cast to int32, so negative and huge sizes both reach
        // class_count and mask_count.
        for (auto& d : shape) d = static_cast<std::int32_t>(in.u32());
    }
    // Flag bit 0 supplies a keypoint count that is used only when keypoint_count_from finds none
    // in the text.
    const std::optional<std::uint32_t> nk = (flags & 1) ? std::optional<std::uint32_t>(in.u32()) : std::nullopt;
    const std::string_view text = in.rest();

    const auto names = class_names_from(text);
    for (const auto& name : names) {
        // Each class name must be non-empty and no longer than the text it was read from.
        if (name.empty() || name.size() > text.size()) std::abort();
    }
    const auto kpt = keypoint_count_from(text);
    const std::optional<std::size_t> name_count =
        (flags & 2) ? std::optional<std::size_t>(names.size()) : std::nullopt;
    (void)class_count(task, name_count, kpt ? kpt : nk, shapes);
    (void)mask_count(task, shapes);
    return 0;
}
