/*
 * Checks the database dumper at three levels: its text helpers alone, its scripts as received by a
 * shell script posing as the client, and whole dumps against a real MariaDB server. The fake
 * client logs its input, so those tests can read the generated SQL, while the server tests restore
 * a dump, read its text or compare error messages. A `volcador` path that does not exist selects
 * the built-in dumper, and an existing one is run as the external tool. Several tests also look at
 * what remains in the temporary folder, so a dump has to be deleted once it has been read.
 */
#include "basesdatos/volcador.h"

#include <thread>

#include "basesdatos/mysql.h"
#include "basesdatos/procesos.h"
#include "comun/comun.h"
#include "comun/mariadb.h"
#include "stubs.h"

namespace tresol::basesdatos {
namespace {

namespace fs = std::filesystem;

// Files left in temporal.
std::vector<std::string> restos() { return pruebas::ficheros_temporales(); }

// The search resumes one character after the start of a match, not after its end, so overlapping
// matches count: "aa" occurs twice in "aaa".
size_t veces(const std::string& texto, const std::string& parte) {
  size_t n = 0;
  for (size_t i = texto.find(parte); i != std::string::npos; i = texto.find(parte, i + 1)) ++n;
  return n;
}

// The pairs fix a single pass from left to right. An escaped backslash followed by n must give a
// backslash and an n; replacing the sequences one kind at a time could turn it into a line feed.
// An unknown escape and a lone backslash at the end stay unchanged.
TEST(Desescapar, ComoElClienteEscapa) {
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"sin barras", "sin barras"},
      {"a\\tb", "a\tb"},
      {"a\\\\b", "a\\b"},
      {"\\x", "\\x"},
      {"fin\\", "fin\\"},
      {"\\\\n", "\\n"},
      {"\\0", std::string(1, '\0')},
      {"\\n\\r\\b", "\n\r\b"},
  };
  for (const auto& [e, r] : casos) EXPECT_EQ(_desescapar(e), r) << e;
}

// The clause goes together with one neighbouring space, in either letter case and with or without
// spaces around the equals sign, even when the quoted user name contains a space. SQL SECURITY
// DEFINER must survive because it is part of how the view behaves.
TEST(SinDefiner, QuitaLaClausulaYDejaSqlSecurity) {
  EXPECT_EQ(_sin_definer("CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW `v` AS select 1"),
            "CREATE ALGORITHM=UNDEFINED SQL SECURITY DEFINER VIEW `v` AS select 1");
  EXPECT_EQ(_sin_definer("CREATE definer = `a b`@`%` PROCEDURE `p`() BEGIN END"), "CREATE PROCEDURE `p`() BEGIN END");
  EXPECT_EQ(_sin_definer("CREATE DEFINER=`x`@`y`\tTRIGGER t"), "CREATE\tTRIGGER t");
  EXPECT_EQ(_sin_definer("DEFINER=root@localhost"), "DEFINER=root@localhost");
}

// Generated columns cannot be given values in an INSERT, so the dumper has to recognise them from
// this text. DEFAULT_GENERATED contains the word GENERATED but describes an ordinary column with
// an expression as its default; leaving it out would lose its data.
TEST(ColumnaGenerada, SoloLasCalculadas) {
  for (const char* e : {"VIRTUAL GENERATED", "STORED GENERATED", "PERSISTENT", "virtual", "GENERATED ALWAYS"})
    EXPECT_TRUE(_columna_generada(e)) << e;
  for (const char* e : {"", "auto_increment", "DEFAULT_GENERATED", "DEFAULT_GENERATED on update CURRENT_TIMESTAMP",
                        "on update current_timestamp()"})
    EXPECT_FALSE(_columna_generada(e)) << e;
}

#ifndef _WIN32
// Their children are POSIX scripts (the stubs, a shell client).
// A client of ours in place of mysql: logs its standard input and prints the
// end marker only when the script asks for it (and `corta` is not set).
class ClienteFalso : public pruebas::ConDatos {
 protected:
  // The script reads its whole input before it answers and appends it to `guiones` beside itself,
  // closed by a --FIN-- line, so counting those lines counts the calls.
  void SetUp() override {
    cliente = pruebas::escribir(datos.carpeta() / "cliente",
                                "#!/bin/sh\n"
                                "entrada=$(cat)\n"
                                "printf '%s\\n--FIN--\\n' \"$entrada\" >> \"$(dirname \"$0\")/guiones\"\n"
                                "case \"$entrada\" in *\"@@VTR@@ fin'\"*) [ -e \"$(dirname \"$0\")/corta\" ] || "
                                "echo '@@VTR@@ fin';; esac\n");
    // The script is started as a program, so it needs permission to execute.
    fs::permissions(cliente, fs::perms::owner_all);
  }
  std::string guiones() const { return pruebas::leer(datos.carpeta() / "guiones"); }
  fs::path cliente;
};

