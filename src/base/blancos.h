#pragma once
// White space as a typed or pasted text can hold it: ASCII's (the C locale's
// six and the four information separators), the Unicode separators and the
// no-break spaces (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Texts are UTF-8; a byte that is not part of a
// valid character is never white space.
#include <string>
#include <string_view>

namespace tresol::base {

bool es_blanco(char32_t c);

// The text without white space at either end.
std::string_view sin_blancos(std::string_view texto);
inline std::string recortar_blancos(std::string_view texto) { return std::string(sin_blancos(texto)); }

}  // namespace tresol::base
