// The engine object: queue rules, the runner, the wait for a good moment,
// cancel, stop, the resume of interrupted runs and the retry of files in use.
#include "motor/motor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "ayudas.h"
#include "base/ajustes.h"
#include "comun/comun.h"

namespace tresol::pruebas {
namespace {

using motor::Motor;
using motor::Solo;
using std::chrono::milliseconds;

// Base for the engine tests: one local destination and one job. The bodies it hands out use its
// members from the runner's thread, so an engine must be destroyed before the fixture; engines
// that are locals of a test are.
class MotorPrueba : public ConDatos {
 protected:
  void SetUp() override {
    destino = nuevo_destino("local", {{"ruta", (datos.carpeta() / "copias").string()}});
    tid = nuevo_trabajo("Documentos", destino);
  }

  // A body that records each run and, while `retener` is set, holds the run
  // until `soltar` is set or the run is cancelled.
  motor::Cuerpo cuerpo_registrado() {
    return [this](Motor& m, const base::FichaTrabajo& t, const base::FichaDestino&,
                  motor::Ejecucion& e, const Solo& solo) {
      // Noted on entry, before any hold, so the count says how many runs have begun, not how many
      // have finished. Tests that need the end also wait for ocioso.
      registro.anotar(llamada(m, t, e, solo));
      if (retener) {
        // Waits in slices of 5 ms, so a cancel is noticed soon even if soltar is never set. The
        // exception is how a body tells the engine that it was cancelled.
        while (!soltar.esperar(milliseconds(5)))
          if (m.cancelar.puesto()) throw motor::Cancelado();
      }
      return motor::Resultado{};
    };
  }

  // A started engine whose runner holds a manual run of `tid`.
  std::unique_ptr<Motor> motor_ocupado() {
    auto m = std::make_unique<Motor>(entorno_rapido());
    // The hold and the body are in place before the runner starts, so the first run cannot slip
    // past them.
    retener = true;
    m->usar_cuerpo(cuerpo_registrado());
    m->arrancar();
    m->encolar(tid);
    // Returns only once the run is under way. It is an EXPECT because the fatal ASSERT form cannot
    // be used in a function that returns a value.
    EXPECT_TRUE(esperar_hasta([&] { return m->progreso().has_value(); }));
    return m;
  }

