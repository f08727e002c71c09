#pragma once
// Number rounding and the clean-up of JSON values before they are sent.
#include "core/common/json_fwd.h"

namespace pl::common {

// The value written in fixed-point with `digits` decimals (the exact binary value rounded to
// the nearest, ties to even) and read back: Round(2.675, 2) == 2.67. Negative digits give 0.
double Round(double value, int digits);

// Turns every byte string (binary) inside the value into text, walking into arrays and
// objects; changes the value in place and gives it back.
Json& LocateRecursive(Json& value);

}  // namespace pl::common
