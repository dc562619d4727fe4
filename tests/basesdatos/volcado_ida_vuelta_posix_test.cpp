// Every dump must load back, with the command-line client as a user would
// feed it, into the same data and the same definitions. Each case is dumped
// by the built-in dumper (the server's tool hidden from it) and, as the
// reference, by the server's own dump tool, then the database is dropped,
// the file loaded and everything compared with what was there before.
#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>

#include "basesdatos/mysql.h"
#include "basesdatos/volcador.h"
#include "comun/comun.h"
#include "comun/mariadb.h"

namespace tresol::basesdatos {
namespace {

namespace fs = std::filesystem;

// Cuts the client's batch output into rows and fields. A raw tab can only be a separator, because
// the client writes a tab inside a value as a backslash and a t, so the line is cut first and the
// pieces are unescaped afterwards. In the other order a value holding a tab would become two
// fields. Empty output gives no rows.
std::vector<std::vector<std::string>> filas(const std::string& salida) {
  std::vector<std::vector<std::string>> r;
  std::istringstream s(salida);
  std::string linea;
  while (std::getline(s, linea)) {
    std::vector<std::string> campos;
    size_t desde = 0;
    for (size_t t = linea.find('\t'); t != std::string::npos; t = linea.find('\t', desde)) {
      campos.push_back(_desescapar(linea.substr(desde, t - desde)));
      desde = t + 1;
    }
    // What follows the last tab, or the whole line when it has none, so a row has at least one
    // field and a trailing tab yields an empty last field.
    campos.push_back(_desescapar(linea.substr(desde)));
    r.push_back(std::move(campos));
  }
  return r;
}

// The lines of `a` missing from `b` and the other way round (a few, cut short).
std::string diferencias(const std::string& a, const std::string& b) {
  // A multiset keeps repeated lines, so a row that comes back twice instead of once shows as one
  // extra line, and it holds the lines in the order that set_difference needs. Lines over 400
  // bytes are cut before they are compared, so a change further along is not listed, although the
  // caller has already seen that the whole texts differ.
  auto lineas = [](const std::string& t) {
    std::multiset<std::string> r;
    std::istringstream s(t);
    std::string l;
    while (std::getline(s, l)) r.insert(l.size() > 400 ? l.substr(0, 400) + "…" : l);
    return r;
  };
  const auto la = lineas(a), lb = lineas(b);
  std::vector<std::string> solo_a, solo_b;
  std::set_difference(la.begin(), la.end(), lb.begin(), lb.end(), std::back_inserter(solo_a));
  std::set_difference(lb.begin(), lb.end(), la.begin(), la.end(), std::back_inserter(solo_b));
  std::string r;
  // At most eight lines a side: "-" marks what is gone after the load, "+" what was not there
  // before.
  for (size_t i = 0; i < solo_a.size() && i < 8; ++i) r += "- " + solo_a[i] + "\n";
  for (size_t i = 0; i < solo_b.size() && i < 8; ++i) r += "+ " + solo_b[i] + "\n";
  return r;
}

// One database to take through a dump and a load. `base` is the raw name, quoted where it is used,
// so it may hold backticks and backslashes. `crear` goes through the command-line client, so it
// may change the DELIMITER on a line of its own. A text in `referencia` lets the server's own tool
// fail the case; the built-in dumper has to pass it regardless.
struct Caso {
  std::string nombre;
  std::string base;
  std::string crear;       // run inside the new database
  std::string referencia;  // why the server's own tool cannot restore it either; empty when it can
};

// 256 bytes, 0x00 to 0xFF.
const std::string TODOS_LOS_BYTES = "(SELECT GROUP_CONCAT(CHAR(seq) SEPARATOR '') FROM seq_0_to_255)";
// CR LF, TAB, NUL, Ctrl-Z, backslash, quotes, a lone CR and a lone LF.
const std::string RARO = "CONCAT('uno', CHAR(13 USING utf8mb4), CHAR(10 USING utf8mb4), 'dos\\ttres', CHAR(0 USING utf8mb4), "
                         "CHAR(26 USING utf8mb4), '\\\\ \\' \" ', CHAR(13 USING utf8mb4), 'x', CHAR(10 USING utf8mb4), 'fin', "
                         "CHAR(13 USING utf8mb4))";

// The values sit where a dump can lose data: the lowest and highest integer of each width, 5e-324,
// minus zero, control bytes, and two instants an hour apart with the same local time. In
// "ida_grande" a row holds 32 × 40 = 1280 characters and 256 bytes, so 4000 rows make about 6 MB,
// and the single value in `enorme` is 256 × 8192 bytes, or 2 MiB.
std::vector<Caso> casos() {
  // Rows of NULL stand beside rows of empty strings, so a dump that mixes them up is noticed.
  // Several names run against their dependencies: a_hija refers to z_padre, and a_alto selects
  // from b_medio, which selects from c_base. Plain alphabetical order would therefore create them
  // before what they need.
  return {
      {"enteros y decimales", "ida_enteros",
       "CREATE TABLE n (ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, su SMALLINT UNSIGNED, mi MEDIUMINT, mu MEDIUMINT "
       "UNSIGNED, i INT, iu INT UNSIGNED, b BIGINT, bu BIGINT UNSIGNED, d DECIMAL(65,30), d0 DECIMAL(10,0) UNSIGNED, "
       "dob DOUBLE, dm DOUBLE(10,3));"
       "INSERT INTO n VALUES (-128, 255, -32768, 65535, -8388608, 16777215, -2147483648, 4294967295, "
       "-9223372036854775808, 18446744073709551615, -99999999999999999999999999999999999.999999999999999999999999999999, "
       "9999999999, 1.7976931348623157e308, -1234567.891),"
       "(127, 0, 32767, 0, 8388607, 0, 2147483647, 0, 9223372036854775807, 0, 0.000000000000000000000000000001, 0, "
       "-2.2250738585072014e-308, 0), (0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5e-324, -0.0e0), (-0.0e0, NULL, NULL, NULL, "
       "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0.30000000000000004, NULL);",
       ""},
      {"coma flotante simple", "ida_float",
       "CREATE TABLE f (f FLOAT, fu FLOAT UNSIGNED, fm FLOAT(7,2));"
       "INSERT INTO f VALUES (16777215, 3.40282e38, 12345.67), (-3.40282e38, 1.17549e-38, -0.01), (0.1, 0, NULL), "
       "(-0.0e0, 1.2345678, 99999.99), (NULL, NULL, NULL);",
       "la herramienta del servidor escribe FLOAT con seis cifras significativas"},
      {"bits y binarios", "ida_binarios",
       "CREATE TABLE b (b1 BIT(1), b64 BIT(64), bn BINARY(4), vb VARBINARY(300), tb TINYBLOB, bl BLOB, mb MEDIUMBLOB, "
       "lb LONGBLOB);"
       "INSERT INTO b VALUES (b'0', b'1111111111111111111111111111111111111111111111111111111111111111', 0x00FF0D0A, " +
           TODOS_LOS_BYTES + ", LEFT(" + TODOS_LOS_BYTES + ", 255), " + TODOS_LOS_BYTES + ", " + TODOS_LOS_BYTES + ", " +
           TODOS_LOS_BYTES +
           "), (b'1', 0, '', '', '', '', '', ''), (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
           "(b'1', b'101', 0x0D0A, 0x0D0A, 0x0D, 0x0A0D, 0x5C27, 0x00);",
       ""},
      {"textos en todos los juegos de caracteres", "ida_textos",
       "CREATE TABLE t (id INT PRIMARY KEY, c1 CHAR(20) CHARACTER SET latin1, v1 VARCHAR(100) CHARACTER SET latin1, "
       "t1 TEXT CHARACTER SET latin1, c8 CHAR(20) CHARACTER SET utf8mb4, v8 VARCHAR(100) CHARACTER SET utf8mb4, "
       "t8 LONGTEXT CHARACTER SET utf8mb4, u2 VARCHAR(100) CHARACTER SET ucs2, u16 TEXT CHARACTER SET utf16, "
       "u16le VARCHAR(100) CHARACTER SET utf16le, u32 MEDIUMTEXT CHARACTER SET utf32, c32 CHAR(10) CHARACTER SET utf32)"
       " CHARACTER SET utf8mb4;"
       "INSERT INTO t VALUES (1, 'ñandú', 'Ça va? ¿€?', " + RARO + ", 'café ☕', 'línea', " + RARO +
           ", " + RARO + ", " + RARO + ", 'ñ ☕ 😀', " + RARO + ", '😀'),"
           "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
           "(3, '', '', '', '', '', '', '', '', '', '', ''),"
           "(4, 'a', 'trailing  ', 'x', 'b', 'espacios  ', 'y', 'ucs2', NULL, 'le', NULL, 'z');",
       ""},
      {"enumerados, conjuntos y JSON", "ida_enum",
       "CREATE TABLE e (e ENUM('uno', 'dos con espacio', 'ñ', ''), s SET('a', 'b', 'c d', 'd'), j JSON, "
       "eu ENUM('x', 'y') CHARACTER SET utf16);"
       "INSERT INTO e VALUES ('uno', 'a,b', '{\"a\": [1, 2.5, null, \"x\\\\ny\"], \"ñ\": true}', 'x'), "
       "('ñ', '', '[]', NULL), (NULL, NULL, NULL, 'y'), ('', 'a,d', '\"texto\"', NULL);",
       ""},
      {"fechas y horas", "ida_fechas",
       "SET SESSION sql_mode = ''; SET SESSION time_zone = '+00:00';"
       "CREATE TABLE h (id INT PRIMARY KEY, d DATE, t TIME, t6 TIME(6), dt DATETIME, dt6 DATETIME(6), y YEAR, "
       "ts TIMESTAMP(6) NULL DEFAULT NULL, ts0 TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP);"
       // 00:30 and 01:30 UTC on 27 October 2024 are both 02:30 in Madrid.
       "INSERT INTO h VALUES (1, '2024-10-27', '-838:59:59', '-00:00:00.000001', '2024-10-27 02:30:00', "
       "'9999-12-31 23:59:59.999999', 1901, '2024-10-27 00:30:00.123456', '2024-10-27 00:30:00'),"
       "(2, '0000-00-00', '838:59:59', '12:34:56.789012', '0000-00-00 00:00:00', '1000-01-01 00:00:00.000001', 2155, "
       "'2024-10-27 01:30:00.654321', '2024-10-27 01:30:00'),"
       "(3, '1000-01-01', '00:00:00', NULL, NULL, NULL, 0, '2024-03-31 01:00:00', '1970-01-01 00:00:01'),"
       "(4, NULL, NULL, NULL, NULL, NULL, NULL, '2038-01-19 03:14:07.999999', '2024-07-01 12:00:00');",
       ""},
      {"tipos espaciales y de red", "ida_espaciales",
       "CREATE TABLE g (g GEOMETRY, p POINT, l LINESTRING, pg POLYGON, mp MULTIPOINT, ml MULTILINESTRING, "
       "mpg MULTIPOLYGON, gc GEOMETRYCOLLECTION, i4 INET4, i6 INET6, u UUID);"
       "INSERT INTO g VALUES (ST_GeomFromText('POINT(1 2)', 4326), POINT(-1.5, 1e300), "
       "ST_GeomFromText('LINESTRING(0 0, 1 1, 2 0)'), ST_GeomFromText('POLYGON((0 0, 4 0, 4 4, 0 4, 0 0), (1 1, 2 1, 2 2, "
       "1 1))'), ST_GeomFromText('MULTIPOINT(0 0, 1 1)'), ST_GeomFromText('MULTILINESTRING((0 0, 1 1), (2 2, 3 3))'),"
       " ST_GeomFromText('MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)))'), ST_GeomFromText('GEOMETRYCOLLECTION(POINT(0 0), "
       "LINESTRING(0 0, 1 1))'), '192.168.0.1', '2001:db8::ff00:42:8329', '123e4567-e89b-12d3-a456-426655440000'),"
       "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '::ffff:1.2.3.4', NULL);",
       ""},
      {"columnas calculadas e invisibles", "ida_calculadas",
       "CREATE TABLE c (a INT, b VARCHAR(10), v INT AS (a * 2) VIRTUAL, s VARCHAR(20) AS (CONCAT(b, '!')) STORED, "
       "oculta INT INVISIBLE DEFAULT 7, oculta_texto TEXT INVISIBLE);"
       "INSERT INTO c (a, b, oculta, oculta_texto) VALUES (1, 'x', 1, 'invisible'), (2, NULL, NULL, NULL);"
       "INSERT INTO c (a, b) VALUES (3, 'y');"
       "CREATE TABLE solo_calculadas (v INT AS (1) VIRTUAL);",
       ""},
      {"tabla con historial", "ida_historial",
       "CREATE TABLE versiones (id INT PRIMARY KEY, v VARCHAR(10)) WITH SYSTEM VERSIONING;"
       "INSERT INTO versiones VALUES (1, 'uno'), (2, 'dos'); UPDATE versiones SET v = 'UNO' WHERE id = 1;"
       "DELETE FROM versiones WHERE id = 2;"
       "CREATE TABLE explicita (x INT, desde TIMESTAMP(6) GENERATED ALWAYS AS ROW START INVISIBLE, "
       "hasta TIMESTAMP(6) GENERATED ALWAYS AS ROW END INVISIBLE, PERIOD FOR SYSTEM_TIME(desde, hasta)) "
       "ENGINE=Aria WITH SYSTEM VERSIONING;"
       "INSERT INTO explicita VALUES (1); UPDATE explicita SET x = 2;",
       "la herramienta del servidor sólo copia el historial con una opción que no recibe"},
      {"secuencias", "ida_secuencias",
       "CREATE SEQUENCE s START WITH 100 INCREMENT BY 10 CACHE 5; SELECT NEXTVAL(s), NEXTVAL(s);"
       "CREATE SEQUENCE agotada MAXVALUE 2 NOCACHE; SELECT NEXTVAL(agotada), NEXTVAL(agotada);"
       "CREATE SEQUENCE `sin usar` ENGINE=Aria;",
       ""},
      {"secuencia cíclica", "ida_ciclica",
       "CREATE SEQUENCE suelta MINVALUE -5 MAXVALUE 5 START WITH 0 INCREMENT BY -2 NOCACHE CYCLE;"
       "SELECT NEXTVAL(suelta), NEXTVAL(suelta), NEXTVAL(suelta), NEXTVAL(suelta), NEXTVAL(suelta), NEXTVAL(suelta);",
       "la herramienta del servidor no guarda cuántas vueltas ha dado la secuencia"},
      {"tabla que toma sus valores de una secuencia", "ida_secuencia_tabla",
       "CREATE SEQUENCE s START WITH 100 INCREMENT BY 10 CACHE 5;"
       "CREATE TABLE usa (id INT NOT NULL DEFAULT NEXTVAL(s) PRIMARY KEY, x INT) ENGINE=InnoDB;"
       "INSERT INTO usa (x) VALUES (1), (2), (3);",
       "la herramienta del servidor bloquea la tabla al cargarla y no la secuencia de su valor por defecto"},
      {"nombres con comillas, espacios y letras no ASCII", "ida `y` vuelta ñ 'x' \\",
       "CREATE TABLE `tabla ``rara`` ñ` (`col ``uno```  INT PRIMARY KEY, `dos 'dos'` VARCHAR(10), `tres\\tres` INT) "
       "COMMENT 'comentario \\'ñ\\' \\r\\n';"
       "INSERT INTO `tabla ``rara`` ñ` VALUES (1, 'a', 1), (2, 'b', NULL);"
       "CREATE TABLE `otra` (id INT, FOREIGN KEY (id) REFERENCES `tabla ``rara`` ñ` (`col ``uno```));"
       "INSERT INTO otra VALUES (1);"
       "CREATE VIEW `vista ``ñ``` AS SELECT `dos 'dos'` FROM `tabla ``rara`` ñ`;",
       ""},
      {"claves ajenas en cualquier orden", "ida_claves",
       "CREATE TABLE z_padre (id INT PRIMARY KEY, hermana INT) ENGINE=InnoDB;"
       "CREATE TABLE a_hija (id INT PRIMARY KEY, padre INT, yo INT, FOREIGN KEY (padre) REFERENCES z_padre (id), "
       "FOREIGN KEY (yo) REFERENCES a_hija (id)) ENGINE=InnoDB;"
       "ALTER TABLE z_padre ADD FOREIGN KEY (hermana) REFERENCES a_hija (id);"
       "SET FOREIGN_KEY_CHECKS = 0; INSERT INTO z_padre VALUES (1, 2); INSERT INTO a_hija VALUES (2, 1, 2), (3, 1, 2);"
       "SET FOREIGN_KEY_CHECKS = 1;",
       ""},
      {"vistas, rutinas, disparadores y eventos", "ida_objetos",
       "CREATE TABLE t (x INT, y VARCHAR(20));"
       "INSERT INTO t VALUES (1, 'a'), (2, 'b');"
       "CREATE FUNCTION doble(v INT) RETURNS INT DETERMINISTIC RETURN v * 2;"
       "CREATE VIEW c_base AS SELECT x, doble(x) AS d FROM t;"
       "CREATE VIEW b_medio AS SELECT d FROM c_base WHERE d > 1;"
       "CREATE VIEW a_alto AS SELECT COUNT(*) AS n FROM b_medio;\n"
       "DELIMITER ;;\nCREATE PROCEDURE sumar(IN a INT, OUT b INT) BEGIN SET b = a + 1; SELECT b; END;;\nDELIMITER ;\n"
       "SET SESSION sql_mode = 'ANSI_QUOTES,NO_BACKSLASH_ESCAPES';"
       "CREATE PROCEDURE \"con modo\"() SELECT 'barra \\ sola';"
       "SET SESSION sql_mode = DEFAULT;"
       "CREATE TRIGGER antes BEFORE INSERT ON t FOR EACH ROW SET NEW.y = UPPER(NEW.y);"
       "CREATE TRIGGER primero BEFORE INSERT ON t FOR EACH ROW PRECEDES antes SET NEW.x = NEW.x + 1;"
       "CREATE TRIGGER despues AFTER UPDATE ON t FOR EACH ROW SET @cambios = COALESCE(@cambios, 0) + 1;"
       "CREATE EVENT cada_hora ON SCHEDULE EVERY 1 HOUR STARTS '2030-07-01 12:00:00' ENDS '2030-12-01 12:00:00' "
       "ON COMPLETION PRESERVE DISABLE COMMENT 'en verano' DO INSERT INTO t VALUES (3, 'evento');"
       "SET SESSION time_zone = '+05:30';"
       "CREATE EVENT una_vez ON SCHEDULE AT '2031-01-01 00:00:00' ON COMPLETION PRESERVE DISABLE DO DELETE FROM t;"
       "SET SESSION time_zone = DEFAULT;",
       ""},
      {"definiciones con CR LF", "ida_crlf",
       // Through EXECUTE IMMEDIATE: the client itself would drop each CR before a line feed.
       "CREATE TABLE t (x VARCHAR(20));"
       "SET @crlf = CONCAT(CHAR(13), CHAR(10));"
       "EXECUTE IMMEDIATE REPLACE('CREATE PROCEDURE p()|BEGIN|  SELECT ''a|b'';|END', '|', @crlf);"
       "EXECUTE IMMEDIATE REPLACE('CREATE FUNCTION f() RETURNS VARCHAR(10)|RETURN ''c|d''', '|', @crlf);"
       "EXECUTE IMMEDIATE REPLACE('CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW|SET NEW.x = ''e|f''', '|', @crlf);"
       "EXECUTE IMMEDIATE REPLACE('CREATE VIEW v AS SELECT ''g|h'' AS x', '|', @crlf);"
       "EXECUTE IMMEDIATE REPLACE('CREATE EVENT ev ON SCHEDULE AT ''2031-01-01 00:00:00'' ON COMPLETION PRESERVE "
       "DISABLE DO|INSERT INTO t VALUES (''i|j'')', '|', @crlf);",
       "la herramienta del servidor deja el CR de las definiciones tal cual y el cliente lo quita"},
      {"tabla vacía", "ida_vacia", "CREATE TABLE vacia (x INT, y TEXT); CREATE TABLE vacia_myisam (x INT) ENGINE=MyISAM;",
       ""},
      {"tabla de varios MiB", "ida_grande",
       "CREATE TABLE grande (id INT PRIMARY KEY, texto VARCHAR(2000), dato BLOB) ENGINE=MyISAM;"
       "INSERT INTO grande SELECT seq, REPEAT(MD5(seq), 40), UNHEX(REPEAT(SHA2(seq, 256), 8)) FROM seq_1_to_4000;"
       "CREATE TABLE enorme (id INT PRIMARY KEY, b LONGBLOB);"
       "INSERT INTO enorme SELECT 1, REPEAT(" + TODOS_LOS_BYTES + ", 8192);",
       ""},
  };
}

// `huella` turns a database into one text, with `valores` supplying the rows of its tables, and
// `ida_y_vuelta` compares that text before and after. The text must therefore hold nothing that
// varies between two readings of the same data, such as row order or creation times.
class IdaYVuelta : public pruebas::ConMariaDB {
 protected:
  void SetUp() override {
    ConMariaDB::SetUp();
    // The reference half of the test runs this tool, so its presence is checked here, once the
    // base class has done its own set-up.
    if (!pruebas::existe_programa(pruebas::VOLCADOR_MARIADB)) {
      TRESOL_FALTA_PEER("mariadb-client (mariadb-dump)");
    }
  }

