// The mirror copy run on real files and a folder destination, through the
// run lifecycle: what is copied, skipped, deleted and kept, the retries of one
// file, the run's own failures and the job index it leaves.
#include "motor/copia.h"

#include <gtest/gtest.h>
#include <lzma.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ayudas.h"
#include "base/ajustes.h"
#include "base/rutas.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "destinos/carpeta.h"
#include "destinos/destino.h"
#include "destinos/https.h"
#include "motor/indice.h"
#include "motor/motor.h"
#include "motor/recorrido.h"
#include "motor/preparar.h"

namespace fs = std::filesystem;

namespace tresol::pruebas {
namespace {

using motor::FichaEjecucion;
using motor::Incidencia;
using motor::Motor;
using motor::Solo;

// Text that xz shrinks well.
std::string texto(size_t tam, char semilla = 'a') {
  std::string r;
  while (r.size() < tam) r += std::string("línea de datos ") + semilla + " " + std::to_string(r.size()) + "\n";
  r.resize(tam);
  return r;
}

std::string descomprimir(const fs::path& p) {
  const std::string datos = leer(p);
  std::string fuera(64 << 20, '\0');
  uint64_t limite = UINT64_MAX;
  size_t en = 0, sale = 0;
  const lzma_ret r = lzma_stream_buffer_decode(
      &limite, 0, nullptr, reinterpret_cast<const uint8_t*>(datos.data()), &en, datos.size(),
      reinterpret_cast<uint8_t*>(fuera.data()), &sale, fuera.size());
  EXPECT_EQ(r, LZMA_OK) << p;
  fuera.resize(sale);
  return fuera;
}

// ---- A destination kind that fails on request ---------------------------------------

// What the fake kind is told and what it saw; shared by every object of a test.
struct Control {
  std::mutex mutex;
  int fallos_subida = 0;                 // uploads of files that fail first
  std::function<void()> fallo;           // throws the failure of a failing upload
  std::function<bool(const std::string& rel)> falla;  // also: every upload of these fails
  bool indice_falla = false;
  std::function<void(const std::string& rel)> tras_subir;
  std::function<void()> al_descargar;    // before each download
  std::set<std::thread::id> hilos;       // threads that uploaded files
  std::vector<std::string> subidos;      // object names, in order
  int creados = 0;
  int cerrados = 0;
  // The flush: objects whose upload returned since the last flush began, the
  // ones a flush covered, the flushes (1, 2, ...) that fail, and what the
  // seam found wrong: a stored row naming an object no flush covered yet, or
  // an object of the other form removed while its row still named it.
  std::set<std::string> sin_asegurar;
  std::set<std::string> asegurados;
  std::set<int> asegurar_falla;
  int asegurados_veces = 0;
  std::vector<size_t> lotes;  // files (not the index) each flush covered
  bool vigilar = false;
  std::vector<std::string> violaciones;

  // Back to a fresh start (the caller holds `mutex`).
  void reiniciar() {
    fallos_subida = 0;
    fallo = {};
    indice_falla = false;
    tras_subir = {};
    al_descargar = {};
    hilos.clear();
    subidos.clear();
    creados = cerrados = 0;
    sin_asegurar.clear();
    asegurados.clear();
    asegurar_falla.clear();
    asegurados_veces = 0;
    lotes.clear();
    vigilar = false;
    violaciones.clear();
  }
};
Control* control = nullptr;

// What the store says of the job folder "Copias" now: row name -> object.
std::map<std::string, std::string> filas_guardadas() {
  std::map<std::string, std::string> r;
  for (auto& f : base::filas("SELECT ruta, nombre_destino FROM ficheros"))
    r[f.at("ruta").get<std::string>()] = "Copias/" + f.at("nombre_destino").get<std::string>();
  return r;
}

// Every stored row names an object that a flush has covered.
void vigilar_filas(const char* momento) {
  const auto filas = filas_guardadas();
  std::lock_guard<std::mutex> g(control->mutex);
  if (!control->vigilar) return;
  for (const auto& [ruta, objeto] : filas)
    if (!control->asegurados.contains(objeto))
      control->violaciones.push_back(std::string(momento) + ": fila sin asegurar " + objeto);
}

// A folder destination seen through the "ftp" kind (so the run uses workers).
class DestinoFalso : public destinos::Destino {
 public:
  explicit DestinoFalso(const Json& config) : real_(config) {
    std::lock_guard<std::mutex> g(control->mutex);
    ++control->creados;
  }
  std::string probar() override { return real_.probar(); }
  void asegurar() override {
    vigilar_filas("antes de asegurar");
    std::set<std::string> cubiertos;
    {
      std::lock_guard<std::mutex> g(control->mutex);
      cubiertos = control->sin_asegurar;
      control->sin_asegurar.clear();
      if (control->asegurar_falla.contains(++control->asegurados_veces))
        throw destinos::ErrorDestino("El disco no responde.");
    }
    real_.asegurar();
    std::lock_guard<std::mutex> g(control->mutex);
    control->lotes.push_back(static_cast<size_t>(
        std::count_if(cubiertos.begin(), cubiertos.end(), [](auto& o) { return !o.ends_with(motor::INDICE); })));
    control->asegurados.insert(cubiertos.begin(), cubiertos.end());
  }
  void cerrar() override {
    std::lock_guard<std::mutex> g(control->mutex);
    ++control->cerrados;
  }

 protected:
  void _subir(const fs::path& local, const std::string& rel, std::optional<double> mtime) override {
    const bool indice = rel.ends_with(motor::INDICE);
    std::function<void()> fallo;
    {
      std::lock_guard<std::mutex> g(control->mutex);
      if (indice && control->indice_falla) throw destinos::ErrorDestino("El índice no cabe.");
      if (!indice && control->fallos_subida > 0) {
        --control->fallos_subida;
        fallo = control->fallo;
      }
      if (!indice && control->falla && control->falla(rel)) fallo = control->fallo;
      if (!indice) control->hilos.insert(std::this_thread::get_id());
    }
    if (fallo) fallo();
    vigilar_filas("al subir");
    real_.subir(local, rel, mtime);
    std::function<void(const std::string&)> tras;
    {
      std::lock_guard<std::mutex> g(control->mutex);
      control->subidos.push_back(rel);
      control->sin_asegurar.insert(rel);
      tras = control->tras_subir;
    }
    if (tras) tras(rel);
  }
  void _descargar(const std::string& rel, const fs::path& local) override {
    std::function<void()> antes;
    {
      std::lock_guard<std::mutex> g(control->mutex);
      antes = control->al_descargar;
    }
    if (antes) antes();
    real_.descargar(rel, local);
  }
  void _borrar(const std::string& rel) override {
    // The other form of a file goes only once its row names the new one.
    const auto filas = filas_guardadas();
    {
      std::lock_guard<std::mutex> g(control->mutex);
      if (control->vigilar)
        for (const auto& [ruta, objeto] : filas)
          if (objeto == rel) control->violaciones.push_back("borrado con su fila: " + rel);
    }
    real_.borrar(rel);
  }

 private:
  destinos::Local real_;
};

// A failure whose message is empty.
class SinTexto : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// ---- The fixture -----------------------------------------------------------------------

class CopiaEspejo : public ConDatos {
 protected:
  void SetUp() override {
    origen = datos.carpeta() / "origen";
    fs::create_directories(origen);
    copias = datos.carpeta() / "copias";
    destino = nuevo_destino("local", {{"ruta", copias.string()}});
    tid = trabajo({origen.string()});
    control = &control_;
    destinos::registrar("ftp", [](const Json& config, std::optional<int64_t>) {
      return std::make_unique<DestinoFalso>(config);
    });
    m = std::make_unique<Motor>(entorno());
  }

  motor::Entorno entorno() {
    auto e = entorno_rapido();
    e.espera_reintento = std::chrono::minutes(5);  // hand-offs stay pending
    e.dormir = [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> g(control_.mutex);
      esperas.push_back(d.count());
    };
    return e;
  }
  // Batches of at most `ficheros` files, and none closed by time.
  void con_lotes(int ficheros) {
    auto e = entorno();
    e.lote_ficheros = ficheros;
    e.lote_espera = std::chrono::hours(1);
    m = std::make_unique<Motor>(e);
  }

  void TearDown() override {
    motor::fijar_abridor_fuentes({});
    destinos::registrar("ftp", {});
    m.reset();
    control = nullptr;
  }

  int64_t trabajo(const Json& origenes, const std::string& nombre = "Docs") {
    return base::ejecutar(
        "INSERT INTO trabajos(nombre, destino_id, origenes, carpeta_destino, creado) VALUES(?,?,?,?,?)",
        {nombre, destino, json_texto(origenes), "Copias", base::ahora()});
  }
  void cambiar(const std::string& columna, const Json& v) {
    base::ejecutar("UPDATE trabajos SET " + columna + "=? WHERE id=?", {v, tid});
  }
  // The job's destination becomes the fake kind on the same folder.
  void con_falso(int hilos_red = 4) {
    base::ejecutar("UPDATE destinos SET tipo='ftp' WHERE id=?", {destino});
    base::guardar_ajuste("hilos_red", hilos_red);
  }