  int64_t destino = 0;
  int64_t tid = 0;
  Registro registro;
  // Written by the test while the runner's thread reads it, hence atomic.
  std::atomic<bool> retener{false};
  base::Evento soltar;
};

struct CasoCola {
  const char* estado;  // "libre", "en_cola" or "en_curso"
  const char* motivo;
  // True to ask for a list of paths only, false for the whole job.
  bool con_rutas;
  bool aceptada;
};

// Requests with paths get in whatever the state. One for the whole job is refused if the same is
// already queued, and during a run only a manual one is accepted: tiempo_real is refused without
// paths and accepted with them.
TEST_F(MotorPrueba, ReglasDeLaCola) {
  const CasoCola casos[] = {
      {"libre", "manual", false, true},         {"libre", "programada", false, true},
      {"en_cola", "manual", false, false},      {"en_cola", "programada", false, false},
      {"en_cola", "reintento", true, true},     {"en_cola", "tiempo_real", true, true},
      {"en_curso", "manual", false, true},      {"en_curso", "programada", false, false},
      {"en_curso", "usb", false, false},        {"en_curso", "reanudada", false, false},
      {"en_curso", "tiempo_real", false, false}, {"en_curso", "tiempo_real", true, true},
      {"en_curso", "reintento", true, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.estado) + " " + c.motivo + (c.con_rutas ? " con rutas" : ""));
    std::unique_ptr<Motor> m;
    if (std::string(c.estado) == "en_curso") {
      m = motor_ocupado();
    } else {
      m = std::make_unique<Motor>(entorno_rapido());  // not started: requests stay queued
      if (std::string(c.estado) == "en_cola") {
        ASSERT_TRUE(m->encolar(tid));
      }
    }
    // Left without a value it means the whole job; with a value, just those paths.
    Solo solo;
    if (c.con_rutas) solo = std::vector<std::string>{"/origen/a.txt"};
    EXPECT_EQ(m->encolar(tid, c.motivo, solo), c.aceptada);
    if (c.aceptada) {
      // The list names each job once: in the "en_cola" cases with paths two requests for tid are
      // waiting, and still a single id is expected.
      EXPECT_EQ(m->en_cola(), std::vector<int64_t>{tid});
    }
    // Lets a held run end so that the engine can close. The signal is cleared only once the engine
    // is gone, so the next "en_curso" case can hold its run again.
    soltar.poner();
    m->detener();
    m.reset();
    soltar.quitar();
  }
}

TEST_F(MotorPrueba, UnaCopiaQueNoExisteSeRechaza) {
  Motor m(entorno_rapido());
  try {
    m.encolar(tid + 100);
    FAIL() << "sin excepción";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Esa copia no existe.");
  }
  // The refused request must leave nothing in the queue.
  EXPECT_TRUE(m.ocioso());
  // The active flag is not looked at when queueing.
  const int64_t inactivo = nuevo_trabajo("Parado", destino, false);
  EXPECT_TRUE(m.encolar(inactivo));
}

// Everything is queued before the runner starts, so the outcome does not depend on timing: of four
// requests the second repeats the first and is refused, and three runs follow in the order they
// were asked for.
TEST_F(MotorPrueba, ElCorredorHaceCadaPeticionUnaVezYEnOrden) {
  const int64_t otro = nuevo_trabajo("Fotos", destino);
  Motor m(entorno_rapido());
  m.usar_cuerpo(cuerpo_registrado());
  EXPECT_TRUE(m.encolar(tid));
  EXPECT_FALSE(m.encolar(tid));
  EXPECT_TRUE(m.encolar(otro, "programada"));
  EXPECT_TRUE(m.encolar(tid, "reintento", std::vector<std::string>{"/origen/x"}));
  EXPECT_FALSE(m.ocioso());
  m.arrancar();
  // The count reaches 3 when the third run begins; ocioso also waits for its end, without which
  // its row might not yet say "ok".
  ASSERT_TRUE(esperar_hasta([&] { return registro.cuantas() == 3 && m.ocioso(); }));
  auto l = registro.llamadas();
  EXPECT_EQ(l[0].tid, tid);
  EXPECT_EQ(l[0].motivo, "manual");
  EXPECT_FALSE(l[0].solo.has_value());
  // The body sets no phase, so this is the one the engine had put before calling it.
  EXPECT_EQ(l[0].fase, "Conectando con el destino");
  EXPECT_EQ(l[1].tid, otro);
  EXPECT_EQ(l[1].motivo, "programada");
  EXPECT_EQ(l[2].motivo, "reintento");
  EXPECT_EQ(l[2].solo, (Solo{std::vector<std::string>{"/origen/x"}}));
  EXPECT_FALSE(m.progreso().has_value());
  EXPECT_TRUE(m.en_cola().empty());
  auto filas = base::filas("SELECT trabajo_id, estado, motivo FROM ejecuciones ORDER BY id");
  ASSERT_EQ(filas.size(), 3u);
  for (const auto& f : filas) EXPECT_EQ(f["estado"], "ok");
}

TEST_F(MotorPrueba, LaInstantaneaCopiaLaCopiaEnCursoYLaCola) {
  auto m = motor_ocupado();
  const int64_t otro = nuevo_trabajo("Fotos", destino);
  m->encolar(otro);
  auto foto = m->instantanea();
  ASSERT_TRUE(foto.actual.has_value());
  EXPECT_EQ(foto.actual->trabajo_id, tid);
  EXPECT_EQ(foto.actual->nombre, "Documentos");
  EXPECT_EQ(foto.actual->motivo, "manual");
  EXPECT_GT(foto.actual->ejecucion_id, 0);
  // The job being copied is not part of the queue, so only the other one appears.
  EXPECT_EQ(foto.en_cola, std::vector<int64_t>{otro});
  EXPECT_FALSE(m->ocioso());
  // The copy taken above no longer depends on the engine, so the run can now be released and left
  // to end.
  soltar.poner();
  ASSERT_TRUE(esperar_hasta([&] { return m->ocioso(); }));
}

TEST_F(MotorPrueba, CancelarVaciaLaColaYParaLaCopiaEnCurso) {
  auto m = motor_ocupado();
  const int64_t otro = nuevo_trabajo("Fotos", destino);
  m->encolar(otro);
  // Two kinds of waiting request, a whole job and a list of paths, to see that the cancel drops
  // both.
  m->encolar(tid, "reintento", std::vector<std::string>{"/origen/a"});
  m->cancelar_actual();
  // soltar is never set here, so the held run can end only through the cancel.
  ASSERT_TRUE(esperar_hasta([&] { return m->ocioso(); }));
  auto f = base::fila("SELECT estado, mensaje FROM ejecuciones WHERE trabajo_id=?", {tid});
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["estado"], "cancelada");
  EXPECT_EQ((*f)["mensaje"], "Copia cancelada.");
  EXPECT_EQ(registro.cuantas(), 1u);  // the dropped requests never ran
  EXPECT_TRUE(m->en_cola().empty());

