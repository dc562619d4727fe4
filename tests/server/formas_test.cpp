/*
 * Checks the JSON the server shows for destinations, jobs and the dashboard by calling the
 * functions that build it directly, with no server running. The tests write rows straight into the
 * store through small insert helpers, build a VistaMotor by hand for what the engine would be
 * doing, and compare the result with expected JSON; the last test takes that view from a real
 * Motor instead. The store is reached through global functions, so a data environment has to exist
 * before the first insert. Many checks compare dumped text or key lists, so key order counts as
 * much as the values.
 */
#include "server/formas.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/rutas.h"
#include "base/secretos.h"
#include "base/sistema.h"
#include "basesdatos/interfaz.h"
#include "comun/comun.h"
#include "destinos/destino.h"

using namespace tresol;
using namespace tresol::server;

namespace {

// Inserts a row; object and list values are stored as their JSON text.
int64_t insertar(const std::string& tabla, const Json& valores) {
  // Names and marks grow in the same pass as args, so each value binds to its own column. Values
  // are bound but names are pasted into the SQL, so "tabla" and the keys must be plain
  // identifiers, and at least one column is needed.
  std::string columnas, marcas;
  base::Argumentos args;
  for (const auto& [k, v] : valores.items()) {
    columnas += (columnas.empty() ? "" : ",") + k;
    marcas += marcas.empty() ? "?" : ",?";
    args.push_back(v.is_structured() ? Json(json_texto(v)) : v);
  }
  return base::ejecutar("INSERT INTO " + tabla + "(" + columnas + ") VALUES(" + marcas + ")", args);
}

int64_t destino(const std::string& tipo, const Json& config, const std::string& nombre = "Destino") {
  return insertar("destinos", {{"nombre", nombre}, {"tipo", tipo}, {"config", config}, {"creado", 1.0}});
}

int64_t trabajo(const std::string& nombre, Json campos = Json::object()) {
  campos["nombre"] = nombre;
  campos["creado"] = 1.0;
  return insertar("trabajos", campos);
}

int64_t ejecucion(int64_t tid, const std::string& estado, double inicio, const std::string& mensaje = "",
                  int64_t copiados = 0, int64_t bytes = 0) {
  return insertar("ejecuciones", {{"trabajo_id", tid},
                                  {"inicio", inicio},
                                  {"estado", estado},
                                  {"mensaje", mensaje},
                                  {"copiados", copiados},
                                  {"bytes_origen", bytes}});
}

void fichero(int64_t tid, const std::string& ruta, int64_t tam, int64_t tam_destino, double copiado) {
  insertar("ficheros", {{"trabajo_id", tid},
                        {"ruta", ruta},
                        {"tam", tam},
                        {"mtime_ns", 1},
                        {"nombre_destino", ruta + ".xz"},
                        {"tam_destino", tam_destino},
                        {"copiado", copiado}});
}

void volcado(int64_t tid, const std::string& base, double fecha, int64_t tam, int64_t tam_destino) {
  insertar("volcados", {{"trabajo_id", tid},
                        {"base", base},
                        {"nombre_destino", base + ".sql.xz"},
                        {"fecha", fecha},
                        {"tam", tam},
                        {"tam_destino", tam_destino}});
}

// Reads the job back from the store, so the tests cover what a stored row turns into. The id must
// exist. The default view stands for an engine with nothing running or queued.
Json publico(int64_t tid, const VistaMotor& v = {}) { return _trabajo_publico(*base::trabajo(tid), v); }

// Keeps the object's own order, so comparing two lists checks position as well as presence.
std::vector<std::string> claves(const Json& o) {
  std::vector<std::string> r;
  for (const auto& [k, v] : o.items()) r.push_back(k);
  return r;
}

motor::ProgresoEjecucion progreso(int64_t tid, const std::string& nombre) {
  motor::ProgresoEjecucion p;
  p.trabajo_id = tid;
  p.nombre = nombre;
  p.ejecucion_id = 77;
  return p;
}

// The stored part of a job's public form, in the exact order expected. The computed part below
// follows it, and database jobs have "versiones" between the two.
const std::vector<std::string> CLAVES_TRABAJO{
    "id", "nombre", "origenes", "exclusiones", "destino_id", "carpeta_destino", "compresion",
    "programacion", "tiempo_real", "intervalo_min", "borrar_en_destino", "activo", "proxima",
    "creado", "tipo", "bd"};
const std::vector<std::string> CLAVES_CALCULADAS{
    "destino", "ultima", "ultima_ok", "ficheros", "bytes_origen", "bytes_destino",
    "ultima_copia_fichero", "tiempo_real_estado", "en_marcha", "en_cola"};

std::vector<std::string> mas(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Formas : public pruebas::ConDatos {};

}  // namespace

// Every secret of every kind, stored protected: neither its protected text
// nor its plain text reaches a destination, a job or the dashboard.
TEST_F(Formas, NingunaFormaLlevaUnSecreto) {
  // Gathers the texts that must stay hidden as the secrets are stored; at the end none of them may
  // appear anywhere in the public output.
  std::vector<std::string> vetados;
  std::vector<std::string> tipos;
  for (const auto& t : destinos::TIPOS) tipos.emplace_back(t.tipo);
  // A type the program doesn't know must have its secrets removed too, so hiding can't depend on
  // the type.
  tipos.emplace_back("desconocido");

  struct Esperado {
    int64_t id;
    std::vector<std::string> claves;
  };
  std::vector<Esperado> esperados;
  for (const auto& tipo : tipos) {
    for (const auto campo : destinos::CAMPOS_SECRETOS) {
      const std::string plano = "plano-" + tipo + "-" + std::string(campo);
      const std::string protegido = base::cifrar(plano);
      vetados.push_back(plano);
      vetados.push_back(protegido);
      // The secret sits in the middle and its flag is expected at the end: the field is taken out
      // and the flag added after what remains.
      Json config{{"servidor", "srv"}, {std::string(campo), protegido}, {"usuario", "ana"}};
      // A stale flag stored beside an empty secret says nothing.
      for (const auto otro : destinos::CAMPOS_SECRETOS)
        if (otro != campo) config[std::string(otro) + "_guardada"] = true;
      const int64_t id = destino(tipo, config, tipo + " " + std::string(campo));
      esperados.push_back({id, {"servidor", "usuario", std::string(campo) + "_guardada"}});
      // With a job on it, the destination also reaches the dashboard text through that job's form.
      trabajo("T " + tipo + " " + std::string(campo), {{"destino_id", id}});
    }
    Json todos{{"ruta", "/x"}};
    for (const auto campo : destinos::CAMPOS_SECRETOS) {
      const std::string plano = "todos-" + tipo + "-" + std::string(campo);
      vetados.push_back(plano);
      todos[std::string(campo)] = base::cifrar(plano);
    }
    // All four flags are expected in this fixed order, so a field added to CAMPOS_SECRETOS or
    // moved there changes this list too.
    esperados.push_back({destino(tipo, todos), {"ruta", "clave_guardada", "cadena_guardada",
                                                "client_secret_guardada", "refresh_token_guardada"}});
    // An empty or null secret leaves neither the field nor a flag.
    esperados.push_back(
        {destino(tipo, {{"clave", ""}, {"cadena", nullptr}, {"ruta", "/y"}}), {"ruta"}});
  }

  // Database jobs keep their password in `bd`; a file job with one left over
  // does not show it either.
  const std::string clave_bd = base::cifrar("plano-bd");
  vetados.push_back("plano-bd");
  vetados.push_back(clave_bd);
  const int64_t bd = trabajo("Base", {{"tipo", "bd"},
                                      {"bd", {{"motor", "mysql"}, {"clave", clave_bd}, {"usuario", "root"}}}});
  const std::string clave_vieja = base::cifrar("plano-viejo");
  vetados.push_back("plano-viejo");
  vetados.push_back(clave_vieja);
  const int64_t viejo = trabajo("Viejo", {{"bd", {{"motor", "mysql"}, {"clave", clave_vieja}}}});

  for (const auto& e : esperados) {
    const Json p = _destino_publico(base::destino(e.id));
    EXPECT_EQ(claves(p["config"]), e.claves) << p.dump();
    for (const auto campo : destinos::CAMPOS_SECRETOS) EXPECT_FALSE(p["config"].contains(campo));
    EXPECT_EQ(p["config"].value("servidor", "srv"), "srv");
  }
  const Json pb = publico(bd);
  EXPECT_EQ(pb["bd"]["clave"], "");
  EXPECT_EQ(pb["bd"]["clave_guardada"], true);
  EXPECT_EQ(publico(viejo)["bd"]["clave"], "");

  // The search runs over the whole text, so a secret copied into a description or a nested object
  // is caught too.
  std::string textos = panel({}, base::ahora()).dump();
  Json lista = Json::array();
  for (const auto& d : base::destinos()) lista.push_back(_destino_publico(d));
  textos += lista.dump();
  for (const auto& v : vetados) EXPECT_EQ(textos.find(v), std::string::npos) << v;
}

TEST_F(Formas, ElDestinoPublicoLlevaSuTipoYSuDescripcion) {
  const Json config{{"servidor", "ftp.example.org"}, {"usuario", "ana"}, {"carpeta", "/copias"}, {"tls", true}};
  const int64_t id = destino("ftp", config, "Mi FTP");
  const auto d = base::destino(id);
  const Json p = _destino_publico(d);
  EXPECT_EQ(p.dump(), Json({{"id", id},
                            {"nombre", "Mi FTP"},
                            {"tipo", "ftp"},
                            {"tipo_nombre", "Servidor FTP / FTPS"},
                            {"descripcion", destinos::descripcion(*d)},
                            {"config", config}})
                          .dump());
  // An unknown type gives a null type name but still a full object, while no destination at all
  // gives null, as a job without one shows.
  const Json raro = _destino_publico(base::destino(destino("cinta", Json::object())));
  EXPECT_TRUE(raro["tipo_nombre"].is_null());
  EXPECT_EQ(raro["config"], Json::object());
  EXPECT_TRUE(_destino_publico(std::optional<base::FichaDestino>()).is_null());
}

TEST_F(Formas, UnTrabajoDeFicherosLlevaSusTotalesYSuEstado) {
  const int64_t d = destino("local", {{"ruta", "/copias"}});
  const int64_t tid = trabajo("Fotos", {{"destino_id", d}});
  const int64_t otro = trabajo("Otro", {{"destino_id", 0}});
  const int64_t huerfano = trabajo("Huérfano", {{"destino_id", 9999}});
  // Only this job's two rows count: 100 + 20 = 120 bytes at the source, 60 + 20 = 80 at the
  // destination, and the newest copy date is 30.25. The 5000 bytes belong to another job.
  fichero(tid, "a", 100, 60, 10.5);
  fichero(tid, "b", 20, 20, 30.25);
  fichero(otro, "c", 5000, 5000, 99);
  const int64_t ok = ejecucion(tid, "ok", 100);
  const int64_t fallida = ejecucion(tid, "error", 200, "Disco lleno");
  // The newest run is still in progress, so it isn't the last one: "ultima" is the error at 200
  // and "ultima_ok" the run at 100.
  ejecucion(tid, "en_curso", 300);

  VistaMotor v;
  v.actual = progreso(tid, "Fotos");
  v.en_cola = {tid};
  v.tiempo_real[tid] = motor::EstadoVigilancia{false, 3, 12.5};

  const Json p = publico(tid, v);
  EXPECT_EQ(claves(p), mas(CLAVES_TRABAJO, CLAVES_CALCULADAS));
  EXPECT_EQ(p["destino"], _destino_publico(base::destino(d)));
  EXPECT_EQ(p["ultima"]["id"], fallida);
  EXPECT_EQ(p["ultima"]["mensaje"], "Disco lleno");
  EXPECT_EQ(p["ultima_ok"]["id"], ok);
  EXPECT_EQ(claves(p["ultima"]), claves(*base::fila("SELECT * FROM ejecuciones LIMIT 1")));
  EXPECT_EQ(p["ficheros"], 2);
  EXPECT_EQ(p["bytes_origen"], 120);
  EXPECT_EQ(p["bytes_destino"], 80);
  EXPECT_EQ(p["ultima_copia_fichero"], 30.25);
  EXPECT_EQ(p["tiempo_real_estado"], (Json{{"activo", false}, {"cambios", 3}, {"ultima", 12.5}}));
  EXPECT_EQ(p["en_marcha"], true);
  EXPECT_EQ(p["en_cola"], true);

  // The view is full but speaks of another job, so each of its parts must be matched by job id.
  for (const int64_t sin : {otro, huerfano}) {
    const Json q = publico(sin, v);
    EXPECT_TRUE(q["destino"].is_null());
    EXPECT_TRUE(q["ultima"].is_null());
    EXPECT_TRUE(q["ultima_ok"].is_null());
    EXPECT_TRUE(q["tiempo_real_estado"].is_null());
    EXPECT_EQ(q["en_marcha"], false);
    EXPECT_EQ(q["en_cola"], false);
  }
  // With no rows the totals must be 0, not null; only the date is null.
  const Json vacio = publico(huerfano);
  EXPECT_EQ(vacio["ficheros"], 0);
  EXPECT_EQ(vacio["bytes_origen"], 0);
  EXPECT_EQ(vacio["bytes_destino"], 0);
  EXPECT_TRUE(vacio["ultima_copia_fichero"].is_null());
}

TEST_F(Formas, UnTrabajoDeBasesDeDatosCuentaLosVolcadosMasNuevos) {
  const Json cfg{{"motor", "mysql"}, {"servidor_clave", "mysql:mariadb"}, {"clave", base::cifrar("pw")},
                 {"puerto", 3307}, {"bases", {"a", "b"}}};
  const int64_t tid = trabajo("Bases", {{"tipo", "bd"}, {"bd", cfg}});
  // For each base only the rows with its newest date count. "a" gives 10 and 20 at date 200, "b"
  // gives 100 at 150: three files, 10 + 20 + 100 = 130 bytes, 5 + 6 + 50 = 61 stored. "versiones"
  // counts all four rows of the job.
  volcado(tid, "a", 100, 1, 1);
  volcado(tid, "a", 200, 10, 5);
  volcado(tid, "a", 200, 20, 6);  // the same newest date: both count
  volcado(tid, "b", 150, 100, 50);
  volcado(9999, "a", 900, 7, 7);  // another job's
  const int64_t vacia = trabajo("Vacía", {{"tipo", "bd"}, {"bd", "{}"}});

  const Json p = publico(tid);
  EXPECT_EQ(claves(p), mas(mas(CLAVES_TRABAJO, {"versiones"}), CLAVES_CALCULADAS));
  // Builds the expected form in the order the keys must have: the password is blanked in its
  // place, and the flag and the description go to the end. The description is worked out after the
  // password is gone.
  Json bd = cfg;
  bd["clave"] = "";
  bd["clave_guardada"] = true;
  bd["descripcion"] = basesdatos::descripcion(bd);
  EXPECT_EQ(p["bd"].dump(), bd.dump());
  EXPECT_EQ(p["versiones"], 4);
  EXPECT_EQ(p["ficheros"], 3);
  EXPECT_EQ(p["bytes_origen"], 130);
  EXPECT_EQ(p["bytes_destino"], 61);
  EXPECT_EQ(p["ultima_copia_fichero"], 200.0);
  EXPECT_EQ(base::trabajo(tid)->bd, cfg);  // the stored one is unchanged

  const Json q = publico(vacia);
  // With no password stored, the flag comes first: "clave" doesn't exist yet and is added after
  // it.
  Json vacio{{"clave_guardada", false}, {"clave", ""}};
  vacio["descripcion"] = basesdatos::descripcion(vacio);
  EXPECT_EQ(q["bd"].dump(), vacio.dump());
  EXPECT_EQ(q["versiones"], 0);
  EXPECT_EQ(q["ficheros"], 0);
  EXPECT_TRUE(q["ultima_copia_fichero"].is_null());
}

// The attention rules: which problems, which level, which title.
TEST(Panel, LoQuePideAtencion) {
  constexpr double DIA = 86400;
  struct Ej {
    const char* estado;
    double hace;
    const char* mensaje = "";
  };
  struct Tr {
    const char* nombre;
    Json programacion;
    std::vector<Ej> ejecuciones = {};
    bool activo = true;
    bool en_cola = false;
    bool en_marcha = false;
  };
  struct Caso {
    const char* nombre;
    std::vector<Tr> trabajos;
    const char* nivel;
    const char* titulo;
    std::vector<std::string> problemas;
    std::optional<std::pair<int64_t, const char*>> huerfana = std::nullopt;  // a run of no listed job
  };
  // Only a schedule with a type that isn't manual can fall behind: a manual job or one without a
  // type is never late, nor asked for a first copy.
  const Json diaria{{"tipo", "diaria"}}, horas{{"tipo", "horas"}}, semanal{{"tipo", "semanal"}},
      manual{{"tipo", "manual"}}, sin_tipo = Json::object();
  // The cases fix which state wins: having no jobs beats a running copy, a problem beats a running
  // copy, and a running copy beats the title that all is well.
  const char* OK = "Tus datos están protegidos";
  const char* REVISA = "Revisa tus copias";
  // The limits are 172800 seconds, two days, for daily and hourly jobs, and 691200, eight days,
  // for weekly and other types. Exactly at the limit is still in time and one second more is late.
  // 600000 lies between the two, so it tells which limit an unknown type gets. A run with "avisos"
  // counts as a finished copy. At most five problems are listed.
  const std::vector<Caso> casos = {
      {"sin trabajos, aunque una copia huérfana siga", {}, "sin", "Aún no hay ninguna copia", {},
       std::pair<int64_t, const char*>{999, "Borrada"}},
      {"diaria justo en el límite", {{"D", diaria, {{"ok", 172800}}}}, "ok", OK, {}},
      {"diaria pasada", {{"D", diaria, {{"ok", 172801}}}}, "atencion", REVISA, {"D lleva tiempo sin copiarse"}},
      {"por horas pasada", {{"H", horas, {{"avisos", 172801}}}}, "atencion", REVISA,
       {"H lleva tiempo sin copiarse"}},
      {"semanal a los dos días", {{"S", semanal, {{"ok", 691200}}}}, "ok", OK, {}},
      {"semanal pasada", {{"S", semanal, {{"ok", 691201}}}}, "atencion", REVISA, {"S lleva tiempo sin copiarse"}},
      {"otro tipo usa el límite largo", {{"X", {{"tipo", "rara"}}, {{"ok", 600000}}}}, "ok", OK, {}},
      {"sin tipo nunca caduca", {{"N", sin_tipo}}, "ok", OK, {}},
      {"manual nunca caduca", {{"M", manual, {{"ok", 100 * DIA}}}}, "ok", OK, {}},
      {"programada sin ninguna copia", {{"P", semanal}}, "atencion", REVISA,
       {"P aún no ha terminado su primera copia"}},
      {"falló y además caducada: el fallo primero",
       {{"D", diaria, {{"ok", 3 * DIA}, {"error", DIA, "Disco lleno"}}}}, "atencion", REVISA,
       {"La última copia de D falló: Disco lleno", "D lleva tiempo sin copiarse"}},
      {"falló y espera en la cola", {{"D", diaria, {{"error", DIA, "x"}}, true, true}}, "atencion", REVISA,
       {"La última copia de D falló: x"}},
      {"falló sin mensaje", {{"M", manual, {{"error", DIA}}}}, "atencion", REVISA,
       {"La última copia de M falló: "}},
      {"la que sigue en curso no es la última",
       {{"M", manual, {{"error", 100, "roto"}, {"en_curso", 10}}}}, "atencion", REVISA,
       {"La última copia de M falló: roto"}},
      {"una desactivada no pide nada", {{"I", diaria, {{"error", DIA, "x"}}, false}}, "ok", OK, {}},
      {"siete problemas dan cinco textos",
       {{"A", diaria}, {"B", diaria}, {"C", diaria}, {"D", diaria}, {"E", diaria}, {"F", diaria}, {"G", diaria}},
       "atencion", REVISA,
       {"A aún no ha terminado su primera copia", "B aún no ha terminado su primera copia",
        "C aún no ha terminado su primera copia", "D aún no ha terminado su primera copia",
        "E aún no ha terminado su primera copia"}},
      {"copiando la primera copia", {{"J", diaria, {}, true, false, true}}, "copiando",
       "Haciendo la primera copia de J", {}},
      {"copiando una que ya tenía copia", {{"J", diaria, {{"ok", 5 * DIA}}, true, false, true}}, "copiando",
       "Copiando J", {}},
      {"copiando con un problema en otra", {{"J", diaria, {{"ok", DIA}}, true, false, true}, {"K", semanal}},
       "atencion", REVISA, {"K aún no ha terminado su primera copia"}},
      {"copiando una que no está en la lista", {{"J", manual, {{"ok", DIA}}}}, "copiando",
       "Haciendo la primera copia de Otra", {}, std::pair<int64_t, const char*>{999, "Otra"}},
  };

  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // Built inside the loop so each case starts with an empty store; it has to come before the
    // first insert.
    pruebas::EntornoDatos datos;
    // One reading of the clock serves both the run dates and the panel. A second one would push
    // the run at exactly 172800 seconds past its limit.
    const double ahora = base::ahora();
    VistaMotor v;
    for (const auto& t : c.trabajos) {
      const int64_t tid = trabajo(t.nombre, {{"programacion", t.programacion}, {"activo", t.activo ? 1 : 0}});
      for (const auto& e : t.ejecuciones) ejecucion(tid, e.estado, ahora - e.hace, e.mensaje);
      if (t.en_cola) v.en_cola.insert(tid);
      if (t.en_marcha) v.actual = progreso(tid, t.nombre);
    }
    if (c.huerfana) v.actual = progreso(c.huerfana->first, c.huerfana->second);
    const Json p = panel(v, ahora);
    EXPECT_EQ(p["nivel"], c.nivel);
    EXPECT_EQ(p["titulo"], c.titulo);
    EXPECT_EQ(p["problemas"], Json(c.problemas));
    EXPECT_EQ(p["trabajos"].size(), c.trabajos.size());
  }
}