  FichaEjecucion correr(const Solo& solo = std::nullopt) {
    auto f = m->ejecutar(tid, motor::MOTIVO_MANUAL, solo);
    EXPECT_TRUE(f.has_value());
    return f.value_or(FichaEjecucion{});
  }

  fs::path objeto(const fs::path& fuente, bool xz = false) const {
    return copias / "Copias" / base::ruta_de(rel(fuente) + (xz ? ".xz" : ""));
  }
  fs::path indice() const { return copias / "Copias" / motor::INDICE; }
  static std::string rel(const fs::path& fuente) { return motor::nombre_relativo(base::texto_de(fuente)); }

  // The job's catalogue: relative name -> row.
  std::map<std::string, Json> catalogo() const {
    std::map<std::string, Json> r;
    for (auto& f : base::filas("SELECT * FROM ficheros WHERE trabajo_id=?", {tid}))
      r[f.at("ruta").get<std::string>()] = f;
    return r;
  }
  std::vector<Incidencia> incidencias(int64_t ejecucion) const {
    std::vector<Incidencia> r;
    for (auto& f : base::filas("SELECT ruta, tipo, detalle FROM incidencias WHERE ejecucion_id=? ORDER BY id",
                               {ejecucion}))
      r.push_back({f.at("ruta").get<std::string>(), f.at("tipo").get<std::string>(),
                   f.at("detalle").get<std::string>()});
    return r;
  }
  std::vector<std::string> temporales() const {
    std::vector<std::string> r;
    for (auto& e : fs::directory_iterator(base::rutas().TEMPORAL)) r.push_back(e.path().filename().string());
    return r;
  }

