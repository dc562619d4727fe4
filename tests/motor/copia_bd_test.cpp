// The database copy against a private MariaDB server and a folder
// destination: what is dumped and stored, its names and rows, the phases, the
// missing databases, the pruning of a second version of the same second, and a
// stored version restored and loaded back.
#include "motor/copia_bd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ayudas.h"
#include "base/fichas.h"
#include "base/rutas.h"
#include "base/secretos.h"
#include "comun/comun.h"
#include "comun/mariadb.h"
#include "destinos/carpeta.h"
#include "destinos/destino.h"
#include "motor/ejecucion.h"
#include "motor/motor.h"
#include "motor/recuperar.h"

namespace fs = std::filesystem;

namespace tresol::pruebas {
namespace {

// The test server and its client are Linux programs: the dump runs against
// them natively only (the Windows client is found beside the server).
#ifndef _WIN32

// A folder destination (as kind "ftp") that records the run's phase at each
// upload.
motor::Ejecucion* en_curso = nullptr;
std::vector<std::string>* fases = nullptr;
std::set<std::string> rechazadas;  // databases whose uploads fail
class DestinoQueMira : public destinos::Local {
 public:
  using destinos::Local::Local;

 protected:
  void _subir(const fs::path& local, const std::string& rel, std::optional<double> mtime) override {
    if (en_curso) {
      std::lock_guard<std::mutex> g(en_curso->mutex);
      fases->push_back(en_curso->prog.fase);
    }
    for (const auto& b : rechazadas)
      if (rel.find("/" + b + "/") != std::string::npos) throw destinos::ErrorDestino("No cabe " + b + ".");
    destinos::Local::_subir(local, rel, mtime);
  }
};

class CopiaBD : public ConMariaDB {
 protected:
  CarpetaTemporal copias;
  std::vector<std::string> vistas;
  std::atomic<double> reloj{1714588205.0};
  int64_t did = 0;

  void SetUp() override {
    ConMariaDB::SetUp();
    if (!m) return;
    fases = &vistas;
    destinos::registrar("ftp", [](const Json& c, std::optional<int64_t>) { return std::make_unique<DestinoQueMira>(c); });
    did = nuevo_destino("ftp", {{"ruta", copias.ruta().string()}});
  }
  void TearDown() override {
    destinos::registrar("ftp", nullptr);
    en_curso = nullptr;
    rechazadas.clear();
  }
  motor::Entorno entorno() {
    auto e = entorno_rapido();
    e.reloj = [this] { return reloj.load(); };
    return e;
  }
  // A "bd" job of the test's server choosing `bases` (none: all of them).
  base::FichaTrabajo trabajo(const Json& bases, const Json& extra = Json::object()) {
    Json bd{{"motor", "mariadb"},
            {"servidor_clave", "mariadb:mariadbd@" + std::to_string(m->puerto())},
            {"servidor", ""},
            {"autenticacion", "usuario"},
            {"usuario", ServidorMariaDB::USUARIO},
            {"clave", base::cifrar(ServidorMariaDB::CLAVE)},
            {"puerto", nullptr},
            {"bases", bases}};
    bd.update(extra);
    const int64_t tid = nuevo_trabajo("Bases", did, true, "bd");
    base::ejecutar("UPDATE trabajos SET bd=?, carpeta_destino='PC-OFICINA/Contabilidad' WHERE id=?",
                   {json_texto(bd), tid});
    return *base::trabajo(tid);
  }
  motor::Resultado copiar(motor::Motor& mo, const base::FichaTrabajo& t, motor::Ejecucion& e) {
    en_curso = &e;
    auto r = motor::copiar_bd(mo, t, *base::destino(did), e);
    en_curso = nullptr;
    return r;
  }
  std::vector<base::Fila> volcados() { return base::filas("SELECT * FROM volcados ORDER BY id"); }
};

TEST_F(CopiaBD, TresBasesSeVuelcanSeGuardanYSeAnotan) {
  m->sql("DROP DATABASE IF EXISTS uno; DROP DATABASE IF EXISTS dos; DROP DATABASE IF EXISTS tres;"
         "CREATE DATABASE uno; CREATE DATABASE dos; CREATE DATABASE tres;"
         "CREATE TABLE dos.t (x VARCHAR(20)); INSERT INTO dos.t VALUES ('pingüino');");
  motor::Motor mo(entorno());
  const auto t = trabajo(Json::array({"uno", "dos", "tres"}));
  motor::Ejecucion e;
  EXPECT_EQ(copiar(mo, t, e), (motor::Resultado{"", "ok"}));
  EXPECT_EQ(vistas, (std::vector<std::string>{"Subiendo uno (1 de 3)", "Subiendo dos (2 de 3)", "Subiendo tres (3 de 3)"}));
  EXPECT_EQ(e.prog.hechos, 3);
  EXPECT_EQ(e.prog.total, 3);
  EXPECT_EQ(e.ej.revisados, 3);
  EXPECT_EQ(e.ej.copiados, 3);
  EXPECT_EQ(e.prog.contadores, e.ej);
  EXPECT_GT(e.ej.bytes_origen, 0);
  EXPECT_EQ(e.prog.bytes_hechos, e.ej.bytes_origen);
  const auto filas = volcados();
  ASSERT_EQ(filas.size(), 3u);
  EXPECT_EQ(filas[1]["base"], "dos");
  // <job folder>/dos/dos_YYYY-MM-DD_HHMMSS.sql.xz
  const std::string nombre = filas[1]["nombre_destino"];
  const std::string forma = "PC-OFICINA/Contabilidad/dos/dos_9999-99-99_999999.sql.xz";
  ASSERT_EQ(nombre.size(), forma.size()) << nombre;
  for (size_t i = 0; i < forma.size(); ++i)
    EXPECT_TRUE(forma[i] == '9' ? std::isdigit(static_cast<unsigned char>(nombre[i])) != 0 : nombre[i] == forma[i]) << nombre;
  EXPECT_EQ(filas[1]["nombre_destino"], motor::nombre_volcado("PC-OFICINA/Contabilidad", "dos",
                                                              motor::fecha_local(reloj, "%Y-%m-%d_%H%M%S"), ".sql"));
  for (const auto& f : filas)
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(copias.ruta() / f["nombre_destino"].get<std::string>())),
              f["tam_destino"].get<int64_t>());
  EXPECT_TRUE(ficheros_temporales().empty());

