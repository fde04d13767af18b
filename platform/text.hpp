// Text helpers shared by the prompts and the operations.
#pragma once

#include <string>
#include <string_view>

// Removes white space at both ends: ASCII space, \t \n \v \f \r and the
// characters Unicode counts as white space (U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not
// valid UTF-8 are never white space.
std::string trimSpace(std::string_view text);
