#pragma once
// The entry of the whole process: start-up in a fixed order, serving on the
// main thread, and both ways of stopping.
//
// Start-up, on the main thread: the data folder is taken for this process
// alone (a second process on it stops with status 1 before touching the log
// or the store); the output goes to the log when nobody watches it; the store
// is opened (migrations, interrupted runs); the news of a new version are
// prepared (a failure is printed and the start goes on); the port is chosen;
// the server listens; the start-up line is printed; the engine and the update
// watcher start; the interface opens in the browser unless
// TRESOL_SIN_NAVEGADOR is "1"; then the server serves until stopped.
//
// Stopping: POST /api/apagar answers {"ok": true}, and a thread of its own
// stops the engine 0.2 s later and then the server; SIGINT or SIGTERM (Ctrl+C,
// Ctrl+Break or a closed console on Windows) while
// serving ends the loop quietly. Either way the engine is stopped once more
// (that is idempotent), "Tresol detenido." is printed, and the process ends
// with status 0 through std::_Exit: threads that nobody joins (connections,
// the engine's, the updater's) are still running and must never meet static
// destructors. An error that ends the start or the serving loop is written to
// standard error and ends the process with status 1.
#include <memory>
#include <optional>
#include <string>

#include "server/http.h"

namespace tresol::server {

inline constexpr const char* APP_ID = "tresol-motor";

inline constexpr int PRIMER_PUERTO = 8795;
inline constexpr int ULTIMO_PUERTO = 8805;
inline const char* const MENSAJE_SIN_PUERTO = "No hay ningún puerto libre entre 8795 y 8805.";
inline const char* const MENSAJE_DETENIDO = "Tresol detenido.";

// PUERTO: the port this process listens on; 0 until the start has chosen it.
int puerto();

// The port to listen on. TRESOL_PUERTO, when set and not empty, is the only
// candidate (a whole number 1..65535, blanks around it allowed; anything else
// throws std::invalid_argument before any port is tried); else 8795 to 8805 in
// order. The first candidate that a fresh socket can bind on 127.0.0.1 wins;
// none: std::runtime_error(MENSAJE_SIN_PUERTO).
int puerto_libre();
int puerto_libre(const std::optional<std::string>& tresol_puerto);

// Whether a fresh socket (SO_REUSEADDR, so that connections of an ended
// process in TIME_WAIT do not count) binds 127.0.0.1:puerto; it is closed at
// once. Throws base::ErrorSO when no socket can be made.
bool puerto_disponible(int puerto);

// The routes of the start-up and of the settings: POST apagar, GET and POST
// ajustes, GET novedades, POST novedades/vistas, POST bienvenida.
void registrar_arranque(Manejador& m);

// The request handler of the program, with every route of the server.
std::shared_ptr<Manejador> manejador_del_programa();

// The body of the shutdown thread: waits 0.2 s (the reply leaves first),
// stops the engine, then the server, and waits for its loop to end.
void _apagar();

// The whole process, from the first step to the last; never returns.
[[noreturn]] void principal(const char* argumento0);

}  // namespace tresol::server