  // A stored version restored and loaded back gives the same rows.
  std::mutex mutex;
  motor::ProgresoRecuperacion p;
  CarpetaTemporal aqui;
  motor::recuperar_volcado(filas[1]["id"], aqui.ruta().string(), p, mutex);
  ASSERT_TRUE(p.fichero);
  m->sql("DROP DATABASE dos;");
  m->sql(leer(*p.fichero));
  EXPECT_EQ(m->sql("SELECT x FROM dos.t;"), "pingüino\n");
  EXPECT_TRUE(ficheros_temporales().empty());
}

TEST_F(CopiaBD, BasesElegidasQueYaNoEstan) {
  m->sql("DROP DATABASE IF EXISTS b; CREATE DATABASE b; DROP DATABASE IF EXISTS a;");
  motor::Motor mo(entorno());
  {
    motor::Ejecucion e;
    const auto t = trabajo(Json::array({"a", "b"}));
    EXPECT_EQ(copiar(mo, t, e), (motor::Resultado{"1 bases de datos no se han podido copiar. a: Esta base de datos ya no está en el servidor",
                                                  "avisos"}));
    EXPECT_EQ(vistas, (std::vector<std::string>{"Subiendo b"}));
    EXPECT_EQ(e.ej.copiados, 1);
  }
  {
    motor::Ejecucion e;
    const auto t = trabajo(Json::array({"a"}));
    try {
      copiar(mo, t, e);
      ADD_FAILURE();
    } catch (const std::runtime_error& f) {
      EXPECT_STREQ(f.what(), "No hay ninguna base de datos que copiar en el servidor.");
    }
    EXPECT_EQ(e.ej.errores, 1);
    EXPECT_EQ(e.incidencias, (std::vector<motor::Incidencia>{{"a", "error", "Esta base de datos ya no está en el servidor"}}));
  }
}

