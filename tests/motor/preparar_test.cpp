/*
 * Checks how source files and dumps become the files kept in a temporary folder: which are worth
 * compressing, with which xz settings, and what is left behind when something fails. The pure
 * decisions are tried on tables of sizes and paths. The fixture then runs whole preparations on
 * real files, with an injected opener that counts reads, fails, or alters the source midway.
 * Results are read back through the xz program, or on Windows through the restore's own decoder,
 * so the encoder is not judged by itself. Most tests end by requiring an empty temporary folder.
 * The last one covers the memory budget that encoders share.
 */
#include "motor/preparar.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <optional>
#include <filesystem>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "ayudas.h"
#include "base/sistema.h"
#include "comun/comun.h"
#include "motor/recuperar.h"
#include "motor/tipos.h"

#ifndef _WIN32
// POSIX leaves this declaration to the program. It is handed to the spawned program so that it
// runs with the same environment as the tests.
extern char** environ;
#endif

namespace fs = std::filesystem;
using namespace tresol;
using namespace tresol::motor;
using tresol::pruebas::CarpetaTemporal;
using tresol::pruebas::escribir;
using tresol::pruebas::leer;

namespace {

// 64-bit on purpose: 50 * GiB is 53687091200, which a 32-bit integer cannot hold.
constexpr int64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

TEST(DecisionesXz, Comprimible) {
  // Each row is path, size and expected answer. The size must reach 512 bytes, so 511 fails and
  // 512 passes; the extension is compared without regard to case and must match whole, so ".xz" is
  // refused and ".xz2" is not. Leading dots do not start an extension, which is why "..zip" counts
  // as a name without one.
  const std::vector<std::tuple<std::string, int64_t, bool>> casos = {
      {"/h/a.txt", 511, false},
      {"/h/a.txt", 512, true},
      {"/h/a.txt", 0, false},
      {"/h/FOTO.JPG", 5000, false},
      {"/h/informe.Docx", 5000, false},
      {"/h/copia.tar.gz", 5000, false},
      {"/h/.zip", 5000, true},  // a name that is all extension has none
      {"/h/..zip", 5000, true},
      {"/h/datos.xz2", 5000, true},
      {"/h/datos.xz", 5000, false},
      {"/h.zip/sin_punto", 5000, true},  // only the last component counts
      {"/h/a\\b.zip", 5000, false},
      {"/h/fin.", 5000, true},
      // On Windows "\\" ends a folder's name too; elsewhere it is a character.
      {"C:\\x\\.zip", 5000, base::ES_WINDOWS},
      {"C:\\x.gz\\datos", 5000, true},
      {"C:\\x\\foto.jpg", 5000, false},
      {"C:/x\\.tmp.zip", 5000, false},
  };
  for (const auto& [ruta, tam, esperado] : casos)
    EXPECT_EQ(_comprimible(ruta, tam), esperado) << ruta << " " << tam;
}

TEST(DecisionesXz, DiccionarioYNiveles) {
  // The dictionary is the file size rounded up to a power of two and held between 64 KiB and 64
  // MiB: 64 KiB + 1 gives 128 KiB, 40 MiB gives 64 MiB, and 50 GiB stays at 64 MiB. Files and
  // dumps follow the same rule.
  const std::vector<std::pair<int64_t, uint32_t>> diccionarios = {
      {0, 64 * KiB},        {1, 64 * KiB},          {2, 64 * KiB},
      {64 * KiB, 64 * KiB}, {64 * KiB + 1, 128 * KiB}, {1 * MiB, 1 * MiB},
      {1 * MiB + 1, 2 * MiB}, {40 * MiB, 64 * MiB}, {64 * MiB, 64 * MiB},
      {64 * MiB + 1, 64 * MiB}, {50 * GiB, 64 * MiB},
  };
  for (const auto& [tam, dict] : diccionarios) {
    EXPECT_EQ(diccionario_xz(tam), dict) << tam;
    EXPECT_EQ(filtros_xz(tam).dict_size, dict) << tam;
    EXPECT_EQ(filtro_volcado(tam).dict_size, dict) << tam;
  }
  // The limits are inclusive. A file of exactly 256 MiB (268435456) still gets the extreme flag
  // and one byte more loses it. Dumps never get it and step down instead: 9 up to 256 MiB, 6 up to
  // 2 GiB (2147483648), 3 beyond.
  EXPECT_EQ(filtros_xz(268435456).preset, 9u | PRESET_EXTREMO);
  EXPECT_EQ(filtros_xz(268435457).preset, 9u);
  EXPECT_EQ(filtro_volcado(268435456).preset, 9u);
  EXPECT_EQ(filtro_volcado(268435457).preset, 6u);
  EXPECT_EQ(filtro_volcado(2147483648).preset, 6u);
  EXPECT_EQ(filtro_volcado(2147483649).preset, 3u);
}

#ifndef _WIN32
// Runs a program without a shell; its standard output goes to `salida`.
int ejecutar(const std::vector<std::string>& argv, const fs::path& salida) {
  // Needs at least the program name in `argv`. Returns the exit code, or -1 when the program could
  // not be started or was ended by a signal.
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  // Descriptor 1 is opened in the child only, so the tests' own output is untouched. O_TRUNC
  // matters because callers reuse the same output path, and a shorter result must not keep the
  // tail of a longer one.
  posix_spawn_file_actions_addopen(&acciones, 1, salida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // These pointers borrow the strings of `argv`, which outlive the spawn call. The array must end
  // in a null pointer, added next.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int r = posix_spawnp(&pid, args[0], &acciones, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  if (r != 0) return -1;
  int estado = 0;
  ::waitpid(pid, &estado, 0);
  return WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
}

#endif

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every platform and
// a failure can be repeated.
std::string aleatorio(size_t n, unsigned semilla) {
  std::mt19937 g(semilla);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g() & 0xFF);
  return s;
}

// The lines repeat after 97, so longer texts compress very well. The result is cut to exactly `n`
// bytes, even in the middle of a line or of the two-byte "í".
std::string texto(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "línea " + std::to_string(i % 97) + " de un informe\n";
  s.resize(n);
  return s;
}

// A missing status is recorded as a failure but does not stop the test; the caller goes on with an
// empty status.
EstadoFichero estado(const fs::path& p) {
  auto e = estado_fichero(p.string());
  EXPECT_TRUE(e) << p;
  return e.value_or(EstadoFichero{});
}

// A source folder and a temporary folder, with the source opener counted.
class Preparar : public ::testing::Test {
 protected:
  // Must stay before the two paths below, whose initializers use it.
  CarpetaTemporal tmp;
  fs::path fuentes = tmp / "fuentes";
  fs::path temporal = tmp / "temporal";
  // Counts only the opens made through the opener set in SetUp; a test that installs its own
  // opener bypasses it.
  std::atomic<int> aperturas{0};

