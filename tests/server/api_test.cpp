/*
 * Checks the API handlers inside the test process: requests are built by hand and passed straight
 * to the dispatcher, with no socket in between. The fixture registers the routes and fills the
 * database with one destination, an active job that has a finished run, an issue and two files,
 * and an inactive job with none of these. Tests then look at both the JSON answer and what the
 * request left behind in the tables, the engine's queue or its pause time. A last test works
 * without the fixture and pins how integers are read from bodies and queries.
 */
#include "server/api.h"

#include <gtest/gtest.h>

#include <set>

#include "base/ajustes.h"
#include "base/db.h"
#include "comun/comun.h"
#include "motor/motor.h"
#include "servicios/notificar.h"

using namespace tresol;
using namespace tresol::server;

namespace {

// Copied into a set so that comparisons do not depend on queue order; the price is that a job
// queued twice would look the same as one queued once.
std::set<int64_t> cola() {
  const auto v = motor::motor().en_cola();
  return {v.begin(), v.end()};
}

class Api : public pruebas::ConDatos {
 protected:
  Manejador m{datos.rutas().STATIC};
  int64_t t1 = 0, t2 = 0, d1 = 0;

  // Alfa leaves activo out and so takes the column's default, which the tests rely on being
  // active; Beta is stored as 0. The ids are kept from the inserts because the later rows and the
  // request bodies refer to them.
  void SetUp() override {
    registrar_api(m);
    d1 = base::ejecutar("INSERT INTO destinos (nombre, tipo, config, creado) VALUES ('Disco', 'local', ?, 1)",
                        {Json{{"ruta", (datos.carpeta() / "destino").string()}}.dump()});
    t1 = base::ejecutar("INSERT INTO trabajos (nombre, destino_id, creado) VALUES ('Alfa', ?, 1)", {d1});
    t2 = base::ejecutar("INSERT INTO trabajos (nombre, destino_id, creado, activo) VALUES ('Beta', ?, 2, 0)", {d1});
    const int64_t e = base::ejecutar(
        "INSERT INTO ejecuciones (trabajo_id, inicio, fin, estado) VALUES (?, 10, 11, 'ok')", {t1});
    base::ejecutar("INSERT INTO incidencias (ejecucion_id, ruta, tipo) VALUES (?, 'a', 'error')", {e});
    // Two files with different last values, 5 and 6. The table test expects x, the one with 6, at
    // the head of the listing.
    base::ejecutar("INSERT INTO ficheros VALUES (?, 'home/Ana/Foto.jpg', 1, 2, 'home/Ana/Foto.jpg', 1, 5)", {t1});
    base::ejecutar("INSERT INTO ficheros VALUES (?, 'x', 1, 2, 'x.xz', 1, 6)", {t1});
  }