  fs::path origen, copias;
  int64_t destino = 0, tid = 0;
  Control control_;
  std::vector<int64_t> esperas;  // the run's sleeps, in ms
  std::unique_ptr<Motor> m;
};

// ---- Copy, skip, copy again ---------------------------------------------------------------

TEST_F(CopiaEspejo, PrimeraCopiaTodoSegundaNadaYLoCambiadoOtraVez) {
  const auto grande = escribir(origen / "informe.txt", texto(5000));
  const auto pequeno = escribir(origen / "nota.txt", "hola");
  const auto foto = escribir(origen / "sub" / "foto.JPG", texto(3000));
  const auto vacio = escribir(origen / "sub" / base::ruta_de("vacío.txt"), "");

  auto f = correr();
  EXPECT_EQ(f.estado, "ok");
  EXPECT_EQ(f.mensaje, "");
  EXPECT_EQ(f.contadores.revisados, 4);
  EXPECT_EQ(f.contadores.copiados, 4);
  EXPECT_EQ(f.contadores.omitidos, 0);
  EXPECT_EQ(f.contadores.bytes_origen, 5000 + 4 + 3000);
  EXPECT_EQ(descomprimir(objeto(grande, true)), leer(grande));
  EXPECT_FALSE(fs::exists(objeto(grande)));
  EXPECT_EQ(leer(objeto(pequeno)), "hola");
  EXPECT_EQ(leer(objeto(foto)), leer(foto));
  EXPECT_TRUE(fs::exists(objeto(vacio)));

  auto cat = catalogo();
  ASSERT_EQ(cat.size(), 4u);
  const auto& fila = cat.at(rel(grande));
  EXPECT_EQ(fila.at("nombre_destino"), rel(grande) + ".xz");
  EXPECT_EQ(fila.at("tam"), 5000);
  EXPECT_EQ(fila.at("mtime_ns").get<int64_t>(), mtime_ns(grande));
  EXPECT_EQ(fila.at("tam_destino").get<int64_t>(), static_cast<int64_t>(fs::file_size(objeto(grande, true))));
  EXPECT_LT(fila.at("tam_destino").get<int64_t>(), 5000);
  EXPECT_EQ(f.contadores.bytes_destino,
            static_cast<int64_t>(fs::file_size(objeto(grande, true)) + 4 + 3000));
  EXPECT_TRUE(temporales().empty());
  const double actualizado = motor::leer_indice(indice()).actualizado;

  // Nothing changed: nothing copied, the index left as it was.
  f = correr();
  EXPECT_EQ(f.estado, "ok");
  EXPECT_EQ(f.contadores.revisados, 4);
  EXPECT_EQ(f.contadores.omitidos, 4);
  EXPECT_EQ(f.contadores.copiados, 0);
  EXPECT_EQ(motor::leer_indice(indice()).actualizado, actualizado);

  // New content, size and time as before: not seen. Touched only: copied.
  const int64_t antes = mtime_ns(pequeno);
  escribir(pequeno, "HOLA");
  ASSERT_TRUE(fijar_mtime(pequeno, antes));
  ASSERT_TRUE(fijar_mtime(foto, mtime_ns(foto) + 100));
  escribir(origen / "nuevo.txt", "nuevo");
  f = correr();
  EXPECT_EQ(f.contadores.copiados, 2);
  EXPECT_EQ(f.contadores.omitidos, 3);
  EXPECT_EQ(leer(objeto(pequeno)), "hola");
  EXPECT_EQ(catalogo().at(rel(foto)).at("mtime_ns").get<int64_t>(), mtime_ns(foto));
  EXPECT_EQ(leer(objeto(origen / "nuevo.txt")), "nuevo");
}

TEST_F(CopiaEspejo, OrigenesQueSeSolapanCuentanCadaFicheroUnaVez) {
  escribir(origen / "a.txt", "a");
  escribir(origen / "Sub" / "b.txt", "b");
  escribir(origen / "Sub" / "c.txt", "c");
  cambiar("origenes", json_texto(Json::array({origen.string(), (origen / "Sub").string(),
                                              (origen / "Sub" / "b.txt").string()})));
  auto f = correr();
  EXPECT_EQ(f.contadores.revisados, 3);
  EXPECT_EQ(f.contadores.copiados, 3);
}

TEST_F(CopiaEspejo, ElCambioDeFormaSubeLaNuevaYQuitaLaOtra) {
  // Grows past the size worth compressing: now stored compressed.
  const auto nota = escribir(origen / "x" / "nota.txt", texto(400));
  correr();
  ASSERT_TRUE(fs::exists(objeto(nota)));
  escribir(nota, texto(2000));
  auto f = correr();
  EXPECT_EQ(f.contadores.copiados, 1);
  EXPECT_FALSE(fs::exists(objeto(nota)));
  EXPECT_EQ(descomprimir(objeto(nota, true)), leer(nota));
  EXPECT_EQ(catalogo().at(rel(nota)).at("nombre_destino"), rel(nota) + ".xz");

  // Compression switched off (the catalogue kept): stored plain again.
  cambiar("compresion", "ninguna");
  escribir(nota, texto(2100));
  f = correr();
  EXPECT_EQ(f.contadores.copiados, 1);
  EXPECT_FALSE(fs::exists(objeto(nota, true)));
  EXPECT_EQ(leer(objeto(nota)), leer(nota));
  EXPECT_EQ(catalogo().at(rel(nota)).at("nombre_destino"), rel(nota));
}

TEST_F(CopiaEspejo, UnFicheroYSuFormaComprimidaNoSePisan) {
  // "datos.sql" and the user's own "datos.sql.xz" side by side.
  const auto sql = escribir(origen / "datos.sql", texto(4000, 's'));
  correr();
  ASSERT_EQ(catalogo().at(rel(sql)).at("nombre_destino"), rel(sql) + ".xz");

  const auto xz = escribir(origen / "datos.sql.xz", "contenido propio del usuario");
  auto f = correr();
  EXPECT_EQ(f.estado, "ok");
  EXPECT_EQ(f.contadores.copiados, 2);
  EXPECT_EQ(f.contadores.omitidos, 0);
  EXPECT_EQ(leer(objeto(sql)), leer(sql));
  EXPECT_EQ(leer(objeto(xz)), "contenido propio del usuario");
  auto cat = catalogo();
  EXPECT_EQ(cat.at(rel(sql)).at("nombre_destino"), rel(sql));
  EXPECT_EQ(cat.at(rel(xz)).at("nombre_destino"), rel(xz));

  // Both stay apart on later changes.
  escribir(sql, texto(4100, 't'));
  correr();
  EXPECT_EQ(leer(objeto(sql)), leer(sql));
  EXPECT_EQ(leer(objeto(xz)), "contenido propio del usuario");
}

// ---- What disappeared ----------------------------------------------------------------

TEST_F(CopiaEspejo, LoBorradoSeQuitaSoloEnUnaCopiaCompletaConLaOpcion) {
  struct Caso {
    const char* nombre;
    bool borrar;
    bool listada;
    bool se_quita;
  };
  const Caso casos[] = {
      {"completa con la opción", true, false, true},
      {"completa sin la opción", false, false, false},
      {"de rutas con la opción", true, true, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    base::ejecutar("DELETE FROM ficheros");
    fs::remove_all(copias);
    const auto queda = escribir(origen / "queda.txt", "queda");
    const auto va = escribir(origen / "va" / "va.txt", "va");
    cambiar("borrar_en_destino", c.borrar ? 1 : 0);
    correr();
    fs::remove_all(origen / "va");
    auto f = correr(c.listada ? Solo(std::vector<std::string>{queda.string()}) : std::nullopt);
    EXPECT_EQ(f.estado, "ok");
    EXPECT_EQ(f.contadores.borrados, c.se_quita ? 1 : 0);
    EXPECT_EQ(fs::exists(objeto(va)), !c.se_quita);
    EXPECT_EQ(catalogo().count(rel(va)), c.se_quita ? 0u : 1u);
    EXPECT_TRUE(fs::exists(objeto(queda)));
  }
}

TEST_F(CopiaEspejo, UnOrigenVaciadoOAusenteNoBorraNada) {
  // An unmounted disk looks like an empty folder, or like no folder at all.
  const auto otro = datos.carpeta() / "disco";
  escribir(origen / "a.txt", "a");
  const auto b = escribir(otro / "b.txt", "b");
  cambiar("origenes", json_texto(Json::array({origen.string(), otro.string()})));
  cambiar("borrar_en_destino", 1);
  correr();

  for (const auto& e : fs::directory_iterator(otro)) fs::remove_all(e.path());
  auto f = correr();
  EXPECT_EQ(f.contadores.borrados, 0);
  EXPECT_TRUE(fs::exists(objeto(b)));
  EXPECT_EQ(catalogo().count(rel(b)), 1u);

  fs::remove_all(otro);
  f = correr();
  EXPECT_EQ(f.estado, "error");
  EXPECT_EQ(f.mensaje, "1 ficheros no se han podido copiar");
  EXPECT_EQ(f.contadores.errores, 1);
  EXPECT_EQ(f.contadores.borrados, 0);
  EXPECT_EQ(incidencias(f.id),
            (std::vector<Incidencia>{{otro.string(), "error", "La carpeta de origen no existe"}}));
  EXPECT_TRUE(fs::exists(objeto(b)));

  // A job left without sources walks nothing and deletes nothing.
  cambiar("origenes", "[\"\"]");
  f = correr();
  EXPECT_EQ(f.estado, "ok");
  EXPECT_EQ(f.contadores.revisados, 0);
  EXPECT_EQ(f.contadores.borrados, 0);
  EXPECT_EQ(catalogo().size(), 2u);
}

TEST_F(CopiaEspejo, OrigenQueFaltaConOtroQueSeCopia) {
  // Docs holds a.txt (unchanged) and viejo.txt (deleted); Fotos is gone with
  // the disk it was on.
  const auto docs = origen / "Docs";
  const auto fotos = datos.carpeta() / "E" / "Fotos";
  const auto a = escribir(docs / "a.txt", "a");
  const auto viejo = escribir(docs / "viejo.txt", "viejo");
  const auto b = escribir(fotos / "b.jpg", "jpg");
  cambiar("origenes", json_texto(Json::array({docs.string(), fotos.string()})));
  cambiar("borrar_en_destino", 1);
  correr();
  fs::remove(viejo);
  fs::remove_all(datos.carpeta() / "E");
  const double antes = motor::leer_indice(indice()).actualizado;

  auto f = correr();
  EXPECT_EQ(f.estado, "error");
  EXPECT_EQ(f.mensaje, "1 ficheros no se han podido copiar");
  EXPECT_EQ(f.contadores.errores, 1);
  EXPECT_EQ(f.contadores.omitidos, 1);
  EXPECT_EQ(f.contadores.borrados, 1);
  EXPECT_FALSE(fs::exists(objeto(viejo)));
  EXPECT_TRUE(fs::exists(objeto(b)));
  EXPECT_EQ(catalogo().count(rel(b)), 1u);
  EXPECT_EQ(catalogo().count(rel(a)), 1u);
  // Only a deletion: the index is written again, without viejo.txt.
  const auto idx = motor::leer_indice(indice());
  EXPECT_GT(idx.actualizado, antes);
  EXPECT_EQ(idx.ficheros.size(), 2u);
}

#ifndef _WIN32
TEST_F(CopiaEspejo, UnaCarpetaDeRutaDemasiadoLargaSeAnota) {
  const auto a = escribir(origen / "a.txt", "a");
  escribir(origen / "b.txt", "b");
  CarpetaHonda honda(origen / "hondo");
  cambiar("borrar_en_destino", 1);
  auto f = correr();
  EXPECT_EQ(f.estado, "avisos");
  EXPECT_EQ(f.contadores.copiados, 2);
  EXPECT_EQ(f.contadores.errores, 1);
  const auto inc = incidencias(f.id);
  ASSERT_EQ(inc.size(), 1u);
  EXPECT_EQ(inc[0].tipo, "error");
  EXPECT_EQ(inc[0].detalle, "El nombre o la ruta es demasiado largo.");
  EXPECT_TRUE(inc[0].ruta.starts_with(base::texto_de(origen / "hondo") + "/")) << inc[0].ruta;
  EXPECT_TRUE(fs::exists(objeto(a)));
}
#endif

// The destination no longer holds what the catalogue says: a job folder
// emptied by hand, or another disk used in turn. The next run copies what
// that destination lacks, and says why.
TEST_F(CopiaEspejo, UnDestinoQueNoTieneLaUltimaCopiaRecibeLoQueLeFalta) {
  const auto a = escribir(origen / "a.txt", "a");
  const auto b = escribir(origen / "b.txt", "b");
  auto otra_vez = [&](const char* que, int64_t copiados, bool avisa) {
    SCOPED_TRACE(que);
    const auto f = correr();
    EXPECT_EQ(f.estado, "ok");
    EXPECT_EQ(f.contadores.copiados, copiados);
    const auto inc = incidencias(f.id);
    if (avisa) {
      ASSERT_EQ(inc.size(), 1u);
      EXPECT_EQ(inc[0].detalle, motor::DETALLE_OTRO_DESTINO);
    } else {
      EXPECT_TRUE(inc.empty());
    }
  };
  otra_vez("primera", 2, false);
  otra_vez("nada cambió", 0, false);
  fs::remove_all(copias / "Copias");
  otra_vez("carpeta vaciada a mano", 2, true);
  EXPECT_TRUE(fs::exists(objeto(a)));
  EXPECT_TRUE(fs::exists(objeto(b)));

  // The other disk, then a new file, then the first disk again.
  const fs::path disco_a = copias;
  copias = datos.carpeta() / "otro-disco";
  base::ejecutar("UPDATE destinos SET config=? WHERE id=?",
                 {json_texto(Json{{"ruta", copias.string()}}), destino});
  otra_vez("el otro disco", 2, true);
  const auto c = escribir(origen / "c.txt", "c");
  otra_vez("un fichero nuevo", 1, false);
  copias = disco_a;
  base::ejecutar("UPDATE destinos SET config=? WHERE id=?",
                 {json_texto(Json{{"ruta", copias.string()}}), destino});
  otra_vez("el primer disco otra vez", 1, true);
  EXPECT_TRUE(fs::exists(objeto(c)));
  otra_vez("y ya al día", 0, false);
  EXPECT_EQ(catalogo().size(), 3u);
  EXPECT_EQ(motor::leer_indice(indice()).ficheros.size(), 3u);
}

// The sources are walked while the destination's index is looked at: a
// failure or a cancel then ends the run as before, and the walk with it.
TEST_F(CopiaEspejo, LaBusquedaAdelantadaTerminaConLaComprobacionDelIndice) {
  struct Caso {
    const char* nombre;
    std::function<void(Motor&)> al_descargar;
    const char* estado;
    const char* mensaje;
  };
  const Caso casos[] = {
      {"falla", [](Motor&) { throw destinos::ErrorDestino("El destino no responde."); }, "error",
       "El destino no responde."},
      {"cancelada", [](Motor& motor) { motor.cancelar.poner(); }, "cancelada", "Copia cancelada."},
  };
  con_falso(2);
  for (int i = 0; i < 600; ++i)
    escribir(origen / ("c" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".txt"), "x");
  ASSERT_EQ(correr().estado, "ok");
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    escribir(origen / "nuevo.txt", c.nombre);
    {
      std::lock_guard<std::mutex> g(control_.mutex);
      control_.subidos.clear();
      control_.al_descargar = [this, &c] { c.al_descargar(*m); };
    }
    const auto f = correr();
    EXPECT_EQ(f.estado, c.estado);
    EXPECT_EQ(f.mensaje, c.mensaje);
    EXPECT_EQ(f.contadores.copiados, 0);
    std::lock_guard<std::mutex> g(control_.mutex);
    EXPECT_TRUE(control_.subidos.empty());
    control_.al_descargar = {};
    m->cancelar.quitar();  // the runner's work, before each run it takes
  }
  EXPECT_EQ(correr().contadores.copiados, 1);
}

TEST_F(CopiaEspejo, SinNingunOrigenLaCopiaFalla) {
  cambiar("origenes", json_texto(Json::array({"/no/existe/uno", "", "/no/existe/dos"})));
  auto f = correr();
  EXPECT_EQ(f.estado, "error");
  EXPECT_EQ(f.mensaje, "No se encuentra ninguna de las carpetas de origen: /no/existe/uno, /no/existe/dos");
}

#ifndef _WIN32
// A vfat image mounted through a loop device for as long as it lives;
// `falta` says why there is none (not root, no tool, no kernel support).
struct ImagenVfat {
  CarpetaTemporal carpeta;
  fs::path punto = carpeta / "montada";
  std::string falta;
  bool montada = false;