  void SetUp() override {
    fs::create_directories(fuentes);
    fs::create_directories(temporal);
    fijar_abridor_fuentes([this](const std::string& ruta) {
      ++aperturas;
      return base::abrir_compartido(ruta);
    });
  }
  // The opener captures this fixture, so it must be removed before the object goes away. This also
  // clears one that a test left installed.
  void TearDown() override { fijar_abridor_fuentes({}); }

  std::vector<fs::path> temporales() const {
    std::vector<fs::path> v;
    for (const auto& e : fs::directory_iterator(temporal)) v.push_back(e.path());
    return v;
  }

  // Takes the status just before preparing, so the source counts as unchanged. Tests about changes
  // call `preparar` directly with a status of their own.
  Preparado preparar_(const fs::path& f, bool comprimir, const base::Evento* cancelar = nullptr) {
    return preparar(f.string(), estado(f), comprimir, temporal.string(), cancelar);
  }

  // What `xz` itself reads back from a file (on Windows, the restore's decoder).
  std::string descomprimir(const fs::path& xz) {
#ifdef _WIN32
    std::string r;
    descomprimir_xz(xz.string(), [&r](const char* d, size_t n) { r.append(d, n); });
    return r;
#else
    // This text matches no expected content, so the comparison in the caller fails and shows the
    // reason.
    if (!pruebas::existe_programa("xz")) return "(falta xz)";
    // Written beside the temporary folder, not in it, so that it does not show up in
    // `temporales()`.
    const fs::path salida = tmp / "descomprimido";
    EXPECT_EQ(ejecutar({"xz", "-dc", xz.string()}, salida), 0);
    return leer(salida);
#endif
  }

#ifndef _WIN32
  std::string lista_xz(const fs::path& xz) {
    const fs::path salida = tmp / "lista";
    // The double -v makes xz list the details of each block, among them the filter chain where the
    // dictionary size is read.
    EXPECT_EQ(ejecutar({"xz", "--robot", "--list", "-vv", xz.string()}, salida), 0);
    return leer(salida);
  }
#endif
};

TEST_F(Preparar, ComprimidoLoLeeXzYLlevaSuDiccionario) {
  if (!base::ES_WINDOWS && !pruebas::existe_programa("xz")) TRESOL_FALTA_PEER("xz");
  const std::string contenido = texto(100 * KiB + 7);
  const fs::path f = escribir(fuentes / "informe.txt", contenido);
  const Preparado p = preparar_(f, true);
  EXPECT_TRUE(p.comprimido);
  EXPECT_TRUE(p.ruta.ends_with(".vtr"));
  EXPECT_EQ(fs::path(p.ruta).parent_path(), temporal);
  EXPECT_LT(fs::file_size(p.ruta), contenido.size() / 4);
  EXPECT_EQ(descomprimir(p.ruta), contenido);
#ifndef _WIN32
  const std::string lista = lista_xz(p.ruta);
  EXPECT_NE(lista.find("CRC64"), std::string::npos) << lista;
  // 100 KiB + 7 rounds up to 128 KiB. The line break in the searched text makes sure that no other
  // option follows the dictionary.
  EXPECT_NE(lista.find("--lzma2=dict=128KiB\n"), std::string::npos) << lista;
#endif
  fs::remove(p.ruta);
}

TEST_F(Preparar, CasosQueQuedanSinComprimir) {
  struct Caso {
    std::string nombre;
    std::string contenido;
    // `comprimir` is what the caller asks for, `comprimido` what should come out; they differ when
    // the size, the name or the gain rules compression out.
    bool comprimir;
    bool comprimido;
  };
  const std::vector<Caso> casos = {
      {"sin_compresion.txt", texto(50 * KiB), false, false},
      {"corto.txt", texto(511), true, false},
      {"justo.txt", texto(512), true, true},
      {"FOTO.JPG", texto(50 * KiB), true, false},
      {"vacio.txt", "", true, false},
      {"ruido.bin", aleatorio(20 * KiB, 1), true, false},  // xz gains nothing
  };
  for (const auto& c : casos) {
    const fs::path f = escribir(fuentes / c.nombre, c.contenido);
    // Reset for each case, since the count is compared per file.
    aperturas = 0;
    const Preparado p = preparar_(f, c.comprimir);
    EXPECT_EQ(p.comprimido, c.comprimido) << c.nombre;
    if (c.comprimido) {
      EXPECT_EQ(descomprimir(p.ruta), c.contenido) << c.nombre;
    } else {
      EXPECT_EQ(leer(p.ruta), c.contenido) << c.nombre;
    }
    // A compression that did not pay costs a second, plain read.
    EXPECT_EQ(aperturas.load(), c.nombre.starts_with("ruido") ? 2 : 1) << c.nombre;
    // Each result is removed here, so anything still in the folder after the loop is a leftover,
    // such as the abandoned xz attempt of "ruido.bin".
    fs::remove(p.ruta);
  }
  EXPECT_TRUE(temporales().empty());
}

// The size of the xz form our encoder gives for a file of `tam` bytes.
int64_t tam_xz(const std::string& datos) {
  int64_t n = 0;
  // Uses the same filters `preparar` would choose for this size, so that the sizes found here hold
  // there too. Nothing is kept, only counted.
  CompresorXz xz(filtros_xz(static_cast<int64_t>(datos.size())), [&n](const char*, size_t k) { n += k; });
  xz.escribir(datos.data(), datos.size());
  // The count is complete only after this call, because the encoder holds data back and the xz
  // index and footer come last.
  xz.terminar();
  return n;
}

TEST_F(Preparar, UmbralDeGananciaDelTresPorCiento) {
  // xz streams come in multiples of 4 bytes, so the edge is tried on 1200
  // bytes, where 0.97 of the size is 1164: files of some noise and then zeros
  // whose xz form is exactly 1164 bytes (stored plain) and 1160 (compressed).
  constexpr size_t TAM = 1200;
  std::optional<std::string> justo, menos;
  for (unsigned semilla = 1; semilla < 10 && !(justo && menos); ++semilla) {
    // More noise means a larger xz form, so moving its length sweeps the result across the edge.
    // At most 9 seeds by 101 lengths are tried, and the search ends once both sizes are found.
    for (size_t ruido = 1000; ruido <= 1100 && !(justo && menos); ++ruido) {
      std::string d = aleatorio(ruido, semilla) + std::string(TAM - ruido, '\0');
      const int64_t n = tam_xz(d);
      if (n == 1164 && !justo) justo = d;
      if (n == 1160 && !menos) menos = d;
    }
  }
  ASSERT_TRUE(justo && menos) << "no se encontraron ficheros del tamaño buscado";
  const Preparado plano = preparar_(escribir(fuentes / "justo.dat", *justo), true);
  // 1164 is exactly 97 % of 1200 and is still stored plain, so the gain has to be strictly more
  // than 3 %.
  EXPECT_FALSE(plano.comprimido);
  EXPECT_EQ(leer(plano.ruta), *justo);
  const Preparado xz = preparar_(escribir(fuentes / "menos.dat", *menos), true);
  EXPECT_TRUE(xz.comprimido);
  EXPECT_EQ(fs::file_size(xz.ruta), 1160u);
}

TEST_F(Preparar, FicheroQueCambia) {
  const fs::path f = escribir(fuentes / "vivo.txt", texto(10 * KiB));
  // Both the compressing and the plain way must notice a change.
  for (bool comprimir : {true, false}) {
    // Changed after the caller took its status: same size, another time.
    EstadoFichero st = estado(f);
    ASSERT_TRUE(pruebas::fijar_mtime(f, 1600000000000000100));
    EXPECT_THROW(preparar(f.string(), st, comprimir, temporal.string(), nullptr), CambiandoError);
    // Rewritten while it is read.
    st = estado(f);
    // The rewrite happens after the stream is open, so the status taken above is already out of
    // date when reading starts. In the first round the size also grows from 10 to 12 KiB; in the
    // second the file already has 12 KiB, and only its modification time, fixed a moment ago to
    // another value, gives the change away.
    fijar_abridor_fuentes([&](const std::string& ruta) {
      auto flujo = base::abrir_compartido(ruta);
      escribir(f, texto(12 * KiB));
      return flujo;
    });
    try {
      preparar(f.string(), st, comprimir, temporal.string(), nullptr);
      ADD_FAILURE() << "no se vio el cambio";
    } catch (const CambiandoError& e) {
      EXPECT_STREQ(e.what(), "El fichero ha cambiado mientras se copiaba");
    }
    fijar_abridor_fuentes({});
  }
  EXPECT_TRUE(temporales().empty());
}

TEST_F(Preparar, FallosNoDejanTemporales) {
  const fs::path f = escribir(fuentes / "a.txt", texto(10 * KiB));
  const EstadoFichero st = estado(f);

  // The opener's own exception must reach the caller with its type intact.
  fijar_abridor_fuentes([](const std::string& ruta) -> base::FlujoLectura { throw base::FicheroBloqueado(ruta); });
  EXPECT_THROW(preparar(f.string(), st, true, temporal.string(), nullptr), base::FicheroBloqueado);
  fijar_abridor_fuentes({});

  base::Evento cancelar;
  // Set before the call, so the cancellation is already pending when the work begins.
  cancelar.poner();
  EXPECT_THROW(preparar(f.string(), st, true, temporal.string(), &cancelar), Cancelado);
  EXPECT_THROW(preparar(f.string(), st, false, temporal.string(), &cancelar), Cancelado);

  try {
    // The status belongs to another file, as a missing one has none to give. The error must say
    // "not found" so that a vanished source can be told apart.
    preparar((fuentes / "no-existe").string(), st, true, temporal.string(), nullptr);
    ADD_FAILURE() << "sin error";
  } catch (const base::ErrorSO& e) {
    EXPECT_EQ(e.tipo(), base::TipoErrorSO::no_encontrado);
  }
  EXPECT_TRUE(temporales().empty());

  // A missing temporary folder is not mistaken for a vanished source.
  try {
    preparar(f.string(), st, true, (tmp / "no-hay").string(), nullptr);
    ADD_FAILURE() << "sin error";
  } catch (const ErrorTemporal& e) {
    EXPECT_EQ(e.tipo(), base::TipoErrorSO::otro);
    EXPECT_NE(std::string(e.what()).find("temporal"), std::string::npos);
  }
}

#ifndef _WIN32
TEST_F(Preparar, EscrituraFallidaEnElTemporal) {
  // A file-size limit makes writes fail as a full disk would.
  const fs::path f = escribir(fuentes / "grande.bin", aleatorio(64 * KiB, 3));
  const EstadoFichero st = estado(f);
  struct rlimit antes{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &antes), 0);
  // By default this signal ends the process. Ignored, it lets the write past the limit fail with
  // an error that the code can report.
  auto senal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit poco = antes;
  // Only the soft limit is lowered; an ordinary process can raise it again up to the hard limit,
  // which is left alone.
  poco.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &poco), 0);
  // Kept for later so that no check runs while the limit is in force: it applies to the whole
  // process, and a failed ASSERT would leave the test before restoring it.
  std::optional<ErrorTemporal> error;
  try {
    preparar(f.string(), st, false, temporal.string(), nullptr);
  } catch (const ErrorTemporal& e) {
    error = e;
  }
  ::setrlimit(RLIMIT_FSIZE, &antes);
  ::signal(SIGXFSZ, senal);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->tipo(), base::TipoErrorSO::otro);
  EXPECT_TRUE(temporales().empty());
}