  // The values of a table byte for byte, one sorted line per row, history included.
  std::string valores(const std::string& db, const std::string& tabla, bool versionada) const {
    // ORDINAL_POSITION fixes the order of the fields in a line. The columns are named one by one
    // because SELECT * leaves out INVISIBLE ones, such as `oculta` in "ida_calculadas", and their
    // loss would go unseen.
    const auto cols = filas(m->sql("SELECT COLUMN_NAME, DATA_TYPE, COALESCE(GENERATION_EXPRESSION, '') FROM "
                                   "information_schema.COLUMNS WHERE TABLE_SCHEMA = " + _lit(db) +
                                   " AND TABLE_NAME = " + _lit(tabla) + " ORDER BY ORDINAL_POSITION;"));
    std::vector<std::string> exprs;
    bool periodo_propio = false;
    for (const auto& c : cols) {
      const std::string q = _q(c[0]);
      const std::string& tipo = c[1];
      // A table that declares its own period already has the start and end among these columns, so
      // the pseudo-columns are not added below.
      if (c[2] == "ROW START") periodo_propio = true;
      // The form read depends on the type, so that a loss shows. A TIMESTAMP becomes seconds,
      // since two instants can print as the same local time when clocks go back. A FLOAT prints
      // with six significant digits, so it is widened to DOUBLE to tell 16777215 from 16777200.
      // For a DOUBLE, ATAN2(x, -1) is -π at minus zero and +π at zero, which makes the flag 1 or
      // 0. Types with exact text stay as they are, and the rest go through HEX, out of reach of
      // character set conversion.
      if (tipo == "timestamp")
        exprs.push_back("UNIX_TIMESTAMP(" + q + ")");
      else if (tipo == "float")
        exprs.push_back("CAST(" + q + " AS DOUBLE)");
      else if (tipo == "double")
        exprs.push_back("IF(" + q + " IS NULL, NULL, CONCAT(" + q + ", '/', ATAN2(" + q + ", -1) < 0))");  // sign of 0
      else if (std::set<std::string>{"tinyint", "smallint", "mediumint", "int", "bigint", "decimal", "year", "date", "time",
                                     "datetime", "inet4", "inet6", "uuid"}
                   .count(tipo))
        exprs.push_back(q);
      else
        exprs.push_back("HEX(" + q + ")");
    }
    // Without period columns of its own, a versioned table still keeps the times of a row version
    // in ROW_START and ROW_END. With them in the text, a restore that stamps old rows with the
    // time of loading counts as different.
    if (versionada && !periodo_propio) {
      exprs.push_back("UNIX_TIMESTAMP(ROW_START)");
      exprs.push_back("UNIX_TIMESTAMP(ROW_END)");
    }
    std::string select = "SELECT ";
    for (size_t i = 0; i < exprs.size(); ++i) select += (i ? ", " : "") + exprs[i];
    // FOR SYSTEM_TIME ALL adds the versions that an UPDATE or DELETE has ended. For `versiones` it
    // gives three lines, the current (1, 'UNO') and the past (1, 'uno') and (2, 'dos'), where a
    // plain SELECT would give one.
    std::istringstream s(m->sql(select + " FROM " + _q(db) + "." + _q(tabla) +
                                (versionada ? " FOR SYSTEM_TIME ALL;" : ";")));
    std::vector<std::string> lineas;
    std::string l;
    while (std::getline(s, l)) lineas.push_back(l);
    // The SELECT has no ORDER BY, so the server may return the rows in another order after a load.
    // Sorting the lines removes that difference and keeps duplicates.
    std::sort(lineas.begin(), lineas.end());
    std::string r = "filas de " + tabla + ":\n";
    for (const auto& x : lineas) r += x + "\n";
    return r;
  }