TEST_F(Formas, ElPanelSumaLoProtegidoYDiceLoSiguiente) {
  const double ahora = base::ahora();
  const int64_t a = trabajo("A", {{"programacion", {{"tipo", "semanal"}}}, {"proxima", ahora + 500}});
  const int64_t b = trabajo("B", {{"programacion", {{"tipo", "diaria"}}}, {"proxima", ahora + 100}});
  trabajo("a", {{"programacion", {{"tipo", "horas"}}}, {"proxima", ahora + 100}});  // "B" sorts first
  const int64_t i = trabajo("I", {{"programacion", {{"tipo", "diaria"}}}, {"proxima", ahora + 10}, {"activo", 0}});
  trabajo("M", {{"programacion", {{"tipo", "manual"}}}, {"proxima", ahora + 5}});
  trabajo("Z", {{"programacion", {{"tipo", "diaria"}}}, {"proxima", 0}});
  // The protected totals add up to 10 + 20 + 300 = 330 bytes and 4 + 8 + 100 = 112 stored, in
  // three files.
  fichero(a, "x", 10, 4, 1);
  fichero(a, "y", 20, 8, 2);
  fichero(i, "z", 300, 100, 3);  // an inactive job's files count
  volcado(b, "base", 1, 5000, 5000);  // dumps do not

  struct Run {
    int64_t tid;
    const char* estado;
    double inicio;
    int64_t copiados, bytes;
  };
  // The last good copy is B's with "avisos" at -500: the later runs failed, are still in progress
  // or belong to a deleted job. The activity counts those three all the same.
  const std::vector<Run> runs = {
      {a, "ok", ahora - 1000, 3, 30},
      {b, "avisos", ahora - 500, 2, 20},
      {b, "error", ahora - 10, 0, 0},
      {a, "en_curso", ahora - 1, 1, 1},
      {a, "ok", ahora - DIAS_ACTIVIDAD, 100, 100},      // exactly 14 days: not counted
      {a, "error", ahora - DIAS_ACTIVIDAD + 1, 7, 70},
      {a, "ok", ahora - 3 * 86400, 5, 50},
      {9999, "ok", ahora - 5, 9, 9},  // a job that was deleted
  };
  int64_t buena = 0;
  // Dates written as YYYY-MM-DD sort by time, so walking the map gives the days in the order the
  // panel lists them.
  std::map<std::string, std::array<int64_t, 3>> dias;
  for (const auto& r : runs) {
    const int64_t id = ejecucion(r.tid, r.estado, r.inicio, "", r.copiados, r.bytes);
    if (r.tid == b && std::string(r.estado) == "avisos") buena = id;
    // The window is open at its start: the run exactly at the limit, with its 100 files, is left
    // out and the one a second later is counted.
    if (r.inicio <= ahora - DIAS_ACTIVIDAD) continue;
    // Days are local calendar days, and where midnight falls among the runs depends on when the
    // test runs, so the sums per day are worked out here and not written down.
    const std::time_t s = static_cast<std::time_t>(r.inicio);
    std::tm tm{};
    localtime_r(&s, &tm);
    char dia[16];
    std::strftime(dia, sizeof dia, "%Y-%m-%d", &tm);
    auto& d = dias[dia];
    d[0] += r.copiados;
    d[1] += r.bytes;
    d[2] += std::string(r.estado) == "error" ? 1 : 0;
  }
  Json actividad = Json::array();
  for (const auto& [dia, s] : dias)
    actividad.push_back({{"dia", dia}, {"copiados", s[0]}, {"bytes", s[1]}, {"errores", s[2]}});

  VistaMotor v;
  v.actual = progreso(a, "A");
  v.pausado_hasta = ahora + 60;
  const Json p = panel(v, ahora);
  EXPECT_EQ(claves(p), (std::vector<std::string>{"nivel", "titulo", "problemas", "trabajos", "protegidos",
                                                 "ultima", "proxima", "actividad", "progreso",
                                                 "pausado_hasta", "equipo", "version"}));
  std::vector<std::string> orden;
  for (const auto& t : p["trabajos"]) orden.push_back(t["nombre"]);
  // The job list ignores case, with "a" between "A" and "B", while the tie for the next copy goes
  // by plain byte order, where "B" comes before "a".
  EXPECT_EQ(orden, (std::vector<std::string>{"A", "a", "B", "I", "M", "Z"}));
  EXPECT_EQ(p["protegidos"].dump(), Json({{"ficheros", 3}, {"bytes_origen", 330}, {"bytes_destino", 112}}).dump());
  EXPECT_EQ(p["ultima"]["id"], buena);
  EXPECT_EQ(p["ultima"]["nombre"], "B");
  EXPECT_EQ(p["proxima"].dump(), Json({{"cuando", ahora + 100}, {"nombre", "B"}}).dump());
  EXPECT_EQ(p["actividad"], actividad);
  EXPECT_EQ(p["progreso"], v.actual->a_json());
  EXPECT_EQ(p["pausado_hasta"], ahora + 60);
  EXPECT_EQ(p["equipo"], base::nombre_equipo());
  EXPECT_EQ(p["version"], base::version());

  // A pause that is already over is reported as 0, not as its old date.
  v.pausado_hasta = ahora - 1;
  v.actual.reset();
  const Json q = panel(v, ahora);
  EXPECT_EQ(q["pausado_hasta"], 0);
  EXPECT_TRUE(q["progreso"].is_null());
}

