/*
 * Drives the recovery routes through an in-process handler. A POST names a folder and either a job
 * or a dump and answers with a key; a GET with that key is then polled until the restore reaches
 * an end phase. The tests share the process-wide RECUPERACIONES() registry with the restore
 * threads, so it is read under its mutex, and the fixture waits for the running restores before a
 * test's data goes away. Refused requests must answer 400 and leave the registry as it was.
 */
#include "server/recuperacion.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/db.h"
#include "comun/comun.h"
#include "server/formularios.h"

using namespace tresol;
using namespace tresol::server;
namespace fs = std::filesystem;

namespace {

class Recuperacion : public pruebas::ConDatos {
 protected:
  Manejador m{datos.rutas().STATIC};
  // Id of the job that SetUp inserts; the requests that should be accepted for a job use it.
  int64_t tid = 0;

  void SetUp() override {
    registrar_formularios(m);
    fs::create_directories(datos.carpeta() / "dst");
    // The destination goes in first because the value this insert returns becomes the job's
    // destino_id.
    const int64_t did = base::ejecutar(
        "INSERT INTO destinos (nombre, tipo, config, creado) VALUES ('Disco', 'local', ?, 1)",
        {Json{{"ruta", (datos.carpeta() / "dst").string()}}.dump()});
    tid = base::ejecutar("INSERT INTO trabajos (nombre, destino_id, creado) VALUES ('Alfa', ?, 1)", {did});
  }

  // Hands one request straight to the handler, with no socket, and returns the status with the
  // parsed body. A null cuerpo leaves the request body empty, as the GET calls do.
  std::pair<int, Json> pedir(const std::string& metodo, const std::string& destino, const Json& cuerpo = nullptr) {
    Peticion p;
    p.metodo = metodo;
    p.destino = destino;
    p.cabeceras = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}, {"X-Tresol", "1"}};
    if (!cuerpo.is_null()) p.cuerpo = cuerpo.dump();
    const Respuesta r = m.atender(p);
    return {r.codigo, json_leer(r.cuerpo)};
  }

  // Restore threads use the store of this test: none may outlive it.
  void TearDown() override {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto& r = RECUPERACIONES();
    for (;;) {
      {
        // The lock ends with this inner block, before the sleep, so a restore that needs the mutex
        // can take it between two polls.
        std::lock_guard<std::mutex> l(r.mutex);
        if (r.en_curso == 0) return;
      }
      if (std::chrono::steady_clock::now() > limite) {
        ADD_FAILURE() << "quedan recuperaciones en marcha";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The registry belongs to the process, so the tests compare this count before and after instead
  // of expecting a fixed number.
  size_t registradas() {
    auto& r = RECUPERACIONES();
    std::lock_guard<std::mutex> l(r.mutex);
    return r.mapa.size();
  }

  // The restore's record once it has ended (every restore of these tests
  // ends quickly: there is nothing to copy).
  Json final(const std::string& clave) {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Json r;
    do {
      // An unknown key answers "Desconocida", which is not an end phase, so a wrong key here polls
      // until the 20 s are over and then fails.
      r = pedir("GET", "/api/recuperacion?clave=" + clave).second;
      if (r["fase"] == "Error" || r["fase"] == motor::FASE_TERMINADO) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < limite);
    ADD_FAILURE() << "la recuperación no termina: " << r.dump();
    return r;
  }
};

TEST_F(Recuperacion, RechazosSinRegistrarNada) {
  // The third row has both an unknown job and an empty folder and expects the job's message, so
  // the job is looked up before the folder is judged. A volcado_id of 0 gets that same message.
  const struct {
    Json cuerpo;
    std::string error;
  } casos[] = {
      {{{"volcado_id", 3}, {"carpeta", "   "}}, "Elige la carpeta donde dejar la copia de la base de datos."},
      {{{"volcado_id", "7"}}, "Elige la carpeta donde dejar la copia de la base de datos."},
      {{{"trabajo_id", 999}, {"carpeta", ""}}, "Esa copia no existe."},
      {{{"volcado_id", 0}, {"carpeta", "/tmp"}}, "Esa copia no existe."},
      {{{"trabajo_id", tid}, {"carpeta", " \t"}}, "Elige la carpeta donde dejar los ficheros recuperados."},
      {{{"trabajo_id", "uno"}, {"carpeta", "/tmp"}}, "«uno» no es un número entero."},
  };
  const size_t antes = registradas();
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cuerpo.dump());
    const auto [estado, r] = pedir("POST", "/api/recuperar", c.cuerpo);
    EXPECT_EQ(estado, 400);
    EXPECT_EQ(r, (Json{{"error", c.error}}));
  }
  // A folder that cannot be made: a plain file stands where a parent should be.
  pruebas::escribir(datos.carpeta() / "fichero", "x");
  const auto [estado, r] = pedir("POST", "/api/recuperar",
                                 {{"trabajo_id", tid}, {"carpeta", (datos.carpeta() / "fichero" / "sub").string()}});
  EXPECT_EQ(estado, 400) << r.dump();
  EXPECT_EQ(registradas(), antes);

  // No parameter, an empty key and a well-formed key that nobody was given all answer 200 with an
  // unknown phase, not an error.
  for (const std::string consulta : {"", "?clave=", "?clave=000000000000"})
    EXPECT_EQ(pedir("GET", "/api/recuperacion" + consulta), (std::pair<int, Json>{200, {{"fase", "Desconocida"}}}));
}

