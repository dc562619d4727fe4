#include "base/blancos.h"

#include <gtest/gtest.h>

#include <string>

namespace tresol::base {
namespace {

TEST(Blancos, SeQuitanLosDeUnicodeALosExtremosYNadaMas) {
  struct Caso {
    std::string texto, esperado;
  };
  const Caso casos[] = {
      {" \t\n\r\v\fa b\x1c\x1f", "a b"},
      {"\u00A0Fotos\u3000", "Fotos"},
      {"\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200Ax\u2028\u2029\u202F\u205F\u1680\u0085",
       "x"},
      {"\u00A0", ""},
      {"", ""},
      {"a\u00A0\u3000b", "a\u00A0\u3000b"},  // inside, blanks stay
      {"\u200Bx\u200B", "\u200Bx\u200B"},    // a zero-width space is not a blank
      {"\uFEFFx", "\uFEFFx"},
      {"x\xC2", "x\xC2"},                    // half a character stays as it is
      {"\xA0x\xA0", "\xA0x\xA0"},            // a lone continuation byte is no blank
      {"\xC0\xA0x", "\xC0\xA0x"},            // nor an overlong space
      {"\xE3\x80x", "\xE3\x80x"},
      {"ñ\u00A0", "ñ"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(::testing::PrintToString(c.texto));
    EXPECT_EQ(recortar_blancos(c.texto), c.esperado);
  }
}

}  // namespace
}  // namespace tresol::base
