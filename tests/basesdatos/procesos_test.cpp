/*
 * Checks the text helpers for running programs against fixed strings, without starting any
 * process: quoting a Windows command line, repairing UTF-8, trimming, picking the last line and
 * encoding a PowerShell script. The tests share no state, so their order is free.
 */
#include "basesdatos/procesos.h"

#include "comun/comun.h"

namespace tresol::basesdatos {
namespace {

TEST(LineaWindows, ComillasYBarrasComoLasDeshaceElRuntime) {
  struct Caso {
    std::vector<std::string> args;
    std::string linea;
  };
  const std::vector<Caso> casos = {
      {{"a", "b c", ""}, "a \"b c\" \"\""},
      {{"a\"b"}, "a\\\"b"},
      {{"a\\\"b"}, "a\\\\\\\"b"},
      {{"c:\\ruta\\"}, "c:\\ruta\\"},
      {{"c:\\mi ruta\\"}, "\"c:\\mi ruta\\\\\""},
      {{"a\tb"}, "\"a\tb\""},
  };
  for (const auto& c : casos) EXPECT_EQ(linea_de_ordenes_windows(c.args), c.linea);
}

TEST(Texto, Utf8RecortesYLineas) {
  EXPECT_EQ(utf8_reemplazando("a\xC3\xB1" "b"), "a\xC3\xB1" "b");
  EXPECT_EQ(utf8_reemplazando("\xE2\x82"), "\xEF\xBF\xBD");         // one truncated sequence
  EXPECT_EQ(utf8_reemplazando("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: two bytes
  EXPECT_EQ(recortar("\xC2\xA0 x y\t\n\xE2\x80\xA8"), "x y");
  EXPECT_EQ(recortar(" \n "), "");
  EXPECT_EQ(ultima_linea("a\r\nb\x0B" "c\xE2\x80\xA9{}"), "{}");
  EXPECT_EQ(ultima_linea("solo"), "solo");
}

// ---- The PowerShell bridge ------------------------------------------------------

TEST(PowerShell, OrdenDeSieteArgumentosConElGuionEnUtf16) {
  // "h", "ñ" and a character above U+FFFF (a surrogate pair in UTF-16).
  EXPECT_EQ(_codificar_powershell("h\xC3\xB1\xF0\x9F\x98\x80"), "aADxAD3YAN4=");
  const auto orden = _orden_powershell("x");
  EXPECT_EQ(orden, (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                             "Bypass", "-EncodedCommand", "eAA="}));
}

}  // namespace
}  // namespace tresol::basesdatos
