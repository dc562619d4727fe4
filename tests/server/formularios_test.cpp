/*
 * Exercises the handlers that save and test destinations, save backup jobs and list databases, by
 * posting JSON to a request handler in memory and then reading the stored rows back. A fixture
 * registers the form routes, swaps the "ftp" kind for a recording fake and feeds service detection
 * a fixed list, and undoes both replacements after each test. Answers are checked for status and
 * exact Spanish text, since the wording also shows which check fired first. Refused saves are
 * followed by a comparison with the table as it was, to show that nothing was written. The tests
 * add rows as they go, so counts are taken just before the step they judge.
 */
#include "server/formularios.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/db.h"
#include "base/secretos.h"
#include "base/texto_ruta.h"
#include "basesdatos/deteccion.h"
#include "comun/comun.h"
#include "destinos/destino.h"

using namespace tresol;
using namespace tresol::server;
namespace fs = std::filesystem;

namespace {

// What the fake FTP kind was handed, and whether it was closed.
struct Visto {
  // One entry per object built, in order of construction, so its size also tells how many
  // destinations a request created.
  std::vector<Json> configs;
  int cerrados = 0;
  std::optional<std::string> fallo;  // probar raises this
};

// A destination whose file operations do nothing. It writes what it sees into a shared Visto
// because the request destroys the destination object before the test can look at it.
class FtpFalso : public destinos::Destino {
 public:
  // Recording happens at construction, so the entry is the configuration exactly as the factory
  // received it, even if probar later throws.
  FtpFalso(std::shared_ptr<Visto> v, Json c) : v_(std::move(v)) { v_->configs.push_back(std::move(c)); }
  std::string probar() override {
    // ErrorDestino is the error kind whose text ends up in the 400 answer, as the failing test of
    // a stored destination checks further down.
    if (v_->fallo) throw destinos::ErrorDestino(*v_->fallo);
    return "Conectado.";
  }
  void cerrar() override { ++v_->cerrados; }

 protected:
  void _subir(const fs::path&, const std::string&, std::optional<double>) override {}
  void _descargar(const std::string&, const fs::path&) override {}
  void _borrar(const std::string&) override {}

 private:
  std::shared_ptr<Visto> v_;
};

// Shared fixture of the tests here. The handler, the fake's record and the two origin folders are
// created anew for each test, as GoogleTest builds a new fixture object every time.
class Formularios : public pruebas::ConDatos {
 protected:
  Manejador m{datos.rutas().STATIC};
  // Held by shared_ptr because the registered factory and each FtpFalso keep their own reference
  // to it.
  std::shared_ptr<Visto> visto = std::make_shared<Visto>();
  fs::path a, b;

  void SetUp() override {
    registrar_formularios(m);
    // The factory captures visto by value rather than this, so it does not depend on the fixture
    // object staying alive.
    destinos::registrar("ftp", [v = visto](const Json& c, std::optional<int64_t>) {
      return std::make_unique<FtpFalso>(v, c);
    });
    // escribir gives back the path of the file, and parent_path turns it into the folder "origen",
    // which is what the jobs use as their origin.
    a = pruebas::escribir(datos.carpeta() / "origen" / "a.txt", "a").parent_path();
    // A client that lists one database named after the password it was given.
    const fs::path cliente = pruebas::escribir(datos.carpeta() / "stub" / "bin" / "mysql",
                                               "#!/bin/sh\n"
                                               "p=$(tr -d '\\r' < \"${1#*=}\" | sed -n 's/^password=\"\\(.*\\)\"$/\\1/p')\n"
                                               "printf 'db_%s\\t3\\n' \"$p\"\n");
    // The script must be executable to be run as a program. It strips its first argument up to the
    // first "=", reads the file named there, takes the text of the password="..." line and prints
    // one tab-separated row: with the password guardada the output is db_guardada, a tab and 3.
    // The password that reached the client can thus be read from the database name.
    fs::permissions(cliente, fs::perms::owner_all);
    b = pruebas::escribir(datos.carpeta() / "otro" / "b.txt", "b");
    // The services the detection will see: a running MySQL, a stopped one, a named SQL Server
    // instance, a MySQL whose folder holds the script above, and a PostgreSQL. A test picks one by
    // engine and service name, as in "mysql:MySQL80". Only the client script exists on disk for
    // the fourth; its mysqld is just a path.
    const Json filas = Json::array(
        {Json{{"Name", "MySQL80"}, {"State", "Running"}, {"PathName", "/opt/mysql/bin/mysqld --port=3307"}},
         Json{{"Name", "MySQLParado"}, {"State", "Stopped"}, {"PathName", "/opt/mysql/bin/mysqld --port=3308"}},
         Json{{"Name", "MSSQL$SQLEXPRESS"}, {"State", "Running"}, {"PathName", "\"C:\\x\\sqlservr.exe\" -sSQLEXPRESS"}},
         Json{{"Name", "MySQLStub"}, {"State", "Running"},
              {"PathName", (datos.carpeta() / "stub" / "bin" / "mysqld").string() + " --port=3309"}},
         Json{{"Name", "postgresql-x64-15"}, {"State", "Running"}, {"PathName", "/opt/pg/bin/postgres"}}});
    // The list is captured by value because the local variable is gone once SetUp returns, while
    // detection may ask for it during any later request.
    basesdatos::usar_deteccion(std::make_shared<basesdatos::Deteccion>([filas] { return filas; }));
  }
  // Both replacements live outside the fixture object, so without this step the next test in the
  // same process could meet a factory that still records into this test's visto.
  void TearDown() override {
    destinos::registrar("ftp", {});
    basesdatos::usar_deteccion(nullptr);
  }

