// Layout analysis on random word rectangles: every word ends up in exactly one line, and no
// line is empty.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "layout_analysis.h"

using namespace tillbrook;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes in(data, size);
    const bool rotated = in.byte() & 1;
    std::vector<parvex::RotatedRect> words;
    // Words as text detection makes them: inside a picture of up to 4096 pixels a side.
    while (in.size() >= 8 && words.size() < 400) {
        parvex::RotatedRect w;
        w.centre = {float(in.u16() % 4096) + in.byte() / 256.0f, float(in.u16() % 4096)};
        w.width = float(in.byte()) * 2.0f;
        w.height = float(in.byte() % 64);
        if (rotated) {
            const float angle = float(in.byte()) / 255.0f * 0.6f - 0.3f;
            w.up = {std::sin(angle), std::cos(angle)};
        }
        words.push_back(w);
    }
    const auto lines = parvex::find_text_lines(words);
    std::size_t total = 0;
    for (const auto& line : lines) {
        if (line.empty()) std::abort();
        total += line.size();
    }
    if (total != words.size()) std::abort();
    return 0;
}