#endif

TEST_F(Preparar, Volcados) {
  if (!base::ES_WINDOWS && !pruebas::existe_programa("xz")) TRESOL_FALTA_PEER("xz");
  const std::string contenido = texto(300 * KiB);
  const fs::path dump = escribir(fuentes / "base.sql", contenido);
  // Always compressed, even tiny or with a compressed-looking name.
  const std::string t = comprimir_volcado(dump.string(), static_cast<int64_t>(contenido.size()),
                                          temporal.string(), nullptr);
  EXPECT_EQ(descomprimir(t), contenido);
#ifndef _WIN32
  // 300 KiB rounds up to a dictionary of 512 KiB.
  EXPECT_NE(lista_xz(t).find("--lzma2=dict=512KiB\n"), std::string::npos);
#endif
  fs::remove(t);
  // One byte and a .zip name: either would keep an ordinary file from being compressed.
  const fs::path pequeno = escribir(fuentes / "p.zip", "x");
  const std::string t2 = comprimir_volcado(pequeno.string(), 1, temporal.string(), nullptr);
  EXPECT_EQ(descomprimir(t2), "x");
  fs::remove(t2);

  base::Evento cancelar;
  cancelar.poner();
  EXPECT_THROW(comprimir_volcado(dump.string(), 1, temporal.string(), &cancelar), Cancelado);
  try {
    comprimir_volcado((fuentes / "no").string(), 1, temporal.string(), nullptr);
    ADD_FAILURE() << "sin error";
  } catch (const base::ErrorSO& e) {
    EXPECT_EQ(e.tipo(), base::TipoErrorSO::no_encontrado);
  }
  EXPECT_TRUE(temporales().empty());
}

}  // namespace

