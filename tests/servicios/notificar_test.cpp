/*
 * Checks how notices are numbered, kept and served, and how a finished run becomes a desktop
 * notice, an e-mail, both or neither. The first tests work on local objects: a list of their own,
 * a table of settings and runs for decidir_fin, and the states for nivel_de. The ConAvisos tests
 * go through the process-wide list instead: they store settings, call fin_de_copia and read what
 * arrived in that list. A failed e-mail is reported from another thread, so tests that expect one
 * must wait for it before they look.
 */
#include "servicios/notificar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "base/ajustes.h"
#include "base/db.h"
#include "comun/comun.h"

namespace tresol::servicios {
namespace {

using namespace std::chrono_literals;

// The list holds 50 notices, so the 51st pushes out id 1. Ids are not renumbered when that
// happens: the front becomes id 2, still titled "t2".
TEST(ListaAvisos, NumeraDesdeUnoYGuardaLosCincuentaUltimos) {
  ListaAvisos l;
  AvisosDesde d = l.desde(0);
  EXPECT_TRUE(d.avisos.empty());
  EXPECT_EQ(d.ultimo, 0);

  // Odd numbers get "ok" and even ones "error", and the last is the forced one, so the checks on
  // back() can tell notice 51 from its neighbours.
  for (int i = 1; i <= 51; ++i) l.avisar("t" + std::to_string(i), "x", i % 2 ? "ok" : "error", i == 51);
  d = l.desde(0);
  ASSERT_EQ(d.avisos.size(), 50u);
  EXPECT_EQ(d.avisos.front().id, 2);
  EXPECT_EQ(d.avisos.front().titulo, "t2");
  EXPECT_EQ(d.avisos.back().id, 51);
  EXPECT_TRUE(d.avisos.back().forzar);
  EXPECT_EQ(d.avisos.back().nivel, "ok");
  EXPECT_EQ(d.ultimo, 51);

  // The argument is the last id the client has seen and is itself excluded: 49 yields 50 and 51.
  d = l.desde(49);
  ASSERT_EQ(d.avisos.size(), 2u);
  EXPECT_EQ(d.avisos[0].id, 50);

  // A client that saw everything, or polled a previous process.
  for (int64_t n : {51, 500}) {
    // A number at or past the end gives no notices but still reports 51. A client left with 500
    // from another process can therefore see that its count is out of step.
    d = l.desde(n);
    EXPECT_TRUE(d.avisos.empty()) << n;
    EXPECT_EQ(d.ultimo, 51) << n;
  }
}

// The expected keys are not in alphabetical order, so this also fails if the JSON type sorts its
// keys instead of keeping the order in which they were added.
TEST(ListaAvisos, ElJsonLlevaLosSeisCamposEnOrden) {
  ListaAvisos l;
  const double antes = base::ahora();
  l.avisar("Título", "Texto ñ", "aviso");
  const Aviso a = l.desde(0).avisos.at(0);
  // The bounds are inclusive because two clock readings this close together may be equal.
  EXPECT_GE(a.cuando, antes);
  EXPECT_LE(a.cuando, base::ahora());
  Json j = aviso_json(a);
  std::vector<std::string> claves;
  for (auto it = j.begin(); it != j.end(); ++it) claves.push_back(it.key());
  EXPECT_EQ(claves, (std::vector<std::string>{"id", "titulo", "texto", "nivel", "cuando", "forzar"}));
  EXPECT_EQ(j["id"], 1);
  EXPECT_EQ(j["texto"], "Texto ñ");
  EXPECT_EQ(j["forzar"], false);
  EXPECT_TRUE(j["cuando"].is_number_float());
}

// Eight threads add 200 notices each, so the ids must run to 1600 with none lost or repeated. The
// list keeps the last 50 of them, 1551 to 1600.
TEST(ListaAvisos, HilosALaVezRecibenIdsDistintosYConsecutivos) {
  ListaAvisos l;
  constexpr int HILOS = 8, CADA = 200;
  std::vector<std::thread> hilos;
  for (int h = 0; h < HILOS; ++h)
    hilos.emplace_back([&l] {
      for (int i = 0; i < CADA; ++i) l.avisar("t", "x");
    });
  // Joining comes before the read so that the totals are final, and before `l` goes out of scope,
  // since the threads hold a reference to it.
  for (auto& h : hilos) h.join();
  const AvisosDesde d = l.desde(0);
  EXPECT_EQ(d.ultimo, HILOS * CADA);
  ASSERT_EQ(d.avisos.size(), ListaAvisos::MAXIMO);
  // The first kept id is 1600 - 49 = 1551. The 49 is MAXIMO less one and has to change with it.
  for (std::size_t i = 0; i < d.avisos.size(); ++i)
    EXPECT_EQ(d.avisos[i].id, HILOS * CADA - 49 + static_cast<int64_t>(i));
}

// Builds a finished run. `omitidos` is fixed at 7, which is where "7 sin cambios" in the expected
// texts comes from.
DatosEjecucion ejecucion(const std::string& estado, const std::string& motivo, int64_t copiados = 0,
                         int64_t errores = 0, int64_t bloqueados = 0, const std::string& mensaje = "") {
  DatosEjecucion e;
  e.estado = estado;
  e.motivo = motivo;
  e.copiados = copiados;
  e.omitidos = 7;
  e.errores = errores;
  e.bloqueados = bloqueados;
  e.mensaje = mensaje;
  return e;
}

Json ajustes_de(const std::string& escritorio, const std::string& tiempo_real, bool correo,
                const std::string& cuando) {
  return Json{{"notificar_escritorio", escritorio},
              {"notificar_tiempo_real", tiempo_real},
              {"correo_activo", correo},
              {"correo_cuando", cuando}};
}

// One row of the table for decidir_fin. The title, text and level are compared when `aviso` is
// true; rows without a notice leave them empty.
struct CasoFin {
  const char* nombre;
  Json ajustes;
  DatosEjecucion ej;
  bool aviso;
  const char* titulo;  // when aviso
  const char* texto;
  const char* nivel;
  bool correo;
};

// The notice and the e-mail are decided separately, so a row may expect either one alone. Mode
// values are matched with their exact case: "Siempre" gives neither a notice nor an e-mail for a
// correct run.
TEST(DecidirFin, AvisoYCorreoSegunAjustesYResultado) {
  // The reason for the run picks the setting: "tiempo_real" is governed by notificar_tiempo_real,
  // while "manual" and "programada" are governed by notificar_escritorio.
  const std::string M = "manual", TR = "tiempo_real";
  // A message, when there is one, replaces the counts as the text; without it, 3 errors and 2
  // locked files read "3 errores, 2 ficheros en uso.". Under "siempre" a real-time run also needs
  // some activity: a cancelled one with all counts at zero stays silent, while a single locked
  // file is enough for a notice. Under "errores" that same cancelled run does give one.
  const std::vector<CasoFin> casos = {
      {"correcta manual, siempre", ajustes_de("siempre", "errores", true, "siempre"),
       ejecucion("ok", M, 3), true, "Fotos: correcta", "3 ficheros copiados, 7 sin cambios.", "ok", true},
      {"correcta manual sin copiar nada, siempre", ajustes_de("siempre", "errores", false, "siempre"),
       ejecucion("ok", "programada"), true, "Fotos: correcta", "0 ficheros copiados, 7 sin cambios.", "ok",
       false},
      {"correcta, errores: sin aviso pero con correo", ajustes_de("errores", "errores", true, "siempre"),
       ejecucion("ok", M, 3), false, "", "", "", true},
      {"correcta, correo solo con errores", ajustes_de("siempre", "errores", true, "errores"),
       ejecucion("ok", M, 3), true, "Fotos: correcta", "3 ficheros copiados, 7 sin cambios.", "ok", false},
      {"con avisos, mensaje como texto", ajustes_de("errores", "errores", true, "errores"),
       ejecucion("avisos", M, 1, 0, 2, "2 ficheros en uso"), true, "Fotos: con avisos", "2 ficheros en uso",
       "aviso", true},
      {"error sin mensaje", ajustes_de("siempre", "errores", false, "siempre"),
       ejecucion("error", M, 0, 3, 2), true, "Fotos: con errores", "3 errores, 2 ficheros en uso.", "error",
       false},
      {"cancelada, nunca: sin aviso", ajustes_de("nunca", "nunca", true, "nada"),
       ejecucion("cancelada", M, 0, 0, 0, "Cancelada por el usuario"), false, "", "", "", true},
      {"estado desconocido, siempre", ajustes_de("siempre", "errores", true, "siempre"),
       ejecucion("en_curso", M), true, "Fotos: en_curso", "0 errores, 0 ficheros en uso.", "info", true},
      {"estado desconocido, errores", ajustes_de("errores", "errores", true, "errores"),
       ejecucion("en_curso", M), false, "", "", "", false},
      {"valor de modo con otra caja", ajustes_de("Siempre", "errores", true, "Siempre"),
       ejecucion("ok", M, 1), false, "", "", "", false},
      // Real-time passes.
      {"tiempo real correcta, siempre: aviso, nunca correo", ajustes_de("nunca", "siempre", true, "siempre"),
       ejecucion("ok", TR, 2), true, "Fotos: correcta", "2 ficheros copiados, 7 sin cambios.", "ok", false},
      {"tiempo real correcta por defecto (errores): nada", ajustes_de("siempre", "errores", true, "siempre"),
       ejecucion("ok", TR, 2), false, "", "", "", false},
      {"tiempo real cancelada sin actividad, siempre: sin aviso", ajustes_de("siempre", "siempre", true, "errores"),
       ejecucion("cancelada", TR, 0, 0, 0, "Cancelada"), false, "", "", "", true},
      {"tiempo real cancelada sin actividad, errores", ajustes_de("siempre", "errores", false, "siempre"),
       ejecucion("cancelada", TR, 0, 0, 0, "Cancelada"), true, "Fotos: cancelada", "Cancelada", "aviso",
       false},
      {"tiempo real con un fichero en uso, siempre", ajustes_de("nunca", "siempre", false, "siempre"),
       ejecucion("avisos", TR, 0, 0, 1), true, "Fotos: con avisos", "0 errores, 1 ficheros en uso.", "aviso",
       false},
      {"tiempo real estado desconocido con actividad, correo siempre",
       ajustes_de("nunca", "siempre", true, "siempre"), ejecucion("raro", TR, 1), true, "Fotos: raro",
       "0 errores, 0 ficheros en uso.", "info", true},
      {"tiempo real estado desconocido, correo solo con errores",
       ajustes_de("nunca", "errores", true, "errores"), ejecucion("raro", TR, 1), false, "", "", "", false},
      {"tiempo real error, nunca", ajustes_de("siempre", "nunca", true, "errores"),
       ejecucion("error", TR, 0, 1), false, "", "", "", true},
      {"correo activo como texto vacío", Json{{"correo_activo", ""}, {"correo_cuando", "siempre"}},
       ejecucion("error", M, 0, 1), true, "Fotos: con errores", "1 errores, 0 ficheros en uso.", "error", false},
      {"sin la clave del modo cuenta como siempre", Json::object(), ejecucion("ok", M), true, "Fotos: correcta",
       "0 ficheros copiados, 7 sin cambios.", "ok", false},
  };
  for (const auto& c : casos) {
    // Names the row in any failure, as all rows share the same checks.
    SCOPED_TRACE(c.nombre);
    const DecisionFin d = decidir_fin(c.ajustes, "Fotos", c.ej);
    // Has to be an ASSERT: the lines below dereference the optional, which must hold a value when
    // the row expects a notice.
    ASSERT_EQ(d.aviso.has_value(), c.aviso);
    if (c.aviso) {
      EXPECT_EQ(d.aviso->titulo, c.titulo);
      EXPECT_EQ(d.aviso->texto, c.texto);
      EXPECT_EQ(d.aviso->nivel, c.nivel);
      EXPECT_FALSE(d.aviso->forzar);
    }
    EXPECT_EQ(d.correo, c.correo);
  }
}

// A cancelled run shares the level "aviso" with one that ended with warnings. An unknown or empty
// state falls back to "info".
TEST(NivelDe, CadaEstado) {
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"ok", "ok"}, {"avisos", "aviso"}, {"error", "error"}, {"cancelada", "aviso"}, {"en_curso", "info"}, {"", "info"}};
  for (const auto& [estado, nivel] : casos) EXPECT_EQ(nivel_de(estado), nivel) << estado;
}

