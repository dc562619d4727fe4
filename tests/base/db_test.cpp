/*
 * Exercises the SQLite store on real files in temporary folders: creation, migration, recovery of
 * interrupted runs, queries, connections per thread and transactions. Several tests prepare a file
 * with one Almacen inside a block, let it close, and open a second one on the same path to see
 * what was kept. The work of opening happens with the first connection rather than in the
 * constructor, which is why some tests call conexion() explicitly.
 */
#include "base/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/texto_ruta.h"

#include <thread>

#include "comun/comun.h"

namespace fs = std::filesystem;
using namespace tresol;
using namespace tresol::base;

namespace {

int64_t version_de(Almacen& a) { return a.fila("PRAGMA user_version")->begin()->get<int64_t>(); }

// Leaves out SQLite's own objects, such as sqlite_sequence, so the lists hold just what the
// migrations create.
std::vector<std::string> nombres(Almacen& a, const std::string& tipo) {
  std::vector<std::string> r;
  for (const auto& f : a.filas("SELECT name FROM sqlite_master WHERE type=? AND name NOT LIKE 'sqlite_%' ORDER BY name", {tipo}))
    r.push_back(f["name"]);
  return r;
}

// Runs fn on a thread of its own (its own connection).
template <class F>
void en_otro_hilo(F fn) {
  // Joining before returning keeps the variables captured by reference alive, and lets the caller
  // read what the thread wrote without a race.
  std::thread h(fn);
  h.join();
}

TEST(Almacen, CreaElFicheroPrivadoYMigraHastaLaUltima) {
  pruebas::CarpetaTemporal t;
  Almacen a(t / "tresol.db");
  // This first query opens the connection, which creates the file and runs the migrations; the
  // checks below rely on it.
  EXPECT_EQ(version_de(a), 3);
  EXPECT_EQ(nombres(a, "table"), (std::vector<std::string>{"ajustes", "destinos", "ejecuciones", "ficheros",
                                                           "incidencias", "indices_subidos", "trabajos",
                                                           "volcados"}));
  EXPECT_EQ(nombres(a, "index"), (std::vector<std::string>{"ix_ejec_trabajo", "ix_inc_ejec", "ix_volc"}));
  EXPECT_TRUE(a.interrumpidas().empty());
  EXPECT_EQ(a.fila("PRAGMA journal_mode")->begin()->get<std::string>(), "wal");
#ifndef _WIN32
  struct stat st{};
  ASSERT_EQ(::stat((t / "tresol.db").c_str(), &st), 0);
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// File names reach SQLite as UTF-8 on every platform (Windows reads a narrow
// name in its code page otherwise).
TEST(Almacen, UnaCarpetaConNombreNoAsciiGuardaElFicheroAhi) {
  pruebas::CarpetaTemporal t;
  const fs::path carpeta = t.ruta() / ruta_de("datos ñandú €");
  fs::create_directories(carpeta);
  {
    Almacen a(carpeta / "tresol.db");
    a.ejecutar("INSERT INTO ajustes(clave, valor) VALUES ('k', '1')");
  }
  EXPECT_TRUE(fs::is_regular_file(carpeta / "tresol.db"));
  // The first store is closed by now, so the value can only come from the file under that folder.
  Almacen otra(carpeta / "tresol.db");
  EXPECT_EQ(otra.fila("SELECT valor FROM ajustes WHERE clave='k'")->at("valor"), "1");
}

TEST(Almacen, DesdeLaVersion1SoloCorreLaMigracion2) {
  pruebas::CarpetaTemporal t;
  {
    // Given only the first migration, the store stops at version 1 and leaves an old file for the
    // next one to upgrade.
    Almacen v1(t / "tresol.db", {MIGRACIONES()[0]});
    v1.ejecutar("INSERT INTO trabajos (nombre, creado) VALUES ('viejo', 1.0)");
    EXPECT_EQ(version_de(v1), 1);
  }
  Almacen a(t / "tresol.db");
  EXPECT_EQ(version_de(a), 3);
  const auto f = a.fila("SELECT nombre, tipo, bd FROM trabajos");
  // The old row survives, and tipo and bd read as 'ficheros' and '{}' although the insert never
  // set them.
  EXPECT_EQ(*f, (Json{{"nombre", "viejo"}, {"tipo", "ficheros"}, {"bd", "{}"}}));
}

TEST(Almacen, UnAlmacenMasNuevoSeRechazaSinTocarlo) {
  pruebas::CarpetaTemporal t;
  {
    Almacen a(t / "tresol.db");
    // Without an estado the row starts as "en_curso". A normal opening would mark it cancelled, so
    // finding it unchanged later shows that recovery did not run.
    a.ejecutar("INSERT INTO ejecuciones (trabajo_id, inicio) VALUES (1, 5.0)");
    // One above the newest known version, 3.
    a.ejecutar("PRAGMA user_version=4");
  }
  Almacen nuevo(t / "tresol.db");
  try {
    // The constructor above stays outside the try block: it is the connection that must be
    // refused, with this exact message.
    nuevo.conexion();
    FAIL() << "debía fallar";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), MENSAJE_VERSION_NUEVA);
  }
  // Read without the store's own start-up.
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(texto_de(t / "tresol.db").c_str(), &c), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(c, "SELECT estado FROM ejecuciones", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "en_curso");
  // The text pointer is valid only until the statement is finalized, so the comparison comes
  // first. The statement goes before the connection, because sqlite3_close refuses to close while
  // one is still open.
  sqlite3_finalize(s);
  sqlite3_close(c);
}

