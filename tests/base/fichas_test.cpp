/*
 * Checks how rows of the trabajos and destinos tables become records, and how the records turn
 * back into JSON. The helpers insert rows with direct SQL, so the tests can store empty, broken or
 * oddly shaped text and see which fallback value replaces it. Other tests compare the record's
 * fields with the live table columns, feed in incomplete rows, and check the order of the lists
 * and the result for unknown ids.
 */
#include "base/fichas.h"

#include <gtest/gtest.h>

#include "comun/comun.h"

using namespace tresol;
using namespace tresol::base;

namespace {

class Fichas : public pruebas::ConDatos {};

// Without a column name the value is ignored and the table's defaults apply. The name is joined
// into the SQL because a column can't be a bound parameter, so pass only fixed names; the value
// itself is bound.
int64_t nuevo_trabajo(const std::string& nombre, const std::string& columna = "",
                      const Json& valor = nullptr) {
  if (columna.empty())
    return ejecutar("INSERT INTO trabajos (nombre, creado) VALUES (?, 1.5)", {nombre});
  return ejecutar("INSERT INTO trabajos (nombre, creado, " + columna + ") VALUES (?, 1.5, ?)",
                  {nombre, valor});
}

// The configuration is stored as the text given, which lets a test write something that is not
// JSON.
int64_t nuevo_destino(const std::string& nombre, const std::string& config) {
  return ejecutar("INSERT INTO destinos (nombre, tipo, config, creado) VALUES (?, 'ftp', ?, 2.0)",
                  {nombre, config});
}

// Keeps the order of the map, so the comparisons with columnas() also check the order of the
// fields.
std::vector<std::string> claves(const Json& mapa) {
  std::vector<std::string> r;
  for (auto it = mapa.begin(); it != mapa.end(); ++it) r.push_back(it.key());
  return r;
}

std::vector<std::string> columnas(const std::string& tabla) {
  std::vector<std::string> r;
  for (const auto& f : filas("SELECT name FROM pragma_table_info(?) ORDER BY cid", {tabla}))
    r.push_back(f["name"]);
  return r;
}

// Every stored text of a JSON, kind or flag column and what the record holds.
TEST_F(Fichas, CadaColumnaDelTrabajoConSuValorDeReserva) {
  // The fallback for programacion whenever its text is empty, broken or the JSON word null.
  const Json manual = {{"tipo", "manual"}};
  const Json horas = {{"tipo", "horas"}, {"cada_horas", 6}};
  struct Caso {
    std::string columna;
    Json guardado;
    Json leido;
  };
  // Text such as "null" or "[" is stored as a string, while nullptr stores a real SQL NULL. A flag
  // counts as true for any number tried other than 0, so 2 reads as true. The object stored in
  // origenes comes back as an object, which code that walks the sources must allow for.
  const Caso casos[] = {
      {"origenes", "[]", Json::array()},
      {"origenes", "", Json::array()},
      {"origenes", "no es json", Json::array()},
      {"origenes", "null", Json::array()},
      {"origenes", "{}", Json::object()},  // taken unchanged: no shape check
      {"origenes", R"(["/home/ana", "/srv/ñ"])", Json::array({"/home/ana", "/srv/ñ"})},
      {"exclusiones", "[", Json::array()},
      {"exclusiones", R"(["*.iso"])", Json::array({"*.iso"})},
      {"programacion", "null", manual},
      {"programacion", "", manual},
      {"programacion", "{roto", manual},
      {"programacion", horas.dump(), horas},
      {"bd", "{}", Json::object()},
      {"bd", "roto", Json::object()},
      {"bd", R"({"clave": "aesgcm:AAAA"})", Json{{"clave", "aesgcm:AAAA"}}},
      {"tipo", "", "ficheros"},
      {"tipo", "bd", "bd"},
      {"tiempo_real", 0, false},
      {"tiempo_real", 1, true},
      {"tiempo_real", 2, true},
      {"borrar_en_destino", 0, false},
      {"borrar_en_destino", 2, true},
      {"activo", 0, false},
      {"activo", 1, true},
      {"destino_id", nullptr, nullptr},
      {"destino_id", 7, 7},
      {"proxima", 1700000000.5, 1700000000.5},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.columna + " = " + c.guardado.dump());
    // A new row for each case, so one stored value can't affect the next; the other columns keep
    // their defaults.
    const int64_t id = nuevo_trabajo("t", c.columna, c.guardado);
    const auto t = trabajo(id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->a_json()[c.columna], c.leido);
  }
}