  // status and answer of a POST
  std::pair<int, Json> post(const std::string& ruta, const Json& cuerpo) {
    // The request is built by hand and given straight to the handler, so no port or socket is
    // needed and the answer is ready when the call returns.
    Peticion p;
    p.metodo = "POST";
    p.destino = "/api/" + ruta;
    p.cabeceras = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}, {"X-Tresol", "1"}};
    p.cuerpo = cuerpo.dump();
    const Respuesta r = m.atender(p);
    return {r.codigo, json_leer(r.cuerpo)};
  }
  // Gives null when there is no such row. The config column holds JSON text and is parsed here, so
  // tests compare its values instead of its spacing.
  Json destino_guardado(int64_t id) {
    auto f = base::fila("SELECT * FROM destinos WHERE id=?", {id});
    if (!f) return nullptr;
    Json r = *f;
    r["config"] = json_leer((*f)["config"].get<std::string>());
    return r;
  }
  // A table name cannot be a bound parameter, hence the concatenation; callers pass literals. A
  // COUNT query returns one row even for an empty table, so the optional can be dereferenced
  // directly.
  int64_t cuantas(const std::string& tabla) {
    return (*base::fila("SELECT COUNT(*) AS n FROM " + tabla))["n"].get<int64_t>();
  }
  // Each call saves without an id and so adds a new row, even though the folder is the same. The
  // index test relies on this to get two destinations with different ids.
  int64_t destino_local() {
    return post("destinos/guardar", {{"tipo", "local"}, {"config", {{"ruta", (datos.carpeta() / "dst").string()}}}})
        .second["id"]
        .get<int64_t>();
  }
};

TEST_F(Formularios, DestinoGuardadoComoTabla) {
  // Inserted directly, not through the form, so that creado has the known value 7 and the row
  // already holds an encrypted password and a port before its kind is changed below.
  const int64_t ftp = base::ejecutar(
      "INSERT INTO destinos(nombre, tipo, config, creado) VALUES('F', 'ftp', ?, 7)",
      {Json{{"servidor", "ftp.x"}, {"usuario", "ana"}, {"clave", base::cifrar("vieja")}, {"carpeta", "c"}, {"puerto", 2121}}
           .dump()});
  struct Caso {
    Json cuerpo;
    int estado;
    Json esperado;  // error text, or {tipo, nombre, config (subset)}
  };
  // In the first accepted case the path "  //nas/copias " is trimmed and, being a network path,
  // turns the posted kind "local" into "red", while the default name is still the one for a local
  // disk. A plain path posted as "red" keeps its kind. In the last case the client_secret_guardada
  // flag must not reach the stored config.
  const Caso casos[] = {
      {{{"nombre", "X"}}, 400, "Elige el tipo de destino."},
      {{{"tipo", "nas"}}, 400, "Elige el tipo de destino."},
      {{{"tipo", "local"}, {"config", {{"ruta", "   "}}}}, 400, "Elige la carpeta de destino."},
      {{{"tipo", "red"}}, 400, "Elige la carpeta de destino."},
      {{{"tipo", "local"}, {"config", {{"ruta", "  //nas/copias "}}}},
       200,
       {{"tipo", "red"}, {"nombre", "Disco local o USB"}, {"config", {{"ruta", "//nas/copias"}}}}},
      {{{"tipo", "red"}, {"nombre", "  Mío "}, {"config", {{"ruta", "/srv/copias"}}}},
       200,
       {{"tipo", "red"}, {"nombre", "Mío"}, {"config", {{"ruta", "/srv/copias"}}}}},
      {{{"tipo", "gdrive"}, {"nombre", "Ñandú"}, {"config", {{"client_id", "cid"}, {"client_secret_guardada", true}}}},
       200,
       {{"tipo", "gdrive"}, {"nombre", "Ñandú"}, {"config", {{"client_id", "cid"}}}}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cuerpo.dump());
    // Taken again for each case because the accepted ones add a row.
    const int64_t antes = cuantas("destinos");
    const auto [estado, r] = post("destinos/guardar", c.cuerpo);
    ASSERT_EQ(estado, c.estado) << r.dump();
    if (estado != 200) {
      EXPECT_EQ(r["error"], c.esperado);
      EXPECT_EQ(cuantas("destinos"), antes);
      continue;
    }
    const Json fila = destino_guardado(r["id"].get<int64_t>());
    EXPECT_EQ(fila["tipo"], c.esperado["tipo"]);
    EXPECT_EQ(fila["nombre"], c.esperado["nombre"]);
    // The whole object is compared, so an extra key left in the stored config fails the case as
    // surely as a missing one.
    EXPECT_EQ(fila["config"], c.esperado["config"]);
    EXPECT_EQ(r["nombre"], c.esperado["nombre"]);
  }

  // The kind changes; the FTP keys stay beside the new folder, creado stays.
  const Json antes = destino_guardado(ftp);
  auto [estado, r] = post("destinos/guardar", {{"id", ftp}, {"tipo", "local"}, {"config", {{"ruta", "/copias"}}}});
  ASSERT_EQ(estado, 200) << r.dump();
  Json fila = destino_guardado(ftp);
  EXPECT_EQ(fila["tipo"], "local");
  // The JSON library compares numbers by value, so this holds whether the column comes back as an
  // integer or as a real.
  EXPECT_EQ(fila["creado"], 7.0);
  // The expected config is the old one plus ruta: saving merges the posted keys into what is
  // stored instead of replacing it.
  Json esperado = antes["config"];
  esperado["ruta"] = "/copias";
  EXPECT_EQ(fila["config"], esperado);

  // A deleted row's id makes a new row.
  base::ejecutar("DELETE FROM destinos WHERE id=?", {ftp});
  std::tie(estado, r) = post("destinos/guardar", {{"id", ftp}, {"tipo", "local"}, {"config", {{"ruta", "/z"}}}});
  ASSERT_EQ(estado, 200);
  EXPECT_NE(r["id"], ftp);
}

