#pragma once
// Shortest decimal texts of 32-bit floats: the fewest significant digits that read back to the
// same float.

#include <string>

namespace tillbrook {

// Console form of a float inside a record dump: always a digit after the point ("1.0", "0.7"),
// exponent form for magnitudes below 1e-4 (other than 0) and from 1e16 up ("1e-5", "1.5e16").
// Non-finite values read "NaN", "inf", "-inf".
std::string float_debug_text(float value);

// Plain form: fixed notation, no point for whole values ("0.3", "0.55", "1", "0.00001").
std::string float_display_text(float value);

}  // namespace tillbrook
