#pragma once
// What the whole database-copy module shares: engine codes and their tables,
// the two error kinds, the configuration records and two file helpers.
//
// A job's stored configuration (ConfigBD) is a JSON object with the keys
// motor, servidor_clave, servidor, autenticacion, usuario, clave (protected),
// puerto, bases, conservar_dias and conservar_semanas. The module never
// changes a stored configuration: it works on a completed copy whose clave is
// the plain password and whose server details come from detection.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/evento.h"
#include "base/json.h"
#include "base/sistema.h"

namespace tresol::basesdatos {

using base::ES_WINDOWS;

// Engine code -> the name users see.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> NOMBRES{{
    {"sqlserver", "SQL Server"},
    {"mysql", "MySQL"},
    {"mariadb", "MariaDB"},
    {"postgresql", "PostgreSQL"},
    {"oracle", "Oracle"},
    {"firebird", "Firebird"},
}};

// The engines that can be copied, in this order.
inline constexpr std::array<std::string_view, 3> SOPORTADOS{"sqlserver", "mysql", "mariadb"};

// Engine code -> extension of its dump file; any other engine uses ".dump".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> EXTENSION{{
    {"sqlserver", ".bak"},
    {"mysql", ".sql"},
    {"mariadb", ".sql"},
}};

// MySQL and MariaDB system schemas, never listed or copied (lower case).
inline constexpr std::array<std::string_view, 4> SISTEMA_MYSQL{
    "information_schema", "mysql", "performance_schema", "sys"};

// Windows process-creation flag that gives a console program no window
// (<windows.h>, where included first, defines the same value).
#ifndef CREATE_NO_WINDOW
inline constexpr uint32_t CREATE_NO_WINDOW = 0x08000000;
#endif

// Opens the section lines of the built-in dumper's output.
inline constexpr std::string_view _MARCA = "@@VTR@@";

// The user-visible name of an engine code, if it has one.
std::optional<std::string_view> nombre_motor(std::string_view codigo);
bool soportado(std::string_view codigo);

// A database-copy failure; what() is one complete Spanish sentence for the user.
class ErrorBD : public std::runtime_error {
 public:
  explicit ErrorBD(const std::string& texto) : std::runtime_error(texto) {}
};

// The caller's cancel event fired while a child process ran. Carries no
// message; distinct from the engine's own cancellation kind.
class Cancelado : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// The caller's cancel event (absent: nullptr), tested while a child runs and
// only during the call it was passed to.
using Cancelar = const base::Evento*;

// A job's stored configuration, and the completed copy made from it.
using ConfigBD = Json;

// One database of a server, as listed for the user.
struct BaseDisponible {
  std::string nombre;
  int64_t mb = 0;
  bool operator==(const BaseDisponible&) const = default;
};
void to_json(Json& j, const BaseDisponible& b);
void from_json(const Json& j, BaseDisponible& b);

// A text that can serve as a Windows file or folder name: < > : " / \ | ? *
// and control characters become "_", spaces and dots are trimmed from both
// ends, and an empty result is "base". Stored dump names rely on this rule.
std::string _seguro(std::string_view nombre);

// Deletes the file; every error of the operating system is ignored. A folder
// is never removed.
void _borrar(const std::string& ruta);

// Reading helpers for configuration values that may be missing or null.
std::string _texto(const Json& cfg, const char* clave);

// ASCII case changes (names, command lines and server messages are compared
// this way; other characters stay as they are).
std::string _minusculas(std::string_view s);
std::string _mayusculas(std::string_view s);

}  // namespace tresol::basesdatos
