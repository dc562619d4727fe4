/*
 * Talks to MySQL and MariaDB through their command-line client and provides the quoting helpers
 * for SQL text. For a query, the credentials go into a private option file, the client runs with
 * that file as an argument, and its tab-separated output is split into rows. The file is needed
 * only while the client runs. Temporary files share one prefix, by which leftovers of an earlier
 * process are recognised and deleted.
 */
#include "basesdatos/mysql.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <sstream>

#include "base/rutas.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "basesdatos/deteccion.h"
#include "basesdatos/fichero_privado.h"
#include "basesdatos/procesos.h"

namespace fs = std::filesystem;

namespace tresol::basesdatos {

namespace {

constexpr std::string_view PREFIJO = "tresol-bd-";


// Option-file value: backslash, double quote, CR and LF escaped.
std::string escapar(std::string_view s) {
  std::string r;
  for (const char c : s) {
    switch (c) {
      case '\\': r += "\\\\"; break;
      case '"': r += "\\\""; break;
      case '\r': r += "\\r"; break;
      case '\n': r += "\\n"; break;
      default: r += c;
    }
  }
  return r;
}

// A folder that cannot be opened yields no entries, so cleaning is then skipped without an error.
// Both the prefix and the extension must match, which spares other files in the folder.
void limpiar_temporales(const fs::path& temporal) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(temporal, ec)) {
    const std::string n = base::texto_de(e.path().filename());
    const std::string ext = base::texto_de(e.path().extension());
    if (n.rfind(PREFIJO, 0) == 0 && (ext == ".cnf" || ext == ".sql") && e.is_regular_file(ec))
      _borrar(base::texto_de(e.path()));
  }
}

}  // namespace

fs::path fichero_temporal(std::string_view extension) {
  const fs::path temporal = base::rutas().TEMPORAL;
  {
    // Before this process makes its first file in a folder, what an earlier
    // process left there (credentials, whole dumps) goes.
    static auto* limpias = new std::set<fs::path>;
    // Neither object is ever destroyed, so a thread still working at process exit can use them.
    static auto* mutex = new std::mutex;
    std::lock_guard g(*mutex);
    // The cleaning runs under the lock: a second thread waits here until it ends, so the file it
    // then creates cannot be taken for a leftover and deleted.
    if (limpias->insert(temporal).second) limpiar_temporales(temporal);
  }
  return crear_fichero_privado(temporal, PREFIJO, extension);
}

// Accepts the port as a number, text or boolean. Missing, null, empty text and 0 all give 3306;
// values outside 0 to 65535 raise ErrorBD.
int _puerto_mysql(const ConfigBD& cfg) {
  const Json p = cfg.is_object() ? cfg.value("puerto", Json()) : Json();
  long v = 0;
  if (p.is_number_integer()) {
    v = p.get<long>();
  } else if (p.is_number()) {
    v = static_cast<long>(p.get<double>());
  } else if (p.is_string() && !p.get<std::string>().empty()) {
    const std::string s = p.get<std::string>();
    size_t fin = 0;
    try {
      v = std::stol(s, &fin);
    } catch (const std::exception&) {
      fin = 0;
    }
    // The whole text must be digits that stol consumes: "3306x" stops at 4 of 5 characters and is
    // refused. A failed conversion sets fin to 0, which never equals the size of this non-empty
    // text, so it ends here too.
    if (fin != s.size()) throw ErrorBD("El puerto del servidor no es un número válido.");
  } else if (p.is_boolean()) {
    v = p.get<bool>();
  }
  if (v == 0) return 3306;
  if (v < 0 || v > 65535) throw ErrorBD("El puerto del servidor no es un número válido.");
  return static_cast<int>(v);
}

fs::path _opciones_mysql(const ConfigBD& cfg) {
  std::string usuario = _texto(cfg, "usuario");
  if (usuario.empty()) usuario = "root";
  const int puerto = _puerto_mysql(cfg);
  // Escaping keeps each value inside its quotes and on its line; a raw line break in a password
  // could otherwise begin a new option. The numeric host makes the client use TCP, where a local
  // name could select a socket on Unix and ignore the port.
  const std::string texto = "[client]\r\nuser=\"" + escapar(usuario) + "\"\r\npassword=\"" +
                            escapar(_texto(cfg, "clave")) + "\"\r\nhost=127.0.0.1\r\nport=" +
                            std::to_string(puerto) + "\r\n";
  const fs::path ruta = fichero_temporal(".cnf");
  try {
    escribir_fichero_privado(ruta, texto);
  } catch (...) {
    // The file may already hold part of the password, so it is removed before the error goes on.
    _borrar(base::texto_de(ruta));
    throw;
  }
  return ruta;
}

