/*
 * Wraps libjpeg-turbo's TurboJPEG API for whole-image decoding and encoding. Each call creates its
 * own handle, owned by a unique_ptr that calls tjDestroy, so no state is shared between calls.
 * Failures carry the library's error text through fail.
 */
#include "image/jpeg.h"

#include <memory>
#include <string>

#include <turbojpeg.h>

namespace tillbrook {
namespace {

struct HandleDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

struct BufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// Reads the message for this handle's last failure, so it runs while the handle is still alive.
Error decoder_error(void* handle) { return fail(tjGetErrorStr2(handle)); }

}  // namespace

Result<Picture> decode_jpeg(std::span<const std::uint8_t> bytes) {
    Handle handle(tjInitDecompress());
    // Without a handle, the error text comes from the library's global error string.
    if (!handle) return fail(tjGetErrorStr2(nullptr));
    if (bytes.empty()) return fail("Not a JPEG file: the data is empty");
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle.get(), bytes.data(), bytes.size(), &width, &height, &subsampling, &colorspace) != 0) {
        return decoder_error(handle.get());
    }
    const bool grey = colorspace == TJCS_GRAY;
    const std::uint32_t channels = grey ? 1 : 3;
    // The 64-bit product cannot overflow. E.g. 30000 x 30000 RGB is 2.7e9 bytes, above the 512 MiB
    // limit, so it is refused before any allocation.
    const std::uint64_t size = std::uint64_t(width) * std::uint64_t(height) * channels;
    if (size > kMaxDecodedBytes) return fail("Memory limit exceeded");
    Picture picture;
    picture.width = static_cast<std::uint32_t>(width);
    picture.height = static_cast<std::uint32_t>(height);
    picture.channels = channels;
    picture.pixels.resize(size);
    // Greyscale files decode to one byte a pixel and every other colourspace is requested as RGB.
    // Pitch 0 in the decode call packs rows at width times pixel size, matching Picture's unpadded
    // layout.
    const int format = grey ? TJPF_GRAY : TJPF_RGB;
    // A progressive file may repeat scans without bound, each one a pass over the whole
    // picture: a few kilobytes could keep a worker busy for minutes. Past 500 scans the
    // decoder stops with "Progressive JPEG image has more than 500 scans".
    if (tjDecompress2(handle.get(), bytes.data(), bytes.size(), picture.pixels.data(), width, 0, height, format,
                      TJFLAG_ACCURATEDCT | TJFLAG_LIMITSCANS) != 0) {
        // A warning (e.g. a truncated file) still leaves a usable picture.
        if (tjGetErrorCode(handle.get()) != TJERR_WARNING) return decoder_error(handle.get());
    }
    return picture;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const Picture& picture, int quality) {
    int format = 0;
    int subsampling = TJSAMP_420;
    switch (picture.channels) {
        // Grey input uses grey subsampling; the colour formats keep the 4:2:0 default.
        case 1: format = TJPF_GRAY, subsampling = TJSAMP_GRAY; break;
        case 3: format = TJPF_RGB; break;
        case 4: format = TJPF_RGBA; break;
        default: return fail("unsupported number of channels: " + std::to_string(picture.channels));
    }
    if (picture.width == 0 || picture.height == 0) return fail("cannot encode an empty picture");
    // The encoder reads row_bytes * height bytes, so the buffer must match exactly.
    if (picture.pixels.size() != picture.row_bytes() * picture.height) return fail("picture buffer has the wrong size");
    Handle handle(tjInitCompress());
    if (!handle) return fail(tjGetErrorStr2(nullptr));
    unsigned char* raw = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(handle.get(), picture.pixels.data(), static_cast<int>(picture.width),
                               static_cast<int>(picture.row_bytes()), static_cast<int>(picture.height), format, &raw,
                               &size, subsampling, quality, TJFLAG_ACCURATEDCT);
    // Takes ownership of whatever buffer the encoder allocated, on failure as well as success.
    std::unique_ptr<unsigned char, BufferDeleter> owned(raw);
    if (rc != 0) return decoder_error(handle.get());
    // Copies into a vector so the tjFree-owned buffer is released at scope exit.
    return std::vector<std::uint8_t>(raw, raw + size);
}

}  // namespace tillbrook