TEST_F(Formas, SinTrabajosNiCopiasElPanelEstaVacio) {
  // Empty lists stay lists and totals stay 0; only what points at one run or job becomes null.
  const Json p = panel({}, base::ahora());
  EXPECT_EQ(p["trabajos"], Json::array());
  EXPECT_EQ(p["problemas"], Json::array());
  EXPECT_EQ(p["protegidos"].dump(), Json({{"ficheros", 0}, {"bytes_origen", 0}, {"bytes_destino", 0}}).dump());
  EXPECT_TRUE(p["ultima"].is_null());
  EXPECT_TRUE(p["proxima"].is_null());
  EXPECT_EQ(p["actividad"], Json::array());
  EXPECT_EQ(p["pausado_hasta"], 0);
}

namespace {
// A watcher that is there but reports a failure, so the job's real-time state must read as
// inactive.
class VigilanciaRota : public motor::Vigilancia {
 public:
  void detener() override {}
  bool fallo() const override { return true; }
};
}  // namespace

TEST_F(Formas, LaVistaDelMotorSeTomaDeUnaVez) {
  const int64_t tid = trabajo("Cola");
  const int64_t vigilado = trabajo("Vigilado");
  motor::Motor m(motor::Entorno::real());
  // The checks below count on the job still waiting in the queue when the view is taken.
  ASSERT_TRUE(m.encolar(tid));
  m.pausado_hasta = 123.0;
  {
    // These maps are filled under the engine's mutex. The block ends before vista_motor is called,
    // so the lock is free again by then; one thread can't lock a std::mutex twice.
    std::lock_guard<std::mutex> g(m.mutex);
    m.vigilantes[vigilado] = std::make_shared<VigilanciaRota>();
    m.sucios[vigilado] = {"/a", "/b"};
    m.ultima_pasada[vigilado] = 50;
  }
  const VistaMotor v = vista_motor(m);
  EXPECT_FALSE(v.actual);
  EXPECT_EQ(v.en_cola, (std::set<int64_t>{tid}));
  EXPECT_EQ(v.pausado_hasta, 123.0);
  EXPECT_EQ(publico(tid, v)["en_cola"], true);
  // "activo" is false because fallo() is true, "cambios" is the number of paths in sucios and
  // "ultima" comes from ultima_pasada. A job with no watcher gets null.
  EXPECT_EQ(publico(vigilado, v)["tiempo_real_estado"], (Json{{"activo", false}, {"cambios", 2}, {"ultima", 50.0}}));
  EXPECT_TRUE(publico(tid, v)["tiempo_real_estado"].is_null());
  m.detener();
}