TEST_F(Formularios, SecretosAlGuardarYAlProbar) {
  auto [estado, r] = post("destinos/guardar", {{"tipo", "ftp"},
                                               {"config",
                                                {{"servidor", "ftp.x"},
                                                 {"usuario", "ana"},
                                                 {"clave", "s3creto"},
                                                 {"carpeta", "copias"},
                                                 {"clave_guardada", true}}}});
  ASSERT_EQ(estado, 200) << r.dump();
  const int64_t id = r["id"].get<int64_t>();
  // The answer carries only a flag saying that a password is stored; neither the plain nor the
  // protected text goes back to the browser.
  EXPECT_EQ(r["config"].value("clave_guardada", false), true);
  EXPECT_FALSE(r["config"].contains("clave"));
  Json cfg = destino_guardado(id)["config"];
  // Kept as stored, still protected, so the later checks can tell that the very same text remained
  // in the row.
  const std::string protegida = cfg["clave"].get<std::string>();
  EXPECT_EQ(base::descifrar(protegida), "s3creto");
  // Searches the raw row, not the parsed config, so the plain password would be found wherever in
  // the text it had been written.
  EXPECT_EQ(base::fila("SELECT config FROM destinos WHERE id=?", {id})->dump().find("s3creto"), std::string::npos);
  EXPECT_FALSE(cfg.contains("clave_guardada"));

  // Saved again with an empty password and an emptied folder.
  std::tie(estado, r) = post("destinos/guardar", {{"id", id}, {"tipo", "ftp"}, {"config", {{"clave", ""}, {"carpeta", ""}}}});
  ASSERT_EQ(estado, 200);
  cfg = destino_guardado(id)["config"];
  // An empty password means "keep the stored one", whereas an empty folder is a real value and
  // replaces "copias". The server was not posted at all and stays too.
  EXPECT_EQ(cfg["clave"], protegida);
  EXPECT_EQ(cfg["carpeta"], "");
  EXPECT_EQ(cfg["servidor"], "ftp.x");

  // Which password each test hands to the destination (revealed by crear).
  const Json mismo{{"servidor", "ftp.x"}, {"usuario", "ana"}, {"clave", ""}};
  Json otro_servidor = mismo;
  otro_servidor["servidor"] = "ftp.ajeno";
  Json otro_usuario = mismo;
  otro_usuario["usuario"] = "eva";
  // The stored destination has no port, so giving one counts as a different address, even with the
  // same server and user.
  Json otro_puerto = mismo;
  otro_puerto["puerto"] = 2121;
  // Another server with a typed password: what is typed is used as it stands, whatever the stored
  // address is.
  Json nueva = otro_servidor;
  nueva["clave"] = "tecleada";
  const struct {
    Json cuerpo;
    std::string clave;
  } pruebas[] = {
      {{{"id", id}}, "s3creto"},
      {{{"id", id}, {"tipo", "ftp"}, {"config", mismo}}, "s3creto"},
      {{{"id", id}, {"tipo", "ftp"}, {"config", otro_servidor}}, ""},
      {{{"id", id}, {"tipo", "ftp"}, {"config", otro_usuario}}, ""},
      {{{"id", id}, {"tipo", "ftp"}, {"config", otro_puerto}}, ""},
      {{{"id", id}, {"tipo", "ftp"}, {"config", nueva}}, "tecleada"},
      {{{"tipo", "ftp"}, {"config", mismo}}, ""},
  };
  // The stored password is filled in only when the id is given and server, user and port match the
  // stored ones. For ftp.ajeno with an empty password the fake must receive "", so the saved
  // password does not travel to a server it was not saved for.
  for (const auto& p : pruebas) {
    SCOPED_TRACE(p.cuerpo.dump());
    // Cleared so that configs[0] belongs to this case. The close counter is not reset, so it is
    // compared with its value just before the request.
    visto->configs.clear();
    const int cerrados = visto->cerrados;
    std::tie(estado, r) = post("destinos/probar", p.cuerpo);
    ASSERT_EQ(estado, 200) << r.dump();
    EXPECT_EQ(r, (Json{{"ok", true}, {"mensaje", "Conectado."}}));
    ASSERT_EQ(visto->configs.size(), 1u);
    // With the default, a missing password and an empty one count as the same.
    EXPECT_EQ(visto->configs[0].value("clave", ""), p.clave);
    EXPECT_EQ(visto->cerrados, cerrados + 1);
  }
  EXPECT_EQ(destino_guardado(id)["config"]["clave"], protegida);  // a test stores nothing

  // A failing test is an error answer, and the object was closed.
  visto->fallo = "No se puede conectar con ftp.x.";
  const int cerrados = visto->cerrados;
  std::tie(estado, r) = post("destinos/probar", {{"id", id}});
  EXPECT_EQ(estado, 400);
  EXPECT_EQ(r, (Json{{"error", "No se puede conectar con ftp.x."}}));
  EXPECT_EQ(visto->cerrados, cerrados + 1);

  // In turn: an id without a row, a config without a kind, and a kind nobody registered. Only the
  // last has a name to report, so its message differs.
  const struct {
    Json cuerpo;
    std::string error;
  } malos[] = {
      {{{"id", 999}}, "Destino no válido."},
      {{{"config", {{"ruta", "/x"}}}}, "Destino no válido."},
      {{{"tipo", "nube"}, {"config", {{"a", 1}}}}, "Tipo de destino desconocido: nube"},
  };
  for (const auto& p : malos) {
    std::tie(estado, r) = post("destinos/probar", p.cuerpo);
    EXPECT_EQ(estado, 400);
    EXPECT_EQ(r["error"], p.error);
  }
}