  ImagenVfat() {
    if (::geteuid() != 0) {
      falta = "montar una imagen necesita ser root";
      return;
    }
    if (!existe_programa("mkfs.vfat") && !fs::exists("/usr/sbin/mkfs.vfat")) {
      falta = "falta mkfs.vfat (dosfstools)";
      return;
    }
    const fs::path imagen = carpeta / "vfat.img";
    fs::create_directories(punto);
    { std::ofstream(imagen).close(); }
    fs::resize_file(imagen, 16 << 20);
    const std::string mkfs = existe_programa("mkfs.vfat") ? "mkfs.vfat" : "/usr/sbin/mkfs.vfat";
    if (ejecutar_programa({mkfs, imagen.string()}, carpeta / "mkfs.txt") != 0) {
      falta = "mkfs.vfat falla: " + leer(carpeta / "mkfs.txt");
      return;
    }
    if (ejecutar_programa({"mount", "-o", "loop", imagen.string(), punto.string()}, carpeta / "mount.txt") != 0) {
      falta = "no se puede montar una imagen vfat aquí: " + leer(carpeta / "mount.txt");
      return;
    }
    montada = true;
  }
  ~ImagenVfat() {
    if (montada) ejecutar_programa({"umount", punto.string()}, carpeta / "umount.txt");
  }
};
#endif

#ifndef _WIN32
// A disk unplugged in the middle of a run whose destination root is its mount
// point: the empty folder left on the system disk must not take the rest.
TEST_F(CopiaEspejo, UnDiscoQueSeDesmontaAMitadDeCopiaTerminaEnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "montar una imagen necesita ser root";
  CarpetaTemporal carpeta;
  const fs::path imagen = carpeta / "ext4.img", punto = carpeta / "disco";
  fs::create_directories(punto);
  { std::ofstream(imagen).close(); }
  fs::resize_file(imagen, 32 << 20);
  ASSERT_EQ(ejecutar_programa({"mkfs.ext4", "-q", "-F", imagen.string()}, carpeta / "mkfs.txt"), 0)
      << leer(carpeta / "mkfs.txt");
  if (ejecutar_programa({"mount", "-o", "loop", imagen.string(), punto.string()}, carpeta / "mount.txt") != 0)
    GTEST_SKIP() << "no se puede montar una imagen aquí: " << leer(carpeta / "mount.txt");
  struct Desmontar {
    fs::path punto, txt;
    ~Desmontar() { ejecutar_programa({"umount", "-l", punto.string()}, txt); }
  } desmontar{punto, carpeta / "umount.txt"};
  copias = punto;
  base::ejecutar("UPDATE destinos SET config=? WHERE id=?", {json_texto(Json{{"ruta", punto.string()}}), destino});
  for (int i = 0; i < 40; ++i) escribir(origen / ("f" + std::to_string(i) + ".txt"), "x");
  std::atomic<int> leidos{0};
  motor::fijar_abridor_fuentes([&](const std::string& ruta) {
    if (++leidos == 9) ejecutar_programa({"umount", "-l", punto.string()}, carpeta / "umount.txt");
    return base::abrir_compartido(ruta);
  });
  const auto f = correr();
  EXPECT_EQ(f.estado, "error");
  EXPECT_EQ(f.mensaje, "El destino no está disponible (" + punto.string() + "). ¿Está conectado el disco?");
  EXPECT_LE(leidos.load(), 10);
  // Nothing landed on the system disk, and no row stands for what may have.
  EXPECT_TRUE(fs::is_empty(punto));
  // Only a batch made durable before the disk went (none, unless the machine
  // stalled for a second) keeps its rows.
  EXPECT_LE(catalogo().size(), 8u);
  EXPECT_FALSE(base::fila("SELECT * FROM indices_subidos WHERE trabajo_id=?", {tid}));
}
#endif

// FOTO.txt is gone from the source while foto.txt stays. Where the folder
// takes the two names for one, that object is foto.txt's too and stays;
// elsewhere it is FOTO.txt's own, and goes with its entry.
class MayusculasEnElDestino : public CopiaEspejo {
 protected:
  void probar_en(const fs::path& carpeta, bool queda) {
    cambiar("borrar_en_destino", 1);
    base::ejecutar("UPDATE destinos SET config=? WHERE id=?", {json_texto({{"ruta", carpeta.string()}}), destino});
    const auto viva = escribir(origen / "foto.txt", "foto");
    correr();
    const fs::path objeto_vivo = carpeta / "Copias" / base::ruta_de(rel(viva));
    const auto ida = origen / "FOTO.txt";
    const fs::path objeto_ido = carpeta / "Copias" / base::ruta_de(rel(ida));
    if (!fs::exists(objeto_ido)) escribir(objeto_ido, "FOTO");
    base::ejecutar(
        "INSERT INTO ficheros(trabajo_id, ruta, tam, mtime_ns, nombre_destino, tam_destino, copiado) "
        "VALUES(?,?,4,1,?,4,1)", {tid, rel(ida), rel(ida)});
    auto f = correr();
    EXPECT_EQ(f.contadores.borrados, 1);
    EXPECT_EQ(catalogo().count(rel(ida)), 0u);
    EXPECT_EQ(catalogo().count(rel(viva)), 1u);
    EXPECT_TRUE(fs::exists(objeto_vivo));
    EXPECT_EQ(fs::exists(objeto_ido), queda);
    // No probe is left behind.
    for (const auto& e : fs::directory_iterator(objeto_vivo.parent_path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tresol-prueba")) << e.path();
  }
};

TEST_F(MayusculasEnElDestino, CarpetaDeEsteSistema) {
  // Windows folders ignore letter case; the ext4 folders here do not.
  probar_en(copias, base::ES_WINDOWS);
}

#ifndef _WIN32
TEST_F(MayusculasEnElDestino, ImagenVfat) {
  ImagenVfat vfat;
  if (!vfat.montada) GTEST_SKIP() << vfat.falta;
  probar_en(vfat.punto, true);
}
#endif

TEST_F(CopiaEspejo, UnBorradoRechazadoQuedaComoIncidencia) {
  con_falso();
  escribir(origen / "queda.txt", "queda");
  const auto va = escribir(origen / "va.txt", "va");
  cambiar("borrar_en_destino", 1);
  correr();
  fs::remove(va);
  // A folder in the object's place cannot be unlinked.
  fs::remove(objeto(va));
  escribir(objeto(va) / "dentro", "x");
  auto f = correr();
  EXPECT_EQ(f.estado, "ok");
  EXPECT_EQ(f.contadores.borrados, 0);
  auto inc = incidencias(f.id);
  ASSERT_EQ(inc.size(), 1u);
  EXPECT_EQ(inc[0].ruta, rel(va));
  EXPECT_EQ(inc[0].tipo, "error");
  EXPECT_TRUE(inc[0].detalle.starts_with("No se ha podido borrar del destino: ")) << inc[0].detalle;
  EXPECT_EQ(catalogo().count(rel(va)), 1u);
}

// ---- Runs over listed paths ------------------------------------------------------------

TEST_F(CopiaEspejo, RutasListadas) {
  const auto a = escribir(origen / "a.txt", "a");
  const auto b = escribir(origen / "b.txt", "b");
  const auto ida = origen / "ida.txt";
  const auto enlace = origen / "enlace.txt";
#ifndef _WIN32
  fs::create_symlink(b, enlace);  // a link is passed over like a missing path
#endif
  auto f = correr(Solo(std::vector<std::string>{a.string(), ida.string(), origen.string(), enlace.string(),
                                                a.string()}));
  EXPECT_EQ(f.estado, "ok");
  EXPECT_EQ(f.contadores.revisados, 1);
  EXPECT_EQ(f.contadores.copiados, 1);
  EXPECT_TRUE(incidencias(f.id).empty());
  EXPECT_FALSE(fs::exists(objeto(b)));

  // Every part of a listed path meets the patterns, the source's own folder
  // included; a full walk tests only what lies below the sources.
  base::guardar_ajuste("exclusiones_globales", Json::array({origen.filename().string()}));
  f = correr(Solo(std::vector<std::string>{b.string()}));
  EXPECT_EQ(f.contadores.revisados, 0);
  f = correr();
  EXPECT_EQ(f.contadores.copiados, 1);
  EXPECT_TRUE(fs::exists(objeto(b)));

  // An empty list is a run over no paths.
  f = correr(Solo(std::vector<std::string>{}));
  EXPECT_EQ(f.contadores.revisados, 0);
}

#ifndef _WIN32
TEST_F(CopiaEspejo, UnOrigenQueEsUnEnlaceSeVeConSuPropiaRuta) {
  // The user named the link: it is what the run reports and what the retry
  // lists; its target's bytes are what is stored.
  const auto destino_enlace = escribir(datos.carpeta() / "fuera" / "real.txt", "contenido real");
  const auto enlace = origen / "enlace.txt";
  fs::create_symlink(destino_enlace, enlace);
  cambiar("origenes", json_texto(Json::array({enlace.string()})));
  std::string visto, fichero;
  motor::fijar_abridor_fuentes([&](const std::string& ruta) -> base::FlujoLectura {
    visto = ruta;
    if (auto p = m->progreso()) fichero = p->fichero;
    throw base::FicheroBloqueado(ruta);
  });
  auto f = correr();
  EXPECT_EQ(visto, fs::canonical(destino_enlace).string());
  EXPECT_EQ(incidencias(f.id), (std::vector<Incidencia>{{enlace.string(), "bloqueado",
                                                         "Lo está usando otro programa; se reintentará"}}));
  EXPECT_EQ(fichero, enlace.string());

  // The retry of what was in use, over the path the incident names.
  motor::fijar_abridor_fuentes({});
  f = correr(Solo(std::vector<std::string>{enlace.string()}));
  EXPECT_EQ(f.contadores.copiados, 1);
  EXPECT_EQ(leer(objeto(enlace)), "contenido real");
  EXPECT_FALSE(fs::exists(objeto(destino_enlace)));
  auto cat = catalogo();
  ASSERT_EQ(cat.size(), 1u);
  EXPECT_EQ(cat.begin()->first, rel(enlace));
  // A full run afterwards finds it unchanged.
  f = correr();
  EXPECT_EQ(f.contadores.omitidos, 1);
  EXPECT_EQ(catalogo().size(), 1u);
}
#endif

TEST_F(CopiaEspejo, UnaCarpetaDeTrabajoConLetraDeUnidadNoSaleDelDestino) {
  // On Windows "D:" in the job folder would put every object on drive D:;
  // the run fails instead, naming the folder, and nothing is recorded.
  const auto a = escribir(origen / "a.txt", "a");
  escribir(origen / "b.txt", "b");
  cambiar("carpeta_destino", "D:\\Copias");
  auto f = correr();
  if constexpr (base::ES_WINDOWS) {
    EXPECT_EQ(f.estado, "error");
    EXPECT_EQ(f.mensaje, "La ruta \"D:/Copias\" no es válida en el destino.");
    EXPECT_EQ(f.contadores.copiados, 0);
    EXPECT_TRUE(catalogo().empty());
    EXPECT_TRUE(esperas.empty()) << "no hay segundo intento";
    EXPECT_TRUE(fs::is_empty(copias)) << "ni siquiera carpetas";
  } else {
    // Here ":" is an ordinary character of a folder's name.
    EXPECT_EQ(f.estado, "ok");
    EXPECT_EQ(leer(copias / "D:" / "Copias" / base::ruta_de(rel(a))), "a");
  }
}

// ---- One file's attempts ----------------------------------------------------------------

TEST_F(CopiaEspejo, UnaSubidaQueFallaSeReintentaConOtroObjetoYLuegoSeAnota) {
  struct Caso {
    const char* nombre;
    int fallos;
    std::function<void()> fallo;
    int64_t copiados, errores;
    std::string detalle;
    std::vector<int64_t> esperas;
  };
  const std::vector<Caso> casos = {
      {"falla dos veces", 2, [] { throw destinos::ErrorDestino("Se cortó la conexión."); }, 1, 0, "",
       {2000, 2000}},
      {"falla siempre", 3, [] { throw destinos::ErrorDestino("Se cortó la conexión."); }, 0, 1,
       "Se cortó la conexión.", {2000, 2000}},
      {"acceso denegado", 3, [] { throw base::error_so(EACCES, "/destino"); }, 0, 1,
       "Permiso denegado.", {}},
      {"sin texto", 3, [] { throw SinTexto(); }, 0, 1, "SinTexto", {2000, 2000}},
  };
  con_falso(1);
  const auto f1 = escribir(origen / "f.txt", "datos");
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    base::ejecutar("DELETE FROM ficheros");
    {
      std::lock_guard<std::mutex> g(control_.mutex);
      control_.fallos_subida = c.fallos;
      control_.fallo = c.fallo;
      control_.creados = control_.cerrados = 0;
    }
    esperas.clear();
    auto f = correr();
    EXPECT_EQ(f.contadores.copiados, c.copiados);
    EXPECT_EQ(f.contadores.errores, c.errores);
    EXPECT_EQ(esperas, c.esperas);
    EXPECT_EQ(catalogo().size(), static_cast<size_t>(c.copiados));
    if (c.errores) {
      EXPECT_EQ(f.estado, "error");
      EXPECT_EQ(incidencias(f.id), (std::vector<Incidencia>{{f1.string(), "error", c.detalle}}));
    }
    // A new object for each attempt after a failure (plus the lifecycle's
    // check), every one closed.
    std::lock_guard<std::mutex> g(control_.mutex);
    EXPECT_EQ(control_.creados, control_.cerrados);
    EXPECT_EQ(control_.creados, 2 + static_cast<int>(c.esperas.size()));
  }
  EXPECT_TRUE(temporales().empty());
}

// Files that end, one after another, with a failure of the destination itself
// stop the run; failures of single files never do.
TEST_F(CopiaEspejo, UnDestinoQueDejaDeResponderDetieneLaCopia) {
  const std::string caido = "No se ha podido conectar al FTP: Connection refused";
  const std::string corte = "Error de conexión con 127.0.0.1: Connection reset by peer.";
  struct Caso {
    const char* nombre;
    int hilos;
    std::function<void()> fallo;
    std::set<int> fallan;   // numbers of the files that fail (all three attempts)
    bool en_el_origen;      // the source read fails, not the upload
    const char* estado;
    std::string mensaje;
    int64_t copiados, errores_min, errores_max;
  };
  auto todos = [](int n) {
    std::set<int> r;
    for (int i = 0; i < n; ++i) r.insert(i);
    return r;
  };
  const int N = 24;
  const std::vector<Caso> casos = {
      {"sin conexión", 1, [&] { throw destinos::ErrorDestino(caido, true); }, todos(N), false, "error",
       caido, 0, 5, 5},
      {"conexión cortada", 1, [&] { throw destinos::ErrorRed(CURLE_RECV_ERROR, corte); }, todos(N), false,
       "error", corte, 0, 5, 5},
      {"con varios hilos", 4, [&] { throw destinos::ErrorDestino(caido, true); }, todos(N), false, "error",
       caido, 0, 5, 8},
      {"un fichero copiado corta la serie", 1, [&] { throw destinos::ErrorDestino(caido, true); },
       {0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13}, false, "error", "12 ficheros no se han podido copiar", 12,
       12, 12},
      {"nombres rechazados", 1, [] { throw destinos::ErrorDestino("El servidor no admite ese nombre."); },
       todos(N), false, "error", std::to_string(N) + " ficheros no se han podido copiar", 0, N, N},
      {"origen sin permiso", 1, [] { throw base::error_so(EACCES, "/origen"); }, todos(N), true, "error",
       std::to_string(N) + " ficheros no se han podido copiar", 0, N, N},
      // Alternating: five of each, the source failures not counted.
      {"origen sin permiso entre fallos del destino", 1, [] {}, {}, false, "error", caido, 0, 10, 10},
  };
  std::vector<fs::path> ficheros;
  auto numero = [](const std::string& ruta) {
    const auto p = ruta.find_last_of("/\\");  // a source path, or a relative name
    return std::stoi(ruta.substr(p + 2, 2));
  };
  for (int i = 0; i < N; ++i)
    ficheros.push_back(escribir(origen / ((i < 10 ? "f0" : "f") + std::to_string(i) + ".txt"), "x"));
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    con_falso(c.hilos);
    base::ejecutar("DELETE FROM ficheros");
    fs::remove_all(copias);
    std::atomic<int> leidos{0};
    const bool mezcla = c.fallan.empty();
    motor::fijar_abridor_fuentes([&](const std::string& ruta) -> base::FlujoLectura {
      ++leidos;
      // The mixed case: every other source cannot be read.
      if ((c.en_el_origen && c.fallan.contains(numero(ruta))) || (mezcla && numero(ruta) % 2 == 0))
        throw base::error_so(EACCES, ruta);
      return base::abrir_compartido(ruta);
    });
    {
      std::lock_guard<std::mutex> g(control_.mutex);
      if (mezcla) {
        control_.fallo = [&] { throw destinos::ErrorDestino(caido, true); };
        control_.falla = [](const std::string&) { return true; };
      } else {
        control_.fallo = c.fallo;
        control_.falla = [&c, numero](const std::string& rel) {
          return !c.en_el_origen && c.fallan.contains(numero(rel));
        };
      }
    }
    auto f = correr();
    EXPECT_EQ(f.estado, c.estado);
    EXPECT_EQ(f.mensaje, c.mensaje);
    EXPECT_EQ(f.contadores.copiados, c.copiados);
    EXPECT_GE(f.contadores.errores, c.errores_min);
    EXPECT_LE(f.contadores.errores, c.errores_max);
    EXPECT_EQ(catalogo().size(), static_cast<size_t>(c.copiados));
    const bool detenida = f.mensaje == c.mensaje && (c.mensaje == caido || c.mensaje == corte);
    if (detenida) {
      // Files not handed out were never read; no index follows.
      EXPECT_LT(leidos.load(), 3 * N / 2);
      EXPECT_FALSE(fs::exists(indice()));
    } else {
      EXPECT_EQ(f.contadores.copiados + f.contadores.errores, N);
    }
    std::lock_guard<std::mutex> g(control_.mutex);
    control_.falla = {};
    control_.fallo = {};
  }
  motor::fijar_abridor_fuentes({});
  // The next run, the destination back, copies what was left.
  base::ejecutar("DELETE FROM ficheros");
  auto f = correr();
  EXPECT_EQ(f.estado, "ok");
  EXPECT_EQ(f.contadores.copiados, N);
  EXPECT_TRUE(temporales().empty());
}

TEST_F(CopiaEspejo, UnFicheroEnUsoSeAnotaYSeReintentaMasTarde) {
  const auto libre = escribir(origen / "libre.txt", "libre");
  const auto usado = escribir(origen / "usado.txt", "usado");
  motor::fijar_abridor_fuentes([usado](const std::string& ruta) -> base::FlujoLectura {
    if (ruta == usado.string()) throw base::FicheroBloqueado(ruta);
    return base::abrir_compartido(ruta);
  });
  auto f = correr();
  EXPECT_EQ(f.estado, "avisos");
  EXPECT_EQ(f.mensaje, "1 en uso por otro programa (se reintentan solos)");
  EXPECT_EQ(f.contadores.copiados, 1);
  EXPECT_EQ(f.contadores.bloqueados, 1);
  EXPECT_TRUE(esperas.empty());
  EXPECT_EQ(incidencias(f.id), (std::vector<Incidencia>{
                                   {usado.string(), "bloqueado", "Lo está usando otro programa; se reintentará"}}));
  EXPECT_EQ(m->reintentos(tid), 1);
  EXPECT_EQ(catalogo().count(rel(usado)), 0u);
  EXPECT_TRUE(temporales().empty());

  // The retry run covers that path alone.
  motor::fijar_abridor_fuentes({});
  f = correr(Solo(std::vector<std::string>{usado.string()}));
  EXPECT_EQ(f.estado, "ok");
  EXPECT_EQ(f.contadores.revisados, 1);
  EXPECT_EQ(f.contadores.copiados, 1);
  EXPECT_EQ(leer(objeto(usado)), "usado");
}

TEST_F(CopiaEspejo, UnFicheroQueCambiaMientrasSeLee) {
  const auto f1 = escribir(origen / "cambia.txt", "uno");
  std::atomic<int> cambios{0};
  int veces = 0;
  // Changes during the read; `veces` reads change it.
  motor::fijar_abridor_fuentes([&](const std::string& ruta) -> base::FlujoLectura {
    auto flujo = base::abrir_compartido(ruta);
    if (cambios < veces) {
      ++cambios;
      escribir(ruta, "uno más " + std::to_string(cambios.load()));
    }
    return flujo;
  });

  veces = 3;
  auto f = correr();
  EXPECT_EQ(f.estado, "avisos");
  EXPECT_EQ(f.contadores.bloqueados, 1);
  EXPECT_EQ(f.contadores.copiados, 0);
  EXPECT_EQ(esperas, (std::vector<int64_t>{2000, 5000}));
  EXPECT_EQ(incidencias(f.id), (std::vector<Incidencia>{
                                   {f1.string(), "cambiando", "Se está modificando ahora mismo; se reintentará"}}));

  // Changes once: the second read stores the fresh state.
  cambios = 0;
  veces = 1;
  esperas.clear();
  f = correr();
  EXPECT_EQ(f.contadores.copiados, 1);
  EXPECT_EQ(esperas, (std::vector<int64_t>{2000}));
  const auto fila = catalogo().at(rel(f1));
  EXPECT_EQ(fila.at("tam").get<int64_t>(), static_cast<int64_t>(fs::file_size(f1)));
  EXPECT_EQ(fila.at("mtime_ns").get<int64_t>(), mtime_ns(f1));
  EXPECT_EQ(leer(objeto(f1)), leer(f1));
}

TEST_F(CopiaEspejo, UnFicheroQueDesapareceNoCuenta) {
  const auto va = escribir(origen / "va.txt", "va");
  motor::fijar_abridor_fuentes([](const std::string& ruta) -> base::FlujoLectura {
    fs::remove(ruta);
    return base::abrir_compartido(ruta);
  });
  auto f = correr();
  EXPECT_EQ(f.estado, "ok");
  EXPECT_EQ(f.contadores.revisados, 1);
  EXPECT_EQ(f.contadores.copiados + f.contadores.errores + f.contadores.bloqueados, 0);
  EXPECT_TRUE(incidencias(f.id).empty());
  EXPECT_TRUE(esperas.empty());
}

// Windows names are UTF-16: every one of them has a UTF-8 form.
#ifndef _WIN32
TEST_F(CopiaEspejo, UnNombreQueNoEsUtf8SeRechaza) {
  const auto raro = origen / std::string("mal\xff.txt");
  escribir(raro, "x");
  escribir(origen / "bien.txt", "y");
  auto f = correr();
  EXPECT_EQ(f.contadores.copiados, 1);
  EXPECT_EQ(f.contadores.errores, 1);
  EXPECT_EQ(incidencias(f.id), (std::vector<Incidencia>{{raro.string(), "error", motor::DETALLE_NOMBRE_NO_UTF8}}));
  EXPECT_FALSE(fs::exists(objeto(raro)));
  EXPECT_EQ(motor::leer_indice(indice()).ficheros.size(), 1u);
}

#endif

// ---- Failures of the whole run ---------------------------------------------------------

TEST_F(CopiaEspejo, SinCarpetaTemporalLaCopiaFalla) {
  escribir(origen / "a.txt", "a");
  escribir(origen / "b.txt", "b");
  fs::remove_all(base::rutas().TEMPORAL);
  auto f = correr();
  EXPECT_EQ(f.estado, "error");
  EXPECT_EQ(f.mensaje, std::string(motor::MENSAJE_SIN_TEMPORAL) + base::rutas().TEMPORAL.string() + ".");
  EXPECT_EQ(f.contadores.copiados, 0);
  EXPECT_EQ(f.contadores.errores, 0);
  EXPECT_TRUE(esperas.empty());
  EXPECT_TRUE(catalogo().empty());
}

TEST_F(CopiaEspejo, SiLaRaizDelDestinoDesapareceLaCopiaFalla) {
  escribir(origen / "a.txt", "a");
  escribir(origen / "b.txt", "b");
  escribir(origen / "c.txt", "c");
  int abiertos = 0;
  motor::fijar_abridor_fuentes([&](const std::string& ruta) -> base::FlujoLectura {
    if (++abiertos == 2) fs::remove_all(copias);  // the disk goes during the run
    return base::abrir_compartido(ruta);
  });
  auto f = correr();
  EXPECT_EQ(f.estado, "error");
  EXPECT_EQ(f.mensaje, "El destino no está disponible (" + copias.string() + "). ¿Está conectado el disco?");
  // The first file's object went with the root before its batch was made
  // durable: no row may name it.
  EXPECT_EQ(f.contadores.copiados, 0);
  EXPECT_FALSE(fs::exists(copias));
  EXPECT_TRUE(catalogo().empty());
  EXPECT_TRUE(temporales().empty());
}

TEST_F(CopiaEspejo, CancelarDuranteLaCopia) {
  con_falso(2);
  escribir(origen / "primero.txt", "x");
  correr();  // the destination holds this computer's index
  const double antes = motor::leer_indice(indice()).actualizado;
  for (int i = 0; i < 6; ++i) escribir(origen / ("f" + std::to_string(i) + ".txt"), "x");
  cambiar("borrar_en_destino", 1);
  base::ejecutar(
      "INSERT INTO ficheros(trabajo_id, ruta, tam, mtime_ns, nombre_destino, tam_destino, copiado) "
      "VALUES(?,'ido/ya',1,1,'ido/ya',1,1)", {tid});
  control_.tras_subir = [this](const std::string&) { m->cancelar.poner(); };
  auto f = correr();
  EXPECT_EQ(f.estado, "cancelada");
  EXPECT_EQ(f.mensaje, "Copia cancelada.");
  EXPECT_GE(f.contadores.copiados, 1);
  EXPECT_LE(f.contadores.copiados, 2);
  EXPECT_EQ(f.contadores.borrados, 0);
  EXPECT_EQ(catalogo().count("ido/ya"), 1u);
  EXPECT_EQ(motor::leer_indice(indice()).actualizado, antes);
  std::lock_guard<std::mutex> g(control_.mutex);
  EXPECT_EQ(control_.creados, control_.cerrados);
}

// ---- Durability: rows after the flush ----------------------------------------------------

TEST_F(CopiaEspejo, CadaFilaGuardadaNombraUnObjetoYaAsegurado) {
  struct Caso {
    const char* nombre;
    int hilos, lote;
    std::vector<size_t> lotes;  // files per flush, when the order is fixed
  };
  const std::vector<Caso> casos = {
      {"un hilo, lotes de 3", 1, 3, {3, 3, 3, 1}},
      {"cuatro hilos, lotes de 3", 4, 3, {}},
      {"un lote al final", 4, 256, {10}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    base::ejecutar("DELETE FROM ficheros");
    fs::remove_all(copias);
    fs::remove_all(origen);
    con_falso(c.hilos);
    con_lotes(c.lote);
    std::vector<fs::path> fuentes;
    for (int i = 0; i < 10; ++i)
      fuentes.push_back(escribir(origen / ("f" + std::to_string(i) + ".txt"), texto(300, 'a' + i)));
    {
      std::lock_guard<std::mutex> g(control_.mutex);
      control_.reiniciar();
      control_.vigilar = true;
    }
    auto f = correr();
    EXPECT_EQ(f.estado, "ok");
    EXPECT_EQ(f.contadores.copiados, 10);
    ASSERT_EQ(catalogo().size(), 10u);
    {
      std::lock_guard<std::mutex> g(control_.mutex);
      if (!c.lotes.empty()) {
        EXPECT_EQ(std::vector<size_t>(control_.lotes.begin(), control_.lotes.end() - 1), c.lotes);
      }
      // The index is flushed too, once the rows it describes are stored.
      EXPECT_EQ(control_.lotes.back(), 0u);
      EXPECT_TRUE(control_.asegurados.contains("Copias/" + std::string(motor::INDICE)));
    }

    // Grown past the size worth compressing: the new form is stored, and
    // the old one removed only once its row names the new one.
    for (auto& fuente : fuentes) escribir(fuente, texto(2000, 'z'));
    f = correr();
    EXPECT_EQ(f.contadores.copiados, 10);
    for (auto& fuente : fuentes) {
      EXPECT_FALSE(fs::exists(objeto(fuente)));
      EXPECT_EQ(catalogo().at(rel(fuente)).at("nombre_destino"), rel(fuente) + ".xz");
    }
    std::lock_guard<std::mutex> g(control_.mutex);
    EXPECT_EQ(control_.violaciones, std::vector<std::string>{});
    for (auto& [ruta, objeto] : filas_guardadas()) EXPECT_TRUE(control_.asegurados.contains(objeto)) << objeto;
  }
}

TEST_F(CopiaEspejo, UnLoteQueNoSePuedeAsegurarNoSeGuardaYSeCopiaOtraVez) {
  struct Caso {
    const char* nombre;
    std::set<int> fallan;  // which flushes fail
    int64_t copiados;
    std::string estado;
  };
  // Seven files in batches of 3: flushes 1, 2 and 3 cover 3, 3 and 1 files.
  const std::vector<Caso> casos = {
      {"falla el segundo", {2}, 4, "avisos"},
      {"fallan todos", {1, 2, 3}, 0, "error"},
  };
  con_falso(1);
  con_lotes(3);
  std::vector<fs::path> fuentes;
  for (int i = 0; i < 7; ++i) fuentes.push_back(escribir(origen / ("f" + std::to_string(i) + ".txt"), "x"));
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    base::ejecutar("DELETE FROM ficheros");
    {
      std::lock_guard<std::mutex> g(control_.mutex);
      control_.reiniciar();
      control_.asegurar_falla = c.fallan;
    }
    auto f = correr();
    EXPECT_EQ(f.estado, c.estado);
    EXPECT_EQ(f.contadores.copiados, c.copiados);
    EXPECT_EQ(f.contadores.errores, 7 - c.copiados);
    EXPECT_EQ(f.contadores.bytes_origen, c.copiados);
    EXPECT_EQ(catalogo().size(), static_cast<size_t>(c.copiados));
    const auto inc = incidencias(f.id);
    EXPECT_EQ(inc.size(), static_cast<size_t>(7 - c.copiados));
    for (const auto& i : inc) EXPECT_EQ(i.detalle, "El disco no responde.");

    // The next run copies what was not recorded, and only that.
    {
      std::lock_guard<std::mutex> g(control_.mutex);
      control_.asegurar_falla.clear();
    }
    f = correr();
    EXPECT_EQ(f.estado, "ok");
    EXPECT_EQ(f.contadores.copiados, 7 - c.copiados);
    EXPECT_EQ(catalogo().size(), 7u);
  }
}

TEST_F(CopiaEspejo, CancelarOPararGuardaLoYaCopiado) {
  struct Caso {
    const char* nombre;
    std::function<void(Motor&)> cortar;
    std::string estado;
  };
  const std::vector<Caso> casos = {
      {"cancelar", [](Motor& m) { m.cancelar.poner(); }, "cancelada"},
      {"detener el motor", [](Motor& m) { m.detener(); }, "cancelada"},
      // Gone at once: a removal file by file would let a worker's failure be
      // judged while the folder still stands.
      {"sin carpeta temporal",
       [](Motor&) {
         const fs::path t = base::rutas().TEMPORAL;
         fs::rename(t, t.string() + "-ida");
         fs::remove_all(t.string() + "-ida");
       },
       "error"},
  };
  for (int i = 0; i < 8; ++i) escribir(origen / ("f" + std::to_string(i) + ".txt"), "x");
  for (const auto& [c, hilos] : {std::pair(casos[0], 1), std::pair(casos[0], 2), std::pair(casos[1], 1),
                                 std::pair(casos[1], 2), std::pair(casos[2], 1), std::pair(casos[2], 2)}) {
    SCOPED_TRACE(std::string(c.nombre) + ", hilos " + std::to_string(hilos));
    base::ejecutar("DELETE FROM ficheros");
    fs::create_directories(base::rutas().TEMPORAL);
    con_falso(hilos);
    con_lotes(256);  // nothing stored before the copy phase ends
    {
      std::lock_guard<std::mutex> g(control_.mutex);
      control_.reiniciar();
      control_.vigilar = true;
      control_.tras_subir = [this, &c](const std::string& rel) {
        if (rel.ends_with("f2.txt")) c.cortar(*m);
      };
    }
    auto f = correr();
    EXPECT_EQ(f.estado, c.estado);
    // One thread stops right after the third file. With two, the worker of
    // the third had ended one file before it; the other one may have gone
    // further meanwhile, or still be in the middle of the other file, which
    // the cut then fails.
    if (hilos == 1) {
      EXPECT_EQ(f.contadores.copiados, 3);
    }
    EXPECT_GE(f.contadores.copiados, hilos == 1 ? 3 : 2);
    // What was uploaded is flushed and recorded, and nothing else.
    EXPECT_EQ(catalogo().size(), static_cast<size_t>(f.contadores.copiados));
    std::lock_guard<std::mutex> g(control_.mutex);
    EXPECT_EQ(control_.violaciones, std::vector<std::string>{});
    for (auto& [ruta, objeto] : filas_guardadas()) EXPECT_TRUE(control_.asegurados.contains(objeto)) << objeto;
  }
}

// ---- Workers -----------------------------------------------------------------------------

TEST_F(CopiaEspejo, HilosDeCopia) {
  struct Caso {
    const char* tipo;
    Json hilos_red;
    int maximo;
  };
  const Caso casos[] = {{"local", 8, 1}, {"ftp", 1, 1}, {"ftp", 0, 4}, {"ftp", 20, 8}, {"ftp", 3, 3}};
  for (int i = 0; i < 30; ++i) escribir(origen / ("f" + std::to_string(i) + ".txt"), texto(600, 'h'));
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.tipo) + " " + c.hilos_red.dump());
    EXPECT_EQ(motor::hilos_copia(c.tipo, c.hilos_red), c.maximo);
    base::ejecutar("DELETE FROM ficheros");
    base::ejecutar("UPDATE destinos SET tipo=? WHERE id=?", {c.tipo, destino});
    base::guardar_ajuste("hilos_red", c.hilos_red);
    {
      std::lock_guard<std::mutex> g(control_.mutex);
      control_.hilos.clear();
    }
    auto f = correr();
    EXPECT_EQ(f.estado, "ok");
    EXPECT_EQ(f.contadores.copiados, 30);
    EXPECT_EQ(catalogo().size(), 30u);
    if (std::string(c.tipo) == "ftp") {
      std::lock_guard<std::mutex> g(control_.mutex);
      EXPECT_GE(control_.hilos.size(), 1u);
      EXPECT_LE(control_.hilos.size(), static_cast<size_t>(c.maximo));
      if (c.maximo == 1) {
        EXPECT_TRUE(control_.hilos.contains(std::this_thread::get_id()));
      }
    }
  }
  base::guardar_ajuste("hilos_red", "muchos");
  base::ejecutar("DELETE FROM ficheros");
  auto f = correr();
  EXPECT_EQ(f.estado, "error");
  EXPECT_EQ(f.mensaje, "«muchos» no es un número entero.");
}

