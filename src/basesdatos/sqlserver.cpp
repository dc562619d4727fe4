/*
 * Each statement goes as one JSON request to a PowerShell script, whose JSON answer becomes rows
 * or an ErrorBD with a message in Spanish. A backup starts by preparing the folder of the
 * configured service, so that both the user and the service's account can write there. The server
 * is then told to write a uniquely named file in that folder, and the file's presence is checked
 * before its path is returned. Listing uses the same statement path and turns the rows into names
 * and sizes.
 */
#include "basesdatos/sqlserver.h"

#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <fstream>
#include <sstream>

#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "basesdatos/procesos.h"

#ifndef _WIN32
#include <locale.h>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace tresol::basesdatos {

namespace {

bool contiene(const std::string& s, std::string_view parte) { return s.find(parte) != std::string::npos; }

std::string variable(const char* nombre) {
  const char* v = std::getenv(nombre);
  return v ? v : "";
}

// size counts 8 KB pages, so 12800 pages give 12800 * 8 / 1024 = 100 MB. The cast to bigint comes
// before the sum, which could otherwise overflow an int. The aliases nombre and mb are the keys
// _bases_sqlserver reads.
constexpr std::string_view LISTADO =
    "SELECT d.name AS nombre,\n"
    "        CAST((SELECT SUM(CAST(size AS bigint)) * 8 / 1024 FROM sys.master_files f WHERE f.database_id = "
    "d.database_id) AS int) AS mb\n"
    "        FROM sys.databases d WHERE d.database_id > 4 AND d.state = 0 AND d.source_database_id IS NULL\n"
    "        ORDER BY d.name";

// @base and @fichero must match the parameter keys in _volcar_sqlserver, because the script builds
// each parameter name as "@" plus the key. COPY_ONLY leaves the server's own chain of differential
// backups undisturbed.
constexpr std::string_view BACKUP =
    "BACKUP DATABASE @base TO DISK = @fichero WITH COPY_ONLY, INIT, FORMAT, CHECKSUM, NAME = N'Tresol'";

// Is this code point a letter or a digit (of any script)?
bool letra_o_digito(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
#ifndef _WIN32
  // Created once, on the first call, and kept for the life of the process. It makes the answer
  // independent of the locale the program runs under.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8) return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
#else
  // Windows' wide classification covers the basic plane.
  if (c <= 0xFFFF) return std::iswalnum(static_cast<wint_t>(c)) != 0;
#endif
  // With no way to classify the character it counts as a letter, so it is kept in the folder name.
  return true;
}

// Creates the folder and its parents; on Linux new folders are private.
void crear_carpeta(const fs::path& carpeta) {
  std::error_code ec;
  if (fs::is_directory(carpeta, ec)) return;
  // Parents come first. The recursion ends at a folder that exists or at the root, whose parent is
  // itself.
  if (carpeta.has_parent_path() && carpeta.parent_path() != carpeta) crear_carpeta(carpeta.parent_path());
#ifndef _WIN32
  // EEXIST is no failure: another process may create the folder between the check above and this
  // call.
  if (::mkdir(carpeta.c_str(), 0700) != 0 && errno != EEXIST) throw base::error_so(errno, base::texto_de(carpeta));
#else
  fs::create_directory(carpeta, ec);
  if (ec) throw base::error_so(ec, base::texto_de(carpeta));
#endif
}

std::optional<std::string> leer_marca(const fs::path& f) {
  std::error_code ec;
  // A missing marker differs from an empty one: the empty one records a grant made with no account
  // configured.
  if (!fs::exists(f, ec)) return std::nullopt;
  std::ifstream e(f, std::ios::binary);
  if (!e) throw base::error_so(errno, base::texto_de(f));
  std::ostringstream s;
  s << e.rdbuf();
  return utf8_reemplazando(s.str());
}

void escribir_marca(const fs::path& f, const std::string& cuenta) {
  std::ofstream s(f, std::ios::binary | std::ios::trunc);
  s << cuenta;
  // Flushed before the test, so that a write error still waiting in the buffer shows up in it.
  s.flush();
  if (!s) throw base::error_so(errno, base::texto_de(f));
}

}  // namespace

