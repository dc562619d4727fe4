#pragma once
// Detection of the computer's database servers.
//
// Service rows ({Name, DisplayName, State, StartMode, StartName, PathName},
// each a text or null) come from the system: the Windows service list through
// PowerShell, or on Linux the systemd units and the running server processes.
// Each row is classified by engine into a ServidorDetectado, a JSON object
// whose keys keep this order: servicio, titulo, en_marcha, cuenta, motor, the
// engine's own keys (SQL Server: instancia, servidor; MySQL and MariaDB: bin,
// puerto, volcador, cliente), nombre, soportado, clave ("motor:servicio").
//
// Results are cached for 60 s after the end of each detection; no lock is
// held while one runs, so callers that find the cache stale at once each
// detect, and the last to finish leaves its list. Records never change once
// made.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "basesdatos/definiciones.h"

namespace tresol::basesdatos {

using ServidorDetectado = Json;

// The detected servers: supported first, then running ones, then by name.
// A failed query gives an empty list; nothing is raised.
std::vector<ServidorDetectado> detectar(bool forzar = false);
// The detected server with this key (cache first, then one forced
// detection), or nothing.
std::optional<ServidorDetectado> servidor(const std::string& clave);

// Detection with its own cache. The process uses one (deteccion()); tests
// make their own with another row source or clock.
class Deteccion {
 public:
  using Fuente = std::function<Json()>;    // service rows, a JSON array
  using Reloj = std::function<double()>;   // seconds on a monotonic clock
  explicit Deteccion(Fuente fuente = {}, Reloj reloj = {});
  std::vector<ServidorDetectado> detectar(bool forzar = false);
  std::optional<ServidorDetectado> servidor(const std::string& clave);

 private:
  Fuente fuente_;
  Reloj reloj_;
  std::mutex mutex_;                        // guards the pair below only
  std::optional<double> t_;                 // end of the last detection
  std::vector<ServidorDetectado> datos_;
};
std::shared_ptr<Deteccion> deteccion();
void usar_deteccion(std::shared_ptr<Deteccion> d);  // nullptr: a fresh default one

// Classification and order of service rows (a JSON array).
std::vector<ServidorDetectado> _clasificar(const Json& filas);

// Row sources.
Json filas_del_sistema();
// The PowerShell service query (no input, 40 s); any failure gives [].
Json _filas_powershell();
// Linux: systemd's units when systemd runs, and the server processes under
// proc that no unit accounts for.
Json _filas_linux();
Json _filas_procesos(const std::filesystem::path& proc, const std::vector<long>& excluidos = {});
// Rows from the output of `systemctl show` for service units.
Json _filas_systemd(std::string_view show, const std::filesystem::path& proc = "/proc");

// The PowerShell script that lists the database services.
inline constexpr std::string_view _PS_SERVICIOS =
    "\n[Console]::OutputEncoding = New-Object Text.UTF8Encoding $false\n"
    "$s = Get-CimInstance Win32_Service | Where-Object { $_.Name -match "
    "'^(MSSQL|MySQL|MariaDB|postgresql|OracleService|Firebird)' -or $_.PathName -match "
    "'mysqld|mariadbd|sqlservr|postgres|fbserver|firebird' } |\n"
    "  Select-Object Name, DisplayName, State, StartMode, StartName, PathName\n"
    "ConvertTo-Json -InputObject @($s) -Compress\n";

// Pieces of a service command line.
std::string _exe_de(std::string_view ruta);
std::string _defaults_file(std::string_view ruta);
// The port of an option file's [mysqld], [server], [mariadb] or [client]
// section (the first such line), or nothing.
std::optional<int> _puerto_ini(const std::string& ini);
// Linux: an explicit --port on the command line.
std::optional<int> _puerto_linea(std::string_view ruta);
// Linux: the port of the default option files (includes followed).
std::optional<int> _puerto_opciones_por_defecto(const std::vector<std::filesystem::path>& ficheros);

// The first of the named programs beside the server (on Linux also in the
// sibling bin folder, then on PATH), or "".
std::string _buscar_exe(const std::string& carpeta, const std::vector<std::string>& nombres);
std::string _volcador(const std::string& carpeta);  // MariaDB's dump tool, then MySQL's
std::string _cliente(const std::string& carpeta);   // MariaDB's client, then MySQL's

// Windows path rules: the folder part of a path ("" when it has none).
std::string _carpeta_de(std::string_view ruta);

}  // namespace tresol::basesdatos