// A fresh notice list as the process-wide one.
class ConAvisos : public pruebas::ConDatos {
 protected:
  // `lista` already exists here, because member initialisers run before the constructor body.
  ConAvisos() { usar_lista_avisos(lista); }
  // Takes the list out of use before the member is destroyed, so that the next test starts from
  // its own.
  ~ConAvisos() override { usar_lista_avisos(nullptr); }

  // Waits until the list holds n notices.
  AvisosDesde esperar(std::size_t n) {
    // A steady clock keeps the 20 s limit right if the system time changes. On timeout the
    // function returns what it has without failing, so callers must check the size themselves.
    const auto fin = std::chrono::steady_clock::now() + 20s;
    AvisosDesde d = lista->desde(0);
    while (d.avisos.size() < n && std::chrono::steady_clock::now() < fin) {
      std::this_thread::sleep_for(10ms);
      d = lista->desde(0);
    }
    return d;
  }

  std::shared_ptr<ListaAvisos> lista = std::make_shared<ListaAvisos>();
};

TEST_F(ConAvisos, LeeUnaFilaGuardadaDeEjecuciones) {
  // The counts are all different, so two columns swapped in datos_ejecucion would show. The
  // returned id is used to read the same row back.
  const int64_t id = base::ejecutar(
      "INSERT INTO ejecuciones(trabajo_id, inicio, fin, estado, motivo, revisados, copiados, omitidos, "
      "bloqueados, errores, bytes_origen, bytes_destino, mensaje) VALUES(1, 100.5, NULL, 'avisos', "
      "'tiempo_real', 9, 8, 7, 6, 5, 4000, 3000, '')");
  const DatosEjecucion d = datos_ejecucion(*base::fila("SELECT * FROM ejecuciones WHERE id=?", {id}));
  EXPECT_EQ(d.estado, "avisos");
  EXPECT_EQ(d.motivo, "tiempo_real");
  EXPECT_DOUBLE_EQ(d.inicio, 100.5);
  // The row has NULL in `fin`, which reads as 0.
  EXPECT_EQ(d.fin, 0);
  EXPECT_EQ(d.revisados, 9);
  EXPECT_EQ(d.copiados, 8);
  EXPECT_EQ(d.omitidos, 7);
  EXPECT_EQ(d.bloqueados, 6);
  EXPECT_EQ(d.errores, 5);
  EXPECT_EQ(d.bytes_origen, 4000);
  EXPECT_EQ(d.bytes_destino, 3000);
  EXPECT_EQ(d.mensaje, "");
  Json fila = *base::fila("SELECT * FROM ejecuciones WHERE id=?", {id});
  // A null message must read like an empty one, so the row is altered in memory to hold null.
  fila["mensaje"] = nullptr;
  EXPECT_EQ(datos_ejecucion(fila).mensaje, "");
  // Missing columns are an error and are not filled with defaults: a row with just `estado`
  // throws.
  EXPECT_THROW(datos_ejecucion(Json{{"estado", "ok"}}), Json::exception);
}