  // The headers are the same for every request of this fixture, so a case differs only in method,
  // target and body, and none of them shows what happens when a header is missing.
  Respuesta pedir(const std::string& metodo, const std::string& destino, const std::string& cuerpo = "") {
    Peticion p;
    p.metodo = metodo;
    p.destino = destino;
    p.cabeceras = {{"Host", "127.0.0.1:8795"}, {"Content-Type", "application/json"}, {"X-Tresol", "1"}};
    p.cuerpo = cuerpo;
    return m.atender(p);
  }
};

// An empty puntero has two uses: with a null esperado only the status is checked, while with any
// other value the whole body is compared, as the rows expecting an empty array do.
struct Caso {
  std::string metodo, destino, cuerpo;
  int estado;
  std::string puntero;  // a JSON pointer into the answer ("" = nothing to look at)
  Json esperado;
};

TEST_F(Api, RutasComoTabla) {
  const std::string dt1 = std::to_string(t1);
  // The rows run in order on one database and one engine, so what one changes is still there for
  // the next. Near pairs mark the edges: runs without a filter list Alfa's, but trabajo=0 gives an
  // empty array; a job query without id is 404, but id=abc is 500; in a body, an id of "x" is 400,
  // but an absent one is 500.
  const Caso casos[] = {
      {"GET", "/api/estado", "", 200, "/app", "tresol-motor"},
      {"GET", "/api/trabajos", "", 200, "/1/nombre", "Beta"},
      {"GET", "/api/trabajo?id=" + dt1, "", 200, "/nombre", "Alfa"},
      {"GET", "/api/trabajo", "", 404, "/error", "No existe."},
      {"GET", "/api/trabajo?id=abc", "", 500, "", nullptr},
      {"GET", "/api/destinos", "", 200, "/tipos/ftp", "Servidor FTP / FTPS"},
      {"GET", "/api/destinos", "", 200, "/destinos/0/nombre", "Disco"},
      {"GET", "/api/progreso", "", 200, "/actual", nullptr},
      {"GET", "/api/ejecuciones", "", 200, "/0/nombre", "Alfa"},
      {"GET", "/api/ejecuciones?trabajo=0", "", 200, "", Json::array()},
      {"GET", "/api/ejecucion?id=1", "", 200, "/incidencias/0/ruta", "a"},
      {"GET", "/api/ejecucion?id=99", "", 200, "/ejecucion", nullptr},
      {"GET", "/api/ficheros?trabajo=" + dt1, "", 200, "/0/ruta", "x"},
      {"GET", "/api/ficheros?trabajo=" + dt1 + "&q=FOTO", "", 200, "/0/nombre_destino", "home/Ana/Foto.jpg"},
      {"GET", "/api/ficheros", "", 200, "", Json::array()},
      {"GET", "/api/volcados?trabajo=" + dt1, "", 200, "/volcados", Json::array()},
      {"GET", "/api/notificaciones?desde=0", "", 200, "/avisos", Json::array()},
      {"GET", "/api/apagar", "", 404, "/error", "No encontrado"},
      {"GET", "/api/no-existe", "", 404, "/error", "No encontrado"},
      {"POST", "/api/estado", "{}", 404, "/error", "No encontrado"},
      {"POST", "/api/trabajos/activar", "{\"id\": " + dt1 + ", \"activo\": \"no\"}", 200, "/ok", true},
      {"POST", "/api/trabajos/activar", "{}", 500, "", nullptr},
      {"POST", "/api/trabajos/activar", "{\"id\": \"x\"}", 400, "", nullptr},
      {"POST", "/api/trabajos/olvidar", "{\"id\": null}", 500, "", nullptr},
      {"POST", "/api/pausar", "{\"minutos\": 0}", 200, "/pausado_hasta", 0.0},
      {"POST", "/api/pausar", "{}", 200, "/pausado_hasta", 0.0},
      {"POST", "/api/pausar", "{\"minutos\": \"abc\"}", 400, "", nullptr},
      {"POST", "/api/trabajos/ejecutar", "{\"ids\": [" + dt1 + ", 999]}", 400, "/error", "Esa copia no existe."},
      {"POST", "/api/destinos/borrar", "{\"id\": " + std::to_string(d1) + "}", 400, "/error",
       "Lo usan estas copias: Alfa, Beta"},
      {"POST", "/api/destinos/borrar", "{\"id\": 0}", 200, "/ok", true},
      {"POST", "/api/abrir", "{\"que\": \"web\", \"url\": \"file:///etc\"}", 200, "/ok", true},
      {"POST", "/api/aviso-prueba", "", 200, "/ok", true},
  };
  for (const auto& c : casos) {
    const Respuesta r = pedir(c.metodo, c.destino, c.cuerpo);
    EXPECT_EQ(r.codigo, c.estado) << c.metodo << " " << c.destino << " " << c.cuerpo << " -> " << r.cuerpo;
    if (!c.puntero.empty() || !c.esperado.is_null()) {
      const Json cuerpo = Json::parse(r.cuerpo);
      const Json::json_pointer puntero(c.puntero);
      // A key that is absent becomes "<falta>", so a row expecting null passes only if the answer
      // really holds a null there.
      const Json visto = cuerpo.contains(puntero) ? cuerpo[puntero] : Json("<falta>");
      EXPECT_EQ(visto, c.esperado) << c.metodo << " " << c.destino << " " << c.cuerpo << " -> " << r.cuerpo;
    }
  }
  // The job named explicitly was queued before the missing one stopped the loop.
  EXPECT_EQ(cola().count(t1), 1u);
}

TEST_F(Api, EjecutarEligeLosTrabajos) {
  // Every active job when nothing is named; the count is of ids asked for.
  Respuesta r = pedir("POST", "/api/trabajos/ejecutar", "{\"ids\": [], \"id\": 0}");
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  EXPECT_EQ(Json::parse(r.cuerpo)["encolados"], 1);
  EXPECT_EQ(cola(), (std::set<int64_t>{t1}));
  // An inactive job named explicitly is queued; a queued one again still counts.
  r = pedir("POST", "/api/trabajos/ejecutar", "{\"ids\": [" + std::to_string(t2) + ", " + std::to_string(t1) + "]}");
  // Two ids were asked for although Alfa was already waiting: the answer says 2 while the queue
  // grows by one, from {t1} to {t1, t2}.
  EXPECT_EQ(Json::parse(r.cuerpo)["encolados"], 2);
  EXPECT_EQ(cola(), (std::set<int64_t>{t1, t2}));
  pedir("POST", "/api/cancelar");
  EXPECT_TRUE(cola().empty());
}

// The issue hangs from the run and not from the job, so its absence shows that the delete reaches
// two levels down. Whole tables can be checked because the fixture gave these rows to t1 alone.
TEST_F(Api, BorrarTrabajoQuitaSusFilasYPausar) {
  pedir("POST", "/api/trabajos/borrar", "{\"id\": " + std::to_string(t1) + "}");
  EXPECT_FALSE(base::fila("SELECT id FROM trabajos WHERE id=?", {t1}));
  EXPECT_TRUE(base::filas("SELECT * FROM ficheros").empty());
  EXPECT_TRUE(base::filas("SELECT * FROM ejecuciones").empty());
  EXPECT_TRUE(base::filas("SELECT * FROM incidencias").empty());
  const Respuesta r = pedir("POST", "/api/pausar", "{\"minutos\": 30}");
  const double hasta = Json::parse(r.cuerpo)["pausado_hasta"];
  // 30 minutes are 1800 seconds; the margin of 5 covers the time between the handler reading the
  // clock and this line doing so.
  EXPECT_NEAR(hasta, base::ahora() + 1800, 5);
  // Compared exactly: the engine must hold the very number that was sent to the client.
  EXPECT_EQ(motor::motor().pausado_hasta.load(), hasta);
}

TEST_F(Api, PausarACeroContestaElEnteroCero) {
  // The last body is the subtle one: 0.4 minutes counts as none, not as a pause of 24 seconds.
  for (const char* cuerpo : {"", "{}", "{\"minutos\": 0}", "{\"minutos\": null}", "{\"minutos\": \"\"}",
                             "{\"minutos\": 0.4}"}) {
    SCOPED_TRACE(cuerpo);
    // Starts from a pause ten minutes ahead, so a zero afterwards proves that the request lifted
    // it.
    motor::motor().pausado_hasta.store(base::ahora() + 600);
    const Respuesta r = pedir("POST", "/api/pausar", cuerpo);
    EXPECT_EQ(r.codigo, 200);
    // Compared as text because parsed JSON treats 0 and 0.0 as equal and would hide the
    // difference.
    EXPECT_EQ(r.cuerpo, "{\"ok\": true, \"pausado_hasta\": 0}");
    EXPECT_EQ(motor::motor().pausado_hasta.load(), 0.0);
  }
}

TEST_F(Api, AvisosFiltradosConNunca) {
  // A new list keeps notices raised by earlier tests out of the counts below.
  servicios::usar_lista_avisos(std::make_shared<servicios::ListaAvisos>());
  servicios::avisar("a", "normal");
  servicios::avisar("b", "siempre", "ok", true);
  base::guardar_ajuste("notificar_escritorio", "nunca");
  Json r = Json::parse(pedir("GET", "/api/notificaciones?desde=0").cuerpo);
  ASSERT_EQ(r["avisos"].size(), 1u);
  EXPECT_EQ(r["avisos"][0]["titulo"], "b");
  const int64_t ultimo = r["ultimo"];
  base::guardar_ajuste("notificar_escritorio", "errores");
  // The two notices have consecutive numbers, so ultimo - 2 lies just before the first. Getting
  // both back shows that "nunca" hides a notice when the list is read and does not discard it.
  r = Json::parse(pedir("GET", "/api/notificaciones?desde=" + std::to_string(ultimo - 2)).cuerpo);
  EXPECT_EQ(r["avisos"].size(), 2u);
  EXPECT_EQ(r["ultimo"], ultimo);
}

// Numbers are cut towards zero, so -3.9 gives -3 and not -4. Text is stricter: blanks around it
// are dropped, but the rest must be a whole integer, so "1.5" is refused where 3.9 as a number is
// taken. Empty or absent counts as 0, except for entero_requerido, which throws.
TEST(EnterosDeLaApi, Conversiones) {
  EXPECT_EQ(entero_cuerpo(Json{{"x", 3.9}}, "x"), 3);
  EXPECT_EQ(entero_cuerpo(Json{{"x", -3.9}}, "x"), -3);
  EXPECT_EQ(entero_cuerpo(Json{{"x", true}}, "x"), 1);
  EXPECT_EQ(entero_cuerpo(Json{{"x", " 12 "}}, "x"), 12);
  EXPECT_EQ(entero_cuerpo(Json{{"x", ""}}, "x"), 0);
  EXPECT_EQ(entero_cuerpo(Json::object(), "x"), 0);
  EXPECT_THROW(entero_cuerpo(Json{{"x", "1.5"}}, "x"), std::invalid_argument);
  // std::invalid_argument derives from std::logic_error, so this line accepts either of them.
  EXPECT_THROW(entero_cuerpo(Json{{"x", Json::array({1})}}, "x"), std::logic_error);
  EXPECT_THROW(entero_requerido(Json{{"x", ""}}, "x"), std::invalid_argument);
  EXPECT_EQ(entero_consulta(Consulta{{"id", "-7"}}, "id"), -7);
  EXPECT_THROW(entero_consulta(Consulta{{"id", "7x"}}, "id"), std::invalid_argument);
}

}  // namespace