// The name holds a line feed and a backtick. In the opening comment the line feed must become a
// space, or the rest of the name would land on a line of its own and be run as SQL. In the quoted
// identifier it stays and the backtick is doubled.
TEST_F(ClienteFalso, BaseSinTablasNiNadaMas) {
  const Json cfg{{"cliente", cliente.string()}, {"motor", "mariadb"}};
  const fs::path destino = fichero_temporal(".sql");
  _volcado_propio(cfg, "a\nb`c", {}, true, destino, nullptr);
  const std::string texto = pruebas::leer(destino);
  const std::string cabeza = "-- Copia de la base de datos a b`c hecha por Tresol el ";
  ASSERT_EQ(texto.rfind(cabeza, 0), 0u) << texto;
  // The date has 19 characters and the line feed makes 20. It changes from run to run, so it is
  // checked by its shape, and the text after it is compared exactly.
  const std::string fecha = texto.substr(cabeza.size(), 20);  // "2024-01-02 03:04:05\n"
  const std::string forma = "dddd-dd-dd dd:dd:dd\n";
  ASSERT_EQ(fecha.size(), forma.size());
  for (size_t i = 0; i < forma.size(); ++i)
    EXPECT_TRUE(forma[i] == 'd' ? std::isdigit(static_cast<unsigned char>(fecha[i])) != 0 : fecha[i] == forma[i]) << fecha;
  EXPECT_EQ(texto.substr(cabeza.size() + 20),
            "-- Para restaurarla: mysql -u root -p < este_fichero.sql\n\n"
            "/*!40101 SET NAMES utf8mb4 */;\n"
            "/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;\n"
            "/*!40103 SET TIME_ZONE='+00:00' */;\n"
            "/*!40014 SET @OLD_FK=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;\n"
            "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n\n"
            "CREATE DATABASE IF NOT EXISTS `a\nb``c`;\nUSE `a\nb``c`;\n\n"
            "\n/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;\n"
            "/*!40014 SET FOREIGN_KEY_CHECKS=@OLD_FK */;\n/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n-- Fin de la copia\n");
  // Seven catalogue queries (columns, views, routines, triggers, events,
  // sequences and versioned tables, the database's character set), then the
  // dump script in UTC: no snapshot or lock for no tables.
  const std::string g = guiones();
  // Seven catalogue queries and one dump script make eight calls.
  EXPECT_EQ(veces(g, "--FIN--"), 8u);
  // The last occurrence of the opening statement marks where the final script starts, so the
  // catalogue queries do not enter into the checks below.
  const std::string ultimo = g.substr(g.rfind("SET SESSION sql_mode=''"));
  EXPECT_EQ(ultimo.rfind("SET SESSION sql_mode='';\nSET NAMES utf8mb4;\nSET SESSION group_concat_max_len = 4294967295;\n"
                         "SET SESSION time_zone = '+00:00';\n",
                         0),
            0u)
      << ultimo;
  for (const char* no : {"TRANSACTION", "LOCK TABLES", "COMMIT", "UNLOCK"}) EXPECT_EQ(ultimo.find(no), std::string::npos) << no;
  // The dump itself is still there, and nothing else.
  EXPECT_EQ(restos(), std::vector<std::string>{destino.filename().string()});
}

// The `corta` file makes the client leave out the end marker while it still exits normally. A
// normal exit is therefore not enough for the dumper: without the marker it must report a
// truncated dump.
TEST_F(ClienteFalso, SinLaMarcaDelFinelVolcadoFalla) {
  pruebas::escribir(datos.carpeta() / "corta", "");
  try {
    _volcar_mysql(Json{{"cliente", cliente.string()}, {"volcador", "/no/existe"}}, "x");
    FAIL();
  } catch (const ErrorBD& e) {
    EXPECT_STREQ(e.what(), "El volcado se ha cortado antes de terminar.");
  }
  EXPECT_TRUE(restos().empty());  // neither the dump nor the option file stays
}

#endif  // _WIN32

