/*
 * Runs the recognitions that read a picture. cls hands the picture to the classifier with freshly
 * parsed arguments. read_meter reads text from it with an OCR engine: on every call it loads the
 * detection and recognition models from the files named on the command line. It then masks the
 * picture to the meter region, turns it into a planar float tensor and passes that through the
 * engine's prepare_input and get_text. mask_meter_region and meter_image are the two image steps,
 * linked by an RGB Picture of three bytes per pixel.
 */
#include "cls.h"

#include <boost/geometry/algorithms/area.hpp>
#include <boost/geometry/algorithms/envelope.hpp>
#include <boost/geometry/algorithms/within.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>

#include "cli.h"
#include "console.h"
#include "file_read.h"
#include "model.h"
#include "ocr_engine.h"

namespace tillbrook {

// parse reads the command line afresh on each call, so an invalid one ends the process here rather
// than returning a failure.
Result<std::string> cls(Picture picture) { return classify_picture(parse(), std::move(picture), standard_output()); }

boost::asio::awaitable<Result<std::string>> read_meter(Picture picture) {
    // Nothing is cached between calls: both model files are read and loaded again for every
    // picture.
    const Args args = parse();

    // Held in optionals so that each can be filled inside its own scope below and then moved into
    // the engine options.
    std::optional<parvex::Model> detector;
    {
        Result<std::vector<std::uint8_t>> bytes = co_await read_whole_file(args.dmodel);
        if (!bytes) co_return std::move(bytes).error();
        Result<parvex::Model> model = parvex::Model::load(std::span<const std::uint8_t>(*bytes));
        if (!model) co_return std::move(model).error();
        detector.emplace(std::move(model).value());
    }  // the file's bytes are released here
    std::optional<parvex::Model> recognizer;
    {
        Result<std::vector<std::uint8_t>> bytes = co_await read_whole_file(args.rmodel);
        if (!bytes) co_return std::move(bytes).error();
        Result<parvex::Model> model = parvex::Model::load(std::span<const std::uint8_t>(*bytes));
        if (!model) co_return std::move(model).error();
        recognizer.emplace(std::move(model).value());
    }
    Result<parvex::OcrEngine> engine = parvex::OcrEngine::create(
        {std::move(detector), std::move(recognizer), parvex::CtcSearch::greedy(), false, nullptr});
    if (!engine) co_return std::move(engine).error();

    // The masked picture always has three channels and the input's size, which is the layout
    // meter_image indexes. A failure at any step is returned as that step's own error.
    Result<parvex::Tensor> input = meter_image(mask_meter_region(picture));
    if (!input) co_return std::move(input).error();
    Result<parvex::Tensor> prepared = engine->prepare_input(input->view());
    if (!prepared) co_return std::move(prepared).error();
    Result<std::string> text = engine->get_text(prepared->view());
    if (!text) co_return std::move(text).error();
    co_return std::move(text).value();
}

namespace {

using MeterPoint = boost::geometry::model::d2::point_xy<double>;
using MeterPolygon = boost::geometry::model::polygon<MeterPoint>;
using MeterBox = boost::geometry::model::box<MeterPoint>;

// The region of interest in coordinates scaled so that the picture spans 0 to 1: the unit
// square, closed ring, no holes.
const MeterPolygon& meter_region() {
    // Corners in x-y order, listed clockwise and repeated at the end to close the ring, as
    // boost::geometry's default polygon expects.
    static const MeterPolygon region{{{0.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}, {1.0, 0.0}, {0.0, 0.0}}};
    return region;
}

// Strict point-in-region test. A region that fills its bounding box (as the unit square does)
// is tested against the box: the same answer as against the ring, at a fraction of the cost
// per pixel.
class RegionTest {
public:
    // The box shortcut is taken only when the ring has no holes and its area equals that of its
    // envelope, that is, the ring is its own bounding rectangle. Otherwise every test runs against
    // the ring.
    explicit RegionTest(const MeterPolygon& region) : region_(region) {
        const MeterBox envelope = boost::geometry::return_envelope<MeterBox>(region);
        if (region.inners().empty() && boost::geometry::area(region) == boost::geometry::area(envelope))
            box_ = envelope;
    }
    bool strictly_inside(const MeterPoint& p) const {
        return box_ ? boost::geometry::within(p, *box_) : boost::geometry::within(p, region_);
    }

private:
    // Held by reference, so the region must outlive the test; meter_region's static provides that.
    const MeterPolygon& region_;
    std::optional<MeterBox> box_;
};

}  // namespace

Picture mask_meter_region(const Picture& picture) {
    // The result is always RGB, the size of the input, and starts black. Pixels outside the
    // region, and every pixel of an unusable input, therefore stay 0.
    Picture masked{picture.width, picture.height, 3,
                   std::vector<std::uint8_t>(std::size_t(picture.width) * picture.height * 3, 0)};
    const std::uint32_t channels = picture.channels;
    // Zero channels, or storage shorter than height rows of row_bytes, gets the all-black picture
    // instead of the reads below.
    if (channels == 0 || picture.pixels.size() < picture.row_bytes() * picture.height) return masked;
    const RegionTest region(meter_region());
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            // Strictly inside: points on the boundary (column 0, row 0) stay black.
            const MeterPoint point(double(x) / double(picture.width), double(y) / double(picture.height));
            if (!region.strictly_inside(point)) continue;
            // Source rows step by row_bytes and pixels by channels; the destination is packed at
            // three bytes per pixel.
            const std::uint8_t* src = &picture.pixels[std::size_t(y) * picture.row_bytes() + std::size_t(x) * channels];
            std::uint8_t* dst = &masked.pixels[(std::size_t(y) * picture.width + x) * 3];
            // With one or two channels, the first is copied to all three as gray. With three or
            // more, the first three are copied and any further channel is dropped.
            if (channels < 3) {
                dst[0] = dst[1] = dst[2] = src[0];
            } else {
                dst[0] = src[0];
                dst[1] = src[1];
                dst[2] = src[2];
            }
        }
    }
    return masked;
}

// Turns interleaved RGB bytes into a channel-first tensor of shape 3 by height by width with
// values from 0 to 1. Channel c of pixel i goes to index c * plane + i, and a byte of 51 becomes
// 0.2.
Result<parvex::Tensor> meter_image(Picture rgb_image) {
    const std::size_t width = rgb_image.width, height = rgb_image.height;
    // The indexing below takes packed three-byte pixels, so storage shorter than width * height *
    // 3 fails before the tensor is allocated.
    if (rgb_image.pixels.size() < width * height * 3) return fail("storage too short");
    parvex::Tensor out({3, height, width});
    const std::span<float> dst = out.data();
    const std::uint8_t* src = rgb_image.pixels.data();
    const std::size_t plane = width * height;
    for (std::size_t i = 0; i < plane; ++i)
        for (std::size_t c = 0; c < 3; ++c) dst[c * plane + i] = static_cast<float>(src[i * 3 + c]) / 255.0f;
    return out;
}

}  // namespace tillbrook