// ---- The job index the run leaves ---------------------------------------------------------

TEST_F(CopiaEspejo, ElIndiceDescribeElCatalogo) {
  const auto cancion = escribir(origen / base::ruta_de("Música") / base::ruta_de("Canción.mp3"), texto(900));
  escribir(origen / "nota.txt", texto(2000));
#ifndef _WIN32
  escribir(origen / "b\\c.txt", "barra");  // "\\" is a character of a name here
#endif
  ASSERT_TRUE(fijar_mtime(cancion, 1700000000123456789));
  auto f = correr();
  ASSERT_EQ(f.estado, "ok");

  const auto idx = motor::leer_indice(indice());
  EXPECT_EQ(idx.producto, "tresol");
  EXPECT_EQ(idx.version, base::version());
  EXPECT_EQ(idx.equipo, base::nombre_equipo());
  EXPECT_EQ(idx.trabajo, "Docs");
  EXPECT_EQ(idx.origenes, Json::array({origen.string()}));
  std::map<std::string, motor::EntradaIndice> por_ruta;
  for (const auto& e : idx.ficheros) por_ruta[e.ruta] = e;
  const auto cat = catalogo();
  ASSERT_EQ(por_ruta.size(), cat.size());
  for (const auto& [ruta, fila] : cat) {
    SCOPED_TRACE(ruta);
    const auto& e = por_ruta.at(ruta);
    EXPECT_EQ(e.nombre_destino, fila.at("nombre_destino").get<std::string>());
    EXPECT_EQ(e.tam, fila.at("tam").get<int64_t>());
    EXPECT_EQ(e.mtime_ns, fila.at("mtime_ns").get<int64_t>());
  }
  EXPECT_EQ(por_ruta.at(rel(cancion)).mtime_ns, mtime_guardado(1700000000123456789));

  const std::string txt = descomprimir(indice());
  EXPECT_TRUE(txt.starts_with("{\"producto\": \"tresol\", \"version\": ")) << txt;
  EXPECT_NE(txt.find("Canción.mp3"), std::string::npos);
#ifndef _WIN32
  EXPECT_NE(txt.find("b\\\\c.txt"), std::string::npos);
#endif
  EXPECT_NE(txt.find(", " + std::to_string(mtime_guardado(1700000000123456789)) + "]"), std::string::npos);
  EXPECT_EQ(txt.find("\\u"), std::string::npos);
  EXPECT_EQ(txt.find('\n'), std::string::npos);
}

