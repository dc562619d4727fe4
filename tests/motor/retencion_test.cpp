// Which dump versions the retention keeps, by local day and ISO week, and how
// it removes the others through the destination.
#include "motor/retencion.h"

#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ayudas.h"
#include "base/fichas.h"
#include "comun/comun.h"
#include "destinos/carpeta.h"
#include "destinos/destino.h"
#include "motor/copia_bd.h"

namespace fs = std::filesystem;

namespace tresol::pruebas {
namespace {

using motor::Conservacion;

// Epoch seconds of a local date and time.
double local(int a, int m, int d, int h = 12, int mi = 0, int s = 0) {
  struct tm tm {};
  tm.tm_year = a - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<double>(::mktime(&tm));
}

constexpr double DIA = 86400;

TEST(Retencion, DiasYSemanasDeLaConfiguracion) {
  const std::vector<std::pair<Json, Conservacion>> casos = {
      {Json::object(), {7, 4}},
      {Json{{"conservar_dias", 0}, {"conservar_semanas", 0}}, {7, 0}},
      {Json{{"conservar_dias", nullptr}, {"conservar_semanas", nullptr}}, {7, 4}},
      {Json{{"conservar_dias", ""}}, {7, 4}},
      {Json{{"conservar_dias", -3}, {"conservar_semanas", -2}}, {1, 0}},
      {Json{{"conservar_dias", "3"}, {"conservar_semanas", 10}}, {3, 10}},
      {Json(nullptr), {7, 4}},
  };
  for (const auto& [bd, esperado] : casos) EXPECT_EQ(motor::conservacion(bd), esperado) << bd;
  EXPECT_THROW(motor::conservacion(Json{{"conservar_semanas", ""}}), std::invalid_argument);
  EXPECT_THROW(motor::conservacion(Json{{"conservar_dias", "siete"}}), std::invalid_argument);
}

TEST(Retencion, SemanaIsoLocal) {
  EXPECT_EQ(motor::fecha_local(local(2024, 12, 30), "%G-%V"), "2025-01");
  EXPECT_EQ(motor::fecha_local(local(2024, 5, 1, 20, 30, 5), "%Y-%m-%d_%H%M%S"), "2024-05-01_203005");
}

// A table of versions (newest first, by date) -> the versions kept.
TEST(Retencion, VersionesQueSeQuedan) {
  const double ahora = local(2025, 1, 15, 12);  // a Wednesday
  struct Caso {
    const char* que;
    Conservacion c;
    std::vector<double> fechas;  // newest first; version i has id i
    std::set<int64_t> quedan;
    std::optional<int64_t> propia = std::nullopt;
  };
  const std::vector<Caso> casos = {
      {"una sola", {7, 4}, {ahora - 400 * DIA}, {0}},
      {"edad exactamente D", {7, 0}, {ahora, ahora - 7 * DIA, ahora - 7 * DIA - 1}, {0, 1}},
      {"edad exactamente D + 7W", {1, 1}, {ahora, ahora - 8 * DIA, ahora - 8 * DIA - 1}, {0, 1}},
      {"W = 0", {2, 0}, {ahora, ahora - DIA, ahora - 3 * DIA, ahora - 10 * DIA}, {0, 1}},
      {"dos del mismo día", {7, 4}, {ahora, ahora - 3600, ahora - DIA, ahora - DIA - 3600}, {0, 2}},
      {"un día a ambos lados de D",
       {1, 4},
       {ahora, local(2025, 1, 14, 13), local(2025, 1, 14, 11), local(2025, 1, 14, 10)},
       {0, 1}},
      {"la más nueva marca solo su día", {1, 1}, {ahora, local(2025, 1, 14, 10), local(2025, 1, 13, 10)}, {0, 1}},
      {"la más nueva más vieja que D + 7W (reloj adelantado)",
       {1, 0},
       {ahora - 30 * DIA, ahora - 30 * DIA - 3600, ahora - 40 * DIA},
       {0}},
      {"semanas de 7 y 4",
       {7, 4},
       {ahora, ahora - DIA, ahora - 2 * DIA, ahora - 6 * DIA, ahora - 8 * DIA, ahora - 9 * DIA,
        ahora - 15 * DIA, ahora - 22 * DIA, ahora - 29 * DIA, ahora - 36 * DIA},
       {0, 1, 2, 3, 4, 6, 7, 8}},
      {"fechada en el futuro", {2, 0}, {ahora + 2 * DIA, ahora, ahora - 5 * DIA}, {0, 1}},
      // The clock was set back after a version was stored: this run's own
      // version is older than it, of the same day, and still stays.
      {"la de esta copia con el reloj atrasado", {7, 0}, {ahora + 3600, ahora, ahora - 3 * DIA}, {0, 1, 2}, 1},
  };
  for (const auto& c : casos) {
    std::vector<base::Fila> filas;
    for (size_t i = 0; i < c.fechas.size(); ++i) filas.push_back(Json{{"id", int64_t(i)}, {"fecha", c.fechas[i]}});
    std::set<int64_t> quedan;
    for (size_t i = 0; i < c.fechas.size(); ++i) quedan.insert(int64_t(i));
    for (int64_t id : motor::versiones_sobrantes(filas, c.c, ahora, c.propia)) quedan.erase(id);
    EXPECT_EQ(quedan, c.quedan) << c.que;
  }
}

// A folder destination whose removals fail with a chosen text.
std::string* texto_fallo = nullptr;
class DestinoQueNoBorra : public destinos::Local {
 public:
  using destinos::Local::Local;