std::string _valor_cs(const Json& v) {
  const std::string s = v.is_string() ? v.get<std::string>() : v.is_null() ? "" : json_texto(v);
  const bool blanco_fin = !s.empty() && (recortar(s).size() != s.size());
  if (s.find_first_of(";'\"") == std::string::npos && !blanco_fin) return s;
  std::string r = "\"";
  for (const char c : s) {
    // A quote inside the quoted value is doubled: a;b"c becomes "a;b""c".
    if (c == '"') r += '"';
    r += c;
  }
  return r + "\"";
}

std::string _cadena_sql(const ConfigBD& cfg) {
  const std::string servidor = _texto(cfg, "servidor");
  // With no server configured, "." means the default instance on this machine. Configured values
  // go through _valor_cs, so a ";" in a password stays inside its value instead of starting
  // another key.
  std::string r = "Server=" + (servidor.empty() ? std::string(".") : _valor_cs(servidor));
  r += ";Database=master;Connect Timeout=10;Application Name=Tresol;";
  if (_texto(cfg, "autenticacion") == "sql")
    r += "User ID=" + _valor_cs(_texto(cfg, "usuario")) + ";Password=" + _valor_cs(_texto(cfg, "clave"));
  else
    r += "Integrated Security=SSPI";
  return r;
}

std::string _traducir_sqlserver(const std::string& m) {
  // The first match wins, so a text about a failed login that also mentions permissions gets the
  // credentials message. Both English and Spanish wordings are tried, and a text that matches
  // nothing is returned unchanged.
  const std::string low = _minusculas(m);
  if (contiene(low, "login failed") || contiene(low, "error de inicio de sesión") ||
      (contiene(low, "inicio de sesión") && contiene(low, "error")))
    return "SQL Server no acepta ese usuario o contraseña. Revisa las credenciales.";
  if (contiene(low, "network-related") || contiene(low, "relacionado con la red") ||
      contiene(low, "server was not found") || contiene(low, "no se encontró el servidor"))
    return "No se encuentra el servidor SQL Server. Comprueba que el servicio está en marcha.";
  if (contiene(low, "permission") || contiene(low, "permiso") || contiene(low, "denied") || contiene(low, "denegad"))
    return "Ese usuario no tiene permiso para hacer copias. Hace falta un administrador de la instancia (sysadmin) "
           "o el rol db_backupoperator en cada base de datos. Detalle: " +
           m;
  return m;
}

std::vector<Json> _sql(const ConfigBD& cfg, const std::string& consulta, const Json& parametros, Cancelar cancelar,
                       int timeout) {
  Json peticion = Json::object();
  peticion["conexion"] = _cadena_sql(cfg);
  peticion["sql"] = consulta;
  peticion["parametros"] = parametros.is_object() ? parametros : Json::object();
  peticion["timeout"] = timeout;
  const Json r = _powershell(std::string(_PS_SQL), peticion, cancelar);
  // Only a boolean true counts as success; an answer of any other shape is raised as an error
  // below.
  const bool ok = r.is_object() && r.contains("ok") && r["ok"].is_boolean() && r["ok"].get<bool>();
  if (!ok) {
    std::string error = r.is_object() && r.contains("error") ? (r["error"].is_string() ? r["error"].get<std::string>()
                                                                  : r["error"].is_null() ? "" : json_texto(r["error"]))
                                                             : "";
    throw ErrorBD(_traducir_sqlserver(error.empty() ? "Error desconocido" : error));
  }
  const Json filas = r.value("filas", Json());
  // A bare object counts as a single row.
  if (filas.is_object()) return {filas};
  if (!filas.is_array()) return {};
  return std::vector<Json>(filas.begin(), filas.end());
}

std::vector<BaseDisponible> _bases_sqlserver(const ConfigBD& cfg) {
  std::vector<BaseDisponible> r;
  for (const auto& f : _sql(cfg, std::string(LISTADO), Json::object(), nullptr, 60)) {
    BaseDisponible b;
    const Json nombre = f.value("nombre", Json());
    b.nombre = nombre.is_string() ? nombre.get<std::string>() : nombre.is_null() ? "" : json_texto(nombre);
    const Json mb = f.value("mb", Json());
    // A null size becomes 0, and a fractional one loses its decimals.
    b.mb = mb.is_number_integer() ? mb.get<int64_t>() : mb.is_number() ? static_cast<int64_t>(mb.get<double>()) : 0;
    r.push_back(std::move(b));
  }
  return r;
}