TEST_F(CopiaEspejo, UnaCopiaQueSoloBorraSubeElIndiceYUnaQueNadaCambiaNo) {
  const auto va = escribir(origen / "va.txt", "va");
  escribir(origen / "queda.txt", "queda");
  cambiar("borrar_en_destino", 1);
  correr();
  const double antes = motor::leer_indice(indice()).actualizado;
  correr();
  EXPECT_EQ(motor::leer_indice(indice()).actualizado, antes);

  fs::remove(va);
  auto f = correr();
  EXPECT_EQ(f.contadores.copiados, 0);
  EXPECT_EQ(f.contadores.borrados, 1);
  const auto idx = motor::leer_indice(indice());
  ASSERT_EQ(idx.ficheros.size(), 1u);
  EXPECT_EQ(idx.ficheros[0].ruta, rel(origen / "queda.txt"));
}

TEST_F(CopiaEspejo, UnIndiceQueNoSePudoSubirSeSubeEnLaCopiaSiguiente) {
  con_falso(1);
  const auto a = escribir(origen / "a.txt", "a");
  correr();
  escribir(a, "a cambiado");
  control_.indice_falla = true;
  auto f = correr();
  EXPECT_EQ(f.estado, "error");
  EXPECT_EQ(f.mensaje, "El índice no cabe.");
  EXPECT_EQ(catalogo().count(rel(a)), 1u);
  EXPECT_TRUE(temporales().empty());
  EXPECT_TRUE(m->indice_pendiente(tid));

  // Nothing left to copy, yet the index is due.
  control_.indice_falla = false;
  f = correr();
  EXPECT_EQ(f.estado, "ok");
  EXPECT_EQ(f.contadores.copiados, 0);
  const auto idx = motor::leer_indice(indice());
  ASSERT_EQ(idx.ficheros.size(), 1u);
  EXPECT_EQ(idx.ficheros[0].tam, 10);  // the changed file
  EXPECT_FALSE(m->indice_pendiente(tid));
}

