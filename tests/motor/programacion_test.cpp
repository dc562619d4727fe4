// Schedules: the next run time in local time (summer-time changes included),
// the scheduler's check of due jobs with an injected clock, the scheduler
// thread, and the start of jobs when their destination disk is plugged in,
// on an injected mount table.
#include "motor/programacion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

#include "ayudas.h"
#include "base/fichas.h"
#include "comun/comun.h"
#include "comun/wine.h"
#include "motor/motor.h"
#include "servicios/notificar.h"

namespace tresol::pruebas {
namespace {

namespace fs = std::filesystem;
using motor::Motor;
using motor::proxima_ejecucion;

#ifdef _WIN32
// The process's time zone for the life of the object, as the C runtime takes
// it: a POSIX zone text with a fixed offset ("CET-1").
class ZonaHoraria {
 public:
  explicit ZonaHoraria(const char* zona) {
    if (const char* tz = std::getenv("TZ")) anterior_ = tz;
    // The runtime knows no zone names, and its summer time follows US dates:
    // Madrid is right only away from the changes of March and October.
    _putenv_s("TZ", std::string(zona) == "Europe/Madrid" ? "CET-1CEST" : zona);
    _tzset();
  }
  ~ZonaHoraria() {
    _putenv_s("TZ", anterior_ ? anterior_->c_str() : "");
    _tzset();
  }

