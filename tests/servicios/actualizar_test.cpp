/*
 * Tests the updater from comparing versions to starting the installer. A local Python server
 * publishes version.json and a fake installer from a folder the tests fill, and the updater
 * fetches from it with its clock, temporary folder and launch replaced. The fake installer writes
 * how it was started to a file beside itself, which the tests read back. The watcher runs against
 * a false engine that records the waits instead of sleeping them. Checks and installations share
 * one updater, whose threads must have ended before it is replaced or destroyed.
 */
#include "servicios/actualizar.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "base/rutas.h"
#include "comun/comun.h"
#include "comun/tls.h"
#include "base/texto_ruta.h"
#include "destinos/https.h"
#include "instalador_falso.h"

namespace tresol::servicios::actualizar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pruebas::CarpetaTemporal;
using pruebas::Proceso;
using pruebas_instalador::carpeta_privada;
using pruebas_instalador::instalador_falso;

const char* const SHA_MAL =
    "El instalador descargado no coincide con el publicado (SHA-256). No se instala.";
// Just the beginning: the reason and a closing ")." follow, so it is compared with starts_with.
const char* const CONEXION = "No se ha podido conectar con el servidor de actualizaciones (";

// Gives lower-case hexadecimal, high half of each byte first: 0x3f gives '3' (0x3f >> 4) and then
// 'f' (0x3f & 15).
std::string sha256(const std::string& datos) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(datos.data(), datos.size(), d, &n, EVP_sha256(), nullptr);
  std::string r;
  for (unsigned int i = 0; i < n; ++i)
    r += {"0123456789abcdef"[d[i] >> 4], "0123456789abcdef"[d[i] & 15]};
  return r;
}

// Polls every 10 ms and asks once more after the limit, so a condition met during the last sleep
// still counts. It returns false on a timeout and leaves the failure to the caller.
template <class F>
bool esperar_hasta(F condicion, std::chrono::milliseconds limite = 20s) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    if (condicion()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condicion();
}

std::vector<std::uint64_t> t(std::initializer_list<std::uint64_t> v) { return v; }

TEST(Tupla, LeeLasCifrasDeCadaPiezaYRellenaHastaCuatro) {
  // Each piece between dots keeps its digits and drops the rest: "3-beta4" gives 34 and an empty
  // piece gives 0. Short versions are filled with zeros up to four numbers, longer ones keep them
  // all, and a number too large stops at UINT64_MAX. JSON numbers are read through their text, so
  // 1.5 gives 1 and 5.
  const std::vector<std::tuple<Json, std::vector<std::uint64_t>>> casos = {
      {"", t({0, 0, 0, 0})},
      {nullptr, t({0, 0, 0, 0})},
      {" 1.2 ", t({1, 2, 0, 0})},
      {"1.2.3-beta4", t({1, 2, 34, 0})},
      {"a2", t({2, 0, 0, 0})},
      {"1..3", t({1, 0, 3, 0})},
      {"1.2.3.4.5", t({1, 2, 3, 4, 5})},
      {"1.007", t({1, 7, 0, 0})},
      {"rc", t({0, 0, 0, 0})},
      {2, t({2, 0, 0, 0})},
      {1.5, t({1, 5, 0, 0})},
      {"99999999999999999999999.1", t({UINT64_MAX, 1, 0, 0})},
  };
  for (const auto& [v, esperado] : casos) EXPECT_EQ(_tupla(v), esperado) << v.dump();

  // (older, newer): strictly ordered; equal pairs compare equal.
  EXPECT_LT(_tupla("1.9"), _tupla("1.10"));
  EXPECT_LT(_tupla("1.2.3.4"), _tupla("1.2.3.4.0"));
  EXPECT_EQ(_tupla("1.0"), _tupla("1.0.0.0"));
  EXPECT_LT(_tupla("0.0.0"), _tupla("0.0.1"));
}

TEST(Instalador, ArgumentosConYSinAbrir) {
  const fs::path log = "/tmp/a b/Tresol_actualizacion.log";
  const std::vector<std::string> base = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-",
                                         "/NOCANCEL"};
  // The sixth argument is the one that depends on abrir, and the installation tests look it up at
  // index 5. The log path has a space but no quotes here; quoting belongs to linea_instalador.
  auto con = [&](const std::string& sexto) {
    auto a = base;
    a.push_back(sexto);
    a.push_back("/LOG=" + log.string());
    return a;
  };
  EXPECT_EQ(argumentos_instalador(false, log), con("/SEGUNDOPLANO"));
  EXPECT_EQ(argumentos_instalador(true, log), con("/ABRIR"));
}

TEST(Instalador, LineaDeOrdenesYOrdenDePowerShell) {
  // A temporary folder with a space and apostrophes (the typographic ones
  // close a PowerShell text as well).
  const fs::path exe = base::ruta_de("C:\\Users\\O'Brien D\xE2\x80\x99" "Arc\\Tresol_Setup_1.0.exe");
  const std::string linea = linea_instalador(exe, {"/VERYSILENT", "/LOG=C:\\a b\\l.log", "x\"y"});
  // The program and the argument with a space are quoted, while x"y only gets its quote escaped.
  // The literal is split after \x99 because the A that follows would be read as part of the
  // escape.
  EXPECT_EQ(linea, "\"C:\\Users\\O'Brien D\xE2\x80\x99" "Arc\\Tresol_Setup_1.0.exe\" /VERYSILENT "
                   "\"/LOG=C:\\a b\\l.log\" x\\\"y");
  const auto orden = orden_crear_por_wmi(linea);
  ASSERT_EQ(orden.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(orden.begin(), orden.begin() + 5),
            (std::vector<std::string>{"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"}));
  // The line travels inside a single-quoted PowerShell text, so each apostrophe, straight or
  // typographic, is doubled, while the double quotes stay as they are.
  EXPECT_EQ(orden[5],
            "Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{CommandLine='\"C:\\Users\\"
            "O''Brien D\xE2\x80\x99\xE2\x80\x99" "Arc\\Tresol_Setup_1.0.exe\" /VERYSILENT \"/LOG=C:\\a b\\l.log\" "
            "x\\\"y'}");
}