// ---- Against the private MariaDB server -------------------------------------------

class Volcado : public pruebas::ConMariaDB {
 protected:
  // The check comes before the base set-up, so a skipped test does not go through it. GTEST_SKIP
  // returns from here, and the test body does not run.
  void SetUp() override {
    if (const auto no = pruebas::sin_hijos_unix(); !no.empty()) GTEST_SKIP() << no;
    ConMariaDB::SetUp();
  }
  Json con_volcador(const std::string& volcador) const {
    Json c = cfg;
    c["volcador"] = volcador;
    return c;
  }
  // What must come back after a restore: rows, definitions, routines, triggers.
  std::string huella(const std::string& db) const {
    // The selected columns leave DEFINER out, because the built-in dumper removes that clause and
    // a restored object belongs to whoever loads it.
    const std::string L = _lit(db);
    std::string r = m->sql("SELECT TABLE_NAME, ENGINE, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + L +
                           " ORDER BY TABLE_NAME;"
                           "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, EXTRA, GENERATION_EXPRESSION, COLUMN_DEFAULT FROM "
                           "information_schema.COLUMNS WHERE TABLE_SCHEMA = " + L + " ORDER BY TABLE_NAME, ORDINAL_POSITION;"
                           "SELECT TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " + L +
                           " ORDER BY TABLE_NAME;"
                           "SELECT ROUTINE_NAME, ROUTINE_TYPE, ROUTINE_DEFINITION FROM information_schema.ROUTINES WHERE "
                           "ROUTINE_SCHEMA = " + L + " ORDER BY ROUTINE_NAME;"
                           "SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_STATEMENT FROM information_schema.TRIGGERS "
                           "WHERE TRIGGER_SCHEMA = " + L + " ORDER BY TRIGGER_NAME;");
    // Views are excluded because the content check below is meant for stored rows; their
    // definitions are already in the text.
    std::istringstream tablas(m->sql("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + L +
                                     " AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME;"));
    std::string t;
    while (std::getline(tablas, t)) {
      // The client escapes special characters in the name, so it is unescaped before being quoted
      // for the next statement.
      const std::string tabla = _q(db) + "." + _q(_desescapar(t));
      // The checksum stands for the content of the rows, so a changed value shows without the rows
      // being listed.
      r += m->sql("CHECKSUM TABLE " + tabla + "; SELECT COUNT(*) FROM " + tabla + ";");
    }
    return r;
  }
  std::string cargar(const fs::path& volcado) const { return m->sql(pruebas::leer(volcado)); }
};

// A database with odd names, a blob of every byte, text outside ASCII,
// generated columns, a MyISAM table, views over views, routines and a trigger.
const std::string RARA = "-tienda `uno` 'ñ'";

// Starts by dropping the database, so the test can call it once for each dumper. The leading dash
// in the name would look like an option if it reached a command line unguarded.
std::string crear_rara() {
  const std::string db = _q(RARA);
  std::string s = "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + " CHARACTER SET utf8mb4; USE " + db + ";";
  s += "CREATE TABLE `artículos` (id INT AUTO_INCREMENT PRIMARY KEY, nombre VARCHAR(100), precio DECIMAL(10,2),"
       " creado DATETIME DEFAULT CURRENT_TIMESTAMP, foto LONGBLOB, vacio VARBINARY(10), bits BIT(5),"
       " doble INT AS (CHAR_LENGTH(nombre) * 2) VIRTUAL, triple DECIMAL(12,2) AS (precio * 3) STORED, `col'umna` TEXT) ENGINE=InnoDB;";
  s += "INSERT INTO `artículos` (nombre, precio, creado, foto, vacio, bits, `col'umna`) VALUES"
       " ('café ☕ 😀', 1.50, '2024-01-02 03:04:05', (SELECT GROUP_CONCAT(CHAR(seq) SEPARATOR '') FROM seq_0_to_255),"
       " '', b'10101', CONCAT('tab\\tlínea\\nbarra\\\\comilla\\'doble\"cr\\r', CHAR(0), CHAR(26))),"
       " (NULL, NULL, NULL, NULL, NULL, NULL, NULL);";
  // With the two rows above this makes 1502, enough to need a second INSERT statement.
  s += "INSERT INTO `artículos` (nombre, precio) SELECT CONCAT('fila ', seq), seq / 100 FROM seq_1_to_1500;";
  s += "CREATE TABLE `mi ``tabla`` 1` (`a b` INT, c VARCHAR(20)) ENGINE=MyISAM;"
       "INSERT INTO `mi ``tabla`` 1` VALUES (1, 'uno'), (2, NULL);";
  s += "CREATE TABLE vacía (x INT) ENGINE=InnoDB;";
  // The names run against the dependencies, so creating the views in alphabetical order would
  // fail.
  s += "CREATE VIEW z_base AS SELECT id, nombre FROM `artículos`;"
       "CREATE VIEW y_medio AS SELECT id FROM z_base WHERE id > 1;"
       "CREATE VIEW x_alto AS SELECT COUNT(*) AS n FROM y_medio;";
  // The trigger is created after the inserts, so the second row keeps its NULL price. A dump that
  // restored the trigger before the data would turn that NULL into 0, and the checksum would
  // differ.
  s += "CREATE PROCEDURE sumar(IN a INT) SELECT a + 1;"
       "CREATE FUNCTION doble(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;"
       "CREATE TRIGGER antes BEFORE INSERT ON `artículos` FOR EACH ROW SET NEW.precio = COALESCE(NEW.precio, 0);";
  return s;
}

