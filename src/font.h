#pragma once
// The font of the plotting step: "Arial.ttf", found in the user's configuration directory or the
// working directory, or downloaded once into the working directory.

#include <string_view>

#include "console.h"
#include "image/draw.h"
#include "result.h"

namespace tillbrook {

// The HTTPS address the font is downloaded from, fixed at build time (CMake cache variable
// TILLBROOK_FONT_URL).
std::string_view default_font_source();

// Looks for the font, in order, at
//   A: <configuration home>/Ultralytics/Arial.ttf (XDG_CONFIG_HOME, else $HOME/.config),
//   B: Arial.ttf in the working directory;
// when neither exists, downloads `source` (500-second timeout, "Content-Length" required, at
// most that many bytes kept) into B, printing "Downloading font..." and "Font saved at: ..." to
// `console`. B is written to a temporary file in the working directory and renamed into place, so
// concurrent first downloads each leave a whole file. Reads the font whole and loads it.
Result<Font> find_or_fetch_font(std::string_view source, const ConsoleSink& console);

// The same with the build-time source, printing to standard output.
Result<Font> find_or_fetch_font();

}  // namespace tillbrook