TEST(Novedades, UnaLineaConSeparadoresDePythonYUtf8) {
  CarpetaTemporal c;
  // Longer than what replaces it, so leftovers of the old text would show in the comparison below.
  pruebas::escribir(c / "novedades.json", "antiguo, mucho más largo que el nuevo ..............");
  const Json info = {{"version", "1.0.2"}, {"sha256", "x"}, {"notas", "Más rápido: café"}};
  escribir_novedades(c.ruta(), info, "1.0.1");
  // Keys in this order, a space after each comma and colon, and accents written as they are. The
  // sha256 of the feed does not pass into this file.
  EXPECT_EQ(pruebas::leer(c / "novedades.json"),
            "{\"version\": \"1.0.2\", \"notas\": \"Más rápido: café\", \"de\": \"1.0.1\"}");
  escribir_novedades(c.ruta(), Json{{"version", "2"}}, "1.0.2");
  // Without notas in the feed the key is still written, with an empty text.
  EXPECT_EQ(pruebas::leer(c / "novedades.json"),
            "{\"version\": \"2\", \"notas\": \"\", \"de\": \"1.0.2\"}");
  // One entry in the folder: the write leaves no temporary file beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(c.ruta()), fs::directory_iterator()), 1);
}

#ifndef _WIN32
// Sessions, descriptors and modes of POSIX; the Windows forms have their own tests.
TEST(CarpetaTemporal, PrivadaDelUsuario) {
  CarpetaTemporal c;
  const fs::path p = carpeta_temporal_privada(c.ruta());
  EXPECT_EQ(p, c / ("tresol-" + std::to_string(::getuid())));
  struct stat st {};
  // lstat does not follow links, so a link to a folder would not pass for the folder itself.
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Left open by someone: closed again. A link in its place: refused.
  ::chmod(p.c_str(), 0777);
  // The call on a folder that exists must put its mode back from 0777 to 0700, not just accept it.
  carpeta_temporal_privada(c.ruta());
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  CarpetaTemporal otra;
  fs::create_directory(otra / "ajena");
  // The link leads to a real folder, so a check that followed links would accept it.
  fs::create_directory_symlink(otra / "ajena", otra / ("tresol-" + std::to_string(::getuid())));
  EXPECT_THROW(carpeta_temporal_privada(otra.ruta()), ErrorActualizacion);
}
#endif  // _WIN32


// --- The detached launch --------------------------------------------------------

// Where the fake installer at `exe` records how it was started.
Json registro_de(const fs::path& exe) {
  const fs::path r = base::ruta_de(base::texto_de(exe) + ".registro.json");
  // Waits because the installer runs on its own and writes this file some time after the launch
  // has returned. If it never appears the result is null.
  if (!esperar_hasta([&] { return fs::exists(r); }, 10s)) return nullptr;
  return json_leer(pruebas::leer(r));
}

// Its one caller is left out on Windows, hence maybe_unused. The copy gets its permissions set
// explicitly so that it can be executed.
[[maybe_unused]] fs::path copiar_instalador(const fs::path& destino) {
  fs::create_directories(destino.parent_path());
  fs::copy_file(instalador_falso(), destino,
                fs::copy_options::overwrite_existing);
  fs::permissions(destino, fs::perms::owner_all, fs::perm_options::replace);
  return destino;
}

#ifndef _WIN32
// Sessions, descriptors and modes of POSIX; the Windows forms have their own tests.
TEST(Lanzar, SesionPropiaSinDescriptoresHeredadosYArgumentosIntactos) {
  if (!fs::exists(pruebas::PYTHON_DEBIAN)) TRESOL_FALTA_PEER(pruebas::PYTHON_DEBIAN);
  CarpetaTemporal c;
  const fs::path exe = copiar_instalador(c / "tmp de O'Brien" / "Tresol_Setup_1.0.exe");
  // A descriptor of ours that a careless start would hand on.
  const int suelto = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are replaced by the launch, so only one from 3 upwards can show a leak.
  ASSERT_GE(suelto, 3);
  ::setenv("TRESOL_MARCA_PRUEBA", "sí", 1);
  // An empty argument and one that ends in a backslash are easily lost or changed when arguments
  // are joined into text; they have to arrive as they are.
  const std::vector<std::string> args = {"/LOG=" + (c / "tmp de O'Brien" / "l.log").string(), "",
                                         "a\"b\\"};
  _lanzar_fuera_del_job(exe, args);
  ::unsetenv("TRESOL_MARCA_PRUEBA");
  // The marker is already gone from this process, but the installer took its copy of the
  // environment when it was launched.
  const Json r = registro_de(exe);
  ::close(suelto);
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["argumentos"], Json(args));
  // A process that leads a session and a group has its own pid as the number of both, so these two
  // checks show that the installer no longer belongs to ours.
  EXPECT_EQ(r["sesion"], r["pid"]);
  EXPECT_EQ(r["grupo"], r["pid"]);
  EXPECT_NE(r["sesion"].get<int>(), ::getsid(0));
  EXPECT_EQ(r["estandar"], Json({"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_EQ(r["descriptores"], Json::array());
  EXPECT_EQ(r["entorno"]["TRESOL_MARCA_PRUEBA"], "sí");
}
#endif  // _WIN32


TEST(Lanzar, UnFicheroQueNoArrancaEsUnFallo) {
  CarpetaTemporal c;
  // The length is given because the bytes include a zero, at which a plain C string would end. The
  // file is made executable so that its content, not its mode, is what stops the launch.
  const fs::path basura = pruebas::escribir(c / "basura.exe", std::string("MZ\x90\0\x03", 5));
  fs::permissions(basura, fs::perms::owner_all, fs::perm_options::replace);
  // Though the launch is detached, a missing file and one that cannot run must both come back to
  // the caller as an ErrorActualizacion.
  for (const fs::path& exe : {c / "no-existe.exe", basura}) {
    try {
      _lanzar_fuera_del_job(exe, {"/VERYSILENT"});
      ADD_FAILURE() << exe << " se dio por iniciado";
    } catch (const ErrorActualizacion& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("No se ha podido iniciar el instalador"))
          << e.what();
    }
  }
}

// --- The feed ------------------------------------------------------------------------

// One instance of tests/peers/servidor_actualizaciones.py over its own folder.
struct Feed {
  fs::path carpeta, registro;
  int puerto = 0;
  bool tls = false;
  std::unique_ptr<Proceso> proceso;

  // Without a certificate the server speaks plain HTTP. The constructor returns once the port
  // answers and throws if it does not, so a test can send requests straight away.
  Feed(const fs::path& raiz, const pruebas::CertificadoTls* cert) : tls(cert != nullptr) {
    carpeta = raiz / "descargas";
    registro = raiz / "peticiones.log";
    fs::create_directories(carpeta);
    puerto = pruebas::puerto_libre();
    std::vector<std::string> argv{
        pruebas::PYTHON_DEBIAN,
        pruebas::ruta_unix(pruebas::carpeta_peers() / "servidor_actualizaciones.py"),
        "--puerto",
        std::to_string(puerto),
        "--carpeta",
        pruebas::ruta_unix(carpeta),
        "--registro",
        pruebas::ruta_unix(registro)};
    if (cert)
      argv.insert(argv.end(), {"--cert", pruebas::ruta_unix(cert->cert), "--clave", pruebas::ruta_unix(cert->clave)});
    proceso = std::make_unique<Proceso>(argv, raiz / "servidor.log");
    if (!pruebas::esperar_puerto(puerto)) throw std::runtime_error("el feed no arranca");
  }

  std::string web() const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(puerto);
  }
  void publicar(const Json& doc) const {
    pruebas::escribir(carpeta / "version.json", json_texto(doc));
  }
  void publicar_texto(const std::string& texto) const {
    pruebas::escribir(carpeta / "version.json", texto);
  }
  // Tells the server, by file name, how to answer out of the ordinary. It stays in force until
  // other modes replace it, so tests publish an empty object to go back to normal.
  void modos(const Json& m) const { pruebas::escribir(carpeta / "modos.json", json_texto(m)); }
  // The fake installer under that name; its SHA-256.
  std::string publicar_instalador(const std::string& nombre = "Tresol_Setup.exe") const {
    // Removed first: libstdc++ on Windows refuses overwrite_existing.
    fs::remove(carpeta / nombre);
    fs::copy_file(instalador_falso(), carpeta / nombre);
    // Computed from the published copy, so it matches the bytes that will be downloaded.
    return sha256(pruebas::leer(carpeta / nombre));
  }
  // The requests seen so far.
  std::vector<Json> peticiones() const {
    std::vector<Json> r;
    std::istringstream s(pruebas::leer(registro));
    for (std::string l; std::getline(s, l);) r.push_back(json_leer(l));
    return r;
  }
  // Compares by prefix, because requests carry a query: "version.json" also counts
  // "version.json?t=1700000000", and "Tresol_Setup" any installer whose name begins that way.
  int cuantas(const std::string& nombre) const {
    int n = 0;
    for (const Json& p : peticiones())
      if (p["ruta"].get<std::string>().starts_with("/descargas/" + nombre)) ++n;
    return n;
  }
};