TEST_F(Fichas, UnTrabajoLeidoEsSuFilaEnElOrdenDeLasColumnas) {
  const int64_t id = nuevo_trabajo("Fotos");
  const auto t = trabajo(id);
  ASSERT_TRUE(t);
  const Json j = t->a_json();
  // Compared with the live table, not a fixed list: a column added by a migration but not to the
  // record makes this fail.
  EXPECT_EQ(claves(j), columnas("trabajos"));
  EXPECT_EQ(j, (Json{{"id", id},
                     {"nombre", "Fotos"},
                     {"origenes", Json::array()},
                     {"exclusiones", Json::array()},
                     {"destino_id", nullptr},
                     {"carpeta_destino", ""},
                     {"compresion", "max"},
                     {"programacion", {{"tipo", "manual"}}},
                     {"tiempo_real", false},
                     {"intervalo_min", 5},
                     {"borrar_en_destino", false},
                     {"activo", true},
                     {"proxima", nullptr},
                     {"creado", 1.5},
                     {"tipo", "ficheros"},
                     {"bd", Json::object()}}));
  // Creation time must stay a real number; the comparison above might also accept an equal
  // integer.
  EXPECT_TRUE(j["creado"].is_number_float());
  // An absent value is an empty optional in the record and null in its JSON.
  EXPECT_FALSE(t->destino_id.has_value());
  EXPECT_FALSE(t->proxima.has_value());
}

// A row from another query (a join, a v1 store) may lack columns or hold nulls.
TEST_F(Fichas, UnaFilaIncompletaTomaLosValoresDeReserva) {
  // No columns at all means no record, which differs from a row with some columns missing.
  EXPECT_FALSE(FichaTrabajo::desde_fila(Json::object()));
  EXPECT_FALSE(FichaTrabajo::desde_fila(nullptr));
  EXPECT_FALSE(FichaDestino::desde_fila(Json::object()));
  // Mixes both gaps: origenes and programacion are present but null, while tipo and bd are
  // missing. Each must end with the same fallback as broken text.
  const auto t = FichaTrabajo::desde_fila(
      Json{{"id", 3}, {"nombre", "x"}, {"origenes", nullptr}, {"programacion", nullptr}, {"activo", 1}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->origenes, Json::array());
  EXPECT_EQ(t->programacion, (Json{{"tipo", "manual"}}));
  EXPECT_EQ(t->tipo, "ficheros");
  EXPECT_EQ(t->bd, Json::object());
  EXPECT_TRUE(t->activo);
}

TEST_F(Fichas, ConfigDelDestinoSiempreEsUnMapa) {
  // Stricter than origenes of a job: "[1, 2]" and "5" are valid JSON, but they are not maps, so
  // they also become an empty one.
  const std::pair<std::string, Json> casos[] = {
      {"{}", Json::object()},
      {"roto", Json::object()},
      {"", Json::object()},
      {"null", Json::object()},
      {"[1, 2]", Json::object()},
      {"5", Json::object()},
      {R"({"servidor": "ftp.example", "clave": "aesgcm:AAAA"})",
       Json{{"servidor", "ftp.example"}, {"clave", "aesgcm:AAAA"}}},
  };
  for (const auto& [guardado, leido] : casos) {
    SCOPED_TRACE(guardado);
    const int64_t id = nuevo_destino("d", guardado);
    const auto d = destino(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->config, leido);
    // The whole record is compared, so the fallback must reach the JSON form as well as the field.
    EXPECT_EQ(d->a_json(), (Json{{"id", id}, {"nombre", "d"}, {"tipo", "ftp"}, {"config", leido}, {"creado", 2.0}}));
  }
  EXPECT_EQ(claves(destinos().front().a_json()), columnas("destinos"));
}

TEST_F(Fichas, LasListasVanPorNombreSinMayusculasSoloEnAscii) {
  // Inserted out of order, so the expected result can't come from insertion order.
  for (const char* n : {"beta", "Ángel", "Alpha", "gamma"}) {
    nuevo_trabajo(n);
    nuevo_destino(n, "{}");
  }
  // "Ángel" goes last because only ASCII letters are folded: its first UTF-8 byte, 0xC3, is
  // greater than that of any ASCII letter.
  const std::vector<std::string> orden = {"Alpha", "beta", "gamma", "Ángel"};
  std::vector<std::string> t, d;
  for (const auto& f : trabajos()) t.push_back(f.nombre);
  for (const auto& f : destinos()) d.push_back(f.nombre);
  EXPECT_EQ(t, orden);
  EXPECT_EQ(d, orden);
}

TEST_F(Fichas, UnIdQueNoExisteNoDaFicha) {
  // With no such row the lookups return an empty result instead of throwing, and the lists come
  // back empty.
  EXPECT_FALSE(trabajo(99));
  EXPECT_FALSE(destino(99));
  EXPECT_TRUE(trabajos().empty());
  EXPECT_TRUE(destinos().empty());
}

}  // namespace
