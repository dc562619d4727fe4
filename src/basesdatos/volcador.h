#pragma once
// Dumps of one MySQL or MariaDB database as SQL text in a temporary .sql file:
// by the server's own dump tool when one lies beside it, else by the built-in
// dumper over the command-line client.
//
// Either way the dump is consistent: one snapshot when every base table is
// InnoDB, read locks on all of them otherwise. The built-in dumper runs every
// statement of the dump in one client connection and streams the rows into
// the file as they arrive (at most one INSERT batch in memory). A failed or
// cancelled dump leaves no file behind.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basesdatos/definiciones.h"

namespace tresol::basesdatos {

// Base table -> storage engine in lower case, in the server's order.
using MotoresTablas = std::vector<std::pair<std::string, std::string>>;

// Dumps `base` into a new .sql file in temporal and gives its path; the
// caller owns the file. Raises ErrorBD, Cancelado and the system's errors.
std::filesystem::path _volcar_mysql(const ConfigBD& cfg, const std::string& base, Cancelar cancelar = nullptr);

// The built-in dumper: writes the whole dump of `base` into `destino`, an
// existing empty file. Only the tables of `motores` are dumped, in its order.
void _volcado_propio(const ConfigBD& cfg, const std::string& base, const MotoresTablas& motores, bool solo_innodb,
                     const std::filesystem::path& destino, Cancelar cancelar = nullptr);

// Undoes the client's batch-mode escaping of a value (\n \t \0 \\ \r \b).
std::string _desescapar(std::string_view linea);

// Removes every DEFINER=`user`@`host` clause (with the blanks before it).
std::string _sin_definer(std::string_view texto);

// Is a column of this EXTRA text generated (and so not dumped)?
bool _columna_generada(std::string_view extra);

}  // namespace tresol::basesdatos