// Failed databases are counted and the others go on; the message counts every
// failure and details the first three incidents.
TEST_F(CopiaBD, BasesQueNoSePuedenGuardar) {
  m->sql("DROP DATABASE IF EXISTS f1; DROP DATABASE IF EXISTS f2; DROP DATABASE IF EXISTS f3;"
         "DROP DATABASE IF EXISTS f4; DROP DATABASE IF EXISTS f5;"
         "CREATE DATABASE f1; CREATE DATABASE f2; CREATE DATABASE f3; CREATE DATABASE f4; CREATE DATABASE f5;");
  motor::Motor mo(entorno());
  rechazadas = {"f1", "f2", "f4", "f5"};
  {
    motor::Ejecucion e;
    const auto r = copiar(mo, trabajo(Json::array({"f1", "f2", "f3", "f4", "f5"})), e);
    EXPECT_EQ(r, (motor::Resultado{"4 bases de datos no se han podido copiar. f1: No cabe f1.; f2: No cabe f2.; f4: No cabe f4.",
                                   "avisos"}));
    EXPECT_EQ(e.ej.copiados, 1);
    EXPECT_EQ(e.ej.errores, 4);
    EXPECT_EQ(e.prog.hechos, 5);
    EXPECT_EQ(e.prog.contadores, e.ej);
  }
  {
    motor::Ejecucion e;
    EXPECT_EQ(copiar(mo, trabajo(Json::array({"f1", "f2"})), e),
              (motor::Resultado{"f1: No cabe f1.; f2: No cabe f2.", "error"}));
  }
  EXPECT_EQ(volcados().size(), 1u);
  EXPECT_TRUE(ficheros_temporales().empty());
}

// A cancel while the database is being dumped: no version, no temporary.
TEST_F(CopiaBD, CancelarMientrasSeVuelca) {
  m->sql("DROP DATABASE IF EXISTS c1; CREATE DATABASE c1; DROP DATABASE IF EXISTS c2; CREATE DATABASE c2;");
  auto en = entorno();
  motor::Motor* puntero = nullptr;
  en.segundo_plano = [&puntero](bool) { puntero->cancelar.poner(); };
  motor::Motor mo(en);
  puntero = &mo;
  motor::Ejecucion e;
  EXPECT_THROW(copiar(mo, trabajo(Json::array({"c1", "c2"})), e), motor::Cancelado);
  EXPECT_TRUE(volcados().empty());
  EXPECT_EQ(e.prog.hechos, 1);
  EXPECT_TRUE(ficheros_temporales().empty());
  EXPECT_TRUE(fs::is_empty(copias.ruta()));
}

// Two runs within one second: two objects, and the retention keeps only this
// run's (the newer of one day), never the one it just stored.
TEST_F(CopiaBD, DosCopiasEnElMismoSegundo) {
  m->sql("DROP DATABASE IF EXISTS `ventas:q1`; CREATE DATABASE `ventas:q1`;");
  motor::Motor mo(entorno());
  const auto t = trabajo(Json::array({"ventas:q1"}));
  motor::Ejecucion e1, e2;
  EXPECT_EQ(copiar(mo, t, e1).estado, "ok");
  const std::string primero = volcados().at(0)["nombre_destino"];
  EXPECT_EQ(copiar(mo, t, e2).estado, "ok");
  const auto filas = volcados();
  ASSERT_EQ(filas.size(), 1u);
  const std::string segundo = filas[0]["nombre_destino"];
  EXPECT_EQ(filas[0]["base"], "ventas:q1");
  EXPECT_TRUE(segundo.starts_with("PC-OFICINA/Contabilidad/ventas_q1/ventas_q1_")) << segundo;
  EXPECT_TRUE(segundo.ends_with("-2.sql.xz")) << segundo;
  EXPECT_NE(primero, segundo);
  EXPECT_TRUE(fs::exists(copias.ruta() / segundo));
  EXPECT_FALSE(fs::exists(copias.ruta() / primero));
}

// Through the run lifecycle: the job kind chooses the database copy, and a
// cancel before the first database ends the run without a version.
TEST_F(CopiaBD, LaEjecucionDeUnTrabajoDeBases) {
  m->sql("DROP DATABASE IF EXISTS sola; CREATE DATABASE sola;");
  destinos::registrar("ftp", nullptr);
  base::ejecutar("UPDATE destinos SET tipo='local' WHERE id=?", {did});
  motor::Motor mo(entorno());
  const auto t = trabajo(Json::array({"sola"}));
  auto fin = mo.ejecutar(t.id);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, "ok") << fin->mensaje;
  EXPECT_EQ(fin->contadores.copiados, 1);
  EXPECT_EQ(volcados().size(), 1u);

  base::ejecutar("DELETE FROM volcados");
  mo.usar_cuerpo([](motor::Motor& m2, const base::FichaTrabajo& t2, const base::FichaDestino& d2,
                    motor::Ejecucion& e2, const motor::Solo& s2) {
    m2.cancelar.poner();
    return motor::cuerpo_por_tipo(m2, t2, d2, e2, s2);
  });
  fin = mo.ejecutar(t.id);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, "cancelada");
  EXPECT_TRUE(volcados().empty());
  EXPECT_TRUE(ficheros_temporales().empty());
}

#endif  // _WIN32

}  // namespace
}  // namespace tresol::pruebas
