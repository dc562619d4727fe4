/*
 * Checks how settings are stored as JSON text, one row per key, and read back singly with ajuste()
 * or together with ajustes(). The tests write through guardar_ajuste(), or by direct SQL where the
 * text must be invalid, and then compare the raw column with what both readers return. They cover
 * defaults without rows, number types, stored nulls and the order of the keys.
 */
#include "base/ajustes.h"

#include <gtest/gtest.h>

#include "comun/comun.h"

using namespace tresol;
using namespace tresol::base;

namespace {

class Ajustes : public pruebas::ConDatos {};

// Keeps the order of the map, so comparing the result checks the order of the keys as well as
// their presence.
std::vector<std::string> claves(const Json& mapa) {
  std::vector<std::string> r;
  for (auto it = mapa.begin(); it != mapa.end(); ++it) r.push_back(it.key());
  return r;
}

// The order is part of the expectation, since it is compared as a sequence with the keys from
// ajustes().
const std::vector<std::string> CLAVES_POR_DEFECTO = {
    "notificar_escritorio", "notificar_tiempo_real", "correo_activo", "correo_cuando",
    "smtp_servidor", "smtp_puerto", "smtp_seguridad", "smtp_usuario", "smtp_clave",
    "correo_remitente", "correo_destinatario", "pausar_pantalla_completa", "pausar_bateria",
    "bateria_minima", "reintentos_bloqueados", "actualizar_auto", "exclusiones_globales",
    "hilos_red", "bienvenida_vista"};

std::string texto_guardado(const std::string& clave) {
  // Reads the column directly, past the JSON parsing of ajuste(). The row must exist, because the
  // result is dereferenced unchecked.
  return (*fila("SELECT valor FROM ajustes WHERE clave=?", {clave}))["valor"];
}

TEST_F(Ajustes, SinFilasSonLosDiecinueveValoresPorDefectoEnOrden) {
  const Json a = ajustes();
  EXPECT_EQ(claves(a), CLAVES_POR_DEFECTO);
  EXPECT_EQ(a, AJUSTES_POR_DEFECTO());
  EXPECT_EQ(a["exclusiones_globales"].size(), 9u);
  EXPECT_EQ(a["exclusiones_globales"][1], "~$*");
  EXPECT_EQ(ajuste("hilos_red"), 4);
  // Checked apart from the value, because 4 and 4.0 can compare equal.
  EXPECT_TRUE(ajuste("hilos_red").is_number_integer());
  EXPECT_EQ(ajuste("smtp_seguridad"), "starttls");
  // A key with neither a row nor a default reads as null, just like an unknown one.
  EXPECT_TRUE(ajuste("version_conocida").is_null());
  EXPECT_TRUE(ajuste("no_existe").is_null());
}

// Stored text in Python's form, and what both readers give back.
TEST_F(Ajustes, SeGuardanEnFormaDePythonYSeLeenIgual) {
  struct Caso {
    std::string clave;
    Json valor;
    std::string guardado;
  };
  const Caso casos[] = {
      {"correo_remitente", "Música", "\"Música\""},
      {"bateria_minima", 40, "40"},
      {"correo_activo", true, "true"},
      {"smtp_puerto", 2.0, "2.0"},
      {"exclusiones_globales", Json::array({"a", "b"}), R"(["a", "b"])"},
      {"novedades_pendientes", Json{{"version", "1.0"}, {"de", "0.9"}, {"notas", "ñ\n"}},
       R"({"version": "1.0", "de": "0.9", "notas": "ñ\n"})"},
      {"version_conocida", "1.2.3", "\"1.2.3\""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.clave);
    guardar_ajuste(c.clave, c.valor);
    // Fixes the exact text: a space after each comma and colon, accented letters unescaped, and
    // the line break as an escape.
    EXPECT_EQ(texto_guardado(c.clave), c.guardado);
    const Json leido = ajuste(c.clave);
    EXPECT_EQ(leido, c.valor);
    EXPECT_EQ(leido.is_number_float(), c.valor.is_number_float());  // 2.0 stays a real, 40 an integer
  }
  const Json a = ajustes();
  std::vector<std::string> esperadas = CLAVES_POR_DEFECTO;
  esperadas.push_back("novedades_pendientes");
  esperadas.push_back("version_conocida");
  EXPECT_EQ(claves(a), esperadas);  // defaults keep their place, the rest follow
  EXPECT_EQ(a["bateria_minima"], 40);
  EXPECT_EQ(a["hilos_red"], 4);
  EXPECT_EQ(a["correo_remitente"], "Música");
}

TEST_F(Ajustes, UnNuloGuardadoEsNuloYNoElValorPorDefecto) {
  guardar_ajuste("novedades_pendientes", Json{{"version", "2"}});
  guardar_ajuste("novedades_pendientes", nullptr);  // replaces
  guardar_ajuste("hilos_red", nullptr);
  EXPECT_EQ(texto_guardado("novedades_pendientes"), "null");
  EXPECT_TRUE(ajuste("novedades_pendientes").is_null());
  EXPECT_TRUE(ajuste("hilos_red").is_null());
  const Json a = ajustes();
  // Presence is checked first, since ajuste() alone can't tell a stored null from a missing key.
  ASSERT_TRUE(a.contains("novedades_pendientes"));
  EXPECT_TRUE(a["novedades_pendientes"].is_null());
  EXPECT_TRUE(a["hilos_red"].is_null());
  // Three saves but two rows: the second save of novedades_pendientes replaced the first.
  EXPECT_EQ(fila("SELECT COUNT(*) AS n FROM ajustes")->at("n"), 2);
}

TEST_F(Ajustes, UnTextoQueNoEsJsonSeDevuelveTalCual) {
  // Inserted with SQL because guardar_ajuste() would encode the text as valid JSON.
  ejecutar("INSERT INTO ajustes(clave, valor) VALUES('correo_cuando', 'abc'), ('propia', '[1,')");
  EXPECT_EQ(ajuste("correo_cuando"), "abc");
  EXPECT_EQ(ajuste("propia"), "[1,");
  const Json a = ajustes();
  EXPECT_EQ(a["correo_cuando"], "abc");
  EXPECT_EQ(a["propia"], "[1,");
}

}  // namespace