namespace tresol::pruebas {
namespace {

// Two workers with large files under a budget that holds one encoder: the
// second waits for the first to end, then goes ahead.
TEST(PresupuestoXz, UnCompresorQueNoCabeEsperaAQueAcabeOtro) {
  // An 8 MiB dictionary, so one encoder alone needs more than the 1 MiB budget set below.
  const motor::FiltroXz grande = motor::filtros_xz(8 << 20);
  auto nada = [](const char*, size_t) {};
  {
    motor::fijar_presupuesto_xz(uint64_t{1} << 20);  // less than one encoder
    auto primero = std::make_unique<motor::CompresorXz>(grande, nada);  // alone: it goes ahead
    EXPECT_EQ(motor::presupuesto_xz().activos, 1);
    std::atomic<bool> hecho{false};
    // The constructor is where the second encoder waits, hence the separate thread.
    std::thread segundo([&] {
      motor::CompresorXz c(grande, nada);
      c.escribir("abc", 3);
      c.terminar();
      hecho = true;
    });
    // Waiting for the counter first gives the next check its meaning: the thread is known to be
    // blocked, not merely slow to start.
    ASSERT_TRUE(esperar_hasta([] { return motor::presupuesto_xz().esperando == 1; }));
    EXPECT_FALSE(hecho);
    primero->terminar();
    // The first encoder must be gone before the join; the other way round, both threads would wait
    // for ever.
    primero.reset();
    segundo.join();
    EXPECT_TRUE(hecho);
  }
  const auto fin = motor::presupuesto_xz();
  EXPECT_EQ(fin.activos, 0);
  // Zero in use shows that both encoders gave back what they had reserved.
  EXPECT_EQ(fin.usado, 0u);
  // The budget is shared by the whole process, so the default is restored for the tests that
  // follow. With 16 GiB of memory it would be 4 GiB.
  motor::fijar_presupuesto_xz(std::nullopt);
  // The usual budget: a quarter of the computer's memory.
  EXPECT_EQ(motor::presupuesto_xz().limite, base::memoria_fisica() / 4);
}

}  // namespace
}  // namespace tresol::pruebas
