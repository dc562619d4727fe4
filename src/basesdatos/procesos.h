#pragma once
// Child processes of the database module, and the PowerShell bridge.
//
// Every outside program starts from an argument vector, never through a
// shell, with its three standard streams on pipes and no other descriptor.
// The calling thread reads standard output (whole, or line by line) and then
// waits for the child; beside it a writer feeds standard input and closes it,
// a reader collects standard error, and a watchdog checks the cancel event and
// the time limit every 0.5 s and ends the child by force at most once.
//
// The child runs in a process group of its own. Once the child has exited,
// output still waiting in the pipe is read, and whatever the child left
// running in its group is ended, so a grandchild that keeps a pipe open never
// holds the caller. Every child is reaped by its own pid.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "basesdatos/definiciones.h"

namespace tresol::basesdatos {

// What a child left: its exit status (1 after a forced end, 128 + the signal
// when a signal ended it), all of standard output (empty in line mode), and
// standard error as trimmed UTF-8 text ("" when its reader did not finish
// within 5 s of the child's exit).
struct ResultadoProceso {
  uint32_t codigo = 0;
  std::string out;
  std::string err;
};

// Receives one raw line of standard output, its line end still attached; the
// last piece comes without one.
using LineaSalida = std::function<void(std::string_view linea)>;

struct OpcionesProceso {
  std::string entrada{};   // all of standard input; empty closes it at once
  Cancelar cancelar = nullptr;  // tested by the watchdog
  LineaSalida salida{};    // line mode when given
  double timeout = 0;      // seconds; 0 means no limit
};

// Runs args[0] (looked up on PATH when it has no "/") with args[1..].
// Raises base::ErrorSO (its kind tells a missing program from a refused one)
// when it cannot start, Cancelado when the cancel event is
// set at the end (even after a normal exit), and passes on an error of salida
// after ending and reaping the child. A time-out is not an error: the result
// then has exit status 1 and the output written until then.
ResultadoProceso _proceso(const std::vector<std::string>& args, const OpcionesProceso& opciones = {});

// Runs a PowerShell script: datos as ASCII-only JSON on standard input, and
// the JSON value of the last line of standard output as the result. Raises
// ErrorBD when that line is missing or not JSON (with standard error, else the
// output, else "PowerShell terminó con el código N"), Cancelado and
// ErrorSO as _proceso does.
Json _powershell(const std::string& script, const Json& datos, Cancelar cancelar = nullptr, double timeout = 0);

// The seven-argument PowerShell command line of a script.
std::vector<std::string> _orden_powershell(const std::string& script);
// Base64 of the script's UTF-16LE text, without a byte-order mark.
std::string _codificar_powershell(const std::string& script);
// "powershell.exe"; on other systems also "pwsh" when only that is on PATH.
std::string programa_powershell();

// The arguments joined by the Windows convention that the C runtime's
// argument parser undoes.
std::string linea_de_ordenes_windows(const std::vector<std::string>& args);

// Full path of a program found on PATH, or "".
std::string buscar_en_path(const std::string& nombre);

// Bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_reemplazando(std::string_view bytes);
// UTF-8 text without white space (Unicode's) at either end.
std::string recortar(std::string_view texto);
// Unicode line boundaries (LF, CR, CR LF, VT, FF, U+001C..U+001E, U+0085,
// U+2028, U+2029): the text after the last one.
std::string ultima_linea(std::string_view texto);

}  // namespace tresol::basesdatos