TEST_F(CopiaEspejo, UnaCopiaCanceladaDejaElIndicePendiente) {
  con_falso(1);
  const auto a = escribir(origen / "a.txt", "a");
  correr();
  ASSERT_FALSE(m->indice_pendiente(tid));
  const double antes = motor::leer_indice(indice()).actualizado;

  // Cancelled just after its only copy: no index.
  escribir(a, "a cambiado");
  control_.tras_subir = [this](const std::string&) { m->cancelar.poner(); };
  auto f = correr();
  EXPECT_EQ(f.estado, "cancelada");
  EXPECT_EQ(f.contadores.copiados, 1);
  EXPECT_EQ(motor::leer_indice(indice()).actualizado, antes);
  EXPECT_TRUE(m->indice_pendiente(tid));

  control_.tras_subir = nullptr;
  m->cancelar.quitar();
  f = correr();
  EXPECT_EQ(f.contadores.copiados, 0);
  const auto idx = motor::leer_indice(indice());
  ASSERT_EQ(idx.ficheros.size(), 1u);
  EXPECT_EQ(idx.ficheros[0].tam, static_cast<int64_t>(std::string("a cambiado").size()));
}

// ---- Pure rules -------------------------------------------------------------------------------

TEST(ReglasCopia, Resultado) {
  struct Caso {
    int64_t errores, copiados, bloqueados;
    motor::Resultado r;
  };
  const Caso casos[] = {
      {0, 0, 0, {"", "ok"}},
      {1, 1, 0, {"1 ficheros no se han podido copiar", "error"}},
      {1, 2, 0, {"1 ficheros no se han podido copiar", "avisos"}},
      {1, 0, 0, {"1 ficheros no se han podido copiar", "error"}},
      {0, 5, 1, {"1 en uso por otro programa (se reintentan solos)", "avisos"}},
      {5, 3, 2, {"5 ficheros no se han podido copiar. 2 en uso por otro programa (se reintentan solos)", "error"}},
      {2, 3, 2, {"2 ficheros no se han podido copiar. 2 en uso por otro programa (se reintentan solos)", "avisos"}},
  };
  for (const auto& c : casos) {
    motor::ContadoresEjecucion k;
    k.errores = c.errores;
    k.copiados = c.copiados;
    k.bloqueados = c.bloqueados;
    EXPECT_EQ(motor::resultado_copia(k), c.r) << c.errores << " " << c.copiados << " " << c.bloqueados;
  }
}

TEST(ReglasCopia, CarpetaDeLaCopia) {
  struct Caso {
    const char* carpeta;
    const char* esperada;
  };
  const std::string equipo = base::nombre_equipo();
  const Caso casos[] = {
      {"\\Copias\\2024\\", "Copias/2024"},
      {"Copias/Ana", "Copias/Ana"},
      {"//a//b/ ", "a//b/ "},
      {"", nullptr},
      {"/", nullptr},
  };
  for (const auto& c : casos) {
    base::FichaTrabajo t;
    t.nombre = "Documentos";
    t.carpeta_destino = c.carpeta;
    EXPECT_EQ(motor::carpeta_base(t), c.esperada ? std::string(c.esperada) : equipo + "/Documentos")
        << c.carpeta;
  }
}

}  // namespace
}  // namespace tresol::pruebas