  // The cancel does not reach the next run: the runner clears it first.
  retener = false;
  EXPECT_TRUE(m->encolar(otro));
  ASSERT_TRUE(esperar_hasta([&] { return registro.cuantas() == 2 && m->ocioso(); }));
  EXPECT_FALSE(registro.llamadas()[1].cancelado);
}

TEST_F(MotorPrueba, CancelarUnaPeticionQueYaEsperaNoLaDetiene) {
  // A request taken by the runner and waiting for a good moment is neither
  // queued nor running: cancel empties the queue but the request still runs.
  auto e = entorno_rapido();
  std::atomic<bool> ocupado{true};
  std::atomic<int> consultas{0};
  e.pantalla_completa = [&] {
    ++consultas;
    return ocupado.load();
  };
  e.ciclo_buen_momento = milliseconds(5);
  // 100000 cycles of 5 ms are over eight minutes, so the wait does not run out during the test; it
  // ends when ocupado becomes false.
  e.ciclos_buen_momento = 100000;
  Motor m(e);
  m.usar_cuerpo(cuerpo_registrado());
  m.arrancar();
  // Capture starts before the request, since the reason is printed as soon as the wait begins.
  testing::internal::CaptureStdout();
  m.encolar(tid, "programada");
  // Taken and waiting: a second look means the first one printed its reason.
  ASSERT_TRUE(esperar_hasta([&] { return consultas >= 2; }));
  EXPECT_TRUE(m.en_cola().empty());
  EXPECT_FALSE(m.progreso());
  // Yet the engine is not idle: an update must not close the program on it.
  EXPECT_FALSE(m.ocioso());
  m.cancelar_actual();
  // The waiting request counts neither as queued nor as running, so this is not a duplicate, and
  // two runs must follow.
  EXPECT_TRUE(m.encolar(tid));  // a manual request is accepted meanwhile
  ocupado = false;
  ASSERT_TRUE(esperar_hasta([&] { return registro.cuantas() == 2; }));
  m.detener();
  std::string salida = testing::internal::GetCapturedStdout();
  // The reason appears once although the screen was looked at more than once.
  EXPECT_EQ(salida, "Copia en espera: hay una aplicación a pantalla completa\n");
  // The cancel given during the wait must not be seen by the run that follows it.
  EXPECT_FALSE(registro.llamadas()[0].cancelado);
  EXPECT_EQ(registro.llamadas()[0].motivo, "programada");
  EXPECT_EQ(registro.llamadas()[1].motivo, "manual");
}

TEST_F(MotorPrueba, UnaParadaDuranteLaEsperaNoEmpiezaLaCopia) {
  auto e = entorno_rapido();
  // 360 cycles of 30 s make three hours, so within the test only the stop can end the wait.
  e.ciclo_buen_momento = std::chrono::seconds(30);
  e.ciclos_buen_momento = 360;
  std::atomic<int> lecturas{0};
  e.reloj = [&] {
    ++lecturas;
    return 1000.0;
  };
  auto m = std::make_unique<Motor>(e);
  // The clock stands at 1000 and the pause lasts until 2000, so the "usb" request has to wait. It
  // is set before the runner starts, which would otherwise find no pause.
  m->pausado_hasta = 2000.0;
  m->usar_cuerpo(cuerpo_registrado());
  testing::internal::CaptureStdout();
  m->arrancar();
  m->encolar(tid, "usb");
  ASSERT_TRUE(esperar_hasta([&] { return lecturas > 0; }));  // the wait has begun
  const auto antes = std::chrono::steady_clock::now();
  m->detener();
  m.reset();  // waits for the runner, which must not be held by the 30 s wait
  EXPECT_LT(std::chrono::steady_clock::now() - antes, std::chrono::seconds(5));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(registro.cuantas(), 0u);
  // No run row either: a request stopped while waiting leaves no trace in the history.
  EXPECT_FALSE(base::fila("SELECT id FROM ejecuciones"));
}