 private:
  std::optional<std::string> anterior_;
};
#else
// The process's time zone for the life of the object. Without its rules the
// C library would quietly take UTC.
class ZonaHoraria {
 public:
  explicit ZonaHoraria(const char* zona) {
    EXPECT_TRUE(fs::exists(fs::path("/usr/share/zoneinfo") / zona)) << "falta la zona " << zona << " (tzdata)";
    if (const char* tz = std::getenv("TZ")) anterior_ = tz;
    setenv("TZ", zona, 1);
    tzset();
  }
  ~ZonaHoraria() {
    if (anterior_)
      setenv("TZ", anterior_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> anterior_;
};
#endif

// Epoch seconds of a UTC date and time.
double utc(int y, int mes, int d, int hh, int mm, double ss = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mes - 1;
  t.tm_mday = d;
  t.tm_hour = hh;
  t.tm_min = mm;
#ifdef _WIN32
  return static_cast<double>(_mkgmtime(&t)) + ss;
#else
  return static_cast<double>(timegm(&t)) + ss;
#endif
}

std::string texto_utc(std::optional<double> t) {
  if (!t) return "ninguna";
  const auto s = static_cast<time_t>(*t);
  std::tm u{};
  gmtime_r(&s, &u);
  char b[40];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &u);
  const double fraccion = *t - static_cast<double>(s);
  return std::string(b) + (fraccion != 0 ? " +" + std::to_string(fraccion) : "") + " UTC";
}

// --- Next run time ---------------------------------------------------------------

struct CasoProxima {
  const char* que;
  const char* programacion;
  double desde;
  std::optional<double> esperada;
};

// Madrid is UTC+1 in winter and UTC+2 in summer; in 2025 summer time begins
// on 30 March (02:00 -> 03:00) and ends on 26 October (03:00 -> 02:00).
#ifndef _WIN32
TEST(ProximaEjecucion, CasosEnHoraDeMadrid) {
  ZonaHoraria zona("Europe/Madrid");
  const CasoProxima casos[] = {
      // 2025-03-05 is a Wednesday, 2025-03-07 a Friday.
      {"diaria antes de la hora", R"({"tipo":"diaria","hora":"20:00"})", utc(2025, 3, 5, 18, 59, 30),
       utc(2025, 3, 5, 19, 0)},
      {"diaria pasada la hora", R"({"tipo":"diaria","hora":"20:00"})", utc(2025, 3, 5, 20, 30),
       utc(2025, 3, 6, 19, 0)},
      {"diaria justo a la hora", R"({"tipo":"diaria","hora":"20:00"})", utc(2025, 3, 5, 19, 0),
       utc(2025, 3, 5, 19, 0)},
      {"diaria sin hora", R"({"tipo":"diaria"})", utc(2025, 3, 5, 8, 0), utc(2025, 3, 5, 19, 0)},
      {"semanal en el mismo instante", R"({"tipo":"semanal","dias":[4],"hora":"08:30"})",
       utc(2025, 3, 7, 7, 30), utc(2025, 3, 7, 7, 30)},
      {"semanal pasada: el octavo día", R"({"tipo":"semanal","dias":[4],"hora":"08:30"})",
       utc(2025, 3, 7, 8, 0), utc(2025, 3, 14, 7, 30)},
      {"semanal lunes y domingo", R"({"tipo":"semanal","dias":[6,0],"hora":"10:00"})",
       utc(2025, 3, 5, 12, 0), utc(2025, 3, 9, 9, 0)},
      {"semanal sin días es diaria", R"({"tipo":"semanal","dias":[],"hora":"20:00"})",
       utc(2025, 3, 5, 20, 30), utc(2025, 3, 6, 19, 0)},
      {"semanal con días en texto", R"({"tipo":"semanal","dias":["4"],"hora":"08:30"})",
       utc(2025, 3, 5, 12, 0), utc(2025, 3, 7, 7, 30)},
      {"semanal solo con el día 7", R"({"tipo":"semanal","dias":[7]})", utc(2025, 3, 5, 12, 0),
       std::nullopt},
      {"horas sin alinear", R"({"tipo":"horas","cada_horas":6})", utc(2025, 3, 5, 9, 17, 42),
       utc(2025, 3, 5, 15, 17, 42)},
      {"horas con fracción de segundo", R"({"tipo":"horas","cada_horas":1})", 1000.25, 4600.25},
      {"horas sin número", R"({"tipo":"horas"})", 1000, 4600},
      {"horas cero", R"({"tipo":"horas","cada_horas":0})", 1000, 4600},
      {"horas en blanco", R"({"tipo":"horas","cada_horas":""})", 1000, 4600},
      {"horas negativas", R"({"tipo":"horas","cada_horas":-2})", 1000, 4600},
      {"horas con decimales", R"({"tipo":"horas","cada_horas":2.9})", 1000, 8200},
      {"horas en texto", R"({"tipo":"horas","cada_horas":" 3 "})", 1000, 11800},
      {"manual", R"({"tipo":"manual"})", 1000, std::nullopt},
      {"sin tipo", R"({})", 1000, std::nullopt},
      {"tipo desconocido", R"({"tipo":"mensual"})", 1000, std::nullopt},
      {"sin programación", "null", 1000, std::nullopt},
      // The time of day.
      {"hora corta", R"({"tipo":"diaria","hora":"7:5"})", utc(2025, 3, 5, 0, 0), utc(2025, 3, 5, 6, 5)},
      {"hora con segundos", R"({"tipo":"diaria","hora":"07:30:59"})", utc(2025, 3, 5, 0, 0),
       utc(2025, 3, 5, 6, 30)},
      {"hora con espacios", R"({"tipo":"diaria","hora":" 7 : 05 "})", utc(2025, 3, 5, 0, 0),
       utc(2025, 3, 5, 6, 5)},
      {"hora sin minutos", R"({"tipo":"diaria","hora":"7"})", utc(2025, 3, 5, 0, 0), utc(2025, 3, 5, 19, 0)},
      {"hora con letras", R"({"tipo":"diaria","hora":"7h30"})", utc(2025, 3, 5, 0, 0),
       utc(2025, 3, 5, 19, 0)},
      {"hora vacía", R"({"tipo":"diaria","hora":""})", utc(2025, 3, 5, 0, 0), utc(2025, 3, 5, 19, 0)},
      // Summer time begins: 20:00 stays 20:00 of the wall clock.
      {"20:00 el día que empieza el verano", R"({"tipo":"diaria","hora":"20:00"})",
       utc(2025, 3, 29, 20, 0), utc(2025, 3, 30, 18, 0)},
      {"una hora que no existe va con el desfase de antes", R"({"tipo":"diaria","hora":"02:30"})",
       utc(2025, 3, 29, 23, 0), utc(2025, 3, 30, 1, 30)},
      {"el día siguiente ya en verano", R"({"tipo":"diaria","hora":"02:30"})", utc(2025, 3, 30, 1, 31),
       utc(2025, 3, 31, 0, 30)},
      // Summer time ends: a repeated time is its first occurrence.
      {"20:00 el día que acaba el verano", R"({"tipo":"diaria","hora":"20:00"})",
       utc(2025, 10, 25, 19, 0), utc(2025, 10, 26, 19, 0)},
      {"una hora repetida es la primera", R"({"tipo":"diaria","hora":"02:30"})",
       utc(2025, 10, 25, 23, 0), utc(2025, 10, 26, 0, 30)},
      {"tras la primera, la repetición no cuenta", R"({"tipo":"diaria","hora":"02:30"})",
       utc(2025, 10, 26, 0, 31), utc(2025, 10, 27, 1, 30)},
      {"cada semana a través del cambio", R"({"tipo":"semanal","dias":[6],"hora":"12:00"})",
       utc(2025, 10, 20, 12, 0), utc(2025, 10, 26, 11, 0)},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    const auto r = proxima_ejecucion(json_leer(c.programacion), c.desde);
    EXPECT_EQ(texto_utc(r), texto_utc(c.esperada));
  }
}

#endif

#ifdef _WIN32
TEST(ProximaEjecucion, HoraLocalConDesfaseFijo) {
  ZonaHoraria zona("CET-1");
  const time_t cero = 0;
  std::tm l{};
  localtime_r(&cero, &l);
  if (l.tm_hour != 1) {
    if (pruebas::bajo_wine()) GTEST_SKIP() << "Wine: el entorno TZ no cambia la zona del C runtime";
    FAIL() << "la zona TZ no se aplicó";
  }
  // Local 20:00 is 19:00 UTC, every day of the year.
  for (int mes : {1, 7}) {
    const auto r = proxima_ejecucion(json_leer(R"({"tipo":"diaria","hora":"20:00"})"), utc(2025, mes, 5, 18, 0));
    EXPECT_EQ(texto_utc(r), texto_utc(utc(2025, mes, 5, 19, 0))) << mes;
  }
}
#endif

TEST(ProximaEjecucion, ValoresInutilizablesSonUnError) {
  ZonaHoraria zona("Europe/Madrid");
  const char* malas[] = {
      R"({"tipo":"diaria","hora":"25:00"})",   R"({"tipo":"diaria","hora":"12:60"})",
      R"({"tipo":"semanal","hora":"-1:00"})",  R"({"tipo":"horas","cada_horas":"seis"})",
      R"({"tipo":"horas","cada_horas":[6]})",  R"({"tipo":"semanal","dias":["lunes"]})",
      R"({"tipo":"semanal","dias":"1"})",      R"(["diaria"])",
  };
  for (const char* p : malas) {
    SCOPED_TRACE(p);
    EXPECT_THROW(proxima_ejecucion(json_leer(p), 1000), std::invalid_argument);
  }
  // What a kind does not read may hold anything.
  EXPECT_FALSE(proxima_ejecucion(json_leer(R"({"tipo":"manual","hora":"99:99","cada_horas":"x"})"), 1000));
  EXPECT_TRUE(proxima_ejecucion(json_leer(R"({"tipo":"diaria","dias":["x"],"cada_horas":"x"})"), 1000));
}

// --- The schedule check ----------------------------------------------------------

// An engine that is not started (requests stay queued) with a clock set by
// the test, in Madrid's time.
class Planificador : public ConDatos {
 protected:
  void SetUp() override {
    destino = nuevo_destino("local", {{"ruta", (datos.carpeta() / "copias").string()}});
    motor::Entorno e = entorno_rapido();
    e.reloj = [this] { return reloj.load(); };
    m = std::make_unique<Motor>(e);
  }

