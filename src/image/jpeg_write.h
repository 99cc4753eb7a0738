#pragma once
// Saving an RGB canvas as a JPEG file (libjpeg-turbo).

#include <filesystem>

#include "image/picture.h"
#include "result.h"

namespace tillbrook {

// Encodes an 8-bit RGB picture (channels == 3) as a baseline JPEG of `quality` (1 to 100,
// 4:2:0 chroma) and writes it to `path`, replacing any file there.
Status write_jpeg_file(const Picture& rgb, int quality, const std::filesystem::path& path);

}  // namespace tillbrook
