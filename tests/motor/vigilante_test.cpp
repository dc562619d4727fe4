// Real-time watching: the watcher on real inotify over temporary trees, and
// the engine's pass check with an injected clock.
#include "motor/vigilante.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "ayudas.h"
#include "base/fichas.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "comun/wine.h"
#include "motor/motor.h"

namespace tresol::pruebas {
namespace {

namespace fs = std::filesystem;
using motor::Motor;
using motor::Vigilante;
using std::chrono::milliseconds;

// Every report of a watcher, in order.
class Recogida {
 public:
  Vigilante::Avisar avisar() {
    return [this](int64_t tid, const std::string& ruta) {
      {
        std::unique_lock<std::mutex> g(mutex_);
        rutas_.push_back(ruta);
        tids_.insert(tid);
        ++entradas_;
        // A test may hold the watcher's thread here.
        soltado_.wait(g, [this] { return !retener_; });
      }
    };
  }
  std::vector<std::string> rutas() const {
    std::lock_guard<std::mutex> g(mutex_);
    return rutas_;
  }
  size_t veces(const fs::path& ruta) const {
    const auto r = rutas();
    return static_cast<size_t>(std::count(r.begin(), r.end(), base::texto_de(ruta)));
  }
  bool vista(const fs::path& ruta) const { return veces(ruta) > 0; }
  bool esperar(const fs::path& ruta, size_t n = 1) const {
    return esperar_hasta([&] { return veces(ruta) >= n; });
  }
  std::set<int64_t> tids() const {
    std::lock_guard<std::mutex> g(mutex_);
    return tids_;
  }
  void retener(bool si) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      retener_ = si;
    }
    soltado_.notify_all();
  }
  int entradas() const {
    std::lock_guard<std::mutex> g(mutex_);
    return entradas_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable soltado_;
  std::vector<std::string> rutas_;
  std::set<int64_t> tids_;
  bool retener_ = false;
  int entradas_ = 0;
};

void anadir_texto(const fs::path& ruta, const std::string& texto) {
  std::ofstream f(ruta, std::ios::app | std::ios::binary);
  f << texto;
}

#ifndef _WIN32
// Open inotify instances and eventfds of this process.
int descriptores_de_vigilancia() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const std::string destino = fs::read_symlink(e.path(), ec).string();
    if (destino == "anon_inode:inotify" || destino == "anon_inode:[eventfd]") ++n;
  }
  return n;
}

#endif

bool preparado(const Vigilante& v) {
  return esperar_hasta([&] { return v.preparado(); });
}

// --- The watcher ---------------------------------------------------------------

#ifndef _WIN32
TEST(Vigilante, UnaCarpetaInformaDeLoNuevoLoCambiadoYLosNombresNuevos) {
  CarpetaTemporal t;
  const fs::path raiz = t / "origen";
  escribir(raiz / "antes.txt", "a");
  escribir(raiz / "borrar.txt", "b");
  escribir(raiz / "viejo/a.txt", "c");
  escribir(raiz / "viejo/hondo/b.txt", "d");
  escribir(t / "fuera/traida/c.txt", "e");
  Recogida r;
  Vigilante v(7, {raiz.string()}, r.avisar());
  ASSERT_TRUE(preparado(v));

  escribir(raiz / "nuevo.txt", "1");
  for (int i = 0; i < 10; ++i) anadir_texto(raiz / "viejo/hondo/b.txt", "x");
  fs::rename(raiz / "antes.txt", raiz / "despues.txt");
  fs::remove(raiz / "borrar.txt");
  // A folder made and filled at once: what lands before its watch counts too.
  fs::create_directories(raiz / "sub/mas/aun");
  escribir(raiz / "sub/mas/aun/f.txt", "2");
  // A folder moved in: what it holds is not reported, changes once it is
  // watched are (the report of a later change shows its move was read).
  fs::rename(t / "fuera/traida", raiz / "traida");
  escribir(raiz / "visto.txt", "3");
  ASSERT_TRUE(r.esperar(raiz / "visto.txt"));
  escribir(raiz / "traida/d.txt", "3");
  // A folder renamed inside the tree is watched under its new name.
  fs::rename(raiz / "viejo", raiz / "viejo2");
  anadir_texto(raiz / "viejo2/a.txt", "4");
  escribir(raiz / "fin.txt", "5");

  ASSERT_TRUE(r.esperar(raiz / "fin.txt"));
  for (const char* p : {"nuevo.txt", "viejo/hondo/b.txt", "despues.txt", "sub/mas/aun/f.txt",
                        "traida/d.txt", "viejo2/a.txt"})
    EXPECT_TRUE(r.vista(raiz / p)) << p;
  // Deletions, old names, folders, and what a moved-in folder already held.
  for (const char* p : {"antes.txt", "borrar.txt", "sub", "sub/mas", "traida", "traida/c.txt",
                        "viejo2", "viejo/a.txt"})
    EXPECT_FALSE(r.vista(raiz / p)) << p;
  EXPECT_EQ(r.tids(), std::set<int64_t>{7});
  EXPECT_FALSE(v.fallo());
  EXPECT_FALSE(v.desbordado());
}