  int64_t trabajo(const std::string& nombre, const std::string& programacion,
                  std::optional<double> proxima = std::nullopt, bool activo = true) {
    const int64_t tid = nuevo_trabajo(nombre, destino, activo);
    base::ejecutar("UPDATE trabajos SET programacion=?, proxima=? WHERE id=?",
                   {programacion, proxima ? Json(*proxima) : Json(nullptr), tid});
    return tid;
  }

  std::optional<double> proxima(int64_t tid) { return base::trabajo(tid)->proxima; }

  // (job id, motive) of each waiting request.
  std::vector<std::pair<int64_t, std::string>> pedidas() {
    std::vector<std::pair<int64_t, std::string>> r;
    for (const auto& p : m->peticiones()) {
      EXPECT_FALSE(p.solo.has_value());
      r.emplace_back(p.tid, p.motivo);
    }
    return r;
  }

  ZonaHoraria zona{"Europe/Madrid"};
  int64_t destino = 0;
  std::atomic<double> reloj{0};
  std::unique_ptr<Motor> m;
};

struct CasoRevision {
  const char* que;
  const char* programacion;
  std::optional<double> proxima;  // stored before the check
  double ahora;
  const char* motivo;             // queued, or nullptr
  std::optional<double> despues;  // stored after the check
};

TEST_F(Planificador, CadaRevisionEncolaLoDebidoYGuardaLaSiguiente) {
  const char* diaria = R"({"tipo":"diaria","hora":"20:00"})";
  const char* sin_recuperar = R"({"tipo":"diaria","hora":"20:00","recuperar":false})";
  const double las_ocho = utc(2025, 3, 5, 19, 0);  // Wednesday 20:00 in Madrid
  const double manana = utc(2025, 3, 6, 19, 0);
  const CasoRevision casos[] = {
      {"sin siguiente aún: se calcula", diaria, std::nullopt, utc(2025, 3, 5, 18, 0), nullptr, las_ocho},
      {"todavía no", diaria, las_ocho, las_ocho - 1, nullptr, las_ocho},
      {"a su hora", diaria, las_ocho, las_ocho, "programada", manana},
      {"300 s tarde aún es a su hora", diaria, las_ocho, las_ocho + 300, "programada", manana},
      {"300.5 s tarde se recupera", diaria, las_ocho, las_ocho + 300.5, "recuperada", manana},
      {"el equipo durmió hasta las 23:10", diaria, las_ocho, utc(2025, 3, 5, 22, 10), "recuperada", manana},
      {"tarde sin recuperar: no se hace", sin_recuperar, las_ocho, utc(2025, 3, 5, 22, 10), nullptr, manana},
      {"sin recuperar pero a su hora", sin_recuperar, las_ocho, las_ocho + 10, "programada", manana},
      {"varias horas perdidas son una", diaria, utc(2025, 3, 1, 19, 0), las_ocho + 3600, "recuperada",
       manana},
      {"cada hora desde la detección", R"({"tipo":"horas","cada_horas":1})", utc(2025, 3, 5, 9, 0),
       utc(2025, 3, 5, 9, 0, 10), "programada", utc(2025, 3, 5, 10, 1, 11)},
      {"sin día posible: sigue sin siguiente", R"({"tipo":"semanal","dias":[7]})", std::nullopt,
       las_ocho, nullptr, std::nullopt},
      {"un tipo desconocido no tiene siguiente", R"({"tipo":"mensual"})", std::nullopt, las_ocho,
       nullptr, std::nullopt},
      {"cero guardado no vence", diaria, 0.0, las_ocho, nullptr, 0.0},
      {"manual: no se mira", R"({"tipo":"manual"})", las_ocho, las_ocho, nullptr, las_ocho},
      {"sin programación: manual", "", las_ocho, las_ocho, nullptr, las_ocho},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    m = std::make_unique<Motor>(m->entorno());
    const int64_t tid = trabajo(std::string("Caso ") + c.que, c.programacion, c.proxima);
    reloj = c.ahora;
    m->revisar_programadas();
    std::vector<std::pair<int64_t, std::string>> esperadas;
    if (c.motivo) esperadas.emplace_back(tid, c.motivo);
    EXPECT_EQ(pedidas(), esperadas);
    EXPECT_EQ(texto_utc(proxima(tid)), texto_utc(c.despues));
    base::ejecutar("DELETE FROM trabajos WHERE id=?", {tid});
  }
}

TEST_F(Planificador, UnaCopiaDiariaVaDeDiaEnDia) {
  const int64_t tid = trabajo("Documentos", R"({"tipo":"diaria","hora":"20:00"})");
  reloj = utc(2025, 3, 5, 18, 0);  // saved at 19:00
  m->revisar_programadas();
  EXPECT_TRUE(pedidas().empty());
  reloj = utc(2025, 3, 5, 18, 59, 50);
  m->revisar_programadas();
  EXPECT_TRUE(pedidas().empty());
  reloj = utc(2025, 3, 5, 19, 0, 5);  // the first cycle at or after 20:00
  m->revisar_programadas();
  EXPECT_EQ(pedidas(), (std::vector<std::pair<int64_t, std::string>>{{tid, "programada"}}));
  EXPECT_EQ(texto_utc(proxima(tid)), texto_utc(utc(2025, 3, 6, 19, 0)));
  reloj = utc(2025, 3, 5, 19, 0, 25);  // the next cycle finds nothing due
  m->revisar_programadas();
  EXPECT_EQ(pedidas().size(), 1u);
}

TEST_F(Planificador, LosQueNoCuentanNiSeTocan) {
  const double vencida = utc(2025, 3, 5, 19, 0);
  const int64_t parada = trabajo("Parada", R"({"tipo":"diaria"})", std::nullopt, false);
  const int64_t vieja = trabajo("Vieja", R"({"tipo":"diaria"})", vencida, false);
  reloj = vencida + 7200;
  m->revisar_programadas();
  EXPECT_TRUE(pedidas().empty());
  EXPECT_FALSE(proxima(parada));
  EXPECT_EQ(proxima(vieja), vencida);
  // Made active again without a save: due at the next cycle, late.
  base::ejecutar("UPDATE trabajos SET activo=1 WHERE id=?", {vieja});
  m->revisar_programadas();
  EXPECT_EQ(pedidas(), (std::vector<std::pair<int64_t, std::string>>{{vieja, "recuperada"}}));
  EXPECT_EQ(proxima(vieja), utc(2025, 3, 6, 19, 0));
}

TEST_F(Planificador, UnaPeticionRechazadaSePierdeYLaHoraAvanza) {
  const double vencida = utc(2025, 3, 5, 19, 0);
  const int64_t tid = trabajo("Documentos", R"({"tipo":"diaria"})", vencida);
  ASSERT_TRUE(m->encolar(tid));
  reloj = vencida + 5;
  m->revisar_programadas();
  EXPECT_EQ(pedidas(), (std::vector<std::pair<int64_t, std::string>>{{tid, "manual"}}));
  EXPECT_EQ(proxima(tid), utc(2025, 3, 6, 19, 0));
}

// Stopped while one scheduled run waits for a good moment and another is
// still queued: both are made up at the next start, once.
TEST_F(Planificador, LoQueLaParadaDejaSinHacerSeRecuperaUnaVez) {
  const char* diaria = R"({"tipo":"diaria","hora":"20:00"})";
  const double las_ocho = utc(2025, 3, 5, 19, 0);
  const int64_t espera = trabajo("A espera", diaria, las_ocho);
  const int64_t en_cola = trabajo("B en cola", diaria, las_ocho);
  const int64_t manual = trabajo("C manual", R"({"tipo":"manual","al_conectar":true})");
  motor::Entorno e = m->entorno();
  e.ciclo_buen_momento = std::chrono::seconds(30);
  e.ciclos_buen_momento = 360;
  Registro registro;
  auto cuerpo = [&](Motor& mm, const base::FichaTrabajo& t, const base::FichaDestino&,
                    motor::Ejecucion& ej, const motor::Solo& solo) {
    registro.anotar(llamada(mm, t, ej, solo));
    return motor::Resultado{};
  };
  m = std::make_unique<Motor>(e);
  m->pausado_hasta = las_ocho + 86400;  // paused: the first request waits
  m->usar_cuerpo(cuerpo);
  reloj = las_ocho + 5;
  m->revisar_programadas();
  ASSERT_TRUE(m->encolar(manual, "usb", std::nullopt, reloj.load()));
  testing::internal::CaptureStdout();
  m->arrancar();
  ASSERT_TRUE(esperar_hasta([&] { return m->peticiones().size() == 2; }));  // the first one taken
  EXPECT_FALSE(m->ocioso());  // a request that waits keeps the engine busy
  reloj = las_ocho + 240;  // 20:04
  m->detener();
  m.reset();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(registro.cuantas(), 0u);
  EXPECT_EQ(texto_utc(proxima(espera)), texto_utc(las_ocho));
  EXPECT_EQ(texto_utc(proxima(en_cola)), texto_utc(las_ocho));
  EXPECT_FALSE(proxima(manual));  // no schedule of its own to make it up by

  // Started again at 20:14.
  m = std::make_unique<Motor>(e);
  reloj = las_ocho + 840;
  m->revisar_programadas();
  m->revisar_programadas();
  EXPECT_EQ(pedidas(), (std::vector<std::pair<int64_t, std::string>>{{espera, "recuperada"},
                                                                    {en_cola, "recuperada"}}));
  EXPECT_EQ(texto_utc(proxima(espera)), texto_utc(utc(2025, 3, 6, 19, 0)));
}

// A next time further ahead than the schedule allows (a clock that was set
// wrong for a while) is computed again; one within its period is kept.
TEST_F(Planificador, UnaSiguienteDemasiadoLejanaSeCalculaDeNuevo) {
  const double ahora = utc(2025, 1, 15, 12, 0);  // Wednesday 13:00 in Madrid, in winter
  // Saturday 25 October 2025 20:00 CEST: the next day's 20:00 CET is 25 h on.
  const double otono = utc(2025, 10, 25, 18, 0, 30);
  struct Caso {
    const char* que;
    const char* programacion;
    double ahora;
    double guardada;
    double esperada;
  } casos[] = {
      {"diaria un año adelante", R"({"tipo":"diaria","hora":"20:00"})", ahora, ahora + 365 * 86400.0,
       utc(2025, 1, 15, 19, 0)},
      {"diaria dentro de un día", R"({"tipo":"diaria","hora":"20:00"})", ahora, ahora + 86000,
       ahora + 86000},
      {"diaria con el cambio de otoño", R"({"tipo":"diaria","hora":"20:00"})", otono,
       utc(2025, 10, 26, 19, 0), utc(2025, 10, 26, 19, 0)},
      {"cada 6 horas, 9 adelante", R"({"tipo":"horas","cada_horas":6})", ahora, ahora + 9 * 3600.0,
       ahora + 6 * 3600.0},
      {"cada 6 horas, 6 y un minuto", R"({"tipo":"horas","cada_horas":6})", ahora,
       ahora + 6 * 3600.0 + 61, ahora + 6 * 3600.0 + 61},
      {"semanal a seis días", R"({"tipo":"semanal","dias":[1],"hora":"08:00"})", ahora,
       utc(2025, 1, 21, 7, 0), utc(2025, 1, 21, 7, 0)},
      {"semanal a un mes", R"({"tipo":"semanal","dias":[1],"hora":"08:00"})", ahora,
       utc(2025, 2, 18, 7, 0), utc(2025, 1, 21, 7, 0)},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    m = std::make_unique<Motor>(m->entorno());
    const int64_t tid = trabajo(std::string("Caso ") + c.que, c.programacion, c.guardada);
    reloj = c.ahora;
    testing::internal::CaptureStdout();
    m->revisar_programadas();
    const std::string salida = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(pedidas().empty());
    EXPECT_EQ(texto_utc(proxima(tid)), texto_utc(c.esperada));
    EXPECT_EQ(salida.find("se calcula de nuevo") != std::string::npos, c.guardada != c.esperada) << salida;
    base::ejecutar("DELETE FROM trabajos WHERE id=?", {tid});
  }
}

TEST_F(Planificador, UnaProgramacionIlegibleNoDetieneALasDemas) {
  const double vencida = utc(2025, 3, 5, 19, 0);
  // Stored by hand or by an older version; first in name order.
  const int64_t hora_mala = trabajo("A hora mala", R"({"tipo":"diaria","hora":"25:00"})");
  const int64_t lista = trabajo("B lista", R"(["diaria"])", vencida);
  const int64_t vencida_mala = trabajo("C vencida mala", R"({"tipo":"horas","cada_horas":"x"})", vencida);
  const int64_t buena = trabajo("D buena", R"({"tipo":"diaria"})", vencida);
  reloj = vencida + 5;
  testing::internal::CaptureStderr();
  m->revisar_programadas();
  m->revisar_programadas();  // the same failures are not printed again
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(pedidas(), (std::vector<std::pair<int64_t, std::string>>{{buena, "programada"}}));
  EXPECT_FALSE(proxima(hora_mala));
  EXPECT_EQ(proxima(lista), vencida);
  // A due time whose next one cannot be computed is cleared, so the job is
  // not queued again at every cycle.
  EXPECT_FALSE(proxima(vencida_mala));
  for (const char* nombre : {"A hora mala", "B lista", "C vencida mala"}) {
    const auto primera = err.find(nombre);
    EXPECT_NE(primera, std::string::npos) << nombre;
    EXPECT_EQ(err.find(nombre, primera + 1), std::string::npos) << nombre;
  }
  EXPECT_NE(err.find("«25:00»"), std::string::npos) << err;
}

TEST_F(Planificador, ElHiloDelPlanificadorEncolaLoDebido) {
  const double vencida = utc(2025, 3, 5, 19, 0);
  const int64_t tid = trabajo("Documentos", R"({"tipo":"diaria"})", vencida);
  reloj = vencida + 1;
  Registro registro;
  m->usar_cuerpo([&](Motor& mm, const base::FichaTrabajo& t, const base::FichaDestino&,
                     motor::Ejecucion& e, const motor::Solo& solo) {
    registro.anotar(llamada(mm, t, e, solo));
    return motor::Resultado{};
  });
  m->arrancar();
  ASSERT_TRUE(esperar_hasta([&] { return registro.cuantas() >= 1; }));
  EXPECT_EQ(registro.llamadas()[0].motivo, "programada");
  EXPECT_EQ(registro.llamadas()[0].tid, tid);
  m->detener();
}

#ifndef _WIN32
// --- Drive arrival -----------------------------------------------------------------

// A system tree whose mount table the test changes: the root disk always,
// a USB stick at its desktop place when plugged in, and a disk of /etc/fstab.
class LlegadaDeDiscos : public Planificador {
 protected:
  void SetUp() override {
    Planificador::SetUp();
    escribir(sistema / "etc/fstab", "UUID=1 / ext4 defaults 0 1\n/dev/sdd1 /mnt/copia ext4 noauto 0 0\n");
    fs::create_directories(sistema / "media/ana/USB");
    fs::create_directories(sistema / "mnt/copia");
    montar({});
    motor::Entorno e = m->entorno();
    const fs::path raiz = sistema.ruta();
    e.unidades = [raiz] { return base::unidades_en(raiz); };
    e.unidad_de = [raiz](const std::string& ruta) { return base::unidad_de_en(ruta, raiz); };
    m = std::make_unique<Motor>(e);
    avisos = std::make_shared<servicios::ListaAvisos>();
    servicios::usar_lista_avisos(avisos);
  }
  void TearDown() override { servicios::usar_lista_avisos(nullptr); }

