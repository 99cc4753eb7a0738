#pragma once
// The recognition entries the handlers call. Each builds its models from the command line,
// runs once and releases everything before it returns; nothing is cached.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "image/picture.h"
#include "result.h"

namespace parvex {
class Tensor;
}

namespace tillbrook {

// Classifies one picture with the image model named by `--model`. On success: one line per
// ranked class (at most five), "<name> <score with two decimals>%\n", best first.
// Runs on the calling thread without yielding.
Result<std::string> cls(Picture picture);

// Reads the text of a meter picture with the OCR models named by `--dmodel` and `--rmodel`;
// lines joined by "\n". The two model files are read on the runtime's blocking pool while
// the calling coroutine waits; everything else runs on the calling worker thread.
boost::asio::awaitable<Result<std::string>> read_meter(Picture picture);

// The meter picture with every pixel outside the region of interest (the open unit square in
// coordinates x / width, y / height) black: as RGB, its first column and first row black.
// Grey pixels become equal red, green and blue; alpha is dropped.
Picture mask_meter_region(const Picture& picture);

// An 8-bit RGB picture as the OCR engine's input: [3, height, width], samples / 255, channel
// 0 red. Fails with "storage too short" when the pixels are fewer than width * height * 3.
Result<parvex::Tensor> meter_image(Picture rgb_image);

}  // namespace tillbrook
