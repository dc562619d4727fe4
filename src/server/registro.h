#pragma once
// The output log. Started without a console (by the launcher, say), nobody
// would see what the program prints, so its output goes to registro.log in the
// data folder, keeping one older generation, unless the launcher collects the
// output itself (TRESOL_LANZADOR "1"). A log past 2097152 bytes is moved to
// registro.log.1 at start; while running it only grows. A file-system failure
// leaves the output where it was, silently.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tresol::server {

inline constexpr std::uintmax_t LIMITE_REGISTRO = 2097152;

// What the log rule reads of the process.
struct EntornoRegistro {
  bool hay_salida = true;                // standard output exists
  bool es_consola = false;               // ... and is an interactive terminal
  std::optional<std::string> lanzador;   // TRESOL_LANZADOR
  std::filesystem::path fichero;         // the log: rutas().REGISTRO
};

// This process: descriptor 1, the environment, rutas().REGISTRO.
EntornoRegistro entorno_registro();

enum class ResultadoRegistro {
  consola,       // nothing done
  redirigida,    // the output now goes to the log
  sin_cambio,    // log rotated and opened, output left with the launcher
  fallo,         // a file-system error: output left where it was
};

// The rule: rotation, opening for appending, and the choice. `redirigir`
// receives the opened log's descriptor and keeps it; otherwise it is closed.
ResultadoRegistro preparar_registro(const EntornoRegistro& entorno, const std::function<void(int fd)>& redirigir);

// Makes the log the program's standard output and error streams (std::cout,
// std::cerr, std::clog: one stream, each line written through at once). A
// missing descriptor 1 or 2 is filled with the log; open descriptors are kept.
void redirigir_salida(int fd);

// The rule for this process; first thing in main. Never fails.
void _registro();

}  // namespace tresol::server