// An engine to watch: busy or idle as the test says; detener() ends every
// wait. It never sleeps for the pause asked: each wait is recorded and returns
// at once (after 1 ms for the short ones), and once `ciclos` pauses of the
// watcher (those of 120 s and more) have passed, the next one answers that the
// engine is stopping, which ends the watcher alone.
class MotorFalso : public VistaMotor {
 public:
  std::atomic<bool> ocupado{false};
  // Pauses still allowed to the watcher. The default is high enough not to end it in a test that
  // does not set a number.
  mutable std::atomic<int> ciclos{1000000};

  bool ocioso() const override { return !ocupado; }
  bool esperar_parada(double segundos) const override {
    std::lock_guard<std::mutex> g(mutex_);
    esperas_.push_back(segundos);
    if (parado_) return true;
    // With ciclos at 2 the first two pauses leave 1 and 0 and let the watcher go on; the third
    // leaves -1 and answers that the engine is stopping. At 0 the very first pause ends it.
    if (segundos >= 120) return --ciclos < 0;
    std::this_thread::sleep_for(1ms);
    return false;
  }
  void detener() {
    std::lock_guard<std::mutex> g(mutex_);
    parado_ = true;
  }
  std::vector<double> esperas() const {
    std::lock_guard<std::mutex> g(mutex_);
    return esperas_;
  }
  // The waits of the watcher and its idle wait (not those of the worker).
  std::vector<double> pausas() const {
    std::vector<double> r;
    for (double s : esperas())
      if (s != 3) r.push_back(s);
    return r;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<double> esperas_;
  mutable bool parado_ = false;
};

// The notices arrive from the watcher's thread, hence the mutex. The function captures this, so
// the watcher must have ended before the object goes.
struct Avisos {
  std::mutex m;
  std::vector<std::tuple<std::string, std::string, std::string>> lista;
  Avisar funcion() {
    return [this](const std::string& a, const std::string& b, const std::string& c) {
      std::lock_guard<std::mutex> g(m);
      lista.emplace_back(a, b, c);
    };
  }
  std::vector<std::tuple<std::string, std::string, std::string>> copia() {
    std::lock_guard<std::mutex> g(m);
    return lista;
  }
};

class Actualizar : public pruebas::ConDatos {
 protected:
  void SetUp() override {
    if (!fs::exists(pruebas::PYTHON_DEBIAN)) TRESOL_FALTA_PEER(pruebas::PYTHON_DEBIAN);
    feed = std::make_unique<Feed>(datos.carpeta() / "feed", nullptr);
    usar_feed(*feed);
    version_local("1.0.1");
    // A space and an apostrophe, which a command line must keep.
    temporal_base = datos.carpeta() / "tmp de O'Brien";
    fs::create_directories(temporal_base);
    hacer();
  }
  void TearDown() override {
    // The engine is stopped first so that a thread waiting on it ends; only then are the threads
    // awaited and the updater destroyed.
    motor.detener();
    if (act) {
      EXPECT_TRUE(act->esperar_hilos(20s));
    }
    act.reset();
    // The test authority is set for the whole process, so it is cleared for the tests that come
    // after.
    destinos::ca_de_pruebas({});
  }