// Origins are the user's own names, UTF-8 on every platform.
TEST_F(Formularios, UnOrigenConAcentosSeGuarda) {
  const fs::path o = pruebas::escribir(datos.carpeta() / base::ruta_de("Año ñandú") / "f.txt", "x").parent_path();
  const auto [estado, r] =
      post("trabajos/guardar", {{"nombre", "N"}, {"origenes", {base::texto_de(o)}}, {"destino_id", destino_local()}});
  ASSERT_EQ(estado, 200) << r.dump();
  // The column holds the list as JSON text, so the expected value is dumped as well. The dump
  // leaves accented letters as UTF-8 instead of escaping them.
  EXPECT_EQ((*base::fila("SELECT origenes FROM trabajos WHERE id=?", {r["id"]}))["origenes"],
            Json::array({base::texto_de(o)}).dump());
}

TEST_F(Formularios, TrabajoValoresYErrores) {
  const int64_t dst = destino_local();
  const std::string oa = a.string(), ob = b.string();
  // Of the four origins only the first counts: it is trimmed, and the empty, blank and null ones
  // are dropped. The blanks around the name test the same trimming.
  const Json base_form{{"nombre", " Fotos "}, {"origenes", {"  " + oa + " ", "", "  ", nullptr}}, {"destino_id", dst}};
  struct Caso {
    Json extra;          // keys laid over the base form
    std::string columna;  // a column of the stored row ...
    Json valor;           // ... and its value
  };
  // For the interval, 0 counts as not given and becomes the default 5, while other values are
  // limited to 1 to 1440: -3 gives 1 and 2000 gives 1440. Text is trimmed and read as a number,
  // and 7.9 is cut to 7. An unknown job kind falls back to "ficheros" with an empty bd.
  const Caso casos[] = {
      {{}, "nombre", "Fotos"},
      {{}, "origenes", Json::array({oa}).dump()},
      {{}, "intervalo_min", 5},
      {{{"intervalo_min", 0}}, "intervalo_min", 5},
      {{{"intervalo_min", -3}}, "intervalo_min", 1},
      {{{"intervalo_min", 2000}}, "intervalo_min", 1440},
      {{{"intervalo_min", " 15 "}}, "intervalo_min", 15},
      {{{"intervalo_min", 7.9}}, "intervalo_min", 7},
      {{}, "activo", 1},
      {{{"activo", false}}, "activo", 0},
      {{{"borrar_en_destino", true}}, "borrar_en_destino", 1},
      {{{"tiempo_real", true}}, "tiempo_real", 1},
      {{}, "compresion", "max"},
      {{{"compresion", "ninguna"}}, "compresion", "ninguna"},
      {{{"exclusiones", {" *.tmp ", "", "  "}}}, "exclusiones", "[\"*.tmp\"]"},
      {{}, "programacion", "{\"tipo\": \"manual\"}"},
      {{}, "proxima", nullptr},
      {{{"tipo", "otro"}}, "bd", "{}"},
      {{{"tipo", "otro"}}, "tipo", "ficheros"},
      {{{"carpeta_destino", " Año/fotos "}}, "carpeta_destino", "Año/fotos"},
  };
  for (const auto& c : casos) {
    Json form = base_form;
    // An empty {} in the table becomes a null value, and update throws on anything but an object,
    // so those cases use the base form unchanged.
    if (c.extra.is_object()) form.update(c.extra);
    SCOPED_TRACE(form.dump());
    const auto [estado, r] = post("trabajos/guardar", form);
    ASSERT_EQ(estado, 200) << r.dump();
    const auto fila = base::fila("SELECT * FROM trabajos WHERE id=?", {r["id"]});
    ASSERT_TRUE(fila);
    EXPECT_EQ((*fila)[c.columna], c.valor);
    EXPECT_EQ(r["nombre"], "Fotos");
  }

  // A daily schedule gets its next time at the moment of saving.
  Json form = base_form;
  form["programacion"] = {{"tipo", "diaria"}, {"hora", "20:00"}};
  auto [estado, r] = post("trabajos/guardar", form);
  ASSERT_EQ(estado, 200) << r.dump();
  const Json proxima = (*base::fila("SELECT proxima FROM trabajos WHERE id=?", {r["id"]}))["proxima"];
  ASSERT_TRUE(proxima.is_number());
  EXPECT_GT(proxima.get<double>(), base::ahora());
  // The next 20:00 is at most a day away; the extra second leaves room for rounding.
  EXPECT_LT(proxima.get<double>(), base::ahora() + 86401);

  // Refusals, in the order of the checks; none writes anything.
  const int64_t t = r["id"].get<int64_t>();
  // Several cases have two faults at once to fix the order: the blank name wins over the missing
  // origin, and the database server is checked before the destination. With two missing paths only
  // the first is named, already trimmed. Adding 50 or 100 to a real id gives one without a row;
  // for a job that is an error, while a destination would be saved as new.
  const struct {
    Json cuerpo;
    std::string error;
  } malos[] = {
      {{{"nombre", "  "}, {"origenes", {"/no/existe"}}}, "Pon un nombre a la copia."},
      {{{"nombre", "X"}, {"origenes", {" ", ""}}}, "Elige al menos una carpeta o fichero para copiar."},
      {{{"nombre", "X"}, {"tipo", "bd"}, {"bd", {{"servidor_clave", "mysql:Nada"}}}}, "Elige el servidor de bases de datos."},
      {{{"nombre", "X"}, {"tipo", "bd"}, {"bd", {{"servidor_clave", "postgresql:postgresql-x64-15"}}}},
       "Elige el servidor de bases de datos."},
      {{{"nombre", "X"}, {"origenes", {oa}}}, "Elige el destino."},
      {{{"nombre", "X"}, {"origenes", {oa}}, {"destino_id", dst + 50}}, "Elige el destino."},
      {{{"nombre", "X"}, {"origenes", {oa, " /no/uno ", "/no/dos"}}, {"destino_id", dst}}, "No existe: /no/uno"},
      {{{"id", t + 100}, {"nombre", "X"}, {"origenes", {oa}}, {"destino_id", dst}}, "Esa copia no existe."},
      {{{"nombre", "X"}, {"origenes", {oa}}, {"destino_id", dst}, {"intervalo_min", "diez"}}, "«diez» no es un número entero."},
  };
  // The full contents are kept, not just the count, so a refused save that altered an existing row
  // would show as well.
  const Json antes = base::filas("SELECT * FROM trabajos");
  for (const auto& c : malos) {
    SCOPED_TRACE(c.cuerpo.dump());
    const auto [e, res] = post("trabajos/guardar", c.cuerpo);
    EXPECT_EQ(e, 400);
    EXPECT_EQ(res["error"], c.error);
  }
  EXPECT_EQ(Json(base::filas("SELECT * FROM trabajos")), antes);
}