TEST_F(Volcado, IdaYVueltaPorLaHerramientaYPorElVolcadorPropio) {
  for (const std::string& volcador : {std::string(pruebas::VOLCADOR_MARIADB), std::string("/no/existe/mariadb-dump")}) {
    SCOPED_TRACE(volcador);
    m->sql(crear_rara());
    // Taken before the dump and compared once the database has been dropped and loaded again.
    const std::string antes = huella(RARA);
    const fs::path volcado = _volcar_mysql(con_volcador(volcador), RARA, nullptr);
    EXPECT_EQ(volcado.parent_path(), base::rutas().TEMPORAL);
    EXPECT_EQ(volcado.extension(), ".sql");
    // The file holds the whole content of the database, so other users must not be able to open
    // it.
    EXPECT_EQ(pruebas::solo_del_usuario(volcado), "");
    EXPECT_EQ(restos(), std::vector<std::string>{volcado.filename().string()});  // no option file left

    const std::string texto = pruebas::leer(volcado);
    if (volcador.find("/no/existe") == 0) {
      // The built-in form: 1502 rows in two statements, views in dependency order
      // (the server lists y_medio before z_base, which it selects from), no DEFINER.
      EXPECT_EQ(veces(texto, "INSERT INTO `artículos` (`id`, `nombre`, `precio`, `creado`, `foto`, `vacio`, `bits`, "
                             "`col'umna`) VALUES\n"),
                2u);
      // An empty table gets no INSERT, since one without rows would not be valid SQL.
      EXPECT_EQ(veces(texto, "INSERT INTO `vacía`"), 0u);
      EXPECT_LT(texto.find(".`z_base` AS select"), texto.find(".`y_medio` AS select"));
      EXPECT_LT(texto.find(".`y_medio` AS select"), texto.find(".`x_alto` AS select"));
      // The last INSERT must come before the first view, so the data is in place before the views
      // are created.
      EXPECT_LT(texto.rfind("INSERT INTO"), texto.find("CREATE ALGORITHM"));
      EXPECT_EQ(texto.find("DEFINER=`"), std::string::npos);
      // A routine's body may contain semicolons; without another delimiter the client would cut it
      // at the first one.
      EXPECT_NE(texto.find("\nDELIMITER ;;\n"), std::string::npos);
      // The closing line has 18 characters and a line feed, hence 19.
      EXPECT_EQ(texto.substr(texto.size() - 19), "-- Fin de la copia\n");
    }
    m->sql("DROP DATABASE " + _q(RARA) + ";");
    cargar(volcado);
    EXPECT_EQ(huella(RARA), antes);
    _borrar(volcado.string());
  }
}