 protected:
  void _borrar(const std::string& rel) override {
    if (!texto_fallo->empty()) throw destinos::ErrorDestino(*texto_fallo);
    destinos::Local::_borrar(rel);
  }
};

class Poda : public ConDatos {
 protected:
  CarpetaTemporal copias;
  int64_t tid = 0;
  double ahora = local(2025, 1, 15, 12);
  std::string fallo_borrar;
  void SetUp() override {
    texto_fallo = &fallo_borrar;
    destinos::registrar("ftp", [](const Json& c, std::optional<int64_t>) { return std::make_unique<DestinoQueNoBorra>(c); });
    const int64_t did = nuevo_destino("ftp", {{"ruta", copias.ruta().string()}});
    tid = nuevo_trabajo("Bases", did, true, "bd");
  }
  void TearDown() override { destinos::registrar("ftp", nullptr); }
  int64_t version(const std::string& nombre, double fecha) {
    escribir(copias.ruta() / nombre, nombre);
    return base::ejecutar(
        "INSERT INTO volcados(trabajo_id, base, nombre_destino, fecha, tam, tam_destino) VALUES(?,?,?,?,?,?)",
        {tid, "ventas", nombre, fecha, 10, 5});
  }
  std::vector<int64_t> filas() {
    std::vector<int64_t> r;
    for (const auto& f : base::filas("SELECT id FROM volcados ORDER BY id")) r.push_back(f["id"]);
    return r;
  }
};

TEST_F(Poda, FallosAlQuitarUnaVersion) {
  std::string& texto = fallo_borrar;
  const auto t = *base::trabajo(tid);
  const std::vector<std::pair<std::string, bool>> casos = {
      {"HTTP 404 al borrar", true},
      {"El objeto NOT FOUND", true},
      {"El fichero No Existe", true},
      {"Permiso denegado", false},
  };
  for (const auto& [fallo, se_va] : casos) {
    base::ejecutar("DELETE FROM volcados");
    const int64_t nueva = version("C/ventas/nueva.sql.xz", ahora);
    const int64_t vieja = version("C/ventas/vieja.sql.xz", ahora - 3600);
    texto = fallo;
    auto conn = destinos::crear(*base::destino(*t.destino_id));
    const auto avisos = motor::podar_volcados(t, "ventas", *conn, ahora, nueva);
    if (se_va) {
      EXPECT_EQ(filas(), (std::vector<int64_t>{nueva})) << fallo;
      EXPECT_TRUE(avisos.empty()) << fallo;
    } else {
      EXPECT_EQ(filas(), (std::vector<int64_t>{nueva, vieja})) << fallo;
      EXPECT_EQ(avisos, (std::vector<motor::Incidencia>{
                            {"C/ventas/vieja.sql.xz", "error", "No se ha podido quitar una versión antigua: " + fallo}}));
    }
  }
  // Without failures the object goes with its row.
  texto.clear();
  auto conn = destinos::crear(*base::destino(*t.destino_id));
  EXPECT_TRUE(motor::podar_volcados(t, "ventas", *conn, ahora).empty());
  EXPECT_EQ(filas().size(), 1u);
  EXPECT_FALSE(fs::exists(copias.ruta() / "C/ventas/vieja.sql.xz"));
  EXPECT_TRUE(fs::exists(copias.ruta() / "C/ventas/nueva.sql.xz"));
}

TEST_F(Poda, UnObjetoQueOtraVersionConservadaNombraNoSeQuita) {
  const auto t = *base::trabajo(tid);
  const int64_t nueva = version("C/ventas/v.sql.xz", ahora);
  version("C/ventas/v.sql.xz", ahora - 60);
  auto conn = destinos::crear(*base::destino(*t.destino_id));
  motor::podar_volcados(t, "ventas", *conn, ahora, nueva);
  EXPECT_EQ(filas(), (std::vector<int64_t>{nueva}));
  EXPECT_TRUE(fs::exists(copias.ruta() / "C/ventas/v.sql.xz"));
}

}  // namespace
}  // namespace tresol::pruebas