// Blanks a typed or pasted text may carry at its ends, beside ASCII's.
const char* const BLANCOS_UNICODE[] = {"\u00A0", "\u3000", "\u2003", "\u202F", "\u2028", "\u205F", "\u0085", "\t\u00A0 "};

TEST_F(Formularios, LosTextosSeRecortanDeCualquierBlanco) {
  const int64_t dst = destino_local();
  const std::string oa = a.string();
  // Copied into a std::string so that + can join it with other text. Inside the loop this b hides
  // the fixture's path of the same name.
  for (const std::string b : BLANCOS_UNICODE) {
    // Printed in quotes because a bare blank would be invisible in the failure message.
    SCOPED_TRACE(::testing::PrintToString(b));
    // The job form: name, origins, exclusions, folder and whole numbers.
    const Json form{{"nombre", b + "Fotos" + b},
                    {"origenes", {b + oa + b, b}},
                    {"exclusiones", {b + "*.tmp" + b, b}},
                    {"carpeta_destino", b + "Año/fotos" + b},
                    {"intervalo_min", b + "15" + b},
                    {"destino_id", dst}};
    const auto [estado, r] = post("trabajos/guardar", form);
    ASSERT_EQ(estado, 200) << r.dump();
    const auto fila = *base::fila("SELECT * FROM trabajos WHERE id=?", {r["id"]});
    EXPECT_EQ(fila["nombre"], "Fotos");
    EXPECT_EQ(fila["origenes"], Json::array({oa}).dump());
    EXPECT_EQ(fila["exclusiones"], "[\"*.tmp\"]");
    EXPECT_EQ(fila["carpeta_destino"], "Año/fotos");
    EXPECT_EQ(fila["intervalo_min"], 15);

    // The destination form: name and folder.
    const std::string ruta = (datos.carpeta() / "dst").string();
    const auto [e2, d] =
        post("destinos/guardar", {{"tipo", "local"}, {"nombre", b + "Disco" + b}, {"config", {{"ruta", b + ruta + b}}}});
    ASSERT_EQ(e2, 200) << d.dump();
    EXPECT_EQ(d["nombre"], "Disco");
    EXPECT_EQ(destino_guardado(d["id"].get<int64_t>())["config"]["ruta"], ruta);

    // Only blanks: as if nothing was typed.
    const int64_t trabajos = cuantas("trabajos"), destinos = cuantas("destinos");
    // The third case is not blank: it is a missing path with blanks around it, and the message
    // must show it without them.
    const struct {
      const char* ruta;
      Json cuerpo;
      std::string error;
    } vacios[] = {
        {"trabajos/guardar", {{"nombre", b}, {"origenes", {oa}}, {"destino_id", dst}}, "Pon un nombre a la copia."},
        {"trabajos/guardar", {{"nombre", "X"}, {"origenes", {b, b + b}}, {"destino_id", dst}},
         "Elige al menos una carpeta o fichero para copiar."},
        {"trabajos/guardar", {{"nombre", "X"}, {"origenes", {b + "/no/existe" + b}}, {"destino_id", dst}},
         "No existe: /no/existe"},
        {"destinos/guardar", {{"tipo", "local"}, {"config", {{"ruta", b}}}}, "Elige la carpeta de destino."},
    };
    for (const auto& c : vacios) {
      SCOPED_TRACE(c.cuerpo.dump());
      const auto [e, res] = post(c.ruta, c.cuerpo);
      EXPECT_EQ(e, 400);
      EXPECT_EQ(res["error"], c.error);
    }
    EXPECT_EQ(cuantas("trabajos"), trabajos);
    EXPECT_EQ(cuantas("destinos"), destinos);
  }
}