// Settings are read at each call, so a change takes effect on the next run. The second notice
// check needs no wait, because the desktop notice is already in the list when fin_de_copia
// returns.
TEST_F(ConAvisos, FinDeCopiaLeeLosAjustesGuardados) {
  base::guardar_ajuste("notificar_escritorio", "errores");
  fin_de_copia("Fotos", ejecucion("ok", "manual", 4));
  EXPECT_TRUE(lista->desde(0).avisos.empty());

  base::guardar_ajuste("notificar_escritorio", "siempre");
  fin_de_copia("Fotos", ejecucion("ok", "manual", 4));
  const auto d = lista->desde(0);
  ASSERT_EQ(d.avisos.size(), 1u);
  EXPECT_EQ(d.avisos[0].titulo, "Fotos: correcta");
  // Id 1 confirms that the first call, under "errores", added nothing.
  EXPECT_EQ(d.avisos[0].id, 1);
}

TEST_F(ConAvisos, UnCorreoQueFallaDejaUnSoloAvisoYNoLlegaALaCopia) {
  // E-mail on, but no server configured: the thread's send fails.
  base::guardar_ajuste("correo_activo", true);
  // Turns the desktop notice off, so the one notice that arrives can only come from the failed
  // e-mail.
  base::guardar_ajuste("notificar_escritorio", "nunca");
  EXPECT_NO_THROW(fin_de_copia("Fotos", ejecucion("error", "manual", 0, 1)));
  const AvisosDesde d = esperar(1);
  ASSERT_EQ(d.avisos.size(), 1u);
  EXPECT_EQ(d.avisos[0].titulo, "No se ha podido enviar el correo");
  EXPECT_EQ(d.avisos[0].texto, "Falta el servidor de correo o el destinatario en Ajustes > Notificaciones.");
  EXPECT_EQ(d.avisos[0].nivel, "aviso");
  EXPECT_FALSE(d.avisos[0].forzar);
  // Leaves time for a second notice to turn up, since a failed send must be reported once.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lista->desde(0).avisos.size(), 1u);
}

// The order is fixed because the desktop notice is added before the e-mail thread can report its
// failure. Two notices must be waited for, as the second comes from that thread.
TEST_F(ConAvisos, ElAvisoDeEscritorioVaAntesQueElDelCorreo) {
  base::guardar_ajuste("correo_activo", true);
  fin_de_copia("Fotos", ejecucion("error", "manual", 0, 1));
  const AvisosDesde d = esperar(2);
  ASSERT_EQ(d.avisos.size(), 2u);
  EXPECT_EQ(d.avisos[0].titulo, "Fotos: con errores");
  EXPECT_EQ(d.avisos[1].titulo, "No se ha podido enviar el correo");
}

}  // namespace
}  // namespace tresol::servicios
