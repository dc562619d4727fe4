// A database job as the user runs it through the JSON API, against the
// tests' own MariaDB, on each kind of destination: the server found by
// detection, its databases listed, the job saved and run twice (the older
// dump of the day is deleted from the destination), the dump object read
// back without the program and with the xz tool, then, with the database
// gone, the kept dump restored through the API and loaded with MariaDB's own
// client: every row, view and routine comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "cliente.h"
#include "comun/comun.h"
#include "comun/mariadb.h"
#include "comun/wine.h"
#include "extremo.h"
#include "programa.h"

using namespace tresol;
using namespace tresol::pruebas;
namespace fs = std::filesystem;

namespace {

// Values a dump must carry unchanged: quotes, backslashes, control
// characters, four-byte UTF-8, NULL, exact decimals, microseconds, raw bytes.
const char* const BASE_DE_PRUEBA = R"sql(
DROP DATABASE IF EXISTS tienda;
CREATE DATABASE tienda CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE TABLE tienda.clientes (
  id INT PRIMARY KEY AUTO_INCREMENT,
  nombre VARCHAR(100) NOT NULL,
  nota TEXT NULL,
  saldo DECIMAL(12,2),
  alta DATETIME(6),
  foto BLOB
) ENGINE=InnoDB;
INSERT INTO tienda.clientes (nombre, nota, saldo, alta, foto) VALUES
  ('Peña, José', 'dijo "hola"\tcon tabulador\ny salto', 1234567890.12, '2024-05-01 20:30:05.123456', 0x00FF27225C0A0D1A),
  ('O''Brien', NULL, -0.01, NULL, NULL),
  ('\\\\servidor\\carpeta', '😀 emoji y ñandú', 0, '1999-12-31 23:59:59.999999', ''),
  ('', '', NULL, '2038-01-19 03:14:08', 0x00);
CREATE TABLE tienda.pedidos (
  id INT PRIMARY KEY,
  cliente INT NOT NULL,
  total DOUBLE,
  FOREIGN KEY (cliente) REFERENCES tienda.clientes(id)
) ENGINE=InnoDB;
INSERT INTO tienda.pedidos
  WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 300)
  SELECT n, 1 + n % 4, n * 1.5 FROM s;
CREATE VIEW tienda.resumen AS SELECT cliente, COUNT(*) AS n, SUM(total) AS suma FROM tienda.pedidos GROUP BY cliente;
CREATE PROCEDURE tienda.cuantos() SELECT COUNT(*) FROM tienda.clientes;
DROP DATABASE IF EXISTS otra;
CREATE DATABASE otra;
CREATE TABLE otra.t (x INT);
)sql";

// What the database holds, as MariaDB's client shows it.
std::string contenido(const ServidorMariaDB& m) {
  return m.sql(
      "SELECT id, nombre, nota, saldo, alta, HEX(foto) FROM tienda.clientes ORDER BY id;"
      "SELECT * FROM tienda.pedidos ORDER BY id;"
      "SELECT * FROM tienda.resumen ORDER BY cliente;"
      "SELECT ROUTINE_NAME, ROUTINE_DEFINITION FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'tienda';"
      "SHOW CREATE TABLE tienda.clientes; SHOW CREATE TABLE tienda.pedidos;");
}

// The names of the dump objects of database "tienda" in the job folder.
std::vector<std::string> objetos_de(const Lector& destino) {
  std::vector<std::string> r;
  for (const auto& n : destino.nombres())
    if (n.starts_with("tienda/")) r.push_back(n);
  return r;
}

// "tienda/tienda_<yyyy-mm-dd_hhmmss>[-n].sql.xz": the database's folder, its
// name and the local time of the dump.
bool nombre_de_volcado(const std::string& nombre) {
  const std::string antes = "tienda/tienda_", forma = "dddd-dd-dd_dddddd", despues = ".sql.xz";
  if (!nombre.starts_with(antes) || !nombre.ends_with(despues)) return false;
  const std::string sello = nombre.substr(antes.size(), nombre.size() - antes.size() - despues.size());
  if (sello.size() < forma.size()) return false;
  for (size_t i = 0; i < forma.size(); ++i)
    if (forma[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(sello[i])) : sello[i] != forma[i]) return false;
  const std::string resto = sello.substr(forma.size());
  if (resto.empty()) return true;
  return resto.size() > 1 && resto[0] == '-' &&
         std::all_of(resto.begin() + 1, resto.end(), [](unsigned char c) { return std::isdigit(c); });
}