// A stop that lands between the runner's look at the stop signal and the
// start of the run: the run must not start.
TEST_F(MotorPrueba, UnaParadaJustoAntesDeEmpezarNoEmpiezaLaCopia) {
  auto e = entorno_rapido();
  // The hook is handed over before the engine exists, so it captures this pointer by reference. It
  // is filled in before arrancar, so the hook finds it set when the runner calls it.
  Motor* este = nullptr;
  e.antes_de_empezar = [&] { este->detener(); };
  auto m = std::make_unique<Motor>(e);
  este = m.get();
  m->usar_cuerpo(cuerpo_registrado());
  m->arrancar();
  m->encolar(tid);
  ASSERT_TRUE(esperar_hasta([&] { return m->parar.puesto(); }));
  // Destroying the engine waits for its runner, so a run that started late would already show in
  // the checks below.
  m.reset();
  EXPECT_EQ(registro.cuantas(), 0u);
  EXPECT_FALSE(base::fila("SELECT id FROM ejecuciones"));
}

// The screen stays busy for the whole test, so the run can come promptly only if a manual request
// skips the wait.
TEST_F(MotorPrueba, UnaCopiaManualNoEsperaAlBuenMomento) {
  auto e = entorno_rapido();
  e.pantalla_completa = [] { return true; };
  e.ciclos_buen_momento = 100000;
  Motor m(e);
  m.usar_cuerpo(cuerpo_registrado());
  m.arrancar();
  m.encolar(tid);
  ASSERT_TRUE(esperar_hasta([&] { return registro.cuantas() == 1; }));
}

// --- The wait for a good moment ---------------------------------------------

struct CasoEspera {
  const char* nombre;
  bool pantalla;
  // True while the machine is on mains power, which makes the percentage irrelevant.
  bool en_red;
  int porcentaje;
  double pausa;                 // pausado_hasta; the clock reads 1000
  const char* ajuste;           // a setting to store, or nullptr
  Json valor;
  const char* razon;            // the reason printed, or "" for none
};