TEST(Vigilante, UnFicheroSoloInformaDeSiMismo) {
  CarpetaTemporal t;
  const fs::path libro = escribir(t / "datos/libro.txt", "a");
  escribir(t / "datos/otro.txt", "b");
  escribir(t / "datos/sub/x.txt", "c");
  Recogida r;
  Vigilante v(3, {libro.string()}, r.avisar());
  ASSERT_TRUE(preparado(v));
  anadir_texto(t / "datos/otro.txt", "1");
  anadir_texto(t / "datos/sub/x.txt", "2");
  escribir(t / "datos/nuevo.txt", "3");
  anadir_texto(libro, "4");
  ASSERT_TRUE(r.esperar(libro));
  // Saved through a temporary file and a rename: the final name is reported.
  escribir(t / "datos/libro.txt.tmp", "5");
  fs::rename(t / "datos/libro.txt.tmp", libro);
  ASSERT_TRUE(r.esperar(libro, 2));
  for (const auto& p : r.rutas()) EXPECT_EQ(p, libro.string());
}

TEST(Vigilante, UnOrigenQueNoExisteNoVigilaASusHermanos) {
  CarpetaTemporal t;
  escribir(t / "padre/hermano/x.txt", "a");
  const fs::path carpeta = t / "padre/falta";
  const fs::path fichero = t / "padre/falta.txt";
  Recogida r;
  Vigilante v(4, {carpeta.string(), fichero.string()}, r.avisar());
  ASSERT_TRUE(preparado(v));
  anadir_texto(t / "padre/hermano/x.txt", "1");
  escribir(t / "padre/y.txt", "2");
  fs::create_directories(t / "padre/falta_no");
  escribir(t / "padre/falta_no/z.txt", "3");
  // The origins appear: a folder made and filled, and the file.
  fs::create_directories(carpeta / "dentro");
  escribir(carpeta / "dentro/z.txt", "4");
  escribir(fichero, "5");
  ASSERT_TRUE(r.esperar(carpeta / "dentro/z.txt"));
  ASSERT_TRUE(r.esperar(fichero));
  anadir_texto(carpeta / "dentro/z.txt", "6");
  ASSERT_TRUE(r.esperar(carpeta / "dentro/z.txt", 2));
  for (const auto& p : r.rutas())
    EXPECT_TRUE(p == fichero.string() || p == (carpeta / "dentro/z.txt").string()) << p;
  EXPECT_FALSE(v.fallo());
}

TEST(Vigilante, LoQueNoSePuedeVigilarEsUnFalloYLoDemasSigue) {
  CarpetaTemporal t;
  fs::create_directories(t / "bueno");
  fs::create_directories(t / "se_va");
  Recogida r;
  {
    // The parent of a missing origin does not exist either.
    Vigilante v(5, {(t / "no/existe").string(), (t / "bueno").string()}, r.avisar());
    ASSERT_TRUE(preparado(v));
    EXPECT_TRUE(v.fallo());
    escribir(t / "bueno/a.txt", "1");
    EXPECT_TRUE(r.esperar(t / "bueno/a.txt"));
    EXPECT_TRUE(esperar_hasta([&] { return v.hilos() == 1; }));
  }
  {
    // The watched folder itself goes away.
    Vigilante v(6, {(t / "se_va").string()}, r.avisar());
    ASSERT_TRUE(preparado(v));
    EXPECT_FALSE(v.fallo());
    fs::remove_all(t / "se_va");
    EXPECT_TRUE(esperar_hasta([&] { return v.fallo() && v.hilos() == 0; }));
  }
}

