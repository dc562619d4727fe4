#pragma once
// Schedules: when a job runs by itself. A job's schedule is the JSON object of
// its `programacion` column; the engine reads these keys and ignores others:
//
//   tipo        "manual" (never by time), "horas" (every cada_horas hours),
//               "diaria" (every day at hora), "semanal" (on the weekdays of
//               dias at hora); any other text has no next time. Absent: manual.
//   cada_horas  whole number, at least 1 (absent, 0, null, false, "" count as 1)
//   hora        local "HH:MM", "20:00" when absent or unreadable
//   dias        weekdays, Monday 0 .. Sunday 6; absent, null or [] = every day
//   recuperar   whether a run found more than 300 s late is still made (true)
//   al_conectar start the job when its destination disk is plugged in (false)
//
// The scheduler's checks themselves are members of Motor (motor.h): the
// schedule check stores each job's next time in `trabajos.proxima` and queues
// due jobs as "programada" or, late, "recuperada"; the drive check queues
// "usb" runs for jobs whose destination's drive (mount point) appeared since
// its previous look.
#include <optional>
#include <string>

#include "base/json.h"

namespace tresol::motor {

// More than this many seconds after its time, a scheduled run counts as late.
inline constexpr double RETRASO_RECUPERADA = 300;
// The next time is counted from this long after the check that found a job due.
inline constexpr double MARGEN_SIGUIENTE = 61;
// A stored next time further ahead than its schedule's period plus this
// (room for a change of summer time) was stored under a wrong clock and is
// computed again.
inline constexpr double MARGEN_CAMBIO_HORA = 7200;

// The keys of a schedule that need no conversion, with their defaults. The
// numbers (cada_horas, hora, dias) are read by proxima_ejecucion, the only
// place that computes with them.
struct Programacion {
  std::string tipo = "manual";  // a value that is not text keeps its JSON text
  bool recuperar = true;
  bool al_conectar = false;

  // From the stored value: null, {} and other false values are the empty
  // schedule; anything else that is not an object throws std::invalid_argument.
  static Programacion desde_json(const Json& p);
};

// The epoch seconds of the schedule's first run at or after `desde`, or none
// when it has none. Daily and weekly times are local wall-clock times of
// local calendar dates (the process's time zone): 20:00 stays 20:00 across a
// change of summer time; a time that the change skips is taken with the
// offset before the change (02:30 on a spring-forward night is 03:30 of the
// new time) and a repeated one at its first occurrence. Throws
// std::invalid_argument for an hour or minute out of range and for a
// cada_horas or dias entry that is not a whole number.
std::optional<double> proxima_ejecucion(const Json& p, double desde);

}  // namespace tresol::motor
