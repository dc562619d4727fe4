#pragma once
// MySQL and MariaDB through the server's own command-line client: the
// credentials option file, the choice of the client, one query run, the
// listing of databases, error texts and the quoting of names.
//
// Credentials never go on a command line: each run of the client or the dump
// tool gets a new option file in the data folder's temporal, created
// exclusively and private to this user, passed first as
// --defaults-extra-file and removed as soon as that run ends, however it ends.
// Files of ours left there by an earlier process that stopped abruptly are
// removed before this process makes its first one.
//
// Every name that goes into SQL text goes through _q (identifier) or _lit
// (string literal), and every client script runs with a plain sql_mode so
// that this quoting means what it says whatever the server's global mode.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/texto_ruta.h"
#include "basesdatos/definiciones.h"

namespace tresol::basesdatos {

using FilaMySQL = std::vector<std::string>;

// Writes a new option file ([client], user, password, host=127.0.0.1, port)
// and gives its path; the caller removes it with _borrar after its run.
std::filesystem::path _opciones_mysql(const ConfigBD& cfg);

// An option file for one run of a client or dump tool, removed when the
// object goes, however the run ended.
class FicheroOpciones {
 public:
  explicit FicheroOpciones(const ConfigBD& cfg) : ruta_(_opciones_mysql(cfg)) {}
  ~FicheroOpciones() { _borrar(base::texto_de(ruta_)); }
  FicheroOpciones(const FicheroOpciones&) = delete;
  FicheroOpciones& operator=(const FicheroOpciones&) = delete;
  // The argument that must come first after the program.
  std::string argumento() const { return "--defaults-extra-file=" + base::texto_de(ruta_); }

 private:
  std::filesystem::path ruta_;
};
// The client program to run; ErrorBD "No se encuentra mysql.exe junto al
// servidor. Revisa la instalación de <motor>." when there is none.
std::string _cliente_de(const ConfigBD& cfg);
// The user's message for an error text of the client or the dump tool.
std::string _traducir_mysql(const std::string& m);
// Runs SQL through the client (120 s at most); the rows, each a list of
// fields. Raises ErrorBD, Cancelado and the system's errors.
std::vector<FilaMySQL> _mysql(const ConfigBD& cfg, const std::string& consulta, Cancelar cancelar = nullptr);
// The databases that can be copied, system schemas left out.
std::vector<BaseDisponible> _bases_mysql(const ConfigBD& cfg);

// `name` with every backtick doubled; 'text' with backslashes doubled and
// apostrophes escaped.
std::string _q(std::string_view nombre);
std::string _lit(std::string_view texto);

// The statement every client script starts with.
inline constexpr std::string_view MODO_SQL_LLANO = "SET SESSION sql_mode='';";

// The port of a configuration (3306 when missing, null or 0).
int _puerto_mysql(const ConfigBD& cfg);

// A new empty file of ours in temporal, created exclusively with owner-only
// rights, its name ending in `extension` (".cnf", ".sql"). The first call of
// a process first removes such files that an earlier process left behind.
std::filesystem::path fichero_temporal(std::string_view extension);

}  // namespace tresol::basesdatos
