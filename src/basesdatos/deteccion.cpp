/*
 * Finds the database servers of this machine and caches the answer. A row source (PowerShell on
 * Windows, systemd units plus /proc elsewhere) delivers JSON rows that describe services;
 * _clasificar turns the recognised ones into records with engine, port and programs, and sorts
 * them. The Linux sources rebuild a quoted command line, because classification reads the
 * executable, the options file and the port out of that text. Deteccion keeps the last list for 60
 * seconds under its own mutex, and the free functions at the end go through one shared Deteccion
 * that can be replaced.
 */
#include "basesdatos/deteccion.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "base/texto_ruta.h"
#include "basesdatos/procesos.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tresol::basesdatos {

namespace {

bool empieza(std::string_view s, std::string_view prefijo) { return s.substr(0, prefijo.size()) == prefijo; }
bool contiene(std::string_view s, std::string_view parte) { return s.find(parte) != std::string_view::npos; }

bool blanco(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view sin_blancos(std::string_view s) {
  while (!s.empty() && blanco(s.front())) s.remove_prefix(1);
  while (!s.empty() && blanco(s.back())) s.remove_suffix(1);
  return s;
}

// A character of a regular-expression word (non-ASCII bytes count as letters).
bool de_palabra(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '_';
}

// A null field reads like an absent one. _filas_procesos relies on this: its null DisplayName
// becomes "" here, and the title then falls back to the service name.
std::string texto_de(const Json& fila, const char* clave) {
  if (!fila.is_object()) return "";
  const auto it = fila.find(clave);
  if (it == fila.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool existe(const fs::path& p) {
  std::error_code ec;
  // The link itself is tested, not its target, so a dangling symbolic link counts as existing.
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// Reads digits as a port; nothing past 65535.
std::optional<int> digitos_de_puerto(std::string_view s, size_t& i) {
  const size_t inicio = i;
  long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Adding stops once the value passes 65535, so a long run of digits cannot overflow, yet i
    // still moves past the whole run. "99999999999" stops at 99999 and gives nothing.
    if (v <= 65535) v = v * 10 + (s[i] - '0');
    ++i;
  }
  if (i == inicio || v > 65535) return std::nullopt;
  return static_cast<int>(v);
}

// The Part's section rule over a sequence of option-file lines.
std::optional<int> puerto_de_lineas(const std::vector<std::string>& lineas) {
  // Lines before the first header belong to no section and are skipped.
  std::string seccion;
  for (const auto& bruta : lineas) {
    const std::string_view linea = sin_blancos(bruta);
    if (empieza(linea, "[")) {
      std::string_view s = linea;
      while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
      seccion = _minusculas(s);
      continue;
    }
    if (seccion != "mysqld" && seccion != "server" && seccion != "mariadb" && seccion != "client") continue;
    // This matches a prefix; the "=" required below rejects longer names. "port = 3307" gives
    // 3307, while "port-open-timeout=5" meets "-" where "=" must be and is passed over.
    if (_minusculas(linea.substr(0, 4)) != "port") continue;
    size_t i = 4;
    while (i < linea.size() && blanco(linea[i])) ++i;
    if (i >= linea.size() || linea[i] != '=') continue;
    ++i;
    while (i < linea.size() && blanco(linea[i])) ++i;
    if (i >= linea.size() || linea[i] < '0' || linea[i] > '9') continue;
    // The first line that gets this far ends the search, whichever of the four sections holds it.
    // A number above 65535 ends it too, with no port.
    return digitos_de_puerto(linea, i);
  }
  return std::nullopt;
}

// Lines of a text file, split as a text-mode reader does (LF, CR LF, CR).
std::optional<std::vector<std::string>> lineas_de(const fs::path& fichero) {
  std::ifstream f(fichero, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return std::nullopt;
  const std::string texto = utf8_reemplazando(s.str());
  std::vector<std::string> r;
  std::string actual;
  for (size_t i = 0; i < texto.size(); ++i) {
    if (texto[i] == '\n' || texto[i] == '\r') {
      r.push_back(std::move(actual));
      actual.clear();
      // Skipping the LF of a CR LF pair keeps one line end from producing an extra empty line.
      if (texto[i] == '\r' && i + 1 < texto.size() && texto[i + 1] == '\n') ++i;
    } else {
      actual += texto[i];
    }
  }
  // A last line without a line end is kept, and a text that ends in one gains no empty line after
  // it.
  if (!actual.empty()) r.push_back(std::move(actual));
  return r;
}

}  // namespace

// ---- Pieces of a command line ----------------------------------------------------

std::string _exe_de(std::string_view ruta) {
  const std::string_view s = sin_blancos(ruta);
  if (empieza(s, "\"")) {
    const auto fin = s.find('"', 1);
    return std::string(s.substr(1, fin == std::string_view::npos ? std::string_view::npos : fin - 1));
  }
  if (ES_WINDOWS) {
    const std::string low = _minusculas(s);
    // An unquoted Windows path may hold blanks, so the cut is made after ".exe" and not at the
    // first blank: C:\Program Files\X\mysqld.exe --console gives the path up to ".exe". A match
    // followed by a word character, as in ".exec", is passed over. Positions in low fit s because
    // _minusculas keeps the length.
    for (size_t i = low.find(".exe", 1); i != std::string::npos; i = low.find(".exe", i + 1)) {
      const size_t fin = i + 4;
      if (fin == s.size() || !de_palabra(s[fin])) return std::string(s.substr(0, fin));
    }
  }
  const auto blanco_en = std::find_if(s.begin(), s.end(), blanco);
  std::string primera(s.begin(), blanco_en);
  // No usable ".exe" was found, so the first word stands for the program: "mysqld --console" gives
  // "mysqld.exe" on Windows and "mysqld" elsewhere.
  return ES_WINDOWS ? primera + ".exe" : primera;
}

std::string _defaults_file(std::string_view ruta) {
  const std::string low = _minusculas(ruta);
  static constexpr std::string_view OPCION = "--defaults-file";
  for (size_t i = low.find(OPCION); i != std::string::npos; i = low.find(OPCION, i + 1)) {
    size_t k = i + OPCION.size();
    while (k < ruta.size() && blanco(ruta[k])) ++k;
    // Without "=" this is a longer option name or one with no value, so the search goes on to the
    // next occurrence.
    if (k >= ruta.size() || ruta[k] != '=') continue;
    ++k;
    while (k < ruta.size() && blanco(ruta[k])) ++k;
    if (k >= ruta.size()) continue;
    if (ruta[k] == '"') {
      const auto cierre = ruta.find('"', k + 1);
      // A quoted value may hold blanks: --defaults-file="/srv/my data/my.cnf" gives /srv/my
      // data/my.cnf. With no closing quote, or nothing between the quotes, the reading up to the
      // next blank below applies.
      if (cierre != std::string_view::npos && cierre > k + 1) return std::string(ruta.substr(k + 1, cierre - k - 1));
    }
    size_t fin = k;
    while (fin < ruta.size() && !blanco(ruta[fin])) ++fin;
    return std::string(ruta.substr(k, fin - k));
  }
  return "";
}

std::optional<int> _puerto_ini(const std::string& ini) {
  if (ini.empty() || !existe(base::ruta_de(ini))) return std::nullopt;
  const auto lineas = lineas_de(base::ruta_de(ini));
  if (!lineas) return std::nullopt;
  return puerto_de_lineas(*lineas);
}

std::optional<int> _puerto_linea(std::string_view ruta) {
  static constexpr std::string_view OPCION = "--port";
  for (size_t i = ruta.find(OPCION); i != std::string_view::npos; i = ruta.find(OPCION, i + 1)) {
    // The option must start the text or follow a blank or a quote, so the tail of a longer word
    // such as "--x--port" does not count.
    if (i > 0 && !blanco(ruta[i - 1]) && ruta[i - 1] != '"') continue;
    size_t k = i + OPCION.size();
    if (k < ruta.size() && (ruta[k] == '=' || ruta[k] == ' ')) {
      ++k;
      // The digits must fill the value: "--port=3307" gives 3307, but "--port=33a" is rejected and
      // the search moves on to a later "--port".
      if (auto p = digitos_de_puerto(ruta, k); p && (k == ruta.size() || blanco(ruta[k]) || ruta[k] == '"')) return p;
    }
  }
  return std::nullopt;
}

std::optional<int> _puerto_opciones_por_defecto(const std::vector<fs::path>& ficheros) {
  // Each file with its !include and !includedir lines expanded in place.
  std::vector<std::string> todas;
  std::set<fs::path> vistos;
  std::function<void(const fs::path&, int)> leer = [&](const fs::path& f, int nivel) {
    // Reading a path once ends include cycles. Paths are compared as written, so the depth limit
    // also stops a cycle that reaches the same file under different spellings; the starting files
    // are level 0 and level 8 is the last one read.
    if (nivel > 8 || !vistos.insert(f).second) return;
    const auto lineas = lineas_de(f);
    if (!lineas) return;
    for (const auto& l : *lineas) {
      const std::string_view s = sin_blancos(l);
      // "!include" is a prefix of "!includedir", so the longer word has to be tested first.
      if (empieza(s, "!includedir")) {
        const fs::path carpeta = base::ruta_de(sin_blancos(s.substr(11)));
        std::vector<fs::path> dentro;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(carpeta, ec))
          if (e.path().extension() == ".cnf") dentro.push_back(e.path());
        // Directory order is unspecified, and puerto_de_lineas takes the first port it finds.
        // Sorting makes the answer the same on each run.
        std::sort(dentro.begin(), dentro.end());
        for (const auto& d : dentro) leer(d, nivel + 1);
      } else if (empieza(s, "!include")) {
        leer(base::ruta_de(sin_blancos(s.substr(8))), nivel + 1);
      } else {
        todas.push_back(l);
      }
    }
    todas.emplace_back("[]");  // a section never runs on into the next file
  };
  for (const auto& f : ficheros) leer(f, 0);
  return puerto_de_lineas(todas);
}

std::string _carpeta_de(std::string_view ruta) {
  if (!ES_WINDOWS) {
    const auto barra = ruta.rfind('/');
    if (barra == std::string_view::npos) return "";
    // The separator is included so that a file in the root keeps its folder: "/mysqld" gives "/",
    // while "/usr/sbin/mysqld" gives "/usr/sbin".
    std::string_view cabeza = ruta.substr(0, barra + 1);
    while (cabeza.size() > 1 && cabeza.back() == '/') cabeza.remove_suffix(1);
    return std::string(cabeza);
  }
  const auto barra = ruta.find_last_of("\\/");
  if (barra == std::string_view::npos) {
    return ruta.size() >= 2 && ruta[1] == ':' ? std::string(ruta.substr(0, 2)) : "";
  }
  std::string_view cabeza = ruta.substr(0, barra + 1);
  std::string_view sin = cabeza;
  while (!sin.empty() && (sin.back() == '\\' || sin.back() == '/')) sin.remove_suffix(1);
  // A bare root keeps its separator: "C:\mysqld.exe" gives "C:\", because "C:" alone would mean
  // the current folder of that drive.
  if (sin.empty() || (sin.size() == 2 && sin[1] == ':')) return std::string(cabeza);
  return std::string(sin);
}

std::string _buscar_exe(const std::string& carpeta, const std::vector<std::string>& nombres) {
  std::vector<fs::path> carpetas;
  if (!carpeta.empty()) carpetas.emplace_back(carpeta);
  if (!ES_WINDOWS && !carpeta.empty()) {
    // Debian puts the server in sbin and the programs in the sibling bin.
    const fs::path bin = base::ruta_de(carpeta).parent_path() / "bin";
    // For a server already in /usr/bin the sibling is the same folder, and it is not searched
    // twice.
    if (bin != base::ruta_de(carpeta)) carpetas.push_back(bin);
  }
  // Folders outrank names: a mysqldump beside the server is chosen before a mariadb-dump in the
  // sibling bin. Within one folder the order of nombres decides.
  for (const auto& c : carpetas)
    for (const auto& n : nombres)
      if (const fs::path p = c / base::ruta_de(n); existe(p)) return base::texto_de(p);
  if (!ES_WINDOWS) {
    // Reached when the server's folder is unknown or holds none of the names.
    for (const auto& n : nombres)
      if (auto r = buscar_en_path(n); !r.empty()) return r;
  }
  return "";
}

std::string _volcador(const std::string& carpeta) {
  // The MariaDB name goes first, so a folder that holds both programs yields mariadb-dump.
  if (ES_WINDOWS) return _buscar_exe(carpeta, {"mariadb-dump.exe", "mysqldump.exe"});
  return _buscar_exe(carpeta, {"mariadb-dump", "mysqldump"});
}

std::string _cliente(const std::string& carpeta) {
  if (ES_WINDOWS) return _buscar_exe(carpeta, {"mariadb.exe", "mysql.exe"});
  return _buscar_exe(carpeta, {"mariadb", "mysql"});
}

// ---- Classification ------------------------------------------------------------------

namespace {

bool nombre_sqlserver(const std::string& low_servicio) {
  return empieza(low_servicio, "mssql$") || low_servicio == "mssqlserver";
}

// The port of a MySQL-family command line.
int puerto_de(const std::string& linea) {
  // Outside Windows the command line is asked first, then the file named by --defaults-file, then
  // the system option files. With no port found, or with port 0, the result is 3306.
  std::optional<int> p;
  if (!ES_WINDOWS) p = _puerto_linea(linea);
  const std::string opciones = _defaults_file(linea);
  if (!p) p = _puerto_ini(opciones);
  // A server started with --defaults-file does not read the system option files, so their port
  // must not be taken for it.
  if (!p && !ES_WINDOWS && opciones.empty())
    p = _puerto_opciones_por_defecto({"/etc/my.cnf", "/etc/mysql/my.cnf"});
  return p && *p != 0 ? *p : 3306;
}

// Is there a MariaDB client beside the server?
bool hay_mariadb_junto(const std::string& carpeta) {
  if (ES_WINDOWS) return existe(base::ruta_de(carpeta) / "mariadb.exe");
  if (carpeta.empty()) return false;
  // The second test covers a server in /usr/sbin whose client is in /usr/bin.
  return existe(base::ruta_de(carpeta) / "mariadb") || existe(base::ruta_de(carpeta).parent_path() / "bin" / "mariadb");
}

std::optional<Json> clasificar_fila(const Json& fila) {
  const std::string servicio = texto_de(fila, "Name");
  const std::string linea = texto_de(fila, "PathName");
  const std::string exe = _exe_de(linea);
  const std::string low = _minusculas(linea);
  const std::string low_servicio = _minusculas(servicio);
  const std::string titulo = texto_de(fila, "DisplayName");
  Json r = Json::object();
  r["servicio"] = servicio;
  r["titulo"] = titulo.empty() ? servicio : titulo;
  r["en_marcha"] = _minusculas(texto_de(fila, "State")) == "running";
  r["cuenta"] = texto_de(fila, "StartName");

  // The branches are tried in order and the first match decides the engine. The result still lacks
  // "soportado" and "clave", which _clasificar adds.
  if (contiene(low, "sqlservr") || nombre_sqlserver(low_servicio)) {
    // A sqlservr command line under another service name is dropped here and does not go on to the
    // branches below.
    if (!nombre_sqlserver(low_servicio)) return std::nullopt;
    const auto dolar = servicio.find('$');
    // MSSQL$VENTAS gives instance "VENTAS" and server ".\VENTAS"; MSSQLSERVER has no "$", so its
    // instance is empty and its server is ".".
    const std::string instancia = dolar == std::string::npos ? "" : servicio.substr(dolar + 1);
    r["motor"] = "sqlserver";
    r["instancia"] = instancia;
    r["servidor"] = instancia.empty() ? "." : ".\\" + instancia;
    r["nombre"] = instancia.empty() ? "SQL Server" : "SQL Server (" + instancia + ")";
  } else if (contiene(low, "mysqld") || contiene(low, "mariadbd")) {
    const std::string carpeta = _carpeta_de(exe);
    const int puerto = puerto_de(linea);
    // The whole command line is searched, so a mysqld.exe inside a folder named "MariaDB 10"
    // counts as MariaDB. A client beside the server settles it when the text does not say.
    const std::string motor = contiene(low, "mariadb") || hay_mariadb_junto(carpeta) ? "mariadb" : "mysql";
    r["motor"] = motor;
    r["bin"] = carpeta;
    r["puerto"] = puerto;
    r["volcador"] = _volcador(carpeta);
    r["cliente"] = _cliente(carpeta);
    r["nombre"] = std::string(*nombre_motor(motor)) + " (" + servicio + ", puerto " + std::to_string(puerto) + ")";
  } else if (contiene(low, "postgres") || empieza(low_servicio, "postgresql")) {
    r["motor"] = "postgresql";
    r["nombre"] = titulo.empty() ? "PostgreSQL" : titulo;
  } else if (empieza(low_servicio, "oracleservice")) {
    r["motor"] = "oracle";
    // "oracleservice" has 13 characters, so OracleServiceXE becomes "Oracle (XE)".
    r["nombre"] = "Oracle (" + servicio.substr(13) + ")";
  } else if (contiene(low, "firebird") || contiene(low, "fbserver") || empieza(low_servicio, "firebird")) {
    r["motor"] = "firebird";
    r["nombre"] = titulo.empty() ? "Firebird" : titulo;
  } else {
    return std::nullopt;
  }
  return r;
}

}  // namespace

std::vector<ServidorDetectado> _clasificar(const Json& filas) {
  std::vector<ServidorDetectado> r;
  if (!filas.is_array()) return r;
  for (const auto& f : filas)
    if (auto s = clasificar_fila(f)) r.push_back(std::move(*s));
  for (auto& s : r) {
    const std::string motor = s["motor"].get<std::string>();
    s["soportado"] = soportado(motor);
    // Engine plus service name, such as "mysql:MySQL80", is the key that Deteccion::servidor looks
    // up.
    s["clave"] = motor + ":" + s["servicio"].get<std::string>();
  }
  std::stable_sort(r.begin(), r.end(), [](const Json& a, const Json& b) {
    const auto clave = [](const Json& s) {
      // false sorts before true, so the negations put supported engines first and running servers
      // before stopped ones; names then compare without regard to ASCII case. Servers equal in all
      // three keep their row order.
      return std::make_tuple(!s["soportado"].get<bool>(), !s["en_marcha"].get<bool>(),
                             _minusculas(s["nombre"].get<std::string>()));
    };
    return clave(a) < clave(b);
  });
  return r;
}

// ---- Row sources ---------------------------------------------------------------------------

Json _filas_powershell() {
  try {
    const auto r = _proceso(_orden_powershell(std::string(_PS_SERVICIOS)), {.timeout = 40});
    std::string texto = recortar(utf8_reemplazando(r.out));
    while (empieza(texto, "\xEF\xBB\xBF")) texto.erase(0, 3);
    if (texto.empty()) texto = "[]";
    Json v = json_leer(texto);
    if (v.is_discarded()) return Json::array();
    // PowerShell commonly writes a single result as a bare object, so a lone service is wrapped to
    // look like a list of one.
    if (v.is_object()) return Json::array({v});
    return v.is_array() ? v : Json::array();
  } catch (const Cancelado&) {
    return Json::array();
  } catch (const std::exception&) {
    return Json::array();
  }
}

namespace {

// The executable base names of the servers that a process list can show.
const std::set<std::string, std::less<>>& programas_servidor() {
  static const std::set<std::string, std::less<>> p{"mariadbd", "mysqld", "sqlservr", "postgres", "fbserver", "firebird"};
  return p;
}

bool es_mysql(std::string_view base) { return base == "mariadbd" || base == "mysqld"; }

std::string leer_entero(const fs::path& f) {
  std::ifstream e(f, std::ios::binary);
  std::ostringstream s;
  // Files under /proc report a size of 0, so the content is read up to its end and not by size. If
  // the process has gone and the file cannot be opened, the result is "".
  s << e.rdbuf();
  return s.str();
}

// A command line in the form the classification reads: the program in
// quotes, then each argument; a value with blanks is quoted after its "=".
std::string linea_de(const std::string& exe, const std::vector<std::string>& args) {
  std::string r = "\"" + exe + "\"";
  for (const auto& a : args) {
    r += ' ';
    if (a.find_first_of(" \t") == std::string::npos) {
      r += a;
    } else if (const auto igual = a.find('='); empieza(a, "--") && igual != std::string::npos) {
      // Quoting after the "=" keeps the option readable for _defaults_file, which looks for the
      // quote there: the argument --defaults-file=/srv/my data/my.cnf becomes
      // --defaults-file="/srv/my data/my.cnf".
      r += a.substr(0, igual + 1) + "\"" + a.substr(igual + 1) + "\"";
    } else {
      r += "\"" + a + "\"";
    }
  }
  return r;
}

// One server process as read from /proc. args leaves out the program name, base is the file name
// of exe, and usuario holds the uid in digits when no account name is found.
struct ProcesoServidor {
  long pid = 0, padre = 0;
  std::string exe, base, usuario;
  std::vector<std::string> args;
};

std::optional<ProcesoServidor> leer_proceso(const fs::path& dir) {
  ProcesoServidor p;
  try {
    p.pid = std::stol(base::texto_de(dir.filename()));
  } catch (...) {
    return std::nullopt;
  }
  const std::string cmdline = leer_entero(dir / "cmdline");
  std::vector<std::string> argv;
  // Arguments in cmdline are separated by NUL bytes, and empty ones are kept. Kernel threads have
  // an empty cmdline, so they end with no argv and are rejected below.
  for (size_t i = 0; i < cmdline.size();) {
    const auto fin = cmdline.find('\0', i);
    argv.push_back(cmdline.substr(i, fin == std::string::npos ? std::string::npos : fin - i));
    if (fin == std::string::npos) break;
    i = fin + 1;
  }
  if (argv.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path exe = fs::read_symlink(dir / "exe", ec);
  // The exe link of another user's process may not be readable; the name the process was started
  // with then takes its place.
  p.exe = !ec ? base::texto_de(exe) : argv[0];
  p.base = base::texto_de(base::ruta_de(p.exe).filename());
  if (!programas_servidor().count(p.base)) return std::nullopt;
  p.args.assign(argv.begin() + 1, argv.end());
  // stat: "pid (comm) state ppid ..."; comm may hold blanks and parentheses.
  const std::string stat = leer_entero(dir / "stat");
  // The last ")" closes the name even if the name contains one: "812 (a) b) S 1" still gives state
  // S and parent 1.
  const auto cierre = stat.rfind(')');
  if (cierre != std::string::npos) {
    std::istringstream s(stat.substr(cierre + 1));
    std::string estado;
    s >> estado >> p.padre;
  }
  std::istringstream status(leer_entero(dir / "status"));
  std::string linea;
  while (std::getline(status, linea)) {
    if (!empieza(linea, "Uid:")) continue;
    std::istringstream s(linea.substr(4));
    long uid = -1;
    // The first number on the Uid line is the real user id; the others on it are not read.
    s >> uid;
#ifndef _WIN32
    passwd pw{};
    passwd* res = nullptr;
    // getpwuid_r writes its strings here and not into static storage, so concurrent detections do
    // not overwrite each other. An unknown user or a buffer that is too small falls back to the
    // number.
    std::vector<char> buf(4096);
    if (uid >= 0 && getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &res) == 0 && res)
      p.usuario = res->pw_name;
    else
#endif
      p.usuario = std::to_string(uid);
  }
  return p;
}

}  // namespace

Json _filas_procesos(const fs::path& proc, const std::vector<long>& excluidos) {
  std::vector<ProcesoServidor> servidores;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc, ec)) {
    const std::string n = base::texto_de(e.path().filename());
    // In /proc the folders named with digits alone are the processes.
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (auto p = leer_proceso(e.path())) servidores.push_back(std::move(*p));
  }
  std::sort(servidores.begin(), servidores.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  std::set<long> pids;
  for (const auto& s : servidores) pids.insert(s.pid);
  Json filas = Json::array();
  for (const auto& s : servidores) {
    // With postgres 900 and its child 915, whose parent is 900, one row for 900 remains.
    if (pids.count(s.padre)) continue;  // a worker of a server already listed
    // Tested after the parent check, with pids still holding the excluded processes, so the
    // children of a server already listed as a unit are dropped as well.
    if (std::find(excluidos.begin(), excluidos.end(), s.pid) != excluidos.end()) continue;
    const std::string linea = linea_de(s.exe, s.args);
    // A MySQL-family server is named by its port, as in "mariadbd@3307", which stays the same
    // after a restart with that port. Other servers get their pid, as in "postgres@900", which
    // changes.
    const std::string nombre =
        s.base + "@" + std::to_string(es_mysql(s.base) ? puerto_de(linea) : static_cast<int>(s.pid));
    filas.push_back(Json{{"Name", nombre},
                         {"DisplayName", nullptr},
                         {"State", "Running"},
                         {"StartMode", nullptr},
                         {"StartName", s.usuario},
                         {"PathName", linea}});
  }
  return filas;
}

namespace {

bool nombre_de_servicio_bd(std::string_view low) {
  for (const char* p : {"mssql", "mysql", "mariadb", "postgresql", "oracleservice", "firebird"})
    if (empieza(low, p)) return true;
  return false;
}

bool linea_de_servidor_bd(std::string_view low) {
  for (const char* p : {"mysqld", "mariadbd", "sqlservr", "postgres", "fbserver", "firebird"})
    if (contiene(low, p)) return true;
  return false;
}

// "{ path=/usr/sbin/mariadbd ; argv[]=/usr/sbin/mariadbd $OPTS ; ... }" -> its argv.
std::vector<std::string> argv_de_exec(std::string_view exec) {
  const auto i = exec.find("argv[]=");
  if (i == std::string_view::npos) return {};
  std::string_view resto = exec.substr(i + 7);
  const auto fin = resto.find(" ;");
  // Without " ;" the position is npos and the rest of the text is kept whole.
  resto = resto.substr(0, fin);
  std::vector<std::string> r;
  std::istringstream s{std::string(resto)};
  std::string a;
  while (s >> a) r.push_back(a);
  return r;
}

}  // namespace

Json _filas_systemd(std::string_view show, const fs::path& proc) {
  Json filas = Json::array();
  std::map<std::string, std::string> u;
  // Turns the properties gathered in u into at most one row and empties u for the next unit. An
  // empty u returns at once, so repeated blank lines add nothing.
  auto cerrar_bloque = [&] {
    if (u.empty()) return;
    // Reading with [] turns a property that systemctl did not print into "".
    std::string nombre = u["Id"];
    if (nombre.size() > 8 && nombre.substr(nombre.size() - 8) == ".service") nombre.resize(nombre.size() - 8);
    std::vector<std::string> argv = argv_de_exec(u["ExecStart"]);
    // A running unit's own process gives the command line with its options expanded.
    long pid = 0;
    try {
      // An absent or unreadable MainPID throws and leaves pid at 0, which means there is no
      // running process to read.
      pid = std::stol(u["MainPID"]);
    } catch (...) {
    }
    if (pid > 0) {
      // leer_proceso accepts known server programs and nothing else, so a unit whose main process
      // is a wrapper script keeps the ExecStart command line.
      if (auto p = leer_proceso(proc / std::to_string(pid))) {
        argv = p->args;
        argv.insert(argv.begin(), p->exe);
      }
    }
    const std::string linea =
        argv.empty() ? "" : linea_de(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    // Either sign is enough, which lets through units with an unusual name or an unusual command.
    // _clasificar makes the final choice.
    if (nombre_de_servicio_bd(_minusculas(nombre)) || linea_de_servidor_bd(_minusculas(linea))) {
      // A unit that is active but has exited is not running; its State becomes "active", which
      // clasificar_fila does not count as running.
      const bool marcha = u["ActiveState"] == "active" && u["SubState"] == "running";
      filas.push_back(Json{{"Name", nombre},
                           {"DisplayName", u["Description"]},
                           {"State", marcha ? "Running" : u["ActiveState"]},
                           {"StartMode", u["UnitFileState"]},
                           {"StartName", u["User"].empty() ? "root" : u["User"]},
                           {"PathName", linea},
                           {"MainPID", pid}});
    }
    u.clear();
  };
  std::istringstream s{std::string(show)};
  std::string linea;
  while (std::getline(s, linea)) {
    if (!linea.empty() && linea.back() == '\r') linea.pop_back();
    if (linea.empty()) {
      cerrar_bloque();
      continue;
    }
    const auto igual = linea.find('=');
    if (igual == std::string::npos) continue;
    const std::string clave = linea.substr(0, igual);
    if (clave == "ExecStart" && u.count("ExecStart")) continue;  // the first command only
    u[clave] = linea.substr(igual + 1);
  }
  // The last block may end without a blank line after it.
  cerrar_bloque();
  return filas;
}

Json _filas_linux() {
  Json filas = Json::array();
  std::vector<long> de_unidades;
  std::error_code ec;
  // This folder exists when systemd is the running init system; without it the unit queries are
  // skipped.
  if (fs::exists("/run/systemd/system", ec)) {
    try {
      std::set<std::string> unidades;
      for (const auto& orden : {std::vector<std::string>{"systemctl", "list-unit-files", "--type=service",
                                                         "--no-legend", "--no-pager"},
                                std::vector<std::string>{"systemctl", "list-units", "--type=service", "--all",
                                                         "--plain", "--no-legend", "--no-pager"}}) {
        const auto r = _proceso(orden, {.timeout = 15});
        std::istringstream s(r.out);
        std::string l;
        while (std::getline(s, l)) {
          std::istringstream campos(l);
          std::string unidad;
          campos >> unidad;
          // Templates such as mariadb@.service are left out, since they are patterns for instances
          // and not services themselves.
          if (unidad.size() > 8 && unidad.substr(unidad.size() - 8) == ".service" &&
              unidad.find("@.") == std::string::npos)
            unidades.insert(unidad);
        }
      }
      if (!unidades.empty()) {
        std::vector<std::string> orden{"systemctl", "show", "--no-pager",
                                       "-p", "Id,Description,ActiveState,SubState,UnitFileState,User,ExecStart,MainPID",
                                       "--"};
        orden.insert(orden.end(), unidades.begin(), unidades.end());
        const auto r = _proceso(orden, {.timeout = 20});
        for (auto& f : _filas_systemd(r.out)) {
          // These pids go to _filas_procesos below, so a server run by a unit is not listed a
          // second time as a plain process.
          if (f["MainPID"].get<long>() > 0) de_unidades.push_back(f["MainPID"].get<long>());
          f.erase("MainPID");
          filas.push_back(f);
        }
      }
    } catch (const std::exception&) {
      // No unit list: the processes below still show running servers.
    }
  }
  for (auto& f : _filas_procesos("/proc", de_unidades)) filas.push_back(std::move(f));
  return filas;
}

Json filas_del_sistema() { return ES_WINDOWS ? _filas_powershell() : _filas_linux(); }

// ---- The cache -------------------------------------------------------------------------------

Deteccion::Deteccion(Fuente fuente, Reloj reloj)
    : fuente_(fuente ? std::move(fuente) : Fuente(filas_del_sistema)),
      reloj_(reloj ? std::move(reloj) : Reloj([] {
        // A steady clock keeps the cache age right when the system time is changed.
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      })) {}

std::vector<ServidorDetectado> Deteccion::detectar(bool forzar) {
  if (!forzar) {
    // The lock covers the cache check and, further down, the store, but not the scan between them.
    // A slow source therefore does not block callers that can use the cache, though two callers
    // may scan at once and the later one to finish sets the stored list.
    std::lock_guard g(mutex_);
    if (t_ && reloj_() - *t_ < 60) return datos_;
  }
  Json filas;
  try {
    filas = fuente_();
  } catch (const std::exception&) {
    // A failing source counts as no servers, and that empty list is cached like a normal one.
    filas = Json::array();
  }
  auto lista = _clasificar(filas);
  std::lock_guard g(mutex_);
  // The time is taken after the scan, so its duration does not use up part of the 60 seconds.
  t_ = reloj_();
  datos_ = lista;
  return lista;
}

std::optional<ServidorDetectado> Deteccion::servidor(const std::string& clave) {
  // The first pass may answer from the cache; the second forces a scan, which finds a server added
  // since. An unknown key therefore costs a full scan on each call.
  for (bool forzar : {false, true}) {
    for (const auto& s : detectar(forzar))
      if (s["clave"] == clave) return s;
  }
  return std::nullopt;
}

namespace {
// Never destroyed, so threads still running at exit find it alive.
std::mutex& mutex_deteccion() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<Deteccion>& deteccion_actual() {
  static auto* d = new std::shared_ptr<Deteccion>();
  return *d;
}
}  // namespace

std::shared_ptr<Deteccion> deteccion() {
  std::lock_guard g(mutex_deteccion());
  auto& d = deteccion_actual();
  if (!d) d = std::make_shared<Deteccion>();
  // Callers get their own shared_ptr, so an instance swapped out by usar_deteccion lives until its
  // last user is done. The lock ends here, before any scan starts.
  return d;
}

void usar_deteccion(std::shared_ptr<Deteccion> d) {
  std::lock_guard g(mutex_deteccion());
  // Passing null resets the slot, and the next deteccion() call builds a default instance.
  deteccion_actual() = std::move(d);
}

std::vector<ServidorDetectado> detectar(bool forzar) { return deteccion()->detectar(forzar); }
std::optional<ServidorDetectado> servidor(const std::string& clave) { return deteccion()->servidor(clave); }

}  // namespace tresol::basesdatos