// When several reasons hold, the pause goes before the battery and the battery before the screen.
// The battery counts only below the threshold, 25 by default: 25 % does not wait, 24 % does. A
// stored 0 stands for the default, and a number stored as text is accepted with spaces around it.
TEST_F(MotorPrueba, RazonesParaEsperar) {
  const CasoEspera casos[] = {
      {"nada", false, true, 100, 0, nullptr, nullptr, ""},
      {"pantalla", true, true, 100, 0, nullptr, nullptr, "hay una aplicación a pantalla completa"},
      {"pantalla sin ajuste", true, true, 100, 0, "pausar_pantalla_completa", false, ""},
      {"batería baja", false, false, 18, 0, nullptr, nullptr, "la batería está al 18 %"},
      {"batería en el umbral", false, false, 25, 0, nullptr, nullptr, ""},
      {"batería con cargador", false, true, 5, 0, nullptr, nullptr, ""},
      {"batería sin ajuste", false, false, 5, 0, "pausar_bateria", false, ""},
      {"umbral 0 vale 25", false, false, 24, 0, "bateria_minima", 0, "la batería está al 24 %"},
      {"umbral 50", false, false, 40, 0, "bateria_minima", 50, "la batería está al 40 %"},
      {"umbral en texto", false, false, 40, 0, "bateria_minima", " 50 ", "la batería está al 40 %"},
      {"batería gana a pantalla", true, false, 10, 0, nullptr, nullptr, "la batería está al 10 %"},
      {"pausa", false, true, 100, 1500, nullptr, nullptr, "las copias automáticas están en pausa"},
      {"pausa gana a todo", true, false, 10, 1500, nullptr, nullptr,
       "las copias automáticas están en pausa"},
      {"pausa pasada", false, true, 100, 999, nullptr, nullptr, ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // Each case starts from the defaults; a setting left by the one before would change its
    // result.
    base::ejecutar("DELETE FROM ajustes");
    if (c.ajuste) base::guardar_ajuste(c.ajuste, c.valor);
    auto e = entorno_rapido();
    std::atomic<int> consultas{0};
    e.pantalla_completa = [&, p = c.pantalla] { ++consultas; return p; };
    e.bateria = [r = c.en_red, p = c.porcentaje] { return std::pair<bool, int>(r, p); };
    // Against a clock fixed at 1000, a pause until 1500 is in force, while 999 is over and 0 means
    // none.
    e.reloj = [] { return 1000.0; };
    Motor m(e);
    m.pausado_hasta = c.pausa;
    testing::internal::CaptureStdout();
    // The conditions never change here, so true also in the cases with a reason shows that the
    // wait is bounded: after its cycles the copy goes ahead anyway.
    EXPECT_TRUE(m.esperar_buen_momento());
    std::string salida = testing::internal::GetCapturedStdout();
    if (*c.razon) {
      // One line for the whole wait, which tests every cycle.
      EXPECT_EQ(salida, std::string("Copia en espera: ") + c.razon + "\n");
    } else {
      EXPECT_EQ(salida, "");
    }
    if (c.ajuste && std::string(c.ajuste) == "pausar_pantalla_completa") {
      // With the setting off the screen is not even asked about.
      EXPECT_EQ(consultas, 0);
    }
  }
}

// At 10 % and unplugged the battery would normally hold the copy. An unreadable threshold is
// reported on the error output and the copy goes on.
TEST_F(MotorPrueba, UnAjusteIlegibleNoImpideLaCopia) {
  base::guardar_ajuste("bateria_minima", "mucho");
  auto e = entorno_rapido();
  e.bateria = [] { return std::pair<bool, int>(false, 10); };
  Motor m(e);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(m.esperar_buen_momento());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("«mucho» no es un número entero."),
            std::string::npos);
}

TEST_F(MotorPrueba, LaEsperaAcabaAlPararse) {
  auto e = entorno_rapido();
  e.pantalla_completa = [] { return true; };
  // One cycle is far longer than the 20 ms before the stop, so the stop has to interrupt the sleep
  // itself.
  e.ciclo_buen_momento = std::chrono::seconds(30);
  Motor m(e);
  // The wait blocks the calling thread, so the stop must come from another one. It is joined
  // before the engine goes out of scope.
  std::thread parada([&] {
    std::this_thread::sleep_for(milliseconds(20));
    m.detener();
  });
  testing::internal::CaptureStdout();
  // False tells the caller not to start the copy, unlike the true of a wait that has run out.
  EXPECT_FALSE(m.esperar_buen_momento());
  testing::internal::GetCapturedStdout();
  parada.join();
}

// --- Stop ------------------------------------------------------------------------

class VigilanteFalso : public motor::Vigilancia {
 public:
  void detener() override { ++paradas; }
  std::atomic<int> paradas{0};
};

TEST_F(MotorPrueba, DetenerPoneLasSenalesYParaLosVigilantesSinEsperar) {
  auto m = motor_ocupado();
  auto v1 = std::make_shared<VigilanteFalso>();
  auto v2 = std::make_shared<VigilanteFalso>();
  {
    // The engine's mutex guards the table of watchers, and the runner is already alive at this
    // point.
    std::lock_guard<std::mutex> g(m->mutex);
    m->vigilantes[1] = v1;
    m->vigilantes[2] = v2;
  }
  retener = true;
  const auto antes = std::chrono::steady_clock::now();
  m->detener();
  // The run is still held by soltar, so a detener that waited for the runner without cancelling
  // first would not return in time.
  EXPECT_LT(std::chrono::steady_clock::now() - antes, std::chrono::seconds(1));
  EXPECT_TRUE(m->parar.puesto());
  EXPECT_TRUE(m->cancelar.puesto());
  EXPECT_EQ(v1->paradas, 1);
  EXPECT_EQ(v2->paradas, 1);
  m->detener();  // the second call changes nothing that matters
  EXPECT_TRUE(m->parar.puesto());
  // The watchers are told to stop but stay in the table.
  EXPECT_EQ(m->vigilantes.size(), 2u);
  // The held run sees the cancel and ends as cancelled; the runner then ends.
  ASSERT_TRUE(esperar_hasta([&] {
    auto f = base::fila("SELECT estado FROM ejecuciones WHERE trabajo_id=?", {tid});
    return f && (*f)["estado"] == "cancelada";
  }));
}