TEST(Almacen, RecuperaLasEjecucionesInterrumpidasUnaVez) {
  pruebas::CarpetaTemporal t;
  {
    Almacen a(t / "tresol.db");
    // Four cases: running without an end, running with an end, another job still running, and one
    // already finished. This store opened its connection before the rows existed, so it doesn't
    // recover them itself.
    a.ejecutar("INSERT INTO ejecuciones (trabajo_id, inicio) VALUES (7, 10.0)");
    a.ejecutar("INSERT INTO ejecuciones (trabajo_id, inicio, fin) VALUES (7, 20.0, 25.0)");
    a.ejecutar("INSERT INTO ejecuciones (trabajo_id, inicio) VALUES (3, 30.0)");
    a.ejecutar("INSERT INTO ejecuciones (trabajo_id, inicio, estado) VALUES (9, 40.0, 'ok')");
  }
  Almacen a(t / "tresol.db");
  a.conexion();
  // Job identifiers, not run identifiers: the two runs of job 7 give one entry, and the list is in
  // ascending order although 7 was inserted first.
  EXPECT_EQ(a.interrumpidas(), (std::vector<int64_t>{3, 7}));
  const auto filas = a.filas("SELECT trabajo_id, fin, estado, mensaje FROM ejecuciones ORDER BY id");
  // A run with no end takes its start, 10.0, as its end; the next row keeps the 25.0 it already
  // had.
  EXPECT_EQ(filas[0], (Json{{"trabajo_id", 7}, {"fin", 10.0}, {"estado", "cancelada"},
                            {"mensaje", "El programa se cerró durante la copia"}}));
  EXPECT_EQ(filas[1]["fin"], 25.0);
  EXPECT_EQ(filas[2]["estado"], "cancelada");
  EXPECT_EQ(filas[3]["estado"], "ok");

  // A second thread's first connection does not recover again.
  a.ejecutar("INSERT INTO ejecuciones (trabajo_id, inicio) VALUES (5, 50.0)");
  en_otro_hilo([&] { a.conexion(); });
  EXPECT_EQ(a.fila("SELECT estado FROM ejecuciones WHERE trabajo_id=5")->at("estado"), "en_curso");
  // Returns the list and empties it, whereas interrumpidas() only looks.
  EXPECT_EQ(a.tomar_interrumpidas(), (std::vector<int64_t>{3, 7}));
  EXPECT_TRUE(a.interrumpidas().empty());
}

