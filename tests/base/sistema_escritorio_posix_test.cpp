/*
 * Tests the computer name, the user's folders and the opening of links and folders on POSIX
 * systems. Variable changes the environment for one scope and puts it back, which steers the
 * functions without touching the user's session. Abridor puts a script named xdg-open first on
 * PATH, and the script leaves one file per call in a folder. The tests call abrir_url or
 * abrir_explorador and then read those files through llamadas, which waits because the script runs
 * as a separate process.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/sistema.h"
#include "comun/comun.h"

namespace fs = std::filesystem;
using namespace tresol::base;
using tresol::pruebas::CarpetaTemporal;
using tresol::pruebas::escribir;
using tresol::pruebas::leer;

namespace {

// Sets an environment variable (or removes it) for one scope.
class Variable {
 public:
  // The old value is copied before the change, because setenv may invalidate the pointer that
  // getenv returned.
  Variable(const char* nombre, std::optional<std::string> valor) : nombre_(nombre) {
    if (const char* v = std::getenv(nombre)) antes_ = v;
    if (valor)
      setenv(nombre, valor->c_str(), 1);
    else
      unsetenv(nombre);
  }
  ~Variable() {
    if (antes_)
      setenv(nombre_, antes_->c_str(), 1);
    else
      unsetenv(nombre_);
  }

 private:
  // Kept as a bare pointer and used again in the destructor, so the name must outlive the object;
  // string literals do.
  const char* nombre_;
  // Empty when the variable didn't exist, which is different from existing with an empty value:
  // the destructor removes it in the first case.
  std::optional<std::string> antes_;
};

}  // namespace

TEST(NombreEquipo, DeLaVariableOElHostDeEstaMaquina) {
  {
    Variable v("COMPUTERNAME", "OFICINA-2");
    EXPECT_EQ(nombre_equipo(), "OFICINA-2");
  }
  // An empty variable counts as missing, so the name comes from the host.
  Variable v("COMPUTERNAME", "");
  // Zeroed and filled to one byte less than its size, so the name ends in a null even if
  // gethostname cuts it.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(nombre_equipo(), host[0] ? nombre_equipo_de("", host) : "equipo");
}

TEST(CarpetasUsuario, DeLosDirectoriosXdgEnSuOrden) {
  CarpetaTemporal t;
  const fs::path casa = t / "ana";
  for (const char* c : {"Escritorio", "Documentos", "Descargas", "Música"}) fs::create_directories(casa / c);
  fs::create_directories(t / "otro/Fotos");
  // Some entries are meant to drop out: music points at the home folder itself, although a Música
  // folder exists, and the videos folder was never created. The final slash of the downloads entry
  // must go too.
  escribir(casa / ".config/user-dirs.dirs",
           "# Escrito por xdg-user-dirs-update\n"
           "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
           "XDG_DOWNLOAD_DIR=\"$HOME/Descargas/\"\n"
           "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n"
           "XDG_MUSIC_DIR=\"$HOME\"\n"
           "XDG_PICTURES_DIR=\"" + (t / "otro/Fotos").string() + "\"\n"
           "XDG_VIDEOS_DIR=\"$HOME/Vídeos\"\n");
  // The order is the program's own, not the file's, which lists downloads before documents.
  // Comparing the dumps as text makes the order count.
  const tresol::Json esperado = {{"Escritorio", (casa / "Escritorio").string()},
                                 {"Documentos", (casa / "Documentos").string()},
                                 {"Imágenes", (t / "otro/Fotos").string()},
                                 {"Descargas", (casa / "Descargas").string()}};
  EXPECT_EQ(carpetas_usuario_en(casa, casa / ".config").dump(), esperado.dump());

  Variable h("HOME", casa.string());
  // With XDG_CONFIG_HOME removed, the configuration has to be found in .config under HOME.
  Variable x("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(carpetas_usuario().dump(), esperado.dump());
}

TEST(CarpetasUsuario, SinFicheroLasDeSiempreQueExistan) {
  CarpetaTemporal t;
  fs::create_directories(t / "Desktop");
  fs::create_directories(t / "Downloads");
  // A plain file with the right name must not pass for a folder, so Documents is missing from the
  // expected result.
  escribir(t / "Documents", "un fichero, no una carpeta");
  const tresol::Json esperado = {{"Escritorio", (t / "Desktop").string()},
                                 {"Descargas", (t / "Downloads").string()}};
  EXPECT_EQ(carpetas_usuario_en(t.ruta(), t / ".config").dump(), esperado.dump());
}

TEST(ProcesoElevado, EsElUsuarioEfectivoCero) { EXPECT_EQ(proceso_elevado(), geteuid() == 0); }

namespace {

// A stand-in for xdg-open, first on PATH, that writes each call's arguments
// (one per line) and whether descriptor 57 reached it, to a file of its own.
class Abridor : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t / "bin");
    fs::create_directories(t / "llamadas");
    // The script writes to a .tmp name and renames it to .txt when finished, so a reader looking
    // for .txt never sees half a call. Its process id names the file, which keeps simultaneous
    // calls apart.
    const auto stub = escribir(t / "bin/xdg-open",
                               "#!/bin/sh\n"
                               "f=\"$TRESOL_LLAMADAS/$$\"\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$f.tmp\"\n"
                               "if [ -e /proc/$$/fd/57 ]; then echo fd57 >> \"$f.tmp\"; fi\n"
                               "mv \"$f.tmp\" \"$f.txt\"\n");
    fs::permissions(stub, fs::perms::owner_all);
    // The previous PATH stays behind the test folder because the script still needs mv.
    path_.emplace("PATH", (t / "bin").string() + ":" + std::getenv("PATH"));
    llamadas_.emplace("TRESOL_LLAMADAS", (t / "llamadas").string());
    display_.emplace("DISPLAY", ":99");
  }

  // The arguments of every call made so far, waiting until n have arrived.
  std::vector<std::string> llamadas(std::size_t n) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> r;
    while (std::chrono::steady_clock::now() < fin) {
      r.clear();
      for (const auto& e : fs::directory_iterator(t / "llamadas"))
        if (e.path().extension() == ".txt") r.push_back(leer(e.path()));
      if (r.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(r.begin(), r.end());
    return r;
  }

  // Declared before the variables so that it is destroyed after them: the environment stops
  // pointing at the folder before it is deleted.
  CarpetaTemporal t;
  std::optional<Variable> path_, llamadas_, display_;
};

}  // namespace

TEST_F(Abridor, AbrirUrlSoloWebYCorreoConSuTextoIntacto) {
  for (const char* no : {" https://x.es", "ftp://x.es", "file:///etc/passwd", "/etc/passwd", "C:\\x",
                         "", "javascript:alert(1)", "-https://x"})
    abrir_url(no);
  abrir_url("HTTPS://Ejemplo.es/Ruta?x=1");
  abrir_url("mailto:ana@example.com");
  // The script prints each argument on its own line, so finding this text on a single line proves
  // that no shell split or expanded it.
  abrir_url("http://127.0.0.1:8795/$(id);rm -rf ~");
  EXPECT_EQ(llamadas(3), (std::vector<std::string>{"HTTPS://Ejemplo.es/Ruta?x=1\n",
                                                   "http://127.0.0.1:8795/$(id);rm -rf ~\n",
                                                   "mailto:ana@example.com\n"}));
}

TEST_F(Abridor, AbrirExploradorSoloCarpetasExistentesYSinHeredarDescriptores) {
  const auto fichero = escribir(t / "doc/programa.sh", "#!/bin/sh\n");
  // F_DUPFD takes the lowest free number from 57 up and leaves the copy without close-on-exec. If
  // the opener passed it on, the script would add an fd57 line and the comparison would fail.
  const int fd = fcntl(open(fichero.c_str(), O_RDONLY), F_DUPFD, 57);  // inheritable on purpose
  ASSERT_EQ(fd, 57);
  abrir_explorador(fichero);
  abrir_explorador(t / "no-existe");
  abrir_explorador("");
  abrir_explorador(t / "doc/");
  close(fd);
  EXPECT_EQ(llamadas(1), (std::vector<std::string>{(t / "doc").string() + "\n"}));
}

TEST_F(Abridor, SinSesionGraficaNoSeAbreNada) {
  Variable d("DISPLAY", std::nullopt);
  Variable w("WAYLAND_DISPLAY", std::nullopt);
  abrir_url("https://x.es");
  abrir_explorador(t.ruta());
  {
    // With a display back, this call acts as a marker: it gives llamadas something to wait for,
    // and the earlier two must not appear beside it.
    Variable d2("DISPLAY", ":99");
    abrir_url("https://despues.es");
  }
  EXPECT_EQ(llamadas(1), (std::vector<std::string>{"https://despues.es\n"}));
}

TEST_F(Abridor, SinAbridorLaCarpetaDaErrorYLaDireccionSeCalla) {
  // The folder is never created, so the search for xdg-open finds nothing. A link fails silently,
  // while a folder has to report the missing program.
  Variable p("PATH", (t / "vacia").string());
  EXPECT_NO_THROW(abrir_url("https://x.es"));
  try {
    abrir_explorador(t.ruta());
    ADD_FAILURE() << "no hubo error";
  } catch (const ErrorSO& e) {
    EXPECT_STREQ(e.what(), "No se ha podido abrir la carpeta: falta el programa xdg-open.");
  }
}
