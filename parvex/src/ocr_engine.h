#pragma once
// The OCR engine's public face: build an engine from two loaded models, prepare a picture,
// and read its text (text detection -> layout analysis -> text recognition).

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "ctc.h"
#include "detection.h"
#include "geometry.h"
#include "model.h"
#include "recognition.h"
#include "result.h"
#include "tensor.h"

namespace parvex {

struct OcrEngineParams {
    std::optional<Model> detector_model;    // absent: the engine cannot detect
    std::optional<Model> recognizer_model;  // absent: the engine cannot recognise
    CtcSearch ctc_search;
    // Detection reports per-operator timings and recognition prints one line per batch.
    bool debug_output = false;
    // Where debug output goes (standard output when not set).
    std::ostream* debug_stream = nullptr;
};

// Immutable after construction; its operations may run concurrently.
class OcrEngine {
public:
    // Builds the detector and recogniser of the models given; passes their errors on. Models
    // given are released when construction fails.
    static Result<OcrEngine> create(OcrEngineParams params);

    // [C, H, W] picture (samples 0..1, C = 1, 3 or 4) -> the prepared [1, H, W] image.
    Result<Tensor> prepare_input(const TensorView& image) const;

    // Word rectangles of the prepared image. Fails with "Detection model not loaded" without
    // a detector.
    Result<std::vector<RotatedRect>> detect_words(const TensorView& prepared) const;

    // The text of the prepared image: its readable lines in reading order joined by "\n";
    // empty when nothing is read. The recogniser is required only once detection and layout
    // analysis have run ("Recognition model not loaded").
    Result<std::string> get_text(const TensorView& prepared) const;

private:
    OcrEngine() = default;
    std::ostream& debug_stream() const;

    std::optional<TextDetector> text_detector_;
    std::optional<TextRecognizer> text_recognizer_;
    CtcSearch ctc_search_;
    bool debug_output_ = false;
    std::ostream* debug_stream_ = nullptr;
};

}  // namespace parvex