// A script takes the place of the dump tool and records its arguments, so the command line can be
// compared exactly, in order.
TEST_F(Volcado, LaHerramientaRecibeSusArgumentosExactos) {
  m->sql("DROP DATABASE IF EXISTS solo_innodb; CREATE DATABASE solo_innodb; CREATE TABLE solo_innodb.t (x INT) ENGINE=InnoDB;"
         "DROP DATABASE IF EXISTS `o'mixta`; CREATE DATABASE `o'mixta`; CREATE TABLE `o'mixta`.a (x INT) ENGINE=InnoDB;"
         "CREATE TABLE `o'mixta`.b (x INT) ENGINE=Aria;"
         "DROP DATABASE IF EXISTS sin_tablas; CREATE DATABASE sin_tablas;");
  const fs::path registro = datos.carpeta() / "argv";
  // The first loop writes one argument per line and overwrites the record at each run. The second
  // finds the output path and writes a known word there, which shows below that the file returned
  // is the one the tool filled.
  const fs::path herramienta = pruebas::escribir(
      datos.carpeta() / "herramienta",
      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + registro.string() +
          "\nfor a in \"$@\"; do case \"$a\" in --result-file=*) echo volcado > \"${a#--result-file=}\";; esac; done\n");
  fs::permissions(herramienta, fs::perms::owner_all);
  // A transaction gives a consistent view of InnoDB tables but not of Aria ones, so one Aria table
  // is enough to require --lock-tables. A database with no tables gets the transaction too.
  for (const auto& [db, consistencia] : std::vector<std::pair<std::string, std::string>>{
           {"solo_innodb", "--single-transaction"}, {"o'mixta", "--lock-tables"}, {"sin_tablas", "--single-transaction"}}) {
    const fs::path volcado = _volcar_mysql(con_volcador(herramienta.string()), db, nullptr);
    std::istringstream s(pruebas::leer(registro));
    std::vector<std::string> args;
    std::string a;
    while (std::getline(s, a)) args.push_back(a);
    ASSERT_EQ(args.size(), 12u);
    // The option file must be the first argument or the tool rejects it. Part of its name varies,
    // so just the beginning is compared.
    EXPECT_EQ(args[0].rfind("--defaults-extra-file=" + base::rutas().TEMPORAL.string() + "/tresol-bd-", 0), 0u);
    // The double dash ends the options, so a database name that begins with a dash is still read
    // as a name.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
              (std::vector<std::string>{"--routines", "--events", "--triggers", "--hex-blob",
                                        "--default-character-set=utf8mb4", "--quick", consistencia,
                                        "--result-file=" + volcado.string(), "--databases", "--", db}));
    EXPECT_EQ(pruebas::leer(volcado), "volcado\n");
    _borrar(volcado.string());
  }
  // A dump tool without a client cannot read the engines, so nothing starts.
  Json sin_cliente = con_volcador(herramienta.string());
  sin_cliente["cliente"] = "/no/existe";
  EXPECT_THROW(_volcar_mysql(sin_cliente, "solo_innodb", nullptr), ErrorBD);
  EXPECT_TRUE(restos().empty());
}

TEST_F(Volcado, LotesDeInsertPorFilasYPorTamano) {
  // 1000 rows fit in one statement and the 1001st opens another. In `anchas` a row takes 299996
  // letters plus two quotes and two brackets, 300000 characters, so size and not row count splits
  // those five rows.
  m->sql("DROP DATABASE IF EXISTS lotes; CREATE DATABASE lotes; USE lotes;"
         "CREATE TABLE mil (x INT); INSERT INTO mil SELECT seq FROM seq_1_to_1000;"
         "CREATE TABLE mil_uno (x INT); INSERT INTO mil_uno SELECT seq FROM seq_1_to_1001;"
         "CREATE TABLE anchas (v LONGTEXT); INSERT INTO anchas SELECT REPEAT('a', 299996) FROM seq_1_to_5;"
         "CREATE TABLE calculada (a INT AS (1) VIRTUAL);");
  const fs::path volcado = _volcar_mysql(con_volcador("/no/existe"), "lotes", nullptr);
  const std::string texto = pruebas::leer(volcado);
  EXPECT_EQ(veces(texto, "INSERT INTO `mil` "), 1u);
  EXPECT_EQ(veces(texto, "INSERT INTO `mil_uno` "), 2u);
  EXPECT_NE(texto.find("INSERT INTO `mil_uno` (`x`) VALUES\n('1001');\n"), std::string::npos);
  EXPECT_EQ(veces(texto, "INSERT INTO `anchas` "), 2u);
  const auto segundo = texto.rfind("INSERT INTO `anchas` ");
  // The text up to the second statement must hold four wide rows, which leaves one for the second.
  EXPECT_EQ(veces(texto.substr(0, segundo), "('aaaa"), 4u);
  // A table made up of generated columns has nothing to insert, but its definition must still be
  // copied.
  EXPECT_EQ(veces(texto, "INSERT INTO `calculada`"), 0u);
  EXPECT_NE(texto.find("DROP TABLE IF EXISTS `calculada`;\nCREATE TABLE `calculada`"), std::string::npos);
  EXPECT_NE(texto.find("\n('7'),\n"), std::string::npos);  // a number comes quoted
  _borrar(volcado.string());
}