// --- Resume of interrupted runs ----------------------------------------------------

class ReanudarPrueba : public MotorPrueba {
 protected:
  // Leaves runs "en_curso" and opens the store again, as a new start would.
  void interrumpir(const std::vector<int64_t>& tids) {
    // These rows are never closed, as when the program dies during a copy. The start time of 1.0
    // also marks them for the query of the resume test.
    for (int64_t t : tids)
      base::ejecutar("INSERT INTO ejecuciones(trabajo_id, inicio) VALUES(?, ?)", {t, 1.0});
    // The store finds the interrupted runs when it is opened, so the new one must be created after
    // the inserts, on the same database file.
    base::usar_almacen(std::make_shared<base::Almacen>(datos.rutas().BD));
  }
};

TEST_F(ReanudarPrueba, VuelveAEncolarLasActivasQueQuedaronAMedias) {
  const int64_t parado = nuevo_trabajo("Parado", destino, false);
  const int64_t borrado = nuevo_trabajo("Borrado", destino);
  const int64_t otro = nuevo_trabajo("Fotos", destino);
  interrumpir({tid, parado, borrado, otro});
  // Deleted after the store was reopened, so its id is still among the interrupted ones and the
  // engine has to cope with a job that is gone.
  base::ejecutar("DELETE FROM trabajos WHERE id=?", {borrado});
  Motor m(entorno_rapido());
  m.usar_cuerpo(cuerpo_registrado());
  m.arrancar();
  // Of four interrupted jobs two come back: the inactive one and the deleted one are left out.
  ASSERT_TRUE(esperar_hasta([&] { return registro.cuantas() == 2 && m.ocioso(); }));
  auto l = registro.llamadas();
  EXPECT_EQ(l[0].tid, tid);
  EXPECT_EQ(l[1].tid, otro);
  EXPECT_EQ(l[0].motivo, "reanudada");
  EXPECT_FALSE(l[0].solo.has_value());
  // The list is emptied once the jobs have been dealt with, so they are not resumed a second time.
  EXPECT_TRUE(base::almacen().interrumpidas().empty());
  auto viejas = base::filas("SELECT estado, mensaje FROM ejecuciones WHERE inicio=1.0");
  // The old run of the deleted job is still in the history, so four rows are closed, not three.
  ASSERT_EQ(viejas.size(), 4u);
  for (const auto& f : viejas) {
    EXPECT_EQ(f["estado"], "cancelada");
    EXPECT_EQ(f["mensaje"], "El programa se cerró durante la copia");
  }
}

TEST_F(ReanudarPrueba, UnaParadaAntesDeLaEsperaNoEncolaNada) {
  interrumpir({tid});
  auto e = entorno_rapido();
  e.espera_reanudar = std::chrono::seconds(30);
  auto m = std::make_unique<Motor>(e);
  m->usar_cuerpo(cuerpo_registrado());
  m->arrancar();
  // Gives the engine time to enter its 30 s wait before the stop arrives.
  std::this_thread::sleep_for(milliseconds(20));
  m->detener();
  m.reset();
  EXPECT_EQ(registro.cuantas(), 0u);
  // The job stays on the list, as it was not queued: a stop during the wait does not use up the
  // resume.
  EXPECT_EQ(base::almacen().interrumpidas(), std::vector<int64_t>{tid});
}

// --- Retry of files in use -----------------------------------------------------------

struct CasoReintentos {
  const char* nombre;
  Json limite;                  // stored reintentos_bloqueados, null = not stored
  std::vector<int64_t> cuentas;  // the count after each successive hand-off
};

