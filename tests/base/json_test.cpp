/*
 * Checks the text json_python writes, the truth value verdadero gives to a JSON value, and the
 * nesting depth json_leer accepts. Each test walks a table of inputs and expected results, and the
 * tests share no state.
 */
#include "base/json.h"

#include <gtest/gtest.h>

using namespace tresol;

TEST(JsonPython, FormaDePython) {
  // Key b stays ahead of a, so order of insertion survives. Exponents begin below 0.0001 and at
  // 1e16: 0.00001 gives 1e-05, while 1234567890123456.0 keeps its digits.
  const std::pair<Json, std::string> casos[] = {
      {Json::parse(R"({"b": [1, 2.0, "x"], "a": {}})"), R"({"b": [1, 2.0, "x"], "a": {}})"},
      {Json(1.0), "1.0"},
      {Json(0.00001), "1e-05"},
      {Json(0.0001), "0.0001"},
      {Json(1e16), "1e+16"},
      {Json(1234567890123456.0), "1234567890123456.0"},
      {Json(1700000000.25), "1700000000.25"},
      {Json(-2.5e-7), "-2.5e-07"},
      {Json("ñ\n\"/"), R"("\u00f1\n\"/")"},
      {Json::array(), "[]"},
      {Json(nullptr), "null"},
      {Json(true), "true"},
  };
  for (const auto& [valor, texto] : casos) EXPECT_EQ(json_python(valor), texto);
  EXPECT_EQ(json_python(Json("ñ"), false), "\"ñ\"");
  // A byte that is not UTF-8 becomes the escaped replacement character instead of an exception.
  EXPECT_EQ(json_python(Json(std::string("a\xff"))), R"("a\ufffd")");
}

TEST(Verdadero, SoloLosVaciosYLosCerosSonFalsos) {
  const std::pair<Json, bool> casos[] = {
      {nullptr, false}, {false, false}, {0, false}, {0u, false}, {0.0, false}, {"", false},
      {Json::array(), false}, {Json::object(), false}, {true, true}, {-1, true}, {2u, true},
      {0.5, true}, {"0", true}, {" ", true}, {Json::array({0}), true}, {Json{{"a", nullptr}}, true},
  };
  for (const auto& [valor, esperado] : casos) EXPECT_EQ(verdadero(valor), esperado) << valor.dump();
}

TEST(JsonLeer, LaProfundidadTieneUnLimite) {
  // Even levels open an array and odd ones an object; closing runs backwards so the pairs match.
  // anidado(3) gives [{"k": [0]}].
  const auto anidado = [](int niveles) {
    std::string s;
    for (int i = 0; i < niveles; ++i) s += (i % 2 ? "{\"k\": " : "[");
    s += "0";
    for (int i = niveles - 1; i >= 0; --i) s += (i % 2 ? "}" : "]");
    return s;
  };
  struct Caso {
    std::string texto;
    bool leido;
  };
  const Caso casos[] = {
      {anidado(PROFUNDIDAD_JSON), true},
      {anidado(PROFUNDIDAD_JSON + 1), false},
      {anidado(100000), false},
      // Brackets and escaped quotes inside a text are not nesting.
      {"[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]", true},
      {"{\"a\": 1", false},
  };
  for (const auto& c : casos) {
    // The longest texts run to hundreds of thousands of characters, so the trace shows just their
    // start.
    SCOPED_TRACE(c.texto.substr(0, 30));
    const Json v = json_leer(c.texto);
    EXPECT_EQ(!v.is_discarded(), c.leido);
  }
  EXPECT_EQ(json_leer(anidado(3)), Json::parse("[{\"k\": [0]}]"));
}
