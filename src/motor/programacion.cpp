// Schedules: the next run time of a schedule, the scheduler's check of due
// jobs with trabajos.proxima, and the start of jobs whose destination disk was
// plugged in.
#include "motor/programacion.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <iostream>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/db.h"
#include "base/fichas.h"
#include "motor/motor.h"
#include "servicios/notificar.h"

namespace tresol::motor {

namespace {

namespace ch = std::chrono;

Json valor(const Json& mapa, const char* clave) {
  auto it = mapa.find(clave);
  return it == mapa.end() ? Json() : *it;
}

Json legible(const Json& p) {
  if (!verdadero(p)) return Json::object();
  if (!p.is_object()) throw std::invalid_argument("La programación guardada no se puede leer.");
  return p;
}

// The local time-of-day of a daily or weekly schedule: "HH:MM" with blanks
// allowed around each number; any other text, or none, is 20:00.
std::pair<int64_t, int64_t> hora_de(const Json& p) {
  const Json h = valor(p, "hora");
  const std::string texto = verdadero(h) && h.is_string() ? h.get<std::string>() : "20:00";
  std::vector<std::string> partes;
  size_t desde = 0;
  while (partes.size() < 2) {
    const size_t dos_puntos = texto.find(':', desde);
    partes.push_back(texto.substr(desde, dos_puntos == std::string::npos ? std::string::npos
                                                                         : dos_puntos - desde));
    if (dos_puntos == std::string::npos) break;
    desde = dos_puntos + 1;
  }
  int64_t hh = 20, mm = 0;
  if (partes.size() == 2) {
    try {
      const int64_t h2 = entero(Json(partes[0]));
      const int64_t m2 = entero(Json(partes[1]));
      hh = h2;
      mm = m2;
    } catch (const std::invalid_argument&) {
    }
  }
  if (hh < 0 || hh > 23 || mm < 0 || mm > 59)
    throw std::invalid_argument("La hora «" + texto + "» de la programación no es válida.");
  return {hh, mm};
}

// Weekdays of the schedule, Monday 0.
std::set<int64_t> dias_de(const Json& p, const std::string& tipo) {
  std::set<int64_t> dias;
  const Json d = valor(p, "dias");
  if (tipo != "semanal" || !verdadero(d)) {
    for (int64_t i = 0; i < 7; ++i) dias.insert(i);
    return dias;
  }
  if (!d.is_array()) throw std::invalid_argument("Los días de la programación no se pueden leer.");
  for (const auto& e : d) dias.insert(entero(e));
  return dias;
}

// Offset from UTC (seconds) in force at an instant.
long desfase_en(time_t instante) {
  std::tm l{};
  localtime_r(&instante, &l);
  // The local calendar's fields read as if they were UTC, less the instant
  // (not every C library has tm_gmtoff).
  const int64_t y = static_cast<int64_t>(l.tm_year) + 1900 - (l.tm_mon < 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mes = l.tm_mon + 1;
  const int64_t doy = (153 * (mes + (mes > 2 ? -3 : 9)) + 2) / 5 + l.tm_mday - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t dias = era * 146097 + doe - 719468;
  const int64_t pared = dias * 86400 + l.tm_hour * 3600 + l.tm_min * 60 + l.tm_sec;
  return static_cast<long>(pared - static_cast<int64_t>(instante));
}

// The instant of a local wall-clock time given as seconds since 1970-01-01
// 00:00 of the local calendar. Around a change of offset, the offset in force
// before the change is used: a skipped time moves forward by the change, and
// a repeated one is its first occurrence.
double instante_local(int64_t pared) {
  const long antes = desfase_en(static_cast<time_t>(pared - 86400));
  const long despues = desfase_en(static_cast<time_t>(pared + 86400));
  std::optional<int64_t> mejor;
  for (long d : {antes, despues}) {
    const int64_t u = pared - d;
    if (desfase_en(static_cast<time_t>(u)) == d && (!mejor || u < *mejor)) mejor = u;
  }
  return static_cast<double>(mejor ? *mejor : pared - antes);
}

}  // namespace

Programacion Programacion::desde_json(const Json& bruta) {
  const Json p = legible(bruta);
  Programacion r;
  const Json tipo = valor(p, "tipo");
  if (tipo.is_string())
    r.tipo = tipo.get<std::string>();
  else if (!tipo.is_null())
    r.tipo = json_texto(tipo);
  r.recuperar = !p.contains("recuperar") || verdadero(p["recuperar"]);
  r.al_conectar = verdadero(valor(p, "al_conectar"));
  return r;
}

std::optional<double> proxima_ejecucion(const Json& bruta, double desde) {
  const Json p = legible(bruta);
  const std::string tipo = Programacion::desde_json(p).tipo;
  if (tipo == "horas")
    return desde + static_cast<double>(std::max<int64_t>(1, entero_o(valor(p, "cada_horas"), 1))) * 3600.0;
  if (tipo != "diaria" && tipo != "semanal") return std::nullopt;

  const auto [hh, mm] = hora_de(p);
  const std::set<int64_t> dias = dias_de(p, tipo);

  std::tm l{};
  const time_t segundo = static_cast<time_t>(std::floor(desde));
  localtime_r(&segundo, &l);
  const ch::sys_days base = ch::year_month_day{ch::year{l.tm_year + 1900},
                                               ch::month{static_cast<unsigned>(l.tm_mon + 1)},
                                               ch::day{static_cast<unsigned>(l.tm_mday)}};
  // The day of `desde` and the seven after it: a weekly time just passed
  // comes again on the eighth.
  for (int i = 0; i <= 7; ++i) {
    const ch::sys_days dia = base + ch::days{i};
    const int64_t semana = (ch::weekday{dia}.c_encoding() + 6) % 7;
    if (!dias.count(semana)) continue;
    const int64_t pared = static_cast<int64_t>(dia.time_since_epoch().count()) * 86400 + hh * 3600 + mm * 60;
    const double instante = instante_local(pared);
    if (instante >= desde) return instante;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The scheduler's checks

namespace {

// The longest a next time of the schedule can lie ahead of the check that
// stored it: none for schedules without times.
std::optional<double> periodo_de(const Json& bruta) try {
  const Json p = legible(bruta);
  const std::string tipo = Programacion::desde_json(p).tipo;
  if (tipo == "horas")
    return static_cast<double>(std::max<int64_t>(1, entero_o(valor(p, "cada_horas"), 1))) * 3600.0 +
           MARGEN_SIGUIENTE;
  if (tipo == "diaria") return 86400.0 + MARGEN_SIGUIENTE;
  if (tipo == "semanal") return 7 * 86400.0 + MARGEN_SIGUIENTE;
  return std::nullopt;
} catch (const std::invalid_argument&) {
  // Unreadable: the check's own computation reports it.
  return std::nullopt;
}

void guardar_proxima(int64_t tid, const std::optional<double>& proxima) {
  base::ejecutar("UPDATE trabajos SET proxima=? WHERE id=?",
                 {proxima ? Json(*proxima) : Json(nullptr), tid});
}

void revisar_programada(Motor& m, const base::FichaTrabajo& t, double ahora) {
  if (!t.activo) return;
  const Programacion p = Programacion::desde_json(t.programacion);
  if (p.tipo == "manual") return;
  std::optional<double> prox = t.proxima;
  if (!prox) {
    prox = proxima_ejecucion(t.programacion, ahora);
    guardar_proxima(t.id, prox);
  } else if (*prox != 0) {
    // A clock that was set ahead for a while leaves next times that the
    // schedule could never give: waiting for them would stop the job's runs.
    const auto periodo = periodo_de(t.programacion);
    if (periodo && *prox - ahora > *periodo + MARGEN_CAMBIO_HORA) {
      std::cout << "La próxima copia programada de «" << t.nombre
                << "» estaba más lejos de lo que permite su programación (¿cambió la hora del "
                   "equipo?); se calcula de nuevo."
                << std::endl;
      prox = proxima_ejecucion(t.programacion, ahora);
      guardar_proxima(t.id, prox);
    }
  }
  if (!prox || *prox == 0 || *prox > ahora) return;
  const char* motivo = ahora - *prox > RETRASO_RECUPERADA ? MOTIVO_RECUPERADA : MOTIVO_PROGRAMADA;
  // The next time is stored before the run is queued: a schedule that can
  // no longer be read then leaves no due time behind that would queue the job
  // again at every cycle.
  std::optional<double> siguiente;
  try {
    siguiente = proxima_ejecucion(t.programacion, ahora + MARGEN_SIGUIENTE);
  } catch (const std::exception&) {
    guardar_proxima(t.id, std::nullopt);
    throw;
  }
  guardar_proxima(t.id, siguiente);
  // A refused request (already queued or running) is a run dropped.
  if (motivo == MOTIVO_PROGRAMADA || p.recuperar) m.encolar(t.id, motivo, std::nullopt, *prox);
}

std::string ruta_de_destino(const base::FichaDestino& d) {
  auto it = d.config.find("ruta");
  return it != d.config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void Motor::anotar_fallo(const std::string& clave, const std::string& contexto, const std::exception& e) {
  const std::string texto = contexto + ": " + e.what();
  auto& ultimo = fallos_planificador_[clave];
  if (ultimo == texto) return;
  ultimo = texto;
  imprimir_fallo(contexto, e);
}

void Motor::olvidar_fallo(const std::string& clave) { fallos_planificador_.erase(clave); }

void Motor::revisar_programadas() {
  const double ahora = entorno_.reloj();
  for (const auto& t : base::trabajos()) {
    const std::string clave = "programada " + std::to_string(t.id);
    try {
      revisar_programada(*this, t, ahora);
      olvidar_fallo(clave);
    } catch (const std::exception& e) {
      anotar_fallo(clave, "No se ha podido revisar la programación de la copia «" + t.nombre + "»", e);
    }
  }
}

void Motor::revisar_unidades() {
  std::set<std::string> letras;
  for (const auto& u : entorno_.unidades()) letras.insert(u.letra);
  std::set<std::string> nuevas;
  // The first look, and one after a look that found no drive, only take note.
  if (!unidades_vistas.empty())
    for (const auto& l : letras)
      if (!unidades_vistas.count(l)) nuevas.insert(l);
  unidades_vistas = letras;
  if (nuevas.empty()) return;

  for (const auto& t : base::trabajos()) {
    const std::string clave = "unidad " + std::to_string(t.id);
    try {
      if (!t.activo || !Programacion::desde_json(t.programacion).al_conectar) continue;
      if (!t.destino_id || *t.destino_id == 0) continue;
      const auto d = base::destino(*t.destino_id);
      // Only a local or removable disk arrives; network folders never do.
      if (!d || d->tipo != "local") continue;
      const base::UnidadDeRuta u = entorno_.unidad_de(ruta_de_destino(*d));
      if (!u.conectada || !nuevas.count(u.unidad)) continue;
      servicios::avisar("Disco conectado", "Empieza la copia " + t.nombre + ".", "info");
      encolar(t.id, MOTIVO_USB, std::nullopt, entorno_.reloj());
      olvidar_fallo(clave);
    } catch (const std::exception& e) {
      anotar_fallo(clave, "No se ha podido empezar la copia «" + t.nombre + "» al conectar su disco", e);
    }
  }
}

}  // namespace tresol::motor