  // Takes the current paths and replaces four of them, for the whole process. VERSION is then read
  // under APP and the uninstaller is looked for under RAIZ.
  void usar_feed(const Feed& f) {
    base::Rutas r = base::rutas();
    r.APP = datos.carpeta() / "app";
    r.RAIZ = datos.carpeta();
    r.URL_WEB = f.web();
    r.URL_DESCARGAS = r.URL_WEB + "/descargas/";
    base::fijar_rutas(r);
  }
  void version_local(const std::string& v) const {
    pruebas::escribir(datos.carpeta() / "app" / "VERSION", v + "\n");
  }
  // The presence of unins000.exe is what makes a copy count as installed by the installer; its
  // content does not matter.
  void instalado(bool si) const {
    if (si)
      pruebas::escribir(datos.carpeta() / "unins000.exe", "");
    else
      fs::remove(datos.carpeta() / "unins000.exe");
  }
  // A new updater starts with no cached version and an idle state. The threads of the old one must
  // have ended first, since they may still use it.
  void hacer() {
    if (act) {
      ASSERT_TRUE(act->esperar_hilos(20s));
    }
    EntornoActualizar e = EntornoActualizar::real();
    e.reloj = [this] { return reloj.load(); };
    e.carpeta_temporal = [this] { return carpeta_temporal_privada(temporal_base); };
    // Counted before the launch, so an attempt that throws counts too.
    e.lanzar = [this](const fs::path& exe, const std::vector<std::string>& args) {
      ++lanzados;
      _lanzar_fuera_del_job(exe, args);
    };
    // Short limits so that timeouts come quickly: the feed's wait of 4 must go over the check's
    // limit, and the wait of 0.5 used for a download must stay under its own.
    e.limite_comprobar = 1;
    e.limite_descarga = 1;
    act = std::make_unique<Actualizador>(std::move(e));
  }

  fs::path temporal() const { return carpeta_privada(temporal_base); }
  fs::path novedades() const { return datos.rutas().DATOS / "novedades.json"; }

  // Publishes `version` with the fake installer; its SHA-256.
  std::string publicar(const std::string& version, Json extra = Json::object()) {
    const std::string suma = feed->publicar_instalador();
    Json doc = {{"version", version}, {"instalador", "Tresol_Setup.exe"}, {"sha256", suma}};
    // extra comes last and replaces the default keys, which is how a test names an installer that
    // does not exist.
    doc.update(extra);
    feed->publicar(doc);
    return suma;
  }

  // Returns the message for the tests to compare; a check that passes gives a text that matches
  // none of the expected ones.
  std::string fallo_de_comprobar() {
    try {
      act->comprobar(true);
    } catch (const ErrorActualizacion& e) {
      return e.what();
    }
    return "(sin fallo)";
  }
  std::string fallo_de_instalar(bool abrir = false) {
    try {
      act->instalar(abrir);
    } catch (const ErrorActualizacion& e) {
      return e.what();
    }
    return "(sin fallo)";
  }
  // A phase could pass between two polls, so the tests wait for those that last: an error, an
  // installation started, or an engine kept busy.
  bool esperar_fase(const std::string& fase) {
    return esperar_hasta([&] { return act->estado().fase == fase; });
  }

  std::unique_ptr<Feed> feed;
  fs::path temporal_base;
  // The half second shows that the time in the request's address is cut to whole seconds.
  std::atomic<double> reloj{1700000000.5};
  std::atomic<int> lanzados{0};
  MotorFalso motor;
  // Declared last, so it is destroyed before the engine, the clock and the counter that its
  // threads use.
  std::unique_ptr<Actualizador> act;
};

TEST_F(Actualizar, ComparaLaVersionPublicadaConLaQueCorre) {
  struct Caso {
    const char* local;  // nullptr: no VERSION file
    Json publicada;
    bool disponible;
  };
  const std::vector<Caso> casos = {
      {"1.0.1", "1.0.2", true}, {"1.0.1", "1.0.1", false}, {"1.0.1", "1.0.0", false},
      {"1.9", "1.10", true},    {"1.0", "1.0.0.0", false}, {"1.2.3.4", "1.2.3.4.0", true},
      {nullptr, "0.1", true},   {"1.0.1", 2, true},
  };
  for (const Caso& c : casos) {
    if (c.local)
      version_local(c.local);
    else
      fs::remove(datos.carpeta() / "app" / "VERSION");
    feed->publicar({{"version", c.publicada}, {"otra", 1}});
    const ComprobacionVersion r = act->comprobar(true);
    EXPECT_EQ(r.actual, c.local ? c.local : "0.0.0");
    EXPECT_EQ(r.ultima, c.publicada);
    EXPECT_EQ(r.disponible, c.disponible) << c.publicada << " frente a " << r.actual;
    EXPECT_EQ(r.notas, "");
    EXPECT_EQ(r.fecha, "");
    EXPECT_FALSE(r.instalable);
  }

  instalado(true);
  version_local("1.0.1");
  // The text begins with a UTF-8 byte order mark, which must not keep the JSON from being read.
  feed->publicar_texto(
      "\xef\xbb\xbf{\"version\": \"1.1\", \"fecha\": \"2024-05-01\", \"notas\": \"Más rápido\"}");
  const Json j = comprobacion_json(act->comprobar(true));
  // Compared as text, so the order of the keys counts as well.
  EXPECT_EQ(j.dump(), Json({{"actual", "1.0.1"},
                            {"ultima", "1.1"},
                            {"disponible", true},
                            {"notas", "Más rápido"},
                            {"fecha", "2024-05-01"},
                            {"instalable", true}})
                          .dump());
  EXPECT_EQ(estado_json(act->estado()).dump(),
            R"({"fase":"inactivo","progreso":0,"mensaje":"","version":null})");
}

TEST_F(Actualizar, LaPeticionLlevaSusCabecerasYUnaDireccionPropia) {
  feed->publicar({{"version", "1.0.1"}});
  act->comprobar(true);
  // One second later the address differs, so a cache on the way cannot answer with the earlier
  // reply.
  reloj = reloj + 1;
  act->comprobar(true);
  const auto p = feed->peticiones();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]["ruta"], "/descargas/version.json?t=1700000000");
  EXPECT_EQ(p[1]["ruta"], "/descargas/version.json?t=1700000001");
  // The server records headers as pairs of name and value; an object makes them easy to look up.
  Json cabeceras = Json::object();
  for (const auto& c : p[0]["cabeceras"]) cabeceras[c[0].get<std::string>()] = c[1];
  EXPECT_EQ(cabeceras["User-Agent"], "Tresol/1.0.1");
  EXPECT_EQ(cabeceras["Cache-Control"], "no-cache");
  EXPECT_FALSE(cabeceras.contains("Accept-Encoding"));
}