class ExtremoBD : public ::testing::TestWithParam<ClaseDestino> {};

TEST_P(ExtremoBD, CopiarUnaBaseYRecuperarlaEnMariaDB) {
  // Windows finds servers among the installed services; the test's MariaDB is a
  // Unix process that no Windows service list holds.
  if (pruebas::bajo_wine()) GTEST_SKIP() << "Wine: el MariaDB de las pruebas no es un servicio de Windows";
  if (!existe_programa("xz")) TRESOL_FALTA_PEER("xz");
  ServidorMariaDB* m = mariadb();
  if (!m) TRESOL_FALTA_PEER("mariadb-server");
  m->sql(BASE_DE_PRUEBA);
  const std::string antes = contenido(*m);
  ASSERT_NE(antes.find("ñandú"), std::string::npos) << antes;

  EntornoPrograma e;
  std::string falta;
  const auto banco = GetParam().preparar(e.carpeta(), "bd", falta);
  if (!banco) TRESOL_FALTA_PEER(falta);
  const Lector& destino = *banco->lector;
  auto entorno = e.entorno();
  entorno.insert(banco->entorno.begin(), banco->entorno.end());
  Programa p(e.carpeta(), entorno, banco->programa);
  ASSERT_TRUE(p.esperar_salida("escuchando")) << p.salida() << p.errores();
  const int puerto = e.puerto();

  // The form: the server among those found, its databases, a job for one.
  auto r = get(puerto, "/api/bd/servidores?forzar=1");
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  std::string clave_servidor;
  const Json servidores = r.json()["servidores"];
  for (const auto& s : servidores)
    if (s.value("puerto", Json()) == m->puerto()) clave_servidor = s["clave"];
  ASSERT_FALSE(clave_servidor.empty()) << r.cuerpo;
  const Json bd{{"servidor_clave", clave_servidor},
                {"usuario", ServidorMariaDB::USUARIO},
                {"clave", ServidorMariaDB::CLAVE}};
  r = post(puerto, "/api/bd/probar", Json{{"bd", bd}}.dump());
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  std::set<std::string> bases;
  const Json disponibles = r.json()["bases"];
  for (const auto& b : disponibles) bases.insert(b["nombre"].get<std::string>());
  EXPECT_TRUE(bases.count("tienda") && bases.count("otra")) << r.cuerpo;
  EXPECT_FALSE(bases.count("mysql") || bases.count("information_schema")) << r.cuerpo;

  r = post(puerto, "/api/destinos/probar", banco->formulario.dump());
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  r = post(puerto, "/api/destinos/guardar", banco->formulario.dump());
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  const int64_t did = r.json()["id"];
  Json formulario{{"nombre", "Bases"}, {"tipo", "bd"}, {"destino_id", did}, {"carpeta_destino", "bd"}, {"bd", bd}};
  formulario["bd"]["bases"] = {"tienda"};
  r = post(puerto, "/api/trabajos/guardar", formulario.dump());
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  const int64_t tid = r.json()["id"];
  // The password is kept protected: no answer shows it.
  EXPECT_EQ(r.cuerpo.find("w#o;r d'x"), std::string::npos) << r.cuerpo;
  EXPECT_EQ(get(puerto, "/api/trabajos").cuerpo.find("w#o;r d'x"), std::string::npos);

  // First run: one dump of the chosen database, its phases as the interface shows them.
  ASSERT_EQ(post(puerto, "/api/trabajos/ejecutar", Json{{"id", tid}}.dump()).codigo, 200);
  std::vector<Json> progreso;
  Json fila = esperar_ejecucion(puerto, tid, 0, std::chrono::seconds(90), &progreso);
  ASSERT_TRUE(fila.is_object()) << p.salida() << p.errores();
  EXPECT_EQ(fila["estado"], "ok") << fila;
  EXPECT_EQ(fila["revisados"], 1);
  EXPECT_EQ(fila["copiados"], 1);
  const std::set<std::string> fases_de_la_base{"Copiando la base de datos tienda", "Comprimiendo tienda",
                                               "Subiendo tienda"};
  for (const auto& v : progreso) {
    const std::string fase = v["fase"];
    if (fase.find("tienda") != std::string::npos) {
      EXPECT_TRUE(fases_de_la_base.count(fase)) << fase;
    }
  }

  auto objetos = objetos_de(destino);
  ASSERT_EQ(objetos.size(), 1u);
  EXPECT_TRUE(nombre_de_volcado(objetos[0])) << objetos[0];
  for (const auto& n : destino.nombres()) EXPECT_FALSE(n.starts_with("otra/")) << n;
  Json volcados = get(puerto, "/api/volcados?trabajo=" + std::to_string(tid)).json()["volcados"];
  ASSERT_EQ(volcados.size(), 1u) << volcados;
  EXPECT_EQ(volcados[0]["base"], "tienda");
  EXPECT_EQ(volcados[0]["tam_destino"].get<int64_t>(), static_cast<int64_t>(destino.bytes(objetos[0]).size()));
  std::string sql = contenido_objeto(destino, objetos[0]);
  EXPECT_EQ(volcados[0]["tam"].get<int64_t>(), static_cast<int64_t>(sql.size()));
  EXPECT_NE(sql.find("CREATE TABLE `clientes`"), std::string::npos);
  const int64_t primero = volcados[0]["id"];

  // A second run the same day: a new version, and only the newer one stays.
  ASSERT_EQ(post(puerto, "/api/trabajos/ejecutar", Json{{"id", tid}}.dump()).codigo, 200);
  fila = esperar_ejecucion(puerto, tid, fila["id"]);
  ASSERT_TRUE(fila.is_object());
  EXPECT_EQ(fila["estado"], "ok") << fila;
  volcados = get(puerto, "/api/volcados?trabajo=" + std::to_string(tid)).json()["volcados"];
  ASSERT_EQ(volcados.size(), 1u) << volcados;
  EXPECT_GT(volcados[0]["id"].get<int64_t>(), primero);
  const auto anterior = objetos[0];
  objetos = objetos_de(destino);
  ASSERT_EQ(objetos.size(), 1u);
  EXPECT_NE(objetos[0], anterior);
  EXPECT_EQ(volcados[0]["tam_destino"].get<int64_t>(), static_cast<int64_t>(destino.bytes(objetos[0]).size()));
  sql = contenido_objeto(destino, objetos[0]);

  // The database is lost; the kept dump is restored into an empty folder and
  // loaded with the server's own client.
  m->sql("DROP DATABASE tienda;");
  const auto recuperada = e.carpeta() / "recuperada";
  r = post(puerto, "/api/recuperar", Json{{"volcado_id", volcados[0]["id"]}, {"carpeta", recuperada.string()}}.dump());
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  const Json estado = esperar_recuperacion(puerto, r.json()["clave"]);
  ASSERT_EQ(estado["fase"], "Terminado") << estado;
  std::string nombre = fs::path(objetos[0]).filename().string();
  nombre.resize(nombre.size() - 3);
  EXPECT_EQ(estado["fichero"], (recuperada / nombre).string()) << estado;
  ASSERT_TRUE(fs::exists(recuperada / nombre));
  EXPECT_TRUE(leer(recuperada / nombre) == sql);
  EXPECT_EQ(std::distance(fs::directory_iterator(recuperada), fs::directory_iterator()), 1);
  m->sql(leer(recuperada / nombre));
  EXPECT_EQ(contenido(*m), antes);

  EXPECT_EQ(post(puerto, "/api/apagar", "{}").codigo, 200);
  EXPECT_EQ(p.esperar_fin(), 0);
}

INSTANTIATE_TEST_SUITE_P(Destinos, ExtremoBD, ::testing::ValuesIn(clases_de_destino()), nombre_clase);

}  // namespace