TEST_F(Formularios, ElUsuarioDeUnaBaseDeDatosSeRecortaDeCualquierBlanco) {
  const int64_t dst = destino_local();
  for (const std::string b : BLANCOS_UNICODE) {
    SCOPED_TRACE(::testing::PrintToString(b));
    const auto [estado, r] =
        post("trabajos/guardar", {{"nombre", "Bases"},
                                  {"tipo", "bd"},
                                  {"destino_id", dst},
                                  {"bd", {{"servidor_clave", "mysql:MySQL80"}, {"usuario", b + "copias" + b}}}});
    ASSERT_EQ(estado, 200) << r.dump();
    // The bd column is JSON text and has to be parsed before a single field can be read.
    const Json bd = json_leer((*base::fila("SELECT bd FROM trabajos WHERE id=?", {r["id"]}))["bd"].get<std::string>());
    EXPECT_EQ(bd["usuario"], "copias");
  }
}

TEST_F(Formularios, ActivoEsUnNumeroEnteroOFallaSinEscribir) {
  const int64_t dst = destino_local();
  const Json base_form{{"nombre", "Fotos"}, {"origenes", {a.string()}}, {"destino_id", dst}};
  struct Caso {
    Json activo;  // null: the key is left out
    Json guardado;
  };
  // The number is stored as it is, not reduced to 0 or 1: 2 stays 2 and "-1" becomes -1. Fractions
  // are cut towards zero, so 0.9 gives 0 and the job is saved inactive. Leaving the key out gives
  // 1.
  const Caso buenos[] = {{nullptr, 1}, {true, 1}, {false, 0}, {0, 0}, {2, 2}, {0.9, 0}, {1.5, 1}, {" 1 ", 1}, {"-1", -1}};
  for (const auto& c : buenos) {
    Json form = base_form;
    if (!c.activo.is_null()) form["activo"] = c.activo;
    SCOPED_TRACE(form.dump());
    const auto [estado, r] = post("trabajos/guardar", form);
    ASSERT_EQ(estado, 200) << r.dump();
    EXPECT_EQ((*base::fila("SELECT activo FROM trabajos WHERE id=?", {r["id"]}))["activo"], c.guardado);
  }
  // Saving a stored job with a bad value leaves it as it was, too.
  const int64_t t = post("trabajos/guardar", base_form).second["id"].get<int64_t>();
  const Json antes = base::filas("SELECT * FROM trabajos");
  // An explicit null is refused here, unlike a missing key above. The text "1.5" is refused too,
  // although the number 1.5 is accepted.
  for (const Json& malo : {Json(nullptr), Json(""), Json("  "), Json("sí"), Json("1.5"), Json::array({1}),
                           Json::object()}) {
    // Without the id a faulty save would add a row, with it it would change one; the comparison
    // after the loop covers both.
    for (const bool con_id : {false, true}) {
      Json form = base_form;
      form["activo"] = malo;
      form["nombre"] = "Otro";
      if (con_id) form["id"] = t;
      SCOPED_TRACE(form.dump());
      const auto [estado, r] = post("trabajos/guardar", form);
      // Only the refusal is fixed here; some of these values may be reported as a bad request and
      // others as an internal error.
      EXPECT_TRUE(estado == 400 || estado == 500) << estado;
      EXPECT_TRUE(r.contains("error")) << r.dump();
    }
  }
  EXPECT_EQ(Json(base::filas("SELECT * FROM trabajos")), antes);
}

// Values that count as empty, such as false, 0 or [], must get the same answer as a missing kind,
// not a message about an unknown one. The config is filled in so that it cannot be the cause.
TEST_F(Formularios, ProbarSinTipoEsUnDestinoNoValido) {
  for (const Json& tipo : {Json(false), Json(nullptr), Json(0), Json(""), Json::array(), Json::object()}) {
    SCOPED_TRACE(tipo.dump());
    const auto [estado, r] = post("destinos/probar", {{"tipo", tipo}, {"config", {{"ruta", "/tmp"}}}});
    EXPECT_EQ(estado, 400);
    EXPECT_EQ(r, (Json{{"error", "Destino no válido."}}));
  }
  const auto [estado, r] = post("destinos/probar", {{"config", {{"ruta", "/tmp"}}}});
  EXPECT_EQ(estado, 400);
  EXPECT_EQ(r, (Json{{"error", "Destino no válido."}}));
}