std::string _cliente_de(const ConfigBD& cfg) {
  std::string cliente = _texto(cfg, "cliente");
  // The detected client is preferred; the search beside the server is only the fallback. Either
  // result must exist as a regular file now, since detection results may be up to a minute old.
  if (cliente.empty()) cliente = _cliente(_texto(cfg, "bin"));
  std::error_code ec;
  if (cliente.empty() || !fs::is_regular_file(base::ruta_de(cliente), ec)) {
    const auto nombre = nombre_motor(_texto(cfg, "motor"));
    throw ErrorBD("No se encuentra mysql.exe junto al servidor. Revisa la instalación de " +
                  std::string(nombre ? *nombre : "MySQL") + ".");
  }
  return cliente;
}

std::string _traducir_mysql(const std::string& m) {
  const std::string low = _minusculas(m);
  if (low.find("access denied") != std::string::npos)
    return "El servidor no acepta ese usuario o contraseña. Revisa las credenciales.";
  // 2003 is the client's error number for a failed connection, so it matches even when the wording
  // differs. Unrecognised messages are returned unchanged.
  if (low.find("can't connect") != std::string::npos || low.find("2003") != std::string::npos)
    return "No se puede conectar con el servidor. Comprueba que el servicio está en marcha y el puerto.";
  return m;
}

std::vector<FilaMySQL> _mysql(const ConfigBD& cfg, const std::string& consulta, Cancelar cancelar) {
  ResultadoProceso r;
  {
    // The inner block ends the life of the option file object before the result is examined, so
    // the errors thrown below do not prolong it.
    const FicheroOpciones opciones(cfg);
    // Batch output separates columns with tabs, raw output leaves values unescaped, and without
    // column names the first line is already data. Queries must therefore return values free of
    // tabs and line breaks.
    r = _proceso({_cliente_de(cfg), opciones.argumento(), "--batch", "--raw", "--skip-column-names",
                  "--default-character-set=utf8"},
                 {.entrada = std::string(MODO_SQL_LLANO) + "\n" + consulta, .cancelar = cancelar, .timeout = 120});
  }
  if (r.codigo != 0)
    throw ErrorBD(_traducir_mysql(r.err.empty() ? "mysql terminó con el código " + std::to_string(r.codigo) : r.err));
  std::vector<FilaMySQL> filas;
  std::istringstream s(utf8_reemplazando(r.out));
  std::string linea;
  while (std::getline(s, linea)) {
    if (!linea.empty() && linea.back() == '\r') linea.pop_back();
    if (linea.empty()) continue;
    FilaMySQL fila;
    size_t desde = 0;
    for (size_t tab = linea.find('\t'); tab != std::string::npos; tab = linea.find('\t', desde)) {
      fila.push_back(linea.substr(desde, tab - desde));
      desde = tab + 1;
    }
    // The text after the last tab is always added, so a row has at least one field and
    // _bases_mysql can read f[0] unchecked. A line "ventas", tab, "12" gives two fields.
    fila.push_back(linea.substr(desde));
    filas.push_back(std::move(fila));
  }
  return filas;
}

std::vector<BaseDisponible> _bases_mysql(const ConfigBD& cfg) {
  // The left join keeps databases without tables, whose sum is null and becomes 0. Sizes are in
  // MiB: 5242880 bytes / 1048576 = 5.
  const auto filas = _mysql(cfg,
                            "SELECT s.SCHEMA_NAME, CAST(COALESCE(SUM(t.DATA_LENGTH + t.INDEX_LENGTH), 0) / 1048576 AS "
                            "UNSIGNED) FROM information_schema.SCHEMATA s LEFT JOIN information_schema.TABLES t ON "
                            "t.TABLE_SCHEMA = s.SCHEMA_NAME GROUP BY s.SCHEMA_NAME ORDER BY s.SCHEMA_NAME;");
  std::vector<BaseDisponible> r;
  for (const auto& f : filas) {
    // System databases are matched in lower case, but the name returned keeps the server's
    // spelling.
    const std::string low = _minusculas(f[0]);
    bool sistema = false;
    for (const auto& s : SISTEMA_MYSQL) sistema = sistema || low == s;
    if (sistema) continue;
    BaseDisponible b{f[0], 0};
    if (f.size() > 1 && !f[1].empty()) {
      try {
        b.mb = std::stoll(f[1]);
      } catch (const std::exception&) {
        // An unreadable size does not hide the database; it is listed with 0.
        b.mb = 0;
      }
    }
    r.push_back(std::move(b));
  }
  return r;
}

// Quotes an identifier for SQL. A backtick inside the name is doubled, so it cannot end the quoted
// name early.
std::string _q(std::string_view nombre) {
  std::string r = "`";
  for (const char c : nombre) {
    if (c == '`') r += '`';
    r += c;
  }
  return r + "`";
}

// Quotes a string literal, putting a backslash before each backslash and single quote: it's
// becomes 'it\'s'. This relies on the server treating the backslash as an escape character.
std::string _lit(std::string_view texto) {
  std::string r = "'";
  for (const char c : texto) {
    if (c == '\\') r += '\\';
    if (c == '\'') r += '\\';
    r += c;
  }
  return r + "'";
}

}  // namespace tresol::basesdatos