TEST_F(Actualizar, FallosDeLaComprobacion) {
  struct Caso {
    std::string nombre;
    std::function<void()> preparar;
    std::string mensaje;  // the whole message, or its beginning when it ends in "("
  };
  const std::string no_valido = "El archivo version.json del servidor no es válido.";
  // A body that is not JSON, or not UTF-8, gives the connection message. JSON that can be read but
  // has no usable version, such as an empty, null or zero one, or is not an object, gives the
  // invalid-file message.
  const std::vector<Caso> casos = {
      {"500",
       [&] {
         feed->modos({{"version.json", {{"codigo", 500}}}});
       },
       "El servidor de actualizaciones ha respondido con un error (500)."},
      {"sin fichero", [&] { fs::remove(feed->carpeta / "version.json"); },
       "El servidor de actualizaciones ha respondido con un error (404)."},
      {"html", [&] { feed->publicar_texto("<!DOCTYPE html><html><body>Portal</body></html>"); },
       CONEXION},
      {"no utf-8", [&] { feed->publicar_texto("{\"version\": \"1.\xff\"}"); }, CONEXION},
      {"tiempo agotado",
       [&] {
         feed->modos({{"version.json", {{"espera", 4}}}});
       },
       CONEXION},
      {"version vacia",
       [&] {
         feed->publicar({{"version", ""}});
       },
       no_valido},
      {"version nula",
       [&] {
         feed->publicar({{"version", nullptr}});
       },
       no_valido},
      {"version cero",
       [&] {
         feed->publicar({{"version", 0}});
       },
       no_valido},
      {"sin version", [&] { feed->publicar(Json::object()); }, no_valido},
      {"lista",
       [&] {
         feed->publicar(Json::array({1, 2}));
       },
       no_valido},
      {"texto", [&] { feed->publicar("1.0.2"); }, no_valido},
  };
  feed->publicar({{"version", "1.0.0"}});
  act->comprobar(true);  // a cached copy that no failure may touch
  for (const Caso& c : casos) {
    // Each round starts from a good version and normal answers, so the failure comes from that
    // case's preparation alone.
    feed->publicar({{"version", "1.0.5"}});
    feed->modos(Json::object());
    c.preparar();
    const std::string m = fallo_de_comprobar();
    if (c.mensaje.ends_with("(")) {
      EXPECT_TRUE(m.starts_with(c.mensaje) && m.ends_with(").")) << c.nombre << ": " << m;
      // The reason inside the brackets must have lost its own full stop.
      EXPECT_FALSE(m.ends_with(".).")) << m;
    } else {
      EXPECT_EQ(m, c.mensaje) << c.nombre;
    }
  }
  // The clock has not moved, so the copy from before the failures is still fresh and is returned.
  EXPECT_EQ(act->comprobar(false).ultima, "1.0.0");
  EXPECT_EQ(act->estado(), EstadoActualizacion{});
}

TEST_F(Actualizar, LaCacheDuraMediaHoraSalvoQueSeFuerce) {
  feed->publicar({{"version", "1.0.2"}});
  EXPECT_EQ(act->comprobar().ultima, "1.0.2");
  EXPECT_EQ(feed->cuantas("version.json"), 1);

  feed->publicar({{"version", "1.0.3"}});
  // Ten seconds later the copy is still fresh: the answer stays at 1.0.2 and the count of requests
  // at 1, although 1.0.3 is published.
  reloj = reloj + 10;
  EXPECT_EQ(act->comprobar().ultima, "1.0.2");
  EXPECT_EQ(feed->cuantas("version.json"), 1);
  // Worked out afresh even from the cache.
  instalado(true);
  version_local("1.0.2");
  const ComprobacionVersion c = act->comprobar();
  EXPECT_TRUE(c.instalable);
  // Only what the feed said is cached. The local version is read again, and 1.0.2 against the
  // cached 1.0.2 is no longer an update.
  EXPECT_EQ(c.actual, "1.0.2");
  EXPECT_FALSE(c.disponible);

  EXPECT_EQ(act->comprobar(true).ultima, "1.0.3");
  EXPECT_EQ(feed->cuantas("version.json"), 2);
  // Time of the last check that worked; the ages below are measured from it.
  const double ultima = reloj;

  // A failed forced check leaves the older copy in use.
  feed->modos({{"version.json", {{"codigo", 503}}}});
  // 1700 s is under the limit of 1800. The forced check fails and raises the count to 3, and the
  // plain one that follows is answered from the copy without a request.
  reloj = ultima + 1700;
  EXPECT_NE(fallo_de_comprobar(), "(sin fallo)");
  EXPECT_EQ(act->comprobar().ultima, "1.0.3");
  EXPECT_EQ(feed->cuantas("version.json"), 3);

  // Stale after 1800 s; a time in the future (clock set back) counts as fresh.
  feed->modos(Json::object());
  feed->publicar({{"version", "1.0.4"}});
  reloj = ultima - 5000;
  EXPECT_EQ(act->comprobar().ultima, "1.0.3");
  EXPECT_EQ(feed->cuantas("version.json"), 3);
  // Exactly 1800 s already counts as stale, so the fourth request is made.
  reloj = ultima + 1800;
  EXPECT_EQ(act->comprobar().ultima, "1.0.4");
  EXPECT_EQ(feed->cuantas("version.json"), 4);
}

TEST_F(Actualizar, HttpsConLaCaDePruebasYNadaEnClaroFueraDeEsteEquipo) {
  if (!pruebas::hay_openssl()) TRESOL_FALTA_PEER("openssl");
  auto& ca = pruebas::autoridad_pruebas();
  const auto cert = ca.emitir("feed");
  Feed seguro(datos.carpeta() / "seguro", &cert);
  seguro.publicar({{"version", "2.0"}});
  usar_feed(seguro);

  // Without the test CA the certificate is not trusted.
  EXPECT_TRUE(fallo_de_comprobar().starts_with(CONEXION));
  // The connection breaks while the certificate is checked, before any request is sent, so the
  // server has nothing to record.
  EXPECT_EQ(seguro.cuantas("version.json"), 0);
  destinos::ca_de_pruebas(ca.ca());
  EXPECT_TRUE(act->comprobar(true).disponible);

  base::Rutas r = base::rutas();
  // Names under .invalid never resolve. The mention of https in the message shows that the address
  // was refused for not being encrypted, not that the name was not found.
  r.URL_DESCARGAS = "http://descargas.tresol.invalid/descargas/";
  base::fijar_rutas(r);
  const std::string m = fallo_de_comprobar();
  EXPECT_TRUE(m.starts_with(CONEXION)) << m;
  EXPECT_NE(m.find("https"), std::string::npos) << m;
}

