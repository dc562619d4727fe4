#pragma once
// The database module's face toward the engine and the API.
//
// Every call works on its own completed copy of the job's stored
// configuration (password revealed, server details from detection); the
// stored map is never changed. listar_bases and volcar may run on several
// threads at once; a dump stops when the caller's cancel event fires.
#include <filesystem>
#include <string>
#include <vector>

#include "basesdatos/definiciones.h"

namespace tresol::basesdatos {

// The stored configuration completed for one listing or dump: clave revealed;
// servicio, cuenta, bin, volcador, cliente and motor taken from the detected
// server of servidor_clave (never from the map given); servidor for SQL
// Server; puerto when the stored one is missing, null or 0.
ConfigBD configuracion(const ConfigBD& cfg);

// The databases that can be copied, in the server's order. Raises ErrorBD
// ("Este tipo de base de datos todavía no se puede copiar." for an engine
// that cannot be copied) and passes the system's errors on.
std::vector<BaseDisponible> listar_bases(const ConfigBD& cfg);

// Dumps one database into a local file that the caller owns and deletes:
// a .bak in the SQL Server dump folder, a .sql in the data folder's temporal.
// Raises ErrorBD, Cancelado when cancelar fires, and the system's errors; a
// failed MySQL or MariaDB dump leaves no file.
std::filesystem::path volcar(const ConfigBD& cfg, const std::string& base, Cancelar cancelar = nullptr);

// The dump file's extension for the stored motor (".bak", ".sql", else
// ".dump"); no detection.
std::string extension(const ConfigBD& cfg);

// One line for the user, e.g. "MySQL puerto 3306 · todas las bases de datos";
// no detection.
std::string descripcion(const ConfigBD& cfg);

}  // namespace tresol::basesdatos