TEST_F(Recuperacion, VariasASuVezSeSiguenPorClave) {
  const fs::path trabajo = datos.carpeta() / "vuelta" / "de" / "trabajo";
  const fs::path volcado = datos.carpeta() / "vuelta" / "volcado";
  // The first folder has blanks to trim. The second body names a job that does not exist, so it is
  // accepted only if volcado_id wins over trabajo_id. The third has an unreadable dump id, which
  // is accepted here and fails later in its record, while an unreadable trabajo_id is refused at
  // once.
  const Json cuerpos[] = {
      {{"trabajo_id", tid}, {"carpeta", "  " + trabajo.string() + " "}},
      {{"volcado_id", 4242}, {"trabajo_id", 999}, {"carpeta", volcado.string()}},
      {{"volcado_id", "abc"}, {"carpeta", volcado.string()}},
  };
  std::vector<std::string> claves;
  for (const auto& c : cuerpos) {
    const auto [estado, r] = pedir("POST", "/api/recuperar", c);
    ASSERT_EQ(estado, 200) << r.dump();
    ASSERT_EQ(r.size(), 1u);
    const std::string clave = r["clave"].get<std::string>();
    EXPECT_EQ(clave.size(), 12u);
    EXPECT_EQ(clave.find_first_not_of("0123456789abcdef"), std::string::npos) << clave;
    claves.push_back(clave);
  }
  // The folders exist, parents included, once the answer is there.
  EXPECT_TRUE(fs::is_directory(trabajo));
  EXPECT_TRUE(fs::is_directory(volcado));
  // The set drops duplicates, so a size of 3 proves that the keys differ.
  EXPECT_EQ(std::set<std::string>(claves.begin(), claves.end()).size(), 3u);

  const Json t = final(claves[0]);
  EXPECT_EQ(t["fase"], motor::FASE_TERMINADO) << t.dump();
  EXPECT_EQ(t["carpeta"], trabajo.string());
  EXPECT_EQ(t["errores"], 0);

  const Json v = final(claves[1]);
  EXPECT_EQ(v["fase"], "Error");
  EXPECT_EQ(v["ultimo_error"], motor::MENSAJE_VOLCADO_NO_EXISTE);
  EXPECT_EQ(v["total"], 1);

  const Json x = final(claves[2]);
  EXPECT_EQ(x["fase"], "Error");
  EXPECT_EQ(x["ultimo_error"], "«abc» no es un número entero.");
  EXPECT_EQ(x["carpeta"], volcado.string());
}

TEST_F(Recuperacion, LaCarpetaSeRecortaDeCualquierBlancoYHaDeSerCompleta) {
  const std::string trabajo = "Elige la carpeta donde dejar los ficheros recuperados.";
  const std::string volcado = "Elige la carpeta donde dejar la copia de la base de datos.";
  const size_t antes = registradas();
  // Apart from the tab and space in the last one, these are Unicode blanks of several bytes in
  // UTF-8, which a byte-by-byte isspace would miss.
  for (const std::string b : {"\u00A0", "\u3000", "\u2003", "\u202F", "\u2028", "\t\u00A0 "}) {
    SCOPED_TRACE(::testing::PrintToString(b));
    // Blank or relative folders would restore into the program's working folder.
    for (const std::string& carpeta : std::vector<std::string>{b, b + "vuelta" + b, "vuelta/de", "." + b, b + ".." + b}) {
      SCOPED_TRACE(carpeta);
      const auto [e1, r1] = pedir("POST", "/api/recuperar", {{"trabajo_id", tid}, {"carpeta", carpeta}});
      EXPECT_EQ(e1, 400);
      EXPECT_EQ(r1, (Json{{"error", trabajo}}));
      const auto [e2, r2] = pedir("POST", "/api/recuperar", {{"volcado_id", 5}, {"carpeta", carpeta}});
      EXPECT_EQ(e2, 400);
      EXPECT_EQ(r2, (Json{{"error", volcado}}));
    }
  }
  EXPECT_EQ(registradas(), antes);

  // A complete folder with blanks around it is used trimmed.
  const fs::path destino = datos.carpeta() / "vuelta" / "aquí";
  const auto [estado, r] =
      pedir("POST", "/api/recuperar", {{"trabajo_id", tid}, {"carpeta", "\u3000" + destino.string() + "\u00A0"}});
  ASSERT_EQ(estado, 200) << r.dump();
  EXPECT_TRUE(fs::is_directory(destino));
  EXPECT_EQ(final(r["clave"].get<std::string>())["carpeta"], destino.string());
}

}  // namespace