std::string _nombre_carpeta_servicio(const std::string& servicio) {
  if (servicio.empty()) return "sqlserver";
  // Bad sequences are replaced first, because the decoder below trusts each lead byte to be
  // followed by all its continuation bytes.
  const std::string valido = utf8_reemplazando(servicio);
  std::string r;
  for (size_t i = 0; i < valido.size();) {
    const auto c = static_cast<unsigned char>(valido[i]);
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte. For C3 B1, n is 2, C3 & 1F gives 3, and (3
    // << 6) | 31 gives F1, the letter ñ.
    char32_t punto = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) punto = (punto << 6) | (static_cast<unsigned char>(valido[i + k]) & 0x3F);
    if (letra_o_digito(punto) || c == '_' || c == '.' || c == '-')
      r.append(valido, i, n);
    else
      r += '_';
    i += n;
  }
  return r;
}

fs::path carpeta_volcados_sqlserver() {
  const std::string programdata = variable("ProgramData");
  if (ES_WINDOWS) return base::ruta_de(programdata.empty() ? "C:\\ProgramData" : programdata) / "Tresol" / "bd";
  // The Linux place for data of all users; the variable, when set, stands for
  // the Windows folder of the same role.
  if (programdata.empty()) return fs::path("/var/lib/tresol") / "bd";
  return base::ruta_de(programdata) / "Tresol" / "bd";
}

fs::path _carpeta_servicio(const ConfigBD& cfg) {
  const fs::path carpeta = carpeta_volcados_sqlserver() / base::ruta_de(_nombre_carpeta_servicio(_texto(cfg, "servicio")));
  crear_carpeta(carpeta);
  const std::string cuenta = _texto(cfg, "cuenta");
  const fs::path marca = carpeta / ".permisos";
  // The grants are skipped only while the marker names the same account; a changed account is
  // granted again.
  if (const auto anterior = leer_marca(marca); anterior && *anterior == cuenta) return carpeta;

  // (OI)(CI) passes the right on to files and subfolders, and M is modify. The current user needs
  // it too, to handle files that the service creates.
  std::vector<std::string> permisos{variable("USERDOMAIN") + "\\" + variable("USERNAME") + ":(OI)(CI)M"};
  const std::string low = _minusculas(cuenta);
  // An empty account and the two spellings of the local system account get no grant of their own.
  if (!cuenta.empty() && low != "localsystem" && low != "nt authority\\system") permisos.push_back(cuenta + ":(OI)(CI)M");
  bool todos = true;
  for (const auto& p : permisos) {
    const auto r = _proceso({"icacls", base::texto_de(carpeta), "/grant", p}, {.timeout = 30});
    // A failed grant does not stop the loop, so the remaining accounts are still tried.
    todos = todos && r.codigo == 0;
  }
  // Only a grant that took is remembered; a failed one is tried again next time.
  if (todos) escribir_marca(marca, cuenta);
  return carpeta;
}

fs::path _volcar_sqlserver(const ConfigBD& cfg, const std::string& base, Cancelar cancelar) {
  const fs::path carpeta = _carpeta_servicio(cfg);
  const fs::path fichero =
      carpeta / base::ruta_de(_seguro(base) + "_" + std::to_string(static_cast<long long>(std::time(nullptr))) + ".bak");
  try {
    // The timeout of 0 removes the limit, as a large backup may take far longer than the default
    // 60 seconds.
    _sql(cfg, std::string(BACKUP), Json{{"base", base}, {"fichero", base::texto_de(fichero)}}, cancelar, 0);
  } catch (const ErrorBD& e) {
    const std::string low = _minusculas(e.what());
    // Windows error 5 is access denied. The text has already been through _traducir_sqlserver, but
    // its permission message keeps the original after "Detalle:", so the code is still found here.
    if (contiene(low, "operating system error 5") || contiene(low, "error 5 del sistema")) {
      const std::string cuenta = _texto(cfg, "cuenta");
      throw ErrorBD("El servicio de SQL Server no puede escribir en " + base::texto_de(carpeta) +
                    ". Dale permiso de escritura a su cuenta (" + (cuenta.empty() ? "?" : cuenta) + ").");
    }
    throw;
  }
  std::error_code ec;
  // The server writes to its own disk, so an instance on another machine can report success and
  // leave nothing here.
  if (!fs::exists(fichero, ec)) throw ErrorBD("SQL Server no ha dejado la copia donde se esperaba.");
  return fichero;
}

}  // namespace tresol::basesdatos