// --- Installation ------------------------------------------------------------------------

TEST_F(Actualizar, RechazosAntesDeEmpezar) {
  publicar("1.0.2");
  EXPECT_EQ(fallo_de_instalar(),
            "Esta copia de Tresol no se instaló con el instalador; la actualización automática "
            "solo funciona en la versión instalada.");
  // A copy that was not installed is refused before anything is asked of the server.
  EXPECT_TRUE(feed->peticiones().empty());

  instalado(true);
  publicar("1.0.1");
  EXPECT_EQ(fallo_de_instalar(), "Ya tienes la última versión (1.0.1).");
  feed->modos({{"version.json", {{"codigo", 500}}}});
  EXPECT_EQ(fallo_de_instalar(),
            "El servidor de actualizaciones ha respondido con un error (500).");
  // These refusals are thrown to the caller and leave no trace in the state, unlike failures once
  // the download has begun.
  EXPECT_EQ(act->estado(), EstadoActualizacion{});
  EXPECT_EQ(feed->cuantas("Tresol_Setup"), 0);
}

#ifndef _WIN32
// Sessions, descriptors and modes of POSIX; the Windows forms have their own tests.
TEST_F(Actualizar, DescargaVerificaEInstalaSeparadoDelProceso) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "sin /proc";
  instalado(true);
  const int suelto = ::open("/dev/null", O_RDONLY);  // not to be inherited
  for (const bool abrir : {false, true}) {
    SCOPED_TRACE(abrir);
    // The updater of the first round stays at "instalando", where a new call starts nothing, so
    // the second round needs a new one.
    hacer();
    lanzados = 0;
    // Also removes the record of the first round, which registro_de would otherwise take for that
    // of the second.
    fs::remove_all(temporal());
    // The published sum in capitals with blanks around it still matches.
    std::string suma = publicar("1.0.2", {{"notas", "Más rápido"}});
    std::transform(suma.begin(), suma.end(), suma.begin(), ::toupper);
    feed->publicar({{"version", "1.0.2"},
                    {"instalador", "Tresol_Setup.exe"},
                    {"sha256", "  " + suma + "\n"},
                    {"notas", "Más rápido"}});

    const EstadoActualizacion e = act->instalar(abrir);
    EXPECT_EQ(e.fase, "descargando");
    EXPECT_EQ(e.version, "1.0.2");
    ASSERT_TRUE(esperar_fase("instalando")) << act->estado().mensaje;

    const fs::path exe = temporal() / "Tresol_Setup_1.0.2.exe";
    const Json r = registro_de(exe);
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r["argumentos"],
              Json(argumentos_instalador(abrir, temporal() / "Tresol_actualizacion.log")));
    EXPECT_EQ(r["sesion"], r["pid"]);
    EXPECT_NE(r["sesion"].get<int>(), ::getsid(0));
    EXPECT_EQ(r["descriptores"], Json::array());
    EXPECT_EQ(r["estandar"], Json({"/dev/null", "/dev/null", "/dev/null"}));

    const EstadoActualizacion fin = act->estado();
    EXPECT_EQ(fin.progreso, 100);
    EXPECT_EQ(fin.mensaje,
              "Instalando. Tresol se cerrará y volverá a abrirse solo en unos segundos.");
    EXPECT_EQ(fin.version, "1.0.2");
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms::owner_all);
    // The download goes to a .part name and takes its final one later, so none is left after a
    // good installation.
    EXPECT_FALSE(fs::exists(base::texto_de(exe) + ".part"));
    EXPECT_EQ(pruebas::leer(novedades()),
              "{\"version\": \"1.0.2\", \"notas\": \"Más rápido\", \"de\": \"1.0.1\"}");
    EXPECT_EQ(lanzados, 1);

    // Under way: nothing new starts.
    EXPECT_EQ(act->instalar(), fin);
    // The server's record goes on through both rounds, so one download in each gives 1 and then 2.
    EXPECT_EQ(feed->cuantas("Tresol_Setup.exe"), abrir ? 2 : 1);
  }
  ::close(suelto);
}
#endif  // _WIN32


TEST_F(Actualizar, SinSumaCorrectaNoSeEjecutaNada) {
  instalado(true);
  const std::string buena = feed->publicar_instalador();
  std::string otra = buena;
  // Changes one digit for another, so the sum is well formed but wrong.
  otra[0] = otra[0] == '0' ? '1' : '0';
  // A wrong sum, a blank one, none at all and one a character short: each must end in the same
  // error, with no file left and nothing launched.
  for (const Json& suma : {Json(otra), Json("   "), Json(nullptr), Json(buena.substr(1))}) {
    SCOPED_TRACE(suma.dump());
    hacer();
    Json doc = {{"version", "1.0.2"}, {"notas", "x"}};
    if (!suma.is_null()) doc["sha256"] = suma;
    feed->publicar(doc);
    act->instalar();
    ASSERT_TRUE(esperar_fase("error"));
    EXPECT_EQ(act->estado().mensaje, SHA_MAL);
    EXPECT_EQ(act->estado().version, "1.0.2");
    EXPECT_EQ(lanzados, 0);
    EXPECT_FALSE(fs::exists(novedades()));
    EXPECT_FALSE(fs::exists(temporal() / "Tresol_Setup_1.0.2.exe.part"));
    EXPECT_FALSE(fs::exists(temporal() / "Tresol_Setup_1.0.2.exe"));
    EXPECT_FALSE(fs::exists(temporal() / "Tresol_Setup_1.0.2.exe.registro.json"));
  }
  // A version that would lead out of the temporary folder.
  feed->publicar({{"version", "1.0.2/../../fuera"}, {"sha256", buena}});
  // The sum is right this time, so the version is the one thing that can cause the refusal.
  act->instalar();
  ASSERT_TRUE(esperar_fase("error"));
  EXPECT_EQ(act->estado().mensaje, "El archivo version.json del servidor no es válido.");
  EXPECT_EQ(lanzados, 0);
}