TEST(Vigilante, LosCambiosPerdidosPorElSistemaSeMarcan) {
  int maximo = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> maximo;
  if (maximo <= 0 || maximo > 200000) GTEST_SKIP() << "cola de inotify de " << maximo << " sucesos";
  CarpetaTemporal t;
  const fs::path raiz = t / "origen";
  fs::create_directories(raiz);
  Recogida r;
  Vigilante v(8, {raiz.string()}, r.avisar());
  ASSERT_TRUE(preparado(v));
  // Hold the watcher's thread in its first report while the system's queue
  // fills up; two files written in turn make changes that cannot be merged.
  r.retener(true);
  escribir(raiz / "primero.txt", "1");
  ASSERT_TRUE(esperar_hasta([&] { return r.entradas() == 1; }));
  {
    const int a = ::open((raiz / "a").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    const int b = ::open((raiz / "b").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (int i = 0; i < maximo / 2 + 100; ++i) {
      ASSERT_EQ(::write(a, "x", 1), 1);
      ASSERT_EQ(::write(b, "x", 1), 1);
    }
    ::close(a);
    ::close(b);
  }
  EXPECT_FALSE(v.desbordado());
  r.retener(false);
  ASSERT_TRUE(esperar_hasta([&] { return v.desbordado(); }));
  EXPECT_FALSE(v.fallo());
  EXPECT_TRUE(v.tomar_desborde());
  EXPECT_FALSE(v.tomar_desborde());
  // It keeps watching.
  escribir(raiz / "despues.txt", "2");
  EXPECT_TRUE(r.esperar(raiz / "despues.txt"));
}

TEST(Vigilante, DetenerDespiertaATodosCierraLoSuyoYNoInformaMas) {
  CarpetaTemporal t;
  fs::create_directories(t / "a");
  fs::create_directories(t / "b");
  // Watchers of earlier tests close theirs on their own threads.
  ASSERT_TRUE(esperar_hasta([] { return descriptores_de_vigilancia() == 0; }));
  Recogida r;
  {
    Vigilante v(9, {(t / "a").string(), (t / "b").string()}, r.avisar());
    ASSERT_TRUE(preparado(v));
    EXPECT_EQ(v.hilos(), 2);
    EXPECT_EQ(descriptores_de_vigilancia(), 3);  // one inotify per origin, one eventfd
    const auto inicio = std::chrono::steady_clock::now();
    v.detener();
    v.detener();
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(1));
    escribir(t / "a/tarde.txt", "1");
    ASSERT_TRUE(esperar_hasta([&] { return v.hilos() == 0; }));
    EXPECT_FALSE(v.fallo());
    v.detener();
  }
  EXPECT_TRUE(r.rutas().empty());
  EXPECT_EQ(descriptores_de_vigilancia(), 0);
}

#endif

#ifdef _WIN32
// --- The watcher on ReadDirectoryChangesW -------------------------------------------

TEST(VigilanteWindows, VeLoCreadoLoCambiadoYNoLoBorrado) {
  CarpetaTemporal t;
  const fs::path raiz = t / "origen";
  escribir(raiz / "antes.txt", "a");
  escribir(raiz / "borrar.txt", "b");
  escribir(raiz / "cambiar.txt", "c");
  Recogida r;
  Vigilante v(7, {base::texto_de(raiz)}, r.avisar());
  ASSERT_TRUE(preparado(v));

  escribir(raiz / "nuevo.txt", "1");
  anadir_texto(raiz / "cambiar.txt", "x");
  fs::rename(raiz / "antes.txt", raiz / "despues.txt");
  fs::remove(raiz / "borrar.txt");
  escribir(raiz / "fin.txt", "2");

  ASSERT_TRUE(r.esperar(raiz / "fin.txt"));
  ASSERT_TRUE(r.esperar(raiz / "cambiar.txt"));
  for (const auto& p : {raiz / "nuevo.txt", raiz / "despues.txt"}) EXPECT_TRUE(r.vista(p)) << p;
  // Deletions and old names are not reported.
  for (const auto& p : {raiz / "antes.txt", raiz / "borrar.txt"}) EXPECT_FALSE(r.vista(p)) << p;
  EXPECT_EQ(r.tids(), std::set<int64_t>{7});
  EXPECT_FALSE(v.fallo());
}

TEST(VigilanteWindows, ElArbolEnteroSeLee) {
  if (bajo_wine()) GTEST_SKIP() << "Wine: ReadDirectoryChangesW no informa de las subcarpetas ya existentes";
  CarpetaTemporal t;
  const fs::path raiz = t / "origen";
  escribir(raiz / "sub" / "hondo" / "a.txt", "a");
  Recogida r;
  Vigilante v(7, {base::texto_de(raiz)}, r.avisar());
  ASSERT_TRUE(preparado(v));
  anadir_texto(raiz / "sub" / "hondo" / "a.txt", "x");
  escribir(raiz / "sub" / "b.txt", "b");
  EXPECT_TRUE(r.esperar(raiz / "sub" / "hondo" / "a.txt"));
  EXPECT_TRUE(r.esperar(raiz / "sub" / "b.txt"));
}

TEST(VigilanteWindows, UnFicheroSoloInformaDeSiMismoSinMirarMayusculas) {
  CarpetaTemporal t;
  escribir(t / "d" / "Propio.txt", "a");
  Recogida r;
  // The origin written with other letter case names the same file.
  Vigilante v(8, {base::texto_de(t / "d" / "PROPIO.TXT")}, r.avisar());
  ASSERT_TRUE(preparado(v));
  escribir(t / "d" / "otro.txt", "1");
  anadir_texto(t / "d" / "Propio.txt", "2");
  ASSERT_TRUE(r.esperar(t / "d" / "Propio.txt"));
  EXPECT_FALSE(r.vista(t / "d" / "otro.txt"));
}

TEST(VigilanteWindows, DetenerCortaLaLecturaEnSeguida) {
  CarpetaTemporal t;
  fs::create_directories(t / "a");
  fs::create_directories(t / "b");
  Recogida r;
  Vigilante v(9, {base::texto_de(t / "a"), base::texto_de(t / "b")}, r.avisar());
  ASSERT_TRUE(preparado(v));
  EXPECT_EQ(v.hilos(), 2);
  v.detener();
  v.detener();
  // Both threads were blocked in their read: the cancel ends them.
  ASSERT_TRUE(esperar_hasta([&] { return v.hilos() == 0; }, std::chrono::seconds(5)));
  escribir(t / "a" / "tarde.txt", "1");
  EXPECT_FALSE(v.fallo());
  EXPECT_TRUE(r.rutas().empty());
  // The folders are free again: nothing holds them open.
  std::error_code ec;
  fs::remove_all(t / "a", ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(VigilanteWindows, UnaCarpetaQueNoExisteEsUnFallo) {
  CarpetaTemporal t;
  fs::create_directories(t / "bien");
  Recogida r;
  Vigilante v(10, {base::texto_de(t / "no" / "hay" / "nada"), base::texto_de(t / "bien")}, r.avisar());
  ASSERT_TRUE(preparado(v));
  EXPECT_TRUE(v.fallo());
  escribir(t / "bien" / "x.txt", "1");
  EXPECT_TRUE(r.esperar(t / "bien" / "x.txt"));
}
#endif

TEST(Vigilante, SinOrigenesNoHayHilos) {
  Recogida r;
  Vigilante v(10, {}, r.avisar());
  EXPECT_TRUE(v.preparado());
  EXPECT_EQ(v.hilos(), 0);
  EXPECT_FALSE(v.fallo());
}

// --- The engine's pass check -------------------------------------------------------

// A watcher whose marks the test sets.
class VigilanteFalso : public motor::Vigilancia {
 public:
  explicit VigilanteFalso(std::vector<std::string> o) : origenes_(std::move(o)) {}
  void detener() override { ++paradas; }
  const std::vector<std::string>& origenes() const override { return origenes_; }
  bool fallo() const override { return falla; }
  bool tomar_desborde() override { return desborde.exchange(false); }
  std::vector<std::string> origenes_;
  std::atomic<bool> falla{false};
  std::atomic<bool> desborde{false};
  std::atomic<int> paradas{0};
};

class TiempoReal : public ConDatos {
 protected:
  void SetUp() override {
    origen = datos.carpeta() / "origen";
    fs::create_directories(origen);
    destino = nuevo_destino("local", {{"ruta", (datos.carpeta() / "copias").string()}});
    tid = nuevo_trabajo("Documentos", destino);
    base::ejecutar("UPDATE trabajos SET tiempo_real=1, intervalo_min=1, origenes=? WHERE id=?",
                   {json_texto(Json::array({origen.string()})), tid});
    motor::Entorno e = entorno_rapido();
    e.reloj = [this] { return reloj.load(); };
    m = std::make_unique<Motor>(e);
  }

  std::shared_ptr<motor::Vigilancia> vigilante() {
    std::lock_guard<std::mutex> g(m->mutex);
    auto it = m->vigilantes.find(tid);
    return it == m->vigilantes.end() ? nullptr : it->second;
  }
  std::shared_ptr<Vigilante> real() { return std::dynamic_pointer_cast<Vigilante>(vigilante()); }

  motor::EstadoVigilancia estado() {
    auto r = m->resumen_tiempo_real();
    EXPECT_TRUE(r.count(tid));
    return r[tid];
  }

  // The check at a given moment.
  void revisar(double cuando) {
    reloj = cuando;
    m->revisar_tiempo_real();
  }

  std::vector<motor::Peticion> peticiones() { return m->peticiones(); }

  fs::path origen;
  int64_t destino = 0;
  int64_t tid = 0;
  std::atomic<double> reloj{1000};
  std::unique_ptr<Motor> m;
};

TEST_F(TiempoReal, CadaIntervaloEncolaUnaPasadaConLoCambiado) {
  revisar(1000);
  auto v = real();
  ASSERT_TRUE(v);
  ASSERT_TRUE(preparado(*v));
  auto e = estado();
  EXPECT_TRUE(e.activo);
  EXPECT_EQ(e.cambios, 0);
  EXPECT_EQ(e.ultima, 1000);

  // Written once, then ten times more: one pending path.
  escribir(origen / "a.txt", "1");
  for (int i = 0; i < 10; ++i) anadir_texto(origen / "a.txt", "x");
  escribir(origen / "b.txt", "2");
  ASSERT_TRUE(esperar_hasta([&] { return estado().cambios == 2; }));
  revisar(1059);
  EXPECT_TRUE(peticiones().empty());

  // The first pass of the job's first watcher since the start is a full one
  // (nobody saw what changed while the program was not running); it covers
  // what is pending.
  revisar(1060);
  ASSERT_EQ(peticiones().size(), 1u);
  EXPECT_EQ(peticiones()[0].tid, tid);
  EXPECT_EQ(peticiones()[0].motivo, "tiempo_real");
  EXPECT_FALSE(peticiones()[0].solo.has_value());
  EXPECT_EQ(estado().cambios, 0);
  EXPECT_EQ(estado().ultima, 1060);

  // Then passes over the changed paths, sorted by character code.
  escribir(origen / "c.txt", "3");
  escribir(origen / "Z.txt", "4");  // not B.txt: b.txt is there, and Windows names ignore case
  ASSERT_TRUE(esperar_hasta([&] { return estado().cambios == 2; }));
  revisar(1125);
  ASSERT_EQ(peticiones().size(), 2u);
  EXPECT_EQ(peticiones()[1].solo,
            (motor::Solo{std::vector<std::string>{(origen / "Z.txt").string(), (origen / "c.txt").string()}}));
  EXPECT_EQ(estado().ultima, 1125);

  // Nothing pending: nothing queued, the interval starts again all the same.
  // (Windows may report a new file's creation and its write in two reads, so
  // the second record of the same writes can come after that pass: it names
  // only those files.)
  revisar(1185);
  if (base::ES_WINDOWS && peticiones().size() == 3u) {
    for (const auto& p : peticiones()[2].solo.value_or(std::vector<std::string>{}))
      EXPECT_TRUE(p == (origen / "Z.txt").string() || p == (origen / "c.txt").string()) << p;
  } else {
    EXPECT_EQ(peticiones().size(), 2u);
  }
  EXPECT_EQ(estado().ultima, 1185);
  EXPECT_EQ(vigilante(), v);  // the same watcher all along
}

TEST_F(TiempoReal, UnaPasadaCompletaRechazadaSeIntentaOtraVez) {
  ASSERT_TRUE(m->encolar(tid));  // queued: a full automatic run is refused
  revisar(1000);
  revisar(1060);
  EXPECT_EQ(peticiones().size(), 1u);
  revisar(1120);
  EXPECT_EQ(peticiones().size(), 1u);
  m->cancelar_actual();
  revisar(1180);
  ASSERT_EQ(peticiones().size(), 1u);
  EXPECT_EQ(peticiones()[0].motivo, "tiempo_real");
  EXPECT_FALSE(peticiones()[0].solo.has_value());
  // Once made, it is not owed any more.
  m->cancelar_actual();
  revisar(1240);
  EXPECT_TRUE(peticiones().empty());
}

TEST_F(TiempoReal, UnFalloOUnDesbordamientoPidenUnaPasadaCompleta) {
  auto falso = std::make_shared<VigilanteFalso>(std::vector<std::string>{origen.string()});
  {
    std::lock_guard<std::mutex> g(m->mutex);
    m->vigilantes[tid] = falso;
    m->ultima_pasada[tid] = 1000;
  }
  m->cambio(tid, (origen / "a.txt").string());
  revisar(1060);
  ASSERT_EQ(peticiones().size(), 1u);
  EXPECT_TRUE(peticiones()[0].solo.has_value());
  m->cancelar_actual();

  // Overflow: one full pass, the pending paths dropped with it; the mark is taken.
  falso->desborde = true;
  m->cambio(tid, (origen / "b.txt").string());
  revisar(1120);
  ASSERT_EQ(peticiones().size(), 1u);
  EXPECT_FALSE(peticiones()[0].solo.has_value());
  EXPECT_FALSE(falso->desborde);
  EXPECT_EQ(estado().cambios, 0);
  m->cancelar_actual();
  revisar(1180);
  EXPECT_TRUE(peticiones().empty());

  // A failed watcher: a full pass at every interval, shown as not working.
  falso->falla = true;
  EXPECT_FALSE(estado().activo);
  for (double cuando : {1240.0, 1300.0}) {
    revisar(cuando);
    ASSERT_EQ(peticiones().size(), 1u);
    EXPECT_FALSE(peticiones()[0].solo.has_value());
    m->cancelar_actual();
  }
  EXPECT_EQ(vigilante(), falso);  // not repaired
  EXPECT_EQ(falso->paradas, 0);
}

TEST_F(TiempoReal, UnaCarpetaQueNoSePuedeVigilarSeVeEnElResumen) {
  base::ejecutar("UPDATE trabajos SET origenes=? WHERE id=?",
                 {json_texto(Json::array({(datos.carpeta() / "no/existe").string()})), tid});
  revisar(1000);
  ASSERT_TRUE(esperar_hasta([&] { return !estado().activo; }));
  revisar(1060);
  ASSERT_EQ(peticiones().size(), 1u);
  EXPECT_FALSE(peticiones()[0].solo.has_value());
}

TEST_F(TiempoReal, OtrosOrigenesCambianDeVigilanteSinReiniciarElIntervalo) {
  const fs::path otro = datos.carpeta() / "otro";
  fs::create_directories(otro);
  base::ejecutar("UPDATE trabajos SET origenes=? WHERE id=?",
                 {json_texto(Json::array({origen.string(), otro.string()})), tid});
  revisar(1000);
  auto primero = real();
  ASSERT_TRUE(primero);
  ASSERT_TRUE(preparado(*primero));
  // Reordered in the form: a new watcher, the interval goes on.
  base::ejecutar("UPDATE trabajos SET origenes=? WHERE id=?",
                 {json_texto(Json::array({otro.string(), origen.string()})), tid});
  revisar(1030);
  auto segundo = real();
  ASSERT_TRUE(segundo);
  EXPECT_NE(segundo, primero);
  EXPECT_EQ(segundo->origenes(), (std::vector<std::string>{otro.string(), origen.string()}));
  EXPECT_TRUE(esperar_hasta([&] { return primero->hilos() == 0; }));
  EXPECT_EQ(estado().ultima, 1000);
  revisar(1060);
  EXPECT_EQ(peticiones().size(), 1u);  // the owed first full pass, on time
}

TEST_F(TiempoReal, UnaCopiaQueDejaElTiempoRealPierdeSuVigilante) {
  revisar(1000);
  auto v = real();
  ASSERT_TRUE(v);
  ASSERT_TRUE(preparado(*v));
  escribir(origen / "a.txt", "1");
  ASSERT_TRUE(esperar_hasta([&] { return estado().cambios == 1; }));
  for (const char* cambio : {"UPDATE trabajos SET tiempo_real=0 WHERE id=?",
                             "UPDATE trabajos SET activo=0 WHERE id=?", "DELETE FROM trabajos WHERE id=?"}) {
    SCOPED_TRACE(cambio);
    base::ejecutar(cambio, {tid});
    revisar(1010);
    EXPECT_FALSE(vigilante());
    EXPECT_TRUE(m->resumen_tiempo_real().empty());
    EXPECT_TRUE(esperar_hasta([&] { return v->hilos() == 0; }));
    // Back in real-time mode: its old interval and pending path are used, and
    // no full pass is owed.
    base::ejecutar("UPDATE trabajos SET tiempo_real=1, activo=1 WHERE id=?", {tid});
    if (!base::trabajo(tid)) continue;
    revisar(1020);
    v = real();
    ASSERT_TRUE(v);
    ASSERT_TRUE(preparado(*v));
    EXPECT_EQ(estado().ultima, 1000);
    EXPECT_EQ(estado().cambios, 1);
  }
  revisar(1060);
  ASSERT_EQ(peticiones().size(), 0u);  // the job is gone
}

TEST_F(TiempoReal, ElIntervaloEnMinutos) {
  struct Caso {
    int64_t minutos;
    double segundos;
  };
  const Caso casos[] = {{1, 60}, {5, 300}, {0, 300}, {-3, 60}, {1440, 86400}};
  double t0 = 1000;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.minutos);
    base::ejecutar("UPDATE trabajos SET intervalo_min=? WHERE id=?", {c.minutos, tid});
    revisar(t0);
    const double inicio = estado().ultima;
    revisar(inicio + c.segundos - 1);
    EXPECT_EQ(estado().ultima, inicio);
    revisar(inicio + c.segundos);
    EXPECT_EQ(estado().ultima, inicio + c.segundos);
    t0 = inicio + c.segundos;
  }
}

TEST_F(TiempoReal, SinOrigenesNoSeEncolaNada) {
  base::ejecutar("UPDATE trabajos SET origenes='[]' WHERE id=?", {tid});
  revisar(1000);
  auto v = real();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->hilos(), 0);
  for (double cuando : {1060.0, 1120.0, 1180.0}) revisar(cuando);
  EXPECT_TRUE(peticiones().empty());
  EXPECT_TRUE(estado().activo);
}

TEST_F(TiempoReal, DetenerElMotorParaLosVigilantes) {
  revisar(1000);
  auto v = real();
  ASSERT_TRUE(v);
  m->detener();
  EXPECT_TRUE(esperar_hasta([&] { return v->hilos() == 0; }));
  escribir(origen / "tarde.txt", "1");
  // A check that runs after the stop does not leave a watcher running.
  base::ejecutar("UPDATE trabajos SET origenes=? WHERE id=?",
                 {json_texto(Json::array({origen.string(), origen.string()})), tid});
  revisar(1010);
  auto otro = real();
  ASSERT_TRUE(otro);
  EXPECT_TRUE(esperar_hasta([&] { return otro->hilos() == 0; }));
  EXPECT_EQ(estado().cambios, 0);
}

}  // namespace
}  // namespace tresol::pruebas
