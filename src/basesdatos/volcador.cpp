/*
 * Dumps a MySQL or MariaDB database to a temporary .sql file, with the dump tool when one is found
 * and otherwise by driving the command-line client with a single script. That second way reads the
 * catalogue, then builds the script together with a list of the markers it will print. A line
 * reader follows the markers through the client's output, writing tables and rows as they arrive.
 * Sequence states, routines, triggers, events and views are held back and written after the rows.
 * Failures leave as exceptions, and _volcar_mysql then deletes the partial file.
 */
#include "basesdatos/volcador.h"

#include "base/texto_ruta.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "base/sistema.h"
#include "basesdatos/deteccion.h"
#include "basesdatos/mysql.h"
#include "basesdatos/procesos.h"

namespace fs = std::filesystem;

namespace tresol::basesdatos {

namespace {

bool blanco(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Data types whose values are written in hexadecimal.
bool binario(const std::string& tipo) {
  // bit is here because its values also come out as raw bytes, not as digits.
  static const std::set<std::string, std::less<>> b{
      "binary",     "varbinary", "tinyblob",   "blob",       "mediumblob",      "longblob",     "bit",
      "geometry",   "point",     "linestring", "polygon",    "multipoint",      "multilinestring",
      "multipolygon", "geometrycollection"};
  return b.count(tipo) > 0;
}

std::string expr(const std::string& col, const std::string& tipo) {
  const std::string c = _q(col);
  // The bytes 00 FF become 0x00FF. An empty value needs its own case, since 0x with no digits is
  // no literal; the six quotes are SQL for a string holding two quotes. NULL becomes the word
  // NULL, because a real NULL here would turn the whole row's CONCAT into NULL.
  if (binario(tipo))
    return "CONVERT(IF(" + c + " IS NULL, 'NULL', IF(LENGTH(" + c + ") = 0, '''''', CONCAT('0x', HEX(" + c +
           ")))) USING utf8mb4)";
  // NULL is tested before the conversion: QUOTE gives the word NULL in the
  // column's own character set, which in UTF-16 or UTF-32 is no word at all.
  // A FLOAT is written through DOUBLE, whose text keeps every digit it has.
  const std::string valor = tipo == "float" ? "CAST(" + c + " AS DOUBLE)" : c;
  return "IF(" + c + " IS NULL, 'NULL', CONVERT(QUOTE(" + valor + ") USING utf8mb4))";
}

// The client drops a raw CR before a line feed when it reads a file, so every
// CR inside a value's literal goes as an escape.
std::string cr_escapado(std::string fila) {
  // Outside quoted literals a row holds only parentheses, commas, hex digits and the word NULL, so
  // any CR is inside a literal, where the backslash escape is understood.
  if (fila.find('\r') == std::string::npos) return fila;
  std::string r;
  r.reserve(fila.size() + 16);
  for (const char c : fila) {
    if (c == '\r')
      r += "\\r";
    else
      r += c;
  }
  return r;
}

// A definition as a statement that loads back with every CR it holds.
std::string sentencia(const std::string& definicion) {
  // In a definition a CR may sit in a comment or a name, where a backslash escape means nothing,
  // so the whole statement goes as hexadecimal and the server rebuilds it. The bytes "A" and CR
  // become 0x410D.
  if (definicion.find('\r') == std::string::npos) return definicion;
  static const char* const HEX = "0123456789ABCDEF";
  std::string h;
  h.reserve(definicion.size() * 2);
  for (const unsigned char c : definicion) {
    h += HEX[c >> 4];
    h += HEX[c & 15];
  }
  return "EXECUTE IMMEDIATE CONVERT(0x" + h + " USING utf8mb4)";
}

bool entero(const std::string& s) {
  // A lone "-" and an empty text are refused, while "-5" passes. The accepted text goes unquoted
  // into a SETVAL statement.
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// A character set or collation name as the catalogue gives it.
bool nombre_llano(const std::string& s) {
  // The name goes unquoted into CREATE DATABASE, so only letters, digits and "_" are let through.
  if (s.empty()) return false;
  for (const char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// How the user reads each kind of definition in a message.
std::string objeto(const std::string& modo, const std::string& nombre) {
  if (modo == "vista") return "la vista " + nombre;
  if (modo == "rutina") return "la rutina " + nombre;
  if (modo == "disparador") return "el disparador " + nombre;
  if (modo == "evento") return "el evento " + nombre;
  if (modo == "secuencia") return "la secuencia " + nombre;
  return "la tabla " + nombre;
}

// Used both to write a marker into the script and to recognise it in the output, so the two texts
// cannot drift apart.
std::string marcador(const std::string& tipo, const std::string& nombre) {
  return std::string(_MARCA) + " " + tipo + " " + nombre;
}

std::string hora_local() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The output file, every write checked.
class Salida {
 public:
  explicit Salida(const fs::path& ruta) : ruta_(ruta), f_(ruta, std::ios::binary | std::ios::trunc) {
    if (!f_) throw base::error_so(errno, base::texto_de(ruta_));
  }
  Salida& operator<<(std::string_view s) {
    f_.write(s.data(), static_cast<std::streamsize>(s.size()));
    if (!f_) throw base::error_so(errno, base::texto_de(ruta_));
    return *this;
  }
  // Closing writes out what is still buffered, so a full disk may show only here. Leaving it to
  // the destructor would lose that error.
  void cerrar() {
    f_.close();
    if (!f_) throw base::error_so(errno, base::texto_de(ruta_));
  }

 private:
  fs::path ruta_;
  std::ofstream f_;
};

// Views in the order they can be created: each after the views it selects
// from (the server writes those references as `base`.`view`).
std::vector<std::pair<std::string, std::string>> ordenar_vistas(
    const std::string& bq, const std::vector<std::pair<std::string, std::string>>& vistas) {
  // Depth-first: before a view is written, each view its text mentions is written. If v1 selects
  // from v2, starting at v1 gives v2, v1.
  std::vector<std::pair<std::string, std::string>> r;
  std::vector<int> estado(vistas.size(), 0);  // 0 pending, 1 in progress, 2 written
  std::function<void(size_t)> poner = [&](size_t i) {
    if (estado[i] != 0) return;
    // Marked before the recursion, so views that mention each other do not recurse for ever.
    estado[i] = 1;
    for (size_t k = 0; k < vistas.size(); ++k)
      if (k != i && vistas[i].second.find(bq + "." + _q(vistas[k].first)) != std::string::npos) poner(k);
    estado[i] = 2;
    r.push_back(vistas[i]);
  };
  for (size_t i = 0; i < vistas.size(); ++i) poner(i);
  return r;
}

}  // namespace

// Undoes the escapes of the client's batch output in one pass from left to right. Two backslashes
// followed by n therefore give one backslash and an n, not a line feed, which successive
// replacements could get wrong.
std::string _desescapar(std::string_view linea) {
  if (linea.find('\\') == std::string_view::npos) return std::string(linea);
  std::string r;
  r.reserve(linea.size());
  for (size_t i = 0; i < linea.size(); ++i) {
    const char c = linea[i];
    // A backslash at the very end has nothing to escape and is kept.
    if (c != '\\' || i + 1 == linea.size()) {
      r += c;
      continue;
    }
    const char s = linea[++i];
    switch (s) {
      case 'n': r += '\n'; break;
      case 't': r += '\t'; break;
      case '0': r += '\0'; break;
      case '\\': r += '\\'; break;
      case 'r': r += '\r'; break;
      case 'b': r += '\b'; break;
      default:
        // An unknown escape keeps its backslash, so nothing of the text is lost.
        r += '\\';
        r += s;
    }
  }
  return r;
}

// Without the clause, the restored object belongs to whoever loads the file, instead of naming an
// account that may not exist there. "CREATE DEFINER=`u`@`h` VIEW" becomes "CREATE VIEW".
std::string _sin_definer(std::string_view texto) {
  // \s*DEFINER\s*=\s*`[^`]*`@`[^`]*`, without regard to case, every match removed.
  const auto coincide = [&](size_t i) -> size_t {
    // Returns the position just past the match, or 0 for none; a match is never empty, so 0 cannot
    // be a real end. The leading blanks belong to the match and go with it.
    size_t k = i;
    while (k < texto.size() && blanco(texto[k])) ++k;
    // k is at most the size, so substr cannot throw; a shorter remainder simply does not compare
    // equal.
    if (_mayusculas(texto.substr(k, 7)) != "DEFINER") return 0;
    k += 7;
    while (k < texto.size() && blanco(texto[k])) ++k;
    if (k >= texto.size() || texto[k] != '=') return 0;
    ++k;
    while (k < texto.size() && blanco(texto[k])) ++k;
    // Two names in backquotes, user and host, with "@" required after the first.
    for (int parte = 0; parte < 2; ++parte) {
      if (k >= texto.size() || texto[k] != '`') return 0;
      const auto cierre = texto.find('`', k + 1);
      if (cierre == std::string_view::npos) return 0;
      k = cierre + 1;
      if (parte == 0) {
        if (k >= texto.size() || texto[k] != '@') return 0;
        ++k;
      }
    }
    return k;
  };
  std::string r;
  for (size_t i = 0; i < texto.size();) {
    if (const size_t fin = coincide(i)) {
      i = fin;
    } else {
      r += texto[i++];
    }
  }
  return r;
}

// A generated column takes no explicit value in an INSERT, so it has to stay out of both the
// SELECT and the column list.
bool _columna_generada(std::string_view extra) {
  // MySQL 8 writes DEFAULT_GENERATED for ordinary columns with an expression
  // default; those hold data and are dumped.
  const std::string e = _mayusculas(extra);
  for (const char* palabra : {"VIRTUAL", "PERSISTENT", "STORED"})
    if (e.find(palabra) != std::string::npos) return true;
  // The test on i keeps the comparison from starting before the text. In "DEFAULT_GENERATED" the
  // word is at 8 and the eight characters before it are "DEFAULT_", so the column counts as
  // ordinary.
  for (size_t i = e.find("GENERATED"); i != std::string::npos; i = e.find("GENERATED", i + 1))
    if (i < 8 || e.compare(i - 8, 8, "DEFAULT_") != 0) return true;
  return false;
}

// motores fixes which tables are dumped and in what order. With solo_innodb the rows are read from
// one snapshot; otherwise the tables are locked for reading, because engines without transactions
// have no snapshot to read from.
void _volcado_propio(const ConfigBD& cfg, const std::string& base, const MotoresTablas& motores, bool solo_innodb,
                     const fs::path& destino, Cancelar cancelar) {
  const std::string bq = _q(base);
  const std::string L = _lit(base);
  std::set<std::string> tablas;
  for (const auto& [t, m] : motores) tablas.insert(t);

  // The catalogue.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> columnas;
  std::set<std::string> con_columnas;
  for (const auto& f : _mysql(cfg,
                              "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, EXTRA FROM information_schema.COLUMNS WHERE "
                              "TABLE_SCHEMA = " + L + " ORDER BY TABLE_NAME, ORDINAL_POSITION;",
                              cancelar)) {
    if (f.size() != 4)
      throw std::runtime_error("El catálogo de columnas de la base de datos " + base + " tiene una fila que no se entiende.");
    // Filled for every table and view, whether dumped or not, because the check on views further
    // down relies on it.
    con_columnas.insert(f[0]);
    // The order of the columns here becomes that of both the SELECT and the INSERT, which must
    // agree.
    if (tablas.count(f[0]) && !_columna_generada(f[3])) columnas[f[0]].emplace_back(f[1], _minusculas(f[2]));
  }
  std::vector<std::string> vistas;
  for (const auto& f : _mysql(cfg, "SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " + L + ";",
                              cancelar))
    vistas.push_back(f[0]);
  // A view whose tables or functions are gone has no columns in the
  // catalogue; SHOW CREATE gives it all the same, and it would not load back.
  for (const auto& v : vistas)
    if (!con_columnas.count(v))
      throw ErrorBD("La vista " + v + " de la base de datos " + base +
                    " usa tablas, columnas o funciones que ya no existen, y no se podría restaurar. Corrígela o "
                    "bórrala y vuelve a hacer la copia.");
  std::vector<std::pair<std::string, std::string>> rutinas;
  try {
    for (const auto& f : _mysql(cfg,
                                "SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE "
                                "ROUTINE_SCHEMA = " + L + ";",
                                cancelar)) {
      if (f.size() != 2)
        throw std::runtime_error("El catálogo de rutinas de la base de datos " + base + " tiene una fila que no se entiende.");
      rutinas.emplace_back(f[0], f[1]);
    }
  } catch (const ErrorBD&) {
    rutinas.clear();  // no routines
  }
  std::vector<std::string> disparadores;
  for (const auto& f : _mysql(cfg,
                              "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = " + L + ";",
                              cancelar))
    disparadores.push_back(f[0]);
  std::vector<std::string> eventos;
  for (const auto& f : _mysql(cfg, "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " + L + ";",
                              cancelar))
    eventos.push_back(f[0]);
  // Sequences come before the tables, whose defaults may take values from them.
  std::vector<std::string> secuencias;
  // Only tables in motores enter, and they are treated apart three times: period columns, reading
  // the history and loading it back.
  std::set<std::string> versionadas;
  for (const auto& f : _mysql(cfg,
                              "SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + L +
                                  " AND TABLE_TYPE IN ('SEQUENCE', 'SYSTEM VERSIONED');",
                              cancelar)) {
    if (f.size() != 2)
      throw std::runtime_error("El catálogo de tablas de la base de datos " + base + " tiene una fila que no se entiende.");
    if (f[1] == "SEQUENCE")
      secuencias.push_back(f[0]);
    else if (tablas.count(f[0]))
      versionadas.insert(f[0]);
  }
  // A table with its history keeps it: its rows go with their own period,
  // read through the period columns (ROW_START and ROW_END when unnamed).
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> periodos;
  if (!versionadas.empty())
    for (const auto& f : _mysql(cfg,
                                "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE FROM information_schema.COLUMNS WHERE "
                                "TABLE_SCHEMA = " + L + " AND GENERATION_EXPRESSION IN ('ROW START', 'ROW END') "
                                "ORDER BY TABLE_NAME, ORDINAL_POSITION;",
                                cancelar)) {
      if (f.size() != 3)
        throw std::runtime_error("El catálogo de columnas de la base de datos " + base + " tiene una fila que no se entiende.");
      periodos[f[0]].emplace_back(f[1], _minusculas(f[2]));
    }
  for (const auto& t : versionadas) {
    // The reference creates the entry when the catalogue shows no period columns, so the default
    // names set here are still there when the SELECT is built.
    auto& p = periodos[t];
    if (p.empty()) p = {{"ROW_START", "timestamp"}, {"ROW_END", "timestamp"}};
    // History kept by transaction has numeric period columns, for instance bigint, instead of
    // timestamps.
    for (const auto& [col, tipo] : p)
      if (tipo != "timestamp")
        throw ErrorBD("La tabla " + t + " de la base de datos " + base +
                      " guarda su historial por transacciones y esta copia no puede conservarlo. Haz la copia con la "
                      "herramienta de volcado del servidor.");
  }
  // The database's own character set and collation, for the tables created in it later.
  std::string juego;
  for (const auto& f : _mysql(cfg,
                              "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
                              "WHERE SCHEMA_NAME = " + L + ";",
                              cancelar))
    if (f.size() == 2 && nombre_llano(f[0]) && nombre_llano(f[1]))
      juego = " /*!40100 DEFAULT CHARACTER SET " + f[0] + " COLLATE " + f[1] + " */";

  // The script, and the markers in the order the server will print them.
  // TIMESTAMP values travel in UTC: local time has one text for the two
  // instants of the repeated autumn hour.
  std::vector<std::string> guion{std::string(MODO_SQL_LLANO), "SET NAMES utf8mb4;",
                                 "SET SESSION group_concat_max_len = 4294967295;", "SET SESSION time_zone = '+00:00';"};
  std::vector<std::pair<std::string, std::string>> esperados;
  // Marker and expectation are added together, so the list has the order of the output. A table
  // with data gives "tabla", the line of its definition, "datos" and then its rows.
  auto marca = [&](const std::string& tipo, const std::string& nombre) {
    guion.push_back("SELECT " + _lit(marcador(tipo, nombre)) + ";");
    esperados.emplace_back(tipo, nombre);
  };
  for (const auto& v : vistas) {
    marca("vista", v);
    guion.push_back("SHOW CREATE VIEW " + bq + "." + _q(v) + ";");
  }
  for (const auto& [tipo, nombre] : rutinas) {
    marca("rutina", nombre);
    // tipo is the catalogue's own word, PROCEDURE or FUNCTION; both kinds share the marker
    // "rutina".
    guion.push_back("SHOW CREATE " + tipo + " " + bq + "." + _q(nombre) + ";");
  }
  for (const auto& d : disparadores) {
    marca("disparador", d);
    guion.push_back("SHOW CREATE TRIGGER " + bq + "." + _q(d) + ";");
  }
  for (const auto& e : eventos) {
    marca("evento", e);
    guion.push_back("SHOW CREATE EVENT " + bq + "." + _q(e) + ";");
  }
  for (const auto& s : secuencias) {
    marca("secuencia", s);
    guion.push_back("SHOW CREATE SEQUENCE " + bq + "." + _q(s) + ";");
  }
  if (!motores.empty()) {
    if (solo_innodb) {
      // Set before the transaction starts, since the level applies from the next transaction and
      // the snapshot lasts only under REPEATABLE READ.
      guion.emplace_back("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ;");
      guion.emplace_back("START TRANSACTION WITH CONSISTENT SNAPSHOT;");
    } else {
      // All tables go in one statement, because a second LOCK TABLES would release the locks of
      // the first.
      std::string bloqueo = "LOCK TABLES ";
      for (size_t i = 0; i < motores.size(); ++i)
        bloqueo += (i ? ", " : "") + bq + "." + _q(motores[i].first) + " READ";
      guion.push_back(bloqueo + ";");
    }
  }
  for (const auto& [t, motor] : motores) {
    marca("tabla", t);
    guion.push_back("SHOW CREATE TABLE " + bq + "." + _q(t) + ";");
    if (versionadas.count(t) && columnas.count(t)) {
      auto& cols = columnas[t];
      // Period columns left out as generated are put back, as the history cannot be rebuilt
      // without them. The INSERT list is built later from the same columnas, so it includes them
      // too.
      for (const auto& p : periodos[t])
        if (std::find(cols.begin(), cols.end(), p) == cols.end()) cols.push_back(p);
    }
    const auto it = columnas.find(t);
    // A table with nothing but generated columns keeps its definition and gets no data section.
    if (it == columnas.end() || it->second.empty()) continue;
    marca("datos", t);
    // CONCAT, not CONCAT_WS: a value the server cannot return (past
    // max_allowed_packet) turns the whole row into NULL instead of vanishing.
    std::string select = "SELECT CONCAT('(', ";
    // Two columns a and b give CONCAT('(', A, ',', B, ')'), where A and B are their expressions,
    // so the server returns a finished tuple such as ('1','x').
    for (size_t i = 0; i < it->second.size(); ++i)
      select += (i ? ", ',', " : "") + expr(it->second[i].first, it->second[i].second);
    // FOR SYSTEM_TIME ALL returns past versions of the rows along with the current ones.
    guion.push_back(select + ", ')') FROM " + bq + "." + _q(t) + (versionadas.count(t) ? " FOR SYSTEM_TIME ALL;" : ";"));
  }
  // Must come before the sequences are read: under LOCK TABLES a session may use only the tables
  // it locked, and sequences are not among them.
  if (!motores.empty()) guion.emplace_back(solo_innodb ? "COMMIT;" : "UNLOCK TABLES;");
  // A sequence's state is read last, so a restored one never hands out a
  // value that a dumped row already holds.
  for (const auto& s : secuencias) {
    marca("estado", s);
    guion.push_back("SELECT next_not_cached_value, cycle_count FROM " + bq + "." + _q(s) + ";");
  }
  // Printed only if everything before it ran, so its arrival shows that the output is complete.
  guion.push_back("SELECT '" + std::string(_MARCA) + " fin';");
  esperados.emplace_back("fin", "");
  std::string entrada;
  for (size_t i = 0; i < guion.size(); ++i) entrada += (i ? "\n" : "") + guion[i];

  // The file's head.
  Salida f(destino);
  std::string cabeza = base;
  // A line break in the name would end the "--" comment, and the rest of the name would be run as
  // SQL.
  for (char& c : cabeza)
    if (c == '\r' || c == '\n') c = ' ';
  f << "-- Copia de la base de datos " << cabeza << " hecha por Tresol el " << hora_local() << "\n";
  // Foreign key checks are off so that tables load in any order. NO_AUTO_VALUE_ON_ZERO keeps a
  // stored 0 in an AUTO_INCREMENT column from turning into a new number. The time zone matches the
  // one in which the rows are read.
  f << "-- Para restaurarla: mysql -u root -p < este_fichero.sql\n\n"
       "/*!40101 SET NAMES utf8mb4 */;\n"
       "/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;\n"
       "/*!40103 SET TIME_ZONE='+00:00' */;\n"
       "/*!40014 SET @OLD_FK=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;\n"
       "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n\n";
  f << "CREATE DATABASE IF NOT EXISTS " << bq << juego << ";\nUSE " << bq << ";\n\n";

  // The reader of the client's output.
  std::string modo, nombre, cabecera;
  std::vector<std::string> filas;
  size_t bytes = 0, siguiente = 0;
  bool fin = false;
  struct Definicion {
    std::string nombre, modo_sql, zona, texto;
  };
  // Definitions grouped by kind, held until the rows are written.
  std::map<std::string, std::vector<Definicion>> finales;
  std::vector<std::string> estados;
  auto volcar_filas = [&] {
    // Nothing pending writes nothing, so an empty table gets no INSERT.
    if (filas.empty()) return;
    f << cabecera;
    for (size_t i = 0; i < filas.size(); ++i) {
      if (i) f << ",\n";
      f << filas[i];
    }
    f << ";\n";
    filas.clear();
    bytes = 0;
  };
  auto linea = [&](std::string_view bruta) {
    std::string texto = utf8_reemplazando(bruta);
    while (!texto.empty() && (texto.back() == '\n' || texto.back() == '\r')) texto.pop_back();
    // Only the marker expected next counts as one, so no object name can pass for a marker.
    if (texto.compare(0, _MARCA.size(), _MARCA) == 0 && siguiente < esperados.size()) {
      const auto& [tipo, obj] = esperados[siguiente];
      const std::string esperado = tipo == "fin" ? std::string(_MARCA) + " fin" : marcador(tipo, obj);
      // The client escapes special characters of an object's name in its output, so the line is
      // unescaped before the comparison. A line that only looks like a marker goes on to be
      // handled as content.
      if (_desescapar(texto) == esperado) {
        ++siguiente;
        // Flushed before cabecera changes; otherwise the last rows of one table would go under the
        // INSERT of the next.
        volcar_filas();
        modo = tipo;
        nombre = obj;
        if (modo == "datos") {
          cabecera = "INSERT INTO " + _q(nombre) + " (";
          const auto it = columnas.find(nombre);
          if (it != columnas.end())
            for (size_t i = 0; i < it->second.size(); ++i) cabecera += (i ? ", " : "") + _q(it->second[i].first);
          cabecera += ") VALUES\n";
        }
        if (modo == "fin") fin = true;
        return;
      }
    }
    if (modo == "datos") {
      // A row that the server turned into NULL arrives as the word NULL, with no opening
      // parenthesis, and stops the dump.
      std::string fila = _desescapar(texto);
      if (fila.empty() || fila[0] != '(')
        throw ErrorBD("Una fila de la tabla " + nombre + " de la base de datos " + base +
                      " es demasiado grande para el servidor (max_allowed_packet). La copia se ha detenido para no "
                      "perder datos.");
      // Continuation bytes have the form 10xxxxxx and are skipped, so ñ, stored as C3 B1, counts
      // once. The count has to come before the row is moved away below.
      for (const char c : fila)  // characters, not bytes
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++bytes;
      filas.push_back(cr_escapado(std::move(fila)));
      // Tested after the row is added, so an INSERT may pass 900000 characters by its last row; it
      // never holds more than 1000 rows.
      if (bytes > 900000 || filas.size() >= 1000) volcar_filas();
    } else if (modo == "tabla") {
      // The line is name, tab, definition. Tabs inside values come escaped, so the first raw tab
      // is the separator.
      const auto tab = texto.find('\t');
      const std::string crear = tab == std::string::npos ? "" : _desescapar(texto.substr(tab + 1));
      f << "DROP TABLE IF EXISTS " << _q(nombre) << ";\n" << sentencia(crear) << ";\n\n";
      // Lets the INSERTs that follow supply the period columns; the setting is turned off again at
      // the end of the script.
      if (versionadas.count(nombre)) f << "SET @@session.system_versioning_insert_history = 1;\n\n";
    } else if (modo == "secuencia") {
      const auto tab = texto.find('\t');
      if (tab == std::string::npos)
        throw ErrorBD("No se puede leer la definición de la secuencia " + nombre + " de la base de datos " + base + ".");
      f << "DROP SEQUENCE IF EXISTS " << _q(nombre) << ";\n"
        << sentencia(_desescapar(texto.substr(tab + 1))) << ";\n\n";
    } else if (modo == "estado") {
      // A next value of 11 and a cycle count of 0 give DO SETVAL(`s`, 11, 0, 0). Without a tab the
      // second number stays empty and entero refuses the line.
      const auto tab = texto.find('\t');
      const std::string siguiente_valor = texto.substr(0, tab);
      const std::string vuelta = tab == std::string::npos ? "" : texto.substr(tab + 1);
      if (!entero(siguiente_valor) || !entero(vuelta))
        throw ErrorBD("No se puede leer el estado de la secuencia " + nombre + " de la base de datos " + base + ".");
      // Not yet handed out: the next value of the restored sequence.
      estados.push_back("DO SETVAL(" + _q(nombre) + ", " + siguiente_valor + ", 0, " + vuelta + ");");
    } else if (modo == "vista" || modo == "rutina" || modo == "disparador" || modo == "evento") {
      // Split on raw tabs only and unescaped afterwards, so a tab inside a definition does not cut
      // it in two.
      std::vector<std::string> campos;
      size_t desde = 0;
      for (size_t t = texto.find('\t'); t != std::string::npos; t = texto.find('\t', desde)) {
        campos.push_back(texto.substr(desde, t - desde));
        desde = t + 1;
      }
      campos.push_back(texto.substr(desde));
      // View: name, text. Routine and trigger: name, sql_mode, text. Event:
      // name, sql_mode, time zone, text.
      const size_t indice = modo == "vista" ? 1 : modo == "evento" ? 3 : 2;
      // The server answers NULL in place of a definition that the user may not see. The comparison
      // uses the raw field, and a line with too few fields fails in the same way.
      if (indice >= campos.size() || campos[indice] == "NULL")
        throw ErrorBD("No se puede leer la definición de " + objeto(modo, nombre) + " de la base de datos " + base +
                      ": el usuario de la copia no tiene permiso para verla. La copia se ha detenido para no dejarla "
                      "incompleta.");
      // A view has no sql_mode here and only an event has a zone; an empty zone later means that
      // no time zone statement is written.
      Definicion d{nombre, modo == "vista" ? "" : _desescapar(campos[1]), modo == "evento" ? _desescapar(campos[2]) : "",
                   _sin_definer(_desescapar(campos[indice]))};
      finales[modo].push_back(std::move(d));
    }
  };

  ResultadoProceso r;
  {
    const FicheroOpciones opciones(cfg);
    // --batch gives the tabs and escapes that linea expects, and --skip-column-names keeps
    // headings from being read as content. --quick streams the rows instead of holding a whole
    // table in the client's memory.
    r = _proceso({_cliente_de(cfg), opciones.argumento(), "--batch", "--skip-column-names", "--quick",
                  "--default-character-set=utf8mb4"},
                 {.entrada = entrada, .cancelar = cancelar, .salida = linea});
  }
  // An exit code of 0 is not enough: the final marker must have been seen too.
  if (r.codigo != 0 || !fin)
    throw ErrorBD(_traducir_mysql(r.err.empty() ? "El volcado se ha cortado antes de terminar." : r.err));

  volcar_filas();
  if (!estados.empty()) {
    f << "\n";
    for (const auto& e : estados) f << e << "\n";
  }
  // Routines, triggers and events each under the sql_mode it was made with
  // (an event also in its own time zone); before the views, which may call
  // the functions.
  if (!finales["rutina"].empty() || !finales["disparador"].empty() || !finales["evento"].empty()) {
    // Bodies hold ";" themselves, so the client needs another terminator while they load.
    f << "\nDELIMITER ;;\n";
    // Triggers are created after the rows are loaded, so the INSERTs do not fire them a second
    // time.
    for (const char* tipo : {"rutina", "disparador", "evento"})
      for (const auto& d : finales[tipo]) {
        f << "SET SESSION sql_mode = " << _lit(d.modo_sql) << ";;\n";
        if (!d.zona.empty()) f << "SET SESSION time_zone = " << _lit(d.zona) << ";;\n";
        f << sentencia(d.texto) << ";;\n";
        // Back to UTC at once, so an event's zone does not reach the statements after it. The
        // sql_mode needs no such step, as each definition sets its own and the line after the loop
        // restores the script's.
        if (!d.zona.empty()) f << "SET SESSION time_zone = '+00:00';;\n";
      }
    f << "SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO';;\nDELIMITER ;\n";
  }
  std::vector<std::pair<std::string, std::string>> vistas_def;
  for (const auto& d : finales["vista"]) vistas_def.emplace_back(d.nombre, d.texto);
  // Ordered so that a view finds the ones it selects from already created.
  for (const auto& [v, def] : ordenar_vistas(bq, vistas_def)) f << "\n" << sentencia(def) << ";\n";
  f << "\n";
  if (!versionadas.empty()) f << "SET @@session.system_versioning_insert_history = 0;\n";
  f << "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;\n"
       "/*!40014 SET FOREIGN_KEY_CHECKS=@OLD_FK */;\n/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n-- Fin de la copia\n";
  // Closed explicitly, so that a failed final write raises an error instead of passing for a
  // finished copy.
  f.cerrar();
}

// On success the temporary file passes to the caller, who has to delete it.
fs::path _volcar_mysql(const ConfigBD& cfg, const std::string& base, Cancelar cancelar) {
  const fs::path destino = fichero_temporal(".sql");
  try {
    // A configured dump tool comes first; otherwise one is searched for from the configured bin
    // folder.
    std::string volcador = _texto(cfg, "volcador");
    if (volcador.empty()) volcador = _volcador(_texto(cfg, "bin"));

    // System-versioned tables are base tables too.
    MotoresTablas motores;
    for (const auto& f : _mysql(cfg,
                                "SELECT TABLE_NAME, ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
                                    _lit(base) + " AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED');",
                                cancelar))
      motores.emplace_back(f[0], f.size() > 1 ? _minusculas(f[1]) : "");
    // One table of another engine is enough to choose locks: innodb and myisam give false. A table
    // with no engine listed counts as another engine, and a database without tables stays true.
    bool solo_innodb = true;
    for (const auto& [t, m] : motores) solo_innodb = solo_innodb && m == "innodb";

    std::error_code ec;
    // A path that does not exist on disk also leads to the dump through the client, rather than to
    // an error.
    if (!volcador.empty() && fs::exists(base::ruta_de(volcador), ec)) {
      ResultadoProceso r;
      {
        const FicheroOpciones opciones(cfg);
        // "--" before the name: a database named like an option stays a name.
        r = _proceso({volcador, opciones.argumento(), "--routines", "--events", "--triggers", "--hex-blob",
                      "--default-character-set=utf8mb4", "--quick",
                      solo_innodb ? "--single-transaction" : "--lock-tables", "--result-file=" + base::texto_de(destino),
                      "--databases", "--", base},
                     {.cancelar = cancelar, .salida = [](std::string_view) {}});
      }
      if (r.codigo != 0)
        throw ErrorBD(
            _traducir_mysql(r.err.empty() ? "mysqldump terminó con el código " + std::to_string(r.codigo) : r.err));
    } else {
      _volcado_propio(cfg, base, motores, solo_innodb, destino, cancelar);
    }
  } catch (...) {
    // Catches everything, so no half-written dump stays behind, and the same exception then goes
    // on to the caller.
    _borrar(base::texto_de(destino));
    throw;
  }
  return destino;
}

}  // namespace tresol::basesdatos
