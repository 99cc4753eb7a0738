/*
 * Encodes an RGB picture in memory with TurboJPEG, then writes the bytes to a file through stdio.
 * Each resource is held by a unique_ptr, so every failure path frees the encoder, the JPEG buffer
 * and the file.
 */
#include "image/jpeg_write.h"

#include <turbojpeg.h>

#include <cstdio>
#include <memory>
#include <string>

namespace tillbrook {

namespace {

struct CompressorDone {
    void operator()(void* handle) const { tjDestroy(handle); }
};
struct JpegBufferDone {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
struct FileDone {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

Status write_jpeg_file(const Picture& rgb, int quality, const std::filesystem::path& path) {
    if (rgb.channels != 3 || rgb.width == 0 || rgb.height == 0 ||
        rgb.pixels.size() < std::size_t(rgb.width) * rgb.height * 3)
        return fail("Cannot encode an empty or non-RGB picture as JPEG");
    std::unique_ptr<void, CompressorDone> compressor(tjInitCompress());
    if (!compressor) return fail("Cannot create a JPEG encoder");
    unsigned char* raw = nullptr;
    unsigned long size = 0;
    // Flags 0 selects the library's default DCT, and the stride is row_bytes because Picture rows
    // are unpadded.
    int rc = tjCompress2(compressor.get(), rgb.pixels.data(), int(rgb.width), int(rgb.row_bytes()),
                         int(rgb.height), TJPF_RGB, &raw, &size, TJSAMP_420, quality, 0);
    // Owns the encoder's buffer even when encoding fails.
    std::unique_ptr<unsigned char, JpegBufferDone> jpeg(raw);
    if (rc != 0) return fail(std::string("JPEG encoding failed: ") + tjGetErrorStr2(compressor.get()));

    std::unique_ptr<std::FILE, FileDone> file(std::fopen(path.c_str(), "wb"));
    if (!file) return fail("Cannot create " + path.string());
    if (std::fwrite(jpeg.get(), 1, size, file.get()) != size) return fail("Cannot write " + path.string());
    // Closed explicitly after release from its owner, which avoids a second fclose, because a
    // failing close can mean buffered bytes never reached the file.
    if (std::fclose(file.release()) != 0) return fail("Cannot write " + path.string());
    return success();
}

}  // namespace tillbrook