TEST(Almacen, UnPasoDeMigracionFallidoNoDejaNada) {
  pruebas::CarpetaTemporal t;
  auto migraciones = MIGRACIONES();
  // The first statement is valid and the second fails, so the step breaks halfway with a table
  // already created.
  migraciones.push_back("CREATE TABLE nueva (x INTEGER); INSERT INTO no_existe VALUES (1)");
  {
    Almacen a(t / "tresol.db", migraciones);
    EXPECT_THROW(a.conexion(), ErrorSQLite);
    // The failed connection was not kept: the next call tries the step again.
    EXPECT_THROW(a.conexion(), ErrorSQLite);
  }
  Almacen a(t / "tresol.db");
  // Opening with the normal migrations still works and ends at version 3, so the failed step left
  // neither its table nor a higher version number.
  EXPECT_EQ(version_de(a), 3);
  EXPECT_EQ(nombres(a, "table").size(), 8u);  // no "nueva"
}

TEST(Almacen, FuncionesDeConsulta) {
  pruebas::CarpetaTemporal t;
  Almacen a(t / "tresol.db");
  EXPECT_EQ(a.fila("SELECT * FROM destinos WHERE id=?", {1}), std::nullopt);
  EXPECT_TRUE(a.filas("SELECT * FROM destinos").empty());
  // For an insert, ejecutar() returns the new row's id, which the lines below use.
  const int64_t uno = a.ejecutar("INSERT INTO destinos (nombre, tipo, creado) VALUES (?, ?, ?)",
                                 {"Disco", "local", 1.5});
  const int64_t dos = a.ejecutar("INSERT INTO destinos (nombre, tipo, creado) VALUES (?, ?, ?)",
                                 {"Otro", "ftp", 2.5});
  EXPECT_EQ(dos, uno + 1);
  a.ejecutar("DELETE FROM destinos WHERE id=?", {dos});
  // The deleted id was the highest, and a plain SQLite rowid table would give it out again.
  // Getting dos + 1 shows that ids are not reused.
  EXPECT_EQ(a.ejecutar("INSERT INTO destinos (nombre, tipo, creado) VALUES ('x', 'red', 3)"), dos + 1);
  const auto f = a.fila("SELECT id, nombre AS n, config, creado, NULL AS nada, ? AS b FROM destinos WHERE id=?",
                        {true, uno});
  // Comparing the dumped text checks column order and number types too: the bound true comes back
  // as the integer 1, and config stays plain text instead of being parsed.
  EXPECT_EQ(f->dump(), Json({{"id", uno}, {"n", "Disco"}, {"config", "{}"}, {"creado", 1.5},
                             {"nada", nullptr}, {"b", 1}}).dump());
}

TEST(Almacen, CadaHiloTieneSuConexion) {
  pruebas::CarpetaTemporal t;
  Almacen a(t / "tresol.db");
  sqlite3* principal = a.conexion();
  sqlite3* otra = nullptr;
  sqlite3* otra_segunda = nullptr;
  en_otro_hilo([&] {
    otra = a.conexion();
    otra_segunda = a.conexion();
    a.ejecutar("INSERT INTO ajustes VALUES ('k', '1')");
  });
  // The handles from the other thread are only compared here, never used, as that thread has
  // ended.
  EXPECT_NE(principal, otra);
  EXPECT_EQ(otra, otra_segunda);
  EXPECT_EQ(a.conexion(), principal);
  EXPECT_EQ(a.fila("SELECT valor FROM ajustes")->at("valor"), "1");
}

TEST(Almacen, TransaccionSeDeshaceSinConfirmar) {
  pruebas::CarpetaTemporal t;
  Almacen a(t / "tresol.db");
  {
    // Leaving the block without confirmar() undoes the insert. The one row counted at the end is
    // 'b', from the confirmed transaction.
    Transaccion tx(a);
    a.ejecutar("INSERT INTO ajustes VALUES ('a', '1')");
  }
  {
    Transaccion tx(a);
    a.ejecutar("INSERT INTO ajustes VALUES ('b', '2')");
    tx.confirmar();
  }
  EXPECT_EQ(a.filas("SELECT clave FROM ajustes").size(), 1u);
}

}  // namespace