  // Everything the database holds: objects, their definitions and the data.
  std::string huella(const std::string& db) const {
    const std::string B = _q(db);
    // The database's own definition comes first, because its character set and collation have to
    // come back from the dump too.
    std::string r = m->sql("SHOW CREATE DATABASE " + B + ";");
    // Ordering by name makes two readings line up. The names go through `filas` because the client
    // escapes backslashes, and they are needed raw before they are quoted again.
    for (const auto& f : filas(m->sql("SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
                                      _lit(db) + " ORDER BY TABLE_NAME;"))) {
      const std::string& t = f[0];
      const std::string& tipo = f[1];
      r += tipo + " " + t + "\n";
      if (tipo == "VIEW") {
        r += m->sql("SHOW CREATE VIEW " + B + "." + _q(t) + ";");
      } else if (tipo == "SEQUENCE") {
        // SELECT on a sequence reads its state without advancing it, including the next value and
        // the count of completed cycles, which SHOW CREATE SEQUENCE leaves out. "ida_ciclica"
        // depends on that count.
        r += m->sql("SHOW CREATE SEQUENCE " + B + "." + _q(t) + "; SELECT * FROM " + B + "." + _q(t) + ";");
      } else {
        r += m->sql("SHOW CREATE TABLE " + B + "." + _q(t) + ";");
        // The table type decides whether ended row versions are read as well.
        r += valores(db, t, tipo == "SYSTEM VERSIONED");
      }
    }
    // ROUTINE_TYPE, such as PROCEDURE, goes into the statement as a keyword and so stays unquoted,
    // unlike the name.
    for (const auto& f : filas(m->sql("SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE "
                                      "ROUTINE_SCHEMA = " + _lit(db) + " ORDER BY ROUTINE_NAME;")))
      r += m->sql("SHOW CREATE " + f[0] + " " + B + "." + _q(f[1]) + ";");
    for (const auto& f : filas(m->sql("SELECT TRIGGER_NAME, ACTION_ORDER FROM information_schema.TRIGGERS WHERE "
                                      "TRIGGER_SCHEMA = " + _lit(db) + " ORDER BY TRIGGER_NAME;"))) {
      // Listing by name hides the firing order, so the position is written out. In "ida_objetos"
      // `primero` PRECEDES `antes`, so they have to come back in places 1 and 2.
      r += "disparador " + f[0] + " en el puesto " + f[1] + "\n";
      const std::string d = m->sql("SHOW CREATE TRIGGER " + B + "." + _q(f[0]) + ";");
      // A load creates the trigger anew at another time, which would make the comparison fail.
      // That time is the last field, and a tab inside the body comes escaped, so the last raw tab
      // is the one in front of it.
      r += d.substr(0, d.rfind('\t')) + "\n";  // without its creation time
    }
    // The output includes the event's time zone. `una_vez` is created under +05:30, so the same
    // written hour in another zone would be a different instant.
    for (const auto& f : filas(m->sql("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " + _lit(db) +
                                      " ORDER BY EVENT_NAME;")))
      r += m->sql("SHOW CREATE EVENT " + B + "." + _q(f[0]) + ";");
    return r;
  }