TEST_F(Formularios, IndiceOlvidadoSoloAlCambiarDestinoCarpetaOCompresion) {
  const int64_t d1 = destino_local(), d2 = destino_local();
  Json form{{"nombre", "J"}, {"origenes", {a.string()}}, {"destino_id", d1}, {"carpeta_destino", "c"}};
  const int64_t t = post("trabajos/guardar", form).second["id"].get<int64_t>();
  form["id"] = t;
  // Leaves exactly one index row for the job, whether the previous case kept its row or dropped
  // it.
  const auto indexar = [&] {
    base::ejecutar("DELETE FROM ficheros WHERE trabajo_id=?", {t});
    base::ejecutar("INSERT INTO ficheros VALUES (?, 'x', 1, 2, 'x.xz', 1, 5)", {t});
  };
  // The comparison is made after trimming and defaults: "  c  " equals the stored "c", and "max"
  // is what the base form had already been given.
  const struct {
    Json cambio;
    bool olvida;
  } casos[] = {
      {{{"nombre", "Otro"}, {"intervalo_min", 30}}, false},
      {{{"carpeta_destino", "  c  "}}, false},
      {{{"compresion", "max"}}, false},
      {{{"compresion", "ninguna"}}, true},
      {{{"compresion", "ninguna"}, {"carpeta_destino", "d"}}, true},
      {{{"destino_id", d2}}, true},
      {{{"destino_id", std::to_string(d1)}}, true},  // a text never equals the stored number
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cambio.dump());
    // Start every case from the stored job of the base form.
    ASSERT_EQ(post("trabajos/guardar", form).first, 200);
    // Must come after the reset above, because going back from another folder, destination or
    // compression is itself a change that drops the index.
    indexar();
    Json f = form;
    f.update(c.cambio);
    const auto [estado, r] = post("trabajos/guardar", f);
    ASSERT_EQ(estado, 200) << r.dump();
    EXPECT_EQ(cuantas("ficheros"), c.olvida ? 0 : 1);
    EXPECT_EQ(r["id"], t);
  }
  // All those saves carried the id, so they updated one job and never added another.
  EXPECT_EQ(cuantas("trabajos"), 1);
}

TEST_F(Formularios, TrabajoDeBasesDeDatos) {
  const int64_t dst = destino_local();
  // Apart from name, kind and destination, these settings belong to file jobs. They are set to
  // non-default values so the checks below can show that a database job overrides them; the origin
  // does not exist, yet the save is accepted.
  const Json form{{"nombre", "BD"},
                  {"tipo", "bd"},
                  {"destino_id", dst},
                  {"origenes", {"/no/existe"}},
                  {"exclusiones", {"*.x"}},
                  {"compresion", "ninguna"},
                  {"tiempo_real", true},
                  {"borrar_en_destino", true}};
  // Without an id each call adds a new job; with one it updates that job, which is how the rules
  // for the stored password are tested.
  const auto guardar = [&](const Json& bd, std::optional<int64_t> id = std::nullopt) {
    Json f = form;
    f["bd"] = bd;
    if (id) f["id"] = *id;
    const auto [estado, r] = post("trabajos/guardar", f);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a lambda that returns one.
    EXPECT_EQ(estado, 200) << r.dump();
    const auto fila = base::fila("SELECT * FROM trabajos WHERE id=?", {r["id"]});
    Json row = *fila;
    row["bd"] = json_leer(row["bd"].get<std::string>());
    return row;
  };
  Json row = guardar({{"servidor_clave", "mysql:MySQL80"}, {"usuario", " copias "}, {"clave", "pw"}});
  EXPECT_EQ(row["origenes"], "[]");
  EXPECT_EQ(row["exclusiones"], "[]");
  EXPECT_EQ(row["compresion"], "max");
  EXPECT_EQ(row["tiempo_real"], 0);
  EXPECT_EQ(row["borrar_en_destino"], 0);
  EXPECT_EQ(row["tipo"], "bd");
  const std::string protegida = row["bd"]["clave"].get<std::string>();
  EXPECT_EQ(base::descifrar(protegida), "pw");
  // Fields that were not posted get defaults: user authentication, no chosen databases, 7 days and
  // 4 weeks. The port 3307 comes from the --port option in the service's command line.
  Json esperado{{"motor", "mysql"},         {"servidor_clave", "mysql:MySQL80"},
                {"servidor", ""},           {"autenticacion", "usuario"},
                {"usuario", "copias"},      {"clave", protegida},
                // Windows takes the port from the option file only.
                {"puerto", base::ES_WINDOWS ? 3306 : 3307},
                {"bases", Json::array()},
                {"conservar_dias", 7},      {"conservar_semanas", 4}};
  EXPECT_EQ(row["bd"], esperado);
  const int64_t id = row["id"].get<int64_t>();

  // Same server, no password: the stored one stays. Another server: dropped.
  row = guardar({{"servidor_clave", "mysql:MySQL80"}, {"clave", ""}, {"bases", {"a", "", nullptr, "b"}}}, id);
  EXPECT_EQ(row["bd"]["clave"], protegida);
  EXPECT_EQ(row["bd"]["bases"], Json::array({"a", "b"}));
  // The authentication value is case-sensitive: "SQL" is not "sql", so it falls back to "windows".
  // The address .\SQLEXPRESS is built from the instance part of the service name, and there is no
  // port.
  row = guardar({{"servidor_clave", "sqlserver:MSSQL$SQLEXPRESS"}, {"autenticacion", "SQL"}}, id);
  EXPECT_EQ(row["bd"]["clave"], "");
  EXPECT_EQ(row["bd"]["motor"], "sqlserver");
  EXPECT_EQ(row["bd"]["autenticacion"], "windows");
  EXPECT_EQ(row["bd"]["servidor"], ".\\SQLEXPRESS");
  EXPECT_EQ(row["bd"]["puerto"], nullptr);

  // Zero means different things: for days it counts as not given and becomes 7, for weeks it is a
  // valid value and stays 0. Limits are 1 to 365 days and 0 to 104 weeks, and an empty text gives
  // the default. "sql" authentication applies to SQL Server only; MySQL goes back to "usuario".
  const struct {
    Json bd;
    std::string clave;
    Json valor;
  } casos[] = {
      {{{"servidor_clave", "sqlserver:MSSQL$SQLEXPRESS"}, {"autenticacion", "sql"}}, "autenticacion", "sql"},
      {{{"servidor_clave", "mysql:MySQL80"}, {"autenticacion", "sql"}}, "autenticacion", "usuario"},
      {{{"servidor_clave", "mysql:MySQL80"}, {"puerto", "3310"}}, "puerto", 3310},
      {{{"servidor_clave", "mysql:MySQL80"}, {"conservar_dias", 0}}, "conservar_dias", 7},
      {{{"servidor_clave", "mysql:MySQL80"}, {"conservar_dias", 400}}, "conservar_dias", 365},
      {{{"servidor_clave", "mysql:MySQL80"}, {"conservar_dias", -2}}, "conservar_dias", 1},
      {{{"servidor_clave", "mysql:MySQL80"}, {"conservar_semanas", 0}}, "conservar_semanas", 0},
      {{{"servidor_clave", "mysql:MySQL80"}, {"conservar_semanas", ""}}, "conservar_semanas", 4},
      {{{"servidor_clave", "mysql:MySQL80"}, {"conservar_semanas", 200}}, "conservar_semanas", 104},
      {{{"servidor_clave", "mysql:MySQL80"}, {"conservar_semanas", -1}}, "conservar_semanas", 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.bd.dump());
    EXPECT_EQ(guardar(c.bd)["bd"][c.clave], c.valor);
  }
}