TEST_F(Volcado, UnaFilaQueNoCabeDetieneLaCopia) {
  // The stored value, 700000 bytes, is below the limit of 1048576, so it is the row as written by
  // the dump that does not fit. The limit is lowered after the INSERT, and sessions opened from
  // then on take it.
  m->sql("DROP DATABASE IF EXISTS grande; CREATE DATABASE grande;"
         "CREATE TABLE grande.t (id INT, b LONGBLOB); INSERT INTO grande.t VALUES (1, REPEAT('x', 700000)), (2, 'y');"
         "SET GLOBAL max_allowed_packet = 1048576;");
  std::string error;
  try {
    _volcar_mysql(con_volcador("/no/existe"), "grande", nullptr);
  } catch (const ErrorBD& e) {
    error = e.what();
  }
  // Restored before the checks, because the setting is global and would reach later tests on the
  // same server.
  m->sql("SET GLOBAL max_allowed_packet = DEFAULT;");
  EXPECT_EQ(error,
            "Una fila de la tabla t de la base de datos grande es demasiado grande para el servidor "
            "(max_allowed_packet). La copia se ha detenido para no perder datos.");
  EXPECT_TRUE(restos().empty());
}

TEST_F(Volcado, CancelarDuranteElVolcadoNoDejaNada) {
  m->sql("DROP DATABASE IF EXISTS bloqueada; CREATE DATABASE bloqueada; CREATE TABLE bloqueada.t (x INT) ENGINE=MyISAM;"
         "INSERT INTO bloqueada.t VALUES (1);");
  for (const std::string& volcador : {std::string(pruebas::VOLCADOR_MARIADB), std::string("/no/existe")}) {
    SCOPED_TRACE(volcador);
    // Another session holds a write lock, so the dump waits on its read lock.
    std::jthread bloqueo([&] {
      // The KILL makes this call throw, and an exception leaving the thread's function would end
      // the whole program.
      try {
        m->sql("LOCK TABLES bloqueada.t WRITE; SELECT SLEEP(20) AS bloqueo_de_prueba; UNLOCK TABLES;");
      } catch (const std::exception&) {
        // ended by the KILL below
      }
    });
    // The text of this query begins with SELECT ID, so the pattern does not match the query
    // itself.
    const std::string quien = "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(20) AS bloqueo%';";
    // The SLEEP runs after LOCK TABLES in the same session, so seeing it means that the lock is
    // held. The wait lasts at most 200 × 50 ms, or 10 s plus the queries.
    for (int i = 0; i < 200 && m->sql(quien).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Declared before `poner`, which uses it: locals are destroyed in reverse order, so that
    // thread is joined first.
    base::Evento cancelar;
    std::jthread poner([&] {
      // Gives the dump half a second to start and block on the lock before the cancel arrives.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cancelar.poner();
    });
    const auto t = std::chrono::steady_clock::now();
    EXPECT_THROW(_volcar_mysql(con_volcador(volcador), "bloqueada", &cancelar), Cancelado);
    // Far below the 20 s lock: a cancel that is not honoured waits it out.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(), 10.0);
    EXPECT_TRUE(restos().empty());
    const std::string id = m->sql(quien);
    // Ends the sleeping session so that `bloqueo`, joined at the end of the round, does not wait
    // for the rest of the 20 s. The list is empty if the sleep has already finished.
    if (!id.empty()) m->sql("KILL " + id.substr(0, id.find('\n')) + ";");
  }
}

TEST_F(Volcado, ServidorInalcanzable) {
  Json cerrado = con_volcador(pruebas::VOLCADOR_MARIADB);
  // Nothing is expected to listen on a free port, so the connection is refused. The message must
  // be the one meant for the user, and the option file must be gone as well.
  cerrado["puerto"] = pruebas::puerto_libre();
  try {
    _volcar_mysql(cerrado, "x", nullptr);
    FAIL();
  } catch (const ErrorBD& e) {
    EXPECT_STREQ(e.what(), "No se puede conectar con el servidor. Comprueba que el servicio está en marcha y el puerto.");
  }
  EXPECT_TRUE(restos().empty());
}

}  // namespace
}  // namespace tresol::basesdatos