TEST_F(Actualizar, FallosDeLaDescargaYDelArranque) {
  instalado(true);
  // Installer missing, cut short, and a file that is not a program.
  publicar("1.0.2", {{"instalador", "NoExiste.exe"}});
  act->instalar();
  ASSERT_TRUE(esperar_fase("error"));
  EXPECT_EQ(act->estado().mensaje,
            "El servidor de actualizaciones ha respondido con un error (404).");

  publicar("1.0.2");
  feed->modos({{"Tresol_Setup.exe", {{"corte", true}}}});
  // The state is at "descargando" when instalar returns, so the error awaited next is a new one
  // and not that of the missing installer.
  act->instalar();
  ASSERT_TRUE(esperar_fase("error"));
  EXPECT_TRUE(act->estado().mensaje.starts_with("No se ha podido descargar el instalador ("))
      << act->estado().mensaje;
  // A cut download keeps its partial file, whereas one whose sum is wrong is deleted.
  EXPECT_TRUE(fs::exists(temporal() / "Tresol_Setup_1.0.2.exe.part"));
  EXPECT_EQ(lanzados, 0);

  feed->modos(Json::object());
  pruebas::escribir(feed->carpeta / "Tresol_Setup.exe", std::string("MZ\x90\0\x03", 5));
  // The sum matches these bytes, so the file passes the check and the failure comes at the launch.
  // With no instalador key, Tresol_Setup.exe is the name used.
  feed->publicar({{"version", "1.0.2"}, {"sha256", sha256(std::string("MZ\x90\0\x03", 5))}});
  act->instalar();
  ASSERT_TRUE(esperar_hasta([&] { return lanzados == 1 && act->estado().fase == "error"; }));
  EXPECT_TRUE(act->estado().mensaje.starts_with("No se ha podido iniciar el instalador"))
      << act->estado().mensaje;
  EXPECT_EQ(act->estado().progreso, 100);
}

TEST_F(Actualizar, EsperaAQueElMotorQuedeLibre) {
  instalado(true);
  motor.ciclos = 0;  // the watcher ends at its first pause; only the handle stays
  // Besides starting the watcher, this call gives the updater the engine that the installation
  // will wait for.
  act->vigilar(
      motor, [](auto&&...) {}, [] { return false; });

  // Without Content-Length the progress stays at 0 until the launch.
  motor.ocupado = true;
  publicar("1.0.2");
  feed->modos({{"Tresol_Setup.exe", {{"sin_longitud", true}}}});
  act->instalar();
  ASSERT_TRUE(esperar_fase("esperando"));
  EXPECT_EQ(act->estado().mensaje,
            "Esperando a que termine la copia en marcha. Después se instala sola.");
  EXPECT_EQ(act->estado().progreso, 0);
  // The notes of the new version are written before the wait, not when the installer starts.
  EXPECT_TRUE(fs::exists(novedades()));
  EXPECT_EQ(lanzados, 0);
  motor.ocupado = false;
  ASSERT_TRUE(esperar_fase("instalando"));
  EXPECT_FALSE(registro_de(temporal() / "Tresol_Setup_1.0.2.exe").is_null());
}

TEST_F(Actualizar, ElCierreDelProgramaCortaLaEspera) {
  instalado(true);
  motor.ciclos = 0;
  act->vigilar(
      motor, [](auto&&...) {}, [] { return false; });
  motor.ocupado = true;
  publicar("1.0.2");
  act->instalar();
  ASSERT_TRUE(esperar_fase("esperando"));
  EXPECT_EQ(act->estado().progreso, 100);
  // From here every wait on the engine answers that it is stopping, and the installation gives up
  // instead of launching.
  motor.detener();
  ASSERT_TRUE(esperar_fase("error"));
  EXPECT_EQ(act->estado().mensaje, "Tresol se está cerrando.");
  EXPECT_EQ(lanzados, 0);
  // The verified installer and the notes stay on disk although nothing was launched.
  EXPECT_TRUE(fs::exists(temporal() / "Tresol_Setup_1.0.2.exe"));
  EXPECT_TRUE(fs::exists(novedades()));
}

TEST_F(Actualizar, UnaInstalacionALaVezYOtraTrasUnFallo) {
  instalado(true);
  feed->publicar_instalador();
  // The sum is wrong on purpose: this first installation has to fail so that the next one shows an
  // error does not block another try.
  feed->publicar({{"version", "1.0.2"}, {"sha256", "0"}});
  act->instalar();
  ASSERT_TRUE(esperar_fase("error"));

  publicar("1.0.2");
  // Holds the download back half a second, time for the other calls to arrive while it is under
  // way.
  feed->modos({{"Tresol_Setup.exe", {{"espera", 0.5}}}});
  const int antes = feed->cuantas("version.json");
  EXPECT_EQ(act->instalar().fase, "descargando");
  // While it downloads, every other call only gets the state.
  std::vector<std::thread> hilos;
  std::atomic<int> descargando{0};
  for (int i = 0; i < 4; ++i)
    hilos.emplace_back([&] {
      if (act->instalar(true).fase == "descargando") ++descargando;
    });
  for (auto& h : hilos) h.join();
  EXPECT_EQ(descargando, 4);
  // The installer here is the whole test program: on a loaded machine under Wine its
  // download and check take a while.
  ASSERT_TRUE(esperar_hasta([&] { return act->estado().fase == "instalando"; }, 60s))
      << act->estado().fase;
  // One check for the installation that started and none for the four calls that found it running.
  // The two downloads are the failed one and this one.
  EXPECT_EQ(feed->cuantas("version.json"), antes + 1);
  EXPECT_EQ(feed->cuantas("Tresol_Setup.exe"), 2);
  EXPECT_EQ(lanzados, 1);
  // Started without abrir: the others' abrir changed nothing.
  EXPECT_EQ(registro_de(temporal() / "Tresol_Setup_1.0.2.exe")["argumentos"][5], "/SEGUNDOPLANO");
}

// --- The watcher ---------------------------------------------------------------------------