// The MySQL client here is a shell script of the test: POSIX by nature.
#ifndef _WIN32
TEST_F(Formularios, ListadoConLaClaveGuardadaOTecleada) {
  const int64_t dst = destino_local();
  const auto trabajo = [&](const std::string& servidor) {
    return post("trabajos/guardar", {{"nombre", "BD"}, {"tipo", "bd"}, {"destino_id", dst},
                                     {"bd", {{"servidor_clave", servidor}, {"clave", "guardada"}}}})
        .second["id"];
  };
  // Two jobs with the same password on different servers, so a password taken from the wrong job
  // would show in the listing.
  const Json mismo = trabajo("mysql:MySQLStub"), otro = trabajo("mysql:MySQL80");
  const Json seccion{{"servidor_clave", "mysql:MySQLStub"}, {"clave", ""}};
  Json tecleada = seccion;
  tecleada["clave"] = "tecleada";
  // The database name reveals which password the client got. The stored one is used only if the
  // job's server is the one being asked; a typed one takes precedence, and "db_" means that an
  // empty password was passed.
  const struct {
    Json cuerpo;
    std::string base;
  } casos[] = {
      {{{"bd", seccion}, {"trabajo_id", mismo}}, "db_guardada"},
      {{{"bd", tecleada}, {"trabajo_id", mismo}}, "db_tecleada"},
      {{{"bd", seccion}, {"trabajo_id", otro}}, "db_"},
      {{{"bd", seccion}}, "db_"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cuerpo.dump());
    const auto [estado, r] = post("bd/probar", c.cuerpo);
    ASSERT_EQ(estado, 200) << r.dump();
    // The inner braces make a list with a single object. The 3 is the second column printed by the
    // script.
    EXPECT_EQ(r, (Json{{"bases", {{{"nombre", c.base}, {"mb", 3}}}}}));
  }
}
#endif

TEST_F(Formularios, ListadoDeBasesRechazado) {
  // A body without a server gets the same answer as an unknown one. A service that is found but
  // stopped is named in its message, and PostgreSQL is refused even though it is running and a
  // password is given.
  const struct {
    Json cuerpo;
    std::string error;
  } casos[] = {
      {Json::object(), "No se encuentra ese servidor de bases de datos en el equipo."},
      {{{"bd", {{"servidor_clave", "mysql:Otro"}}}}, "No se encuentra ese servidor de bases de datos en el equipo."},
      {{{"bd", {{"servidor_clave", "mysql:MySQLParado"}}}},
       "El servicio MySQLParado está parado. Arráncalo para poder copiar sus bases de datos."},
      {{{"bd", {{"servidor_clave", "postgresql:postgresql-x64-15"}, {"clave", "x"}}}},
       "Este tipo de base de datos todavía no se puede copiar."},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cuerpo.dump());
    const auto [estado, r] = post("bd/probar", c.cuerpo);
    EXPECT_EQ(estado, 400);
    EXPECT_EQ(r["error"], c.error);
  }
}

}  // namespace