  void montar(std::initializer_list<const char*> discos) {
    std::string t = "28 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";
    int id = 40;
    for (const std::string d : discos) {
      const std::string n = std::to_string(id++);
      t += n + " 28 8:" + n + " / " + d + " rw - vfat /dev/sdx rw\n";
    }
    escribir(sistema / "proc/self/mountinfo", t);
  }

  int64_t al_conectar(const std::string& nombre, const std::string& tipo, const std::string& ruta,
                      const char* programacion = R"({"tipo":"manual","al_conectar":true})",
                      bool activo = true) {
    const int64_t d = nuevo_destino(tipo, {{"ruta", ruta}}, "Destino " + nombre);
    const int64_t tid = nuevo_trabajo(nombre, d, activo);
    base::ejecutar("UPDATE trabajos SET programacion=? WHERE id=?", {programacion, tid});
    return tid;
  }

  std::vector<std::string> textos_de_avisos() {
    std::vector<std::string> r;
    for (const auto& a : avisos->desde(0).avisos) {
      EXPECT_EQ(a.titulo, "Disco conectado");
      EXPECT_EQ(a.nivel, "info");
      r.push_back(a.texto);
    }
    return r;
  }

  CarpetaTemporal sistema;
  std::shared_ptr<servicios::ListaAvisos> avisos;
};

using Pedidas = std::vector<std::pair<int64_t, std::string>>;

TEST_F(LlegadaDeDiscos, ElDiscoQueLlegaEmpiezaSusCopias) {
  const int64_t fotos = al_conectar("Fotos", "local", "/media/ana/USB/copias");
  const int64_t album = al_conectar("Álbum", "local", "/media/ana/USB/album",
                                    R"({"tipo":"diaria","al_conectar":true})");
  al_conectar("Sin marca", "local", "/media/ana/USB/otra", R"({"tipo":"manual"})");
  al_conectar("Parada", "local", "/media/ana/USB/parada", R"({"al_conectar":true})", false);
  al_conectar("Red", "red", "/media/ana/USB/red");
  al_conectar("Otro disco", "local", "/mnt/copia/x");
  al_conectar("Sistema", "local", "/srv/copias");
  al_conectar("Sin ruta", "local", "");

  m->revisar_unidades();  // the first look only takes note
  EXPECT_TRUE(pedidas().empty());
  montar({"/media/ana/USB"});
  m->revisar_unidades();
  // Name order under NOCASE: "Álbum" sorts after the ASCII names.
  EXPECT_EQ(pedidas(), (Pedidas{{fotos, "usb"}, {album, "usb"}}));
  EXPECT_EQ(textos_de_avisos(),
            (std::vector<std::string>{"Empieza la copia Fotos.", "Empieza la copia Álbum."}));
  m->revisar_unidades();  // still there: nothing new
  EXPECT_EQ(pedidas().size(), 2u);
}

TEST_F(LlegadaDeDiscos, UnDiscoYaPresenteAlEmpezarNoCuentaPeroSiAlVolver) {
  const int64_t tid = al_conectar("Fotos", "local", "/media/ana/USB/copias");
  montar({"/media/ana/USB"});
  m->revisar_unidades();
  EXPECT_TRUE(pedidas().empty());
  // Unplugged and plugged back between two looks: nothing.
  montar({});
  montar({"/media/ana/USB"});
  m->revisar_unidades();
  EXPECT_TRUE(pedidas().empty());
  // Unplugged at one look, back at the next: one run.
  montar({});
  m->revisar_unidades();
  montar({"/media/ana/USB"});
  m->revisar_unidades();
  EXPECT_EQ(pedidas(), (Pedidas{{tid, "usb"}}));
}

TEST_F(LlegadaDeDiscos, UnaCopiaYaEnColaRecibeElAvisoPeroNoOtraPeticion) {
  const int64_t tid = al_conectar("Copia", "local", "/mnt/copia/tresol");
  ASSERT_TRUE(m->encolar(tid));
  m->revisar_unidades();
  montar({"/mnt/copia"});
  m->revisar_unidades();
  EXPECT_EQ(pedidas(), (Pedidas{{tid, "manual"}}));
  EXPECT_EQ(textos_de_avisos(), (std::vector<std::string>{"Empieza la copia Copia."}));
}

TEST_F(LlegadaDeDiscos, UnaProgramacionIlegibleNoDetieneALasDemas) {
  al_conectar("A rota", "local", "/media/ana/USB/a", R"("no es un objeto")");
  const int64_t buena = al_conectar("B buena", "local", "/media/ana/USB/b");
  m->revisar_unidades();
  montar({"/media/ana/USB"});
  testing::internal::CaptureStderr();
  m->revisar_unidades();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(pedidas(), (Pedidas{{buena, "usb"}}));
  EXPECT_NE(err.find("A rota"), std::string::npos) << err;
}
#endif  // the drive arrival is tried on a Linux mount table

}  // namespace
}  // namespace tresol::pruebas