// Each hand-off adds one to the job's count until the limit; the one after it gives up, queues
// nothing and returns the count to zero. With a limit of 2 that is 1, 2, 0; with the default of 3
// the fifth hand-off starts again at 1. A stored 0 also means three.
TEST_F(MotorPrueba, CuentaDeReintentosPorTrabajo) {
  const CasoReintentos casos[] = {
      {"por defecto", nullptr, {1, 2, 3, 0, 1}},
      {"uno", 1, {1, 0, 1, 0}},
      {"cero vale tres", 0, {1, 2, 3, 0}},
      {"texto", "2", {1, 2, 0}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    base::ejecutar("DELETE FROM ajustes");
    if (!c.limite.is_null()) base::guardar_ajuste("reintentos_bloqueados", c.limite);
    // A log for each case, so counts start at zero. It is declared before the engine and so
    // outlives the runner that writes to it.
    Registro hechos;
    Motor m(entorno_rapido());
    m.usar_cuerpo([&](Motor& mm, const base::FichaTrabajo& t, const base::FichaDestino&,
                      motor::Ejecucion& e, const Solo& solo) {
      hechos.anotar(llamada(mm, t, e, solo));
      return motor::Resultado{};
    });
    m.arrancar();
    const std::vector<std::string> rutas = {"/origen/a.txt", "/origen/b.txt"};
    size_t esperadas = 0;
    for (int64_t cuenta : c.cuentas) {
      m.reintentar_bloqueados(tid, rutas);
      EXPECT_EQ(m.reintentos(tid), cuenta);
      // A count of zero means the engine gave up, so no further run is expected for that hand-off.
      if (cuenta > 0) ++esperadas;
      // The engine may look idle before the retry is queued, so the number of runs is checked as
      // well. Waiting here also keeps one retry from overlapping the next.
      ASSERT_TRUE(esperar_hasta([&] { return hechos.cuantas() == esperadas && m.ocioso(); }));
    }
    for (const auto& l : hechos.llamadas()) {
      EXPECT_EQ(l.motivo, "reintento");
      EXPECT_EQ(l.solo, Solo{rutas});
    }
    EXPECT_EQ(m.reintentos(tid + 1), 0);  // each job has its own count
    m.detener();
  }
}

// The engine is never started: the count changes at the hand-off itself, not when the retry runs.
// An empty list means no file is in use any more and clears it.
TEST_F(MotorPrueba, ReintentoSinRutasOConAjusteIlegible) {
  Motor m(entorno_rapido());
  m.reintentar_bloqueados(tid, {"/origen/a"});
  EXPECT_EQ(m.reintentos(tid), 1);
  m.reintentar_bloqueados(tid, {});
  EXPECT_EQ(m.reintentos(tid), 0);
  base::guardar_ajuste("reintentos_bloqueados", "tres");
  // Here the unreadable setting reaches the caller as an exception, whereas the wait for a good
  // moment only reports it.
  EXPECT_THROW(m.reintentar_bloqueados(tid, {"/origen/a"}), std::invalid_argument);
}

TEST_F(MotorPrueba, UnaParadaAnulaLosReintentosPendientes) {
  auto e = entorno_rapido();
  e.espera_reintento = std::chrono::seconds(30);
  auto m = std::make_unique<Motor>(e);
  // Leaves a retry pending for 30 s, which is what the stop has to cut short.
  m->reintentar_bloqueados(tid, {"/origen/a"});
  const auto antes = std::chrono::steady_clock::now();
  m->detener();
  m.reset();  // the retry thread ends at the stop, not after its 30 s
  EXPECT_LT(std::chrono::steady_clock::now() - antes, std::chrono::seconds(5));
}

TEST_F(MotorPrueba, ReintentoDeUnaCopiaBorradaSoloSeAnota) {
  Motor m(entorno_rapido());
  // The job goes before the hand-off, so the refusal of encolar arises later, on the retry's own
  // path, where no caller could catch it. It must end up as a message on the error output.
  base::ejecutar("DELETE FROM trabajos WHERE id=?", {tid});
  testing::internal::CaptureStderr();
  m.reintentar_bloqueados(tid, {"/origen/a"});
  std::this_thread::sleep_for(milliseconds(200));  // the retry waits 5 ms, then queues
  // Stops the engine before the captured text is collected.
  m.detener();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Esa copia no existe."), std::string::npos);
  EXPECT_TRUE(m.ocioso());
}

}  // namespace
}  // namespace tresol::pruebas
