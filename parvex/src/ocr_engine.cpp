/*
 * Builds an engine from optional detection and recognition models and reads text in three stages.
 * detect_words turns the detector's text-pixel scores into word rectangles, find_text_lines groups
 * them into lines, and the recogniser reads those lines; get_text joins the recognised characters
 * as UTF-8.
 */
#include "ocr_engine.h"

#include <iostream>

#include "layout_analysis.h"
#include "preprocess.h"

namespace parvex {

namespace {

// Encodes one code point as UTF-8 according to its range. For example, U+00E9 becomes 0xC3 0xA9
// and U+20AC becomes 0xE2 0x82 0xAC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

Result<OcrEngine> OcrEngine::create(OcrEngineParams params) {
    OcrEngine engine;
    // Each model is moved into its detector or recogniser. On failure create returns at once, and
    // the engine is destroyed along with anything already built.
    if (params.detector_model) {
        Result<TextDetector> detector = TextDetector::from_model(std::move(*params.detector_model));
        if (!detector) return std::move(detector).error();
        engine.text_detector_.emplace(std::move(detector).value());
    }
    if (params.recognizer_model) {
        Result<TextRecognizer> recognizer = TextRecognizer::from_model(std::move(*params.recognizer_model));
        if (!recognizer) return std::move(recognizer).error();
        engine.text_recognizer_.emplace(std::move(recognizer).value());
    }
    engine.ctc_search_ = params.ctc_search;
    engine.debug_output_ = params.debug_output;
    engine.debug_stream_ = params.debug_stream;
    return engine;
}

std::ostream& OcrEngine::debug_stream() const { return debug_stream_ ? *debug_stream_ : std::cout; }

Result<Tensor> OcrEngine::prepare_input(const TensorView& image) const { return prepare_image(image); }

Result<std::vector<RotatedRect>> OcrEngine::detect_words(const TensorView& prepared) const {
    if (!text_detector_) return tillbrook::fail("Detection model not loaded");
    Result<Tensor> scores = text_detector_->detect_text_pixels(prepared, debug_output_, debug_stream());
    if (!scores) return std::move(scores).error();
    // The score map is reduced to word rectangles using the detector's own probability threshold
    // and minimum box area.
    return find_word_rects(scores->view(), text_detector_->text_probability_threshold(),
                           text_detector_->min_box_area());
}

Result<std::string> OcrEngine::get_text(const TensorView& prepared) const {
    Result<std::vector<RotatedRect>> words = detect_words(prepared);
    if (!words) return std::move(words).error();
    const std::vector<TextLine> lines = find_text_lines(*words);
    // Detection and layout analysis run before this check, so an engine with no detector reports
    // the detection error first.
    if (!text_recognizer_) return tillbrook::fail("Recognition model not loaded");

    const RecognitionSettings settings{debug_output_, ctc_search_, &debug_stream()};
    auto read = text_recognizer_->recognize_text_lines(prepared, lines, settings);
    if (!read) return std::move(read).error();

    std::string text;
    bool first = true;
    // Lines the recogniser could not read are skipped entirely. first puts "\n" only between
    // emitted lines, so the text neither starts nor ends with one.
    for (const std::optional<RecognizedLine>& line : *read) {
        if (!line) continue;
        if (!first) text += '\n';
        first = false;
        for (const RecognizedChar& c : *line) append_utf8(text, c.ch);
    }
    return text;
}

}  // namespace parvex