TEST_F(Actualizar, VigilanteAvisaCadaSeisHorasSinInstalarPorSuCuenta) {
  instalado(true);
  publicar("1.0.2");
  Avisos avisos;
  // Lets two pauses through: 120 s and a check, six hours (21600 s) and another check, and the
  // third pause ends the watcher.
  motor.ciclos = 2;
  act->vigilar(motor, avisos.funcion(), [] { return false; });
  ASSERT_TRUE(act->esperar_hilos(20s));
  EXPECT_EQ(motor.pausas(), (std::vector<double>{120, 21600, 21600}));
  const auto aviso =
      std::make_tuple(std::string("Hay una versión nueva de Tresol"),
                      std::string("Versión 1.0.2. Instálala desde Ajustes."), std::string("info"));
  // The same version is announced again at each check.
  EXPECT_EQ(avisos.copia(), (std::vector{aviso, aviso}));
  EXPECT_EQ(feed->cuantas("Tresol_Setup"), 0);

  // A copy that the installer did not leave only gets the notice too.
  instalado(false);
  hacer();
  motor.ciclos = 1;
  Avisos otros;
  // Here the function agrees to install by itself, so the notice alone shows that a copy not
  // installed by the installer is left as it is.
  act->vigilar(motor, otros.funcion(), [] { return true; });
  ASSERT_TRUE(act->esperar_hilos(20s));
  EXPECT_EQ(otros.copia(), (std::vector{aviso}));
}

TEST_F(Actualizar, VigilanteSinFeedNoAvisaYReintentaEnUnaHora) {
  publicar("1.0.2");
  feed->modos({{"version.json", {{"codigo", 500}}}});
  Avisos avisos;
  motor.ciclos = 2;
  act->vigilar(motor, avisos.funcion(), [] { return true; });
  ASSERT_TRUE(act->esperar_hilos(20s));
  // After a failed check the next one comes in an hour, 3600 s, instead of six.
  EXPECT_EQ(motor.pausas(), (std::vector<double>{120, 3600, 3600}));
  EXPECT_TRUE(avisos.copia().empty());
  EXPECT_EQ(feed->cuantas("version.json"), 2);

  // Nothing newer: no notice, the normal pause.
  feed->modos(Json::object());
  feed->publicar({{"version", "1.0.1"}});
  // A new engine, because the first one already holds the waits of the earlier watcher. Its
  // watcher must end before this local object goes.
  MotorFalso otro;
  otro.ciclos = 1;
  hacer();
  act->vigilar(otro, avisos.funcion(), [] { return true; });
  ASSERT_TRUE(act->esperar_hilos(20s));
  EXPECT_EQ(otro.pausas(), (std::vector<double>{120, 21600}));
  EXPECT_TRUE(avisos.copia().empty());
}

TEST_F(Actualizar, ParadaDuranteLaPrimeraPausaSinComprobar) {
  Avisos avisos;
  motor.ciclos = 0;
  act->vigilar(motor, avisos.funcion(), [] { return true; });
  ASSERT_TRUE(act->esperar_hilos(20s));
  EXPECT_EQ(motor.pausas(), (std::vector<double>{120}));
  EXPECT_TRUE(feed->peticiones().empty());
}

TEST_F(Actualizar, VigilanteInstalaSoloCuandoElMotorQuedaLibre) {
  instalado(true);
  publicar("1.0.2");
  Avisos avisos;
  motor.ciclos = 1;
  motor.ocupado = true;
  std::atomic<int> preguntas{0};
  // Answers yes every time and counts the questions, so the check below can tell that the watcher
  // asked once and not at each idle test.
  act->vigilar(motor, avisos.funcion(), [&] { return ++preguntas > 0; });
  // Three idle tests of 5 s, then the engine is free.
  ASSERT_TRUE(esperar_hasta([&] { return motor.pausas().size() >= 4; }));
  // Four pauses have been seen by now: the first of 120 s and three of 5 s with the engine busy.
  motor.ocupado = false;
  ASSERT_TRUE(esperar_fase("instalando")) << act->estado().mensaje;
  ASSERT_TRUE(act->esperar_hilos(20s));
  const auto p = motor.pausas();
  ASSERT_GE(p.size(), 5u);
  EXPECT_EQ(p.front(), 120);
  EXPECT_EQ(p.back(), 21600);
  // How many pauses of 5 s there are depends on timing, so each one between the first and the last
  // is checked instead of a fixed list.
  for (std::size_t i = 1; i + 1 < p.size(); ++i) EXPECT_EQ(p[i], 5) << i;
  EXPECT_EQ(preguntas, 1);
  EXPECT_EQ(
      avisos.copia(),
      (std::vector{std::make_tuple(std::string("Actualizando Tresol"),
                                   std::string("Se instala la versión 1.0.2 en segundo plano."),
                                   std::string("info"))}));
  const Json r = registro_de(temporal() / "Tresol_Setup_1.0.2.exe");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["argumentos"][5], "/SEGUNDOPLANO");
}

TEST_F(Actualizar, VigilanteAvisaCuandoLaInstalacionSeRechaza) {
  instalado(true);
  publicar("1.0.2");
  // The watcher's own check passes; the forced one of the installation fails.
  feed->modos({{"version.json", {{"codigo", 500}, {"a_partir_de", 2}}}});
  Avisos avisos;
  motor.ciclos = 1;
  act->vigilar(motor, avisos.funcion(), [] { return true; });
  ASSERT_TRUE(act->esperar_hilos(20s));
  // A refused installation does not bring the next check forward: the normal six hours follow.
  EXPECT_EQ(motor.pausas(), (std::vector<double>{120, 21600}));
  const auto a = avisos.copia();
  ASSERT_EQ(a.size(), 2u);
  // This notice goes out before the installation is tried, so a refusal adds a second one.
  EXPECT_EQ(std::get<0>(a[0]), "Actualizando Tresol");
  EXPECT_EQ(a[1],
            std::make_tuple(
                std::string("No se ha podido actualizar"),
                std::string("El servidor de actualizaciones ha respondido con un error (500)."),
                std::string("aviso")));
  // The refusal came from the forced check, before any download, so the state never left idle.
  EXPECT_EQ(act->estado().fase, "inactivo");
}

}  // namespace

#ifndef _WIN32
namespace pruebas_instalador {
// Works out the same name that carpeta_temporal_privada uses, without creating the folder, so the
// tests can look for files in it even when it is not there.
std::filesystem::path carpeta_privada(const std::filesystem::path& base) {
  return base / ("tresol-" + std::to_string(::getuid()));
}
}  // namespace pruebas_instalador
#endif

}  // namespace tresol::servicios::actualizar