  // Creates the case, dumps it, drops it and loads the dump; "" when all came
  // back the same, else what went wrong.
  std::string ida_y_vuelta(const Caso& caso, const std::string& volcador) {
    // The first DROP clears what an interrupted run may have left. The collation is spelled out so
    // that the case does not depend on the server's default.
    m->sql("DROP DATABASE IF EXISTS " + _q(caso.base) + "; CREATE DATABASE " + _q(caso.base) +
           " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci; USE " + _q(caso.base) + ";\n" + caso.crear);
    // Taken before the dump, because the database is dropped before the load.
    const std::string antes = huella(caso.base);
    // Works on a copy so that the fixture's settings stay as they were for the next round. A path
    // that does not exist makes _volcar_mysql use the built-in dumper.
    Json c = cfg;
    c["volcador"] = volcador;
    fs::path volcado;
    // A failed dump is returned as text because the caller may accept it from the server's tool.
    // The database still exists on this path; the next round or the caller drops it.
    try {
      volcado = _volcar_mysql(c, caso.base, nullptr);
    } catch (const std::exception& e) {
      return std::string("el volcado falla: ") + e.what();
    }
    // With the database gone, the file has to create it and all its objects, and no leftover can
    // stand in for something the dump lacks.
    m->sql("DROP DATABASE " + _q(caso.base) + ";");
    const auto carga = m->cargar(volcado);
    // Deleted before the exit code is looked at, so a failed load leaves no file behind either.
    _borrar(volcado.string());
    if (carga.codigo != 0) return "el volcado no se carga: " + carga.err;
    const std::string despues = huella(caso.base);
    if (despues != antes) return "vuelve distinto:\n" + diferencias(antes, despues);
    return "";
  }
};

TEST_F(IdaYVuelta, CadaVolcadoSeCargaConLosMismosDatos) {
  // The date case proves its point only in a zone where a local hour occurs twice, so the test
  // stops at once in another one.
  ASSERT_EQ(m->sql("SELECT @@system_time_zone;"), "CET\n");  // a zone with summer time
  for (const auto& caso : casos()) {
    SCOPED_TRACE(caso.nombre);
    // An exception in one case is recorded and the loop goes on. Each case has a database of its
    // own, so what a failed one leaves does not disturb the next.
    try {
      const std::string propio = ida_y_vuelta(caso, "/no/existe/mariadb-dump");
      EXPECT_EQ(propio, "") << "volcador propio, caso «" << caso.nombre << "»";
      const std::string referencia = ida_y_vuelta(caso, pruebas::VOLCADOR_MARIADB);
      // Without a stated reason the server's tool must succeed too. With one, a failure is just
      // printed and a success passes in silence, so a newer tool that copes does not break the
      // test.
      if (caso.referencia.empty()) {
        EXPECT_EQ(referencia, "") << "herramienta del servidor, caso «" << caso.nombre << "»";
      } else if (!referencia.empty()) {
        std::cout << "[ REFERENCIA ] caso «" << caso.nombre << "» saltado: " << caso.referencia << "\n";
      }
      m->sql("DROP DATABASE IF EXISTS " + _q(caso.base) + ";");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "caso «" << caso.nombre << "»: " << e.what();
    }
  }
}

// What the dumper cannot copy faithfully stops the dump with the reason,
// and no file is left to be stored.
TEST_F(IdaYVuelta, LoQueNoSePuedeCopiarDetieneLaCopia) {
  // The account starts with no rights on the test databases; "ilegible" grants it some on its own.
  // An earlier run may have left it behind, hence the DROP.
  m->sql("DROP USER IF EXISTS 'miron'@'127.0.0.1'; CREATE USER 'miron'@'127.0.0.1' IDENTIFIED BY 'clave';");
  // An empty `usuario` keeps the fixture's account, and an empty `mensaje` means that the dump
  // must succeed.
  struct Imposible {
    std::string base, crear, usuario, mensaje;
  };
  // In "ilegible" EXECUTE reveals that `p` exists but not its body, which belongs to another
  // account. "vista_rota" loses its table after the view is made. "sin_definidor" is the
  // counterexample that must pass, since the table it reads is still there. In "por_transacciones"
  // the BIGINT period columns hold transaction numbers instead of times.
  const std::vector<Imposible> casos = {
      {"ilegible",
       "CREATE TABLE t (x INT); CREATE PROCEDURE p() SELECT 1;"
       "GRANT SELECT, EXECUTE, SHOW VIEW, TRIGGER, EVENT, LOCK TABLES ON ilegible.* TO 'miron'@'127.0.0.1';",
       "miron",
       "No se puede leer la definición de la rutina p de la base de datos ilegible: el usuario de la copia no tiene "
       "permiso para verla. La copia se ha detenido para no dejarla incompleta."},
      {"vista_rota",
       "CREATE TABLE t (x INT); CREATE VIEW bien AS SELECT 1 AS uno; CREATE VIEW rota AS SELECT x FROM t; DROP TABLE t;",
       "",
       "La vista rota de la base de datos vista_rota usa tablas, columnas o funciones que ya no existen, y no se "
       "podría restaurar. Corrígela o bórrala y vuelve a hacer la copia."},
      // Not a broken view: its DEFINER is not copied anyway.
      {"sin_definidor", "CREATE TABLE t (x INT); CREATE DEFINER = 'nadie'@'%' VIEW v AS SELECT x FROM t;", "", ""},
      {"por_transacciones",
       "CREATE TABLE st (x INT, d BIGINT UNSIGNED GENERATED ALWAYS AS ROW START, h BIGINT UNSIGNED GENERATED ALWAYS AS "
       "ROW END, PERIOD FOR SYSTEM_TIME(d, h)) ENGINE=InnoDB WITH SYSTEM VERSIONING; INSERT INTO st (x) VALUES (1);",
       "",
       "La tabla st de la base de datos por_transacciones guarda su historial por transacciones y esta copia no puede "
       "conservarlo. Haz la copia con la herramienta de volcado del servidor."},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.base);
    // The name goes in unquoted here, so `base` has to be a plain identifier.
    m->sql("DROP DATABASE IF EXISTS " + caso.base + "; CREATE DATABASE " + caso.base + "; USE " + caso.base + ";" +
           caso.crear);
    Json c = cfg;
    c["volcador"] = "/no/existe/mariadb-dump";
    if (!caso.usuario.empty()) {
      c["usuario"] = caso.usuario;
      c["clave"] = "clave";
    }
    std::string error;
    try {
      // A successful dump is deleted at once, so the check for leftovers below holds for both
      // outcomes. `error` then stays empty, which is what an empty `mensaje` expects.
      _borrar(_volcar_mysql(c, caso.base, nullptr).string());
    } catch (const ErrorBD& e) {
      error = e.what();
    }
    EXPECT_EQ(error, caso.mensaje);
    EXPECT_TRUE(pruebas::ficheros_temporales().empty());
    m->sql("DROP DATABASE " + caso.base + ";");
  }
  // Dropping a database leaves the grants on it in place; they go with the user.
  m->sql("DROP USER 'miron'@'127.0.0.1';");
}

}  // namespace
}  // namespace tresol::basesdatos
