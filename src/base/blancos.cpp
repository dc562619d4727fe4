/*
 * Trims white space from both ends of a UTF-8 text without copying it. sin_blancos moves inwards
 * while blanco_en decodes a character and es_blanco judges its code point. The result is a view
 * into the caller's text, which must outlive it.
 */
#include "base/blancos.h"

namespace tresol::base {

namespace {

// The white-space character that begins at byte i, as its length in bytes
// (0 when there is none). Every blank outside ASCII takes two or three bytes.
std::size_t blanco_en(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return es_blanco(c) ? 1 : 0;
  if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && (b(i + 1) & 0xC0) == 0x80) {
    const char32_t cp = (static_cast<char32_t>(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    // The lower bound rejects overlong forms: C0 A0 decodes to 0x20, a space, but is not valid
    // UTF-8, while C2 A0 gives 0xA0 and counts as two bytes.
    return cp >= 0x80 && es_blanco(cp) ? 2 : 0;
  }
  if ((c & 0xF0) == 0xE0 && i + 2 < s.size() && (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80) {
    const char32_t cp =
        (static_cast<char32_t>(c & 0x0F) << 12) | (static_cast<char32_t>(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    return cp >= 0x800 && es_blanco(cp) ? 3 : 0;
  }
  return 0;
}

}  // namespace

bool es_blanco(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view sin_blancos(std::string_view s) {
  std::size_t ini = 0;
  while (ini < s.size()) {
    const std::size_t n = blanco_en(s, ini);
    if (n == 0) break;
    ini += n;
  }
  std::size_t fin = s.size();
  while (fin > ini) {
    std::size_t n = 0;
    // Going backwards the length is unknown, so 1 to 3 bytes are tried, and the match must end
    // exactly at fin. For E3 80 80 (U+3000) only k = 3 fits.
    for (std::size_t k = 1; k <= 3 && k <= fin - ini && n == 0; ++k)
      if (blanco_en(s, fin - k) == k) n = k;
    if (n == 0) break;
    fin -= n;
  }
  return s.substr(ini, fin - ini);
}

}  // namespace tresol::base
