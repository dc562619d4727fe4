// The program as users have it on Linux: an installed copy started through a
// link on PATH, and a backup disk mounted by hand at /media/<name>.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "base/texto_ruta.h"
#include "cliente.h"
#include "comun/comun.h"
#include "extremo.h"
#include "programa.h"

using namespace tresol;
using namespace tresol::pruebas;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Stops the program through its own API and requires exit status 0, so each test that ends here
// also checks the shutdown. The expectations are not fatal: esperar_fin still runs when the
// request fails.
void apagar(Programa& p, int puerto) {
  EXPECT_EQ(post(puerto, "/api/apagar", "").codigo, 200);
  EXPECT_EQ(p.esperar_fin(), 0) << p.errores();
}

TEST(Instalacion, CopiaInstaladaArrancadaPorUnEnlaceEnElPath) {
  EntornoPrograma e;
  // <inst>/servidor/tresol, <inst>/app/{VERSION,static}, and a link to the
  // program in a folder of PATH, elsewhere.
  const fs::path inst = e.carpeta() / "opt/tresol";
  fs::create_directories(inst / "servidor");
  fs::copy_file(TRESOL_PROGRAMA, inst / "servidor/tresol");
  // An invented version and page: seeing them in the answers below proves that the program found
  // app/ beside the link's target and not beside the link or in the build folder.
  escribir(inst / "app/VERSION", "7.6.5\n");
  escribir(inst / "app/static/index.html", "<p>copia instalada</p>");
  const fs::path bin = e.carpeta() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(inst / "servidor/tresol", bin / "tresol");

  CambiosEntorno c = e.entorno();
  // The link's folder goes first, so the bare name resolves to it even if another tresol is on
  // PATH.
  c["PATH"] = bin.string() + ":" + leer_entorno("PATH").value_or("/usr/bin:/bin");
  // env finds it on PATH and starts it by its bare name, as a shell does.
  Programa p(e.carpeta() / "otra", c, "/usr/bin/env", {"tresol"});
  // "datos: " follows the port in the start-up line, so once it shows, the address before it is
  // complete.
  ASSERT_TRUE(p.esperar_salida("datos: ")) << p.salida() << p.errores();
  EXPECT_EQ(p.salida().rfind("Tresol 7.6.5 escuchando en http://127.0.0.1:", 0), 0u) << p.salida();
  const Recibido r = get(e.puerto(), "/");
  EXPECT_EQ(r.codigo, 200);
  EXPECT_EQ(r.cuerpo, "<p>copia instalada</p>");
  apagar(p, e.puerto());
}

// An ext4 image on a loop device, mounted at /media/<name> for the test's life.
class DiscoEnMedia {
 public:
  explicit DiscoEnMedia(const fs::path& carpeta)
      : imagen_(carpeta / "disco.img"), punto_("/media/tresol-prueba-" + std::to_string(::getpid())) {
    { std::ofstream(imagen_).put('\0'); }
    // The block above has closed the file, which must exist before resize_file can grow it: 32 <<
    // 20 is 33554432 bytes, 32 MiB.
    fs::resize_file(imagen_, 32 << 20);
    if (ejecutar_programa({"mkfs.ext4", "-q", "-F", imagen_.string()}, carpeta / "mkfs.txt") != 0)
      throw std::runtime_error("mkfs.ext4: " + leer(carpeta / "mkfs.txt"));
    fs::create_directories(punto_);
    creado_ = true;
    montar(carpeta);
  }
  // Unmounts before deleting: with the disk still mounted, remove_all would empty the disk and
  // then fail on the busy mount point. The error_code keeps the destructor from throwing.
  ~DiscoEnMedia() {
    desmontar();
    std::error_code ec;
    if (creado_) fs::remove_all(punto_, ec);
  }
  void montar(const fs::path& carpeta) {
    if (ejecutar_programa({"mount", "-o", "loop", imagen_.string(), punto_.string()}, carpeta / "mount.txt") != 0)
      throw std::runtime_error("mount: " + leer(carpeta / "mount.txt"));
    montado_ = true;
  }
  // Does nothing when not mounted, so the test can unplug the disk early and the destructor can
  // call this again. If a plain umount fails, for example on a file still open, -l detaches the
  // path at once.
  void desmontar() {
    if (!montado_) return;
    const fs::path salida = imagen_.parent_path() / "umount.txt";
    if (ejecutar_programa({"umount", punto_.string()}, salida) != 0)
      ejecutar_programa({"umount", "-l", punto_.string()}, salida);
    montado_ = false;
  }
  const fs::path& punto() const { return punto_; }

 private:
  fs::path imagen_, punto_;
  bool creado_ = false, montado_ = false;
};

TEST(Instalacion, CopiaAUnDiscoMontadoEnMediaYSinEl) {
  if (::geteuid() != 0) GTEST_SKIP() << "montar una imagen con un dispositivo de bucle pide ser root";
  for (const char* programa : {"mkfs.ext4", "mount", "umount"})
    if (!existe_programa(programa)) TRESOL_FALTA_PEER(programa);
  EntornoPrograma e;
  // Optional, so that it can be built inside the try and still outlive it. Destruction runs in
  // reverse order: the program is ended first, then the disk is unmounted, and last goes e, whose
  // folder holds the image.
  std::optional<DiscoEnMedia> disco;
  try {
    disco.emplace(e.carpeta());
  } catch (const std::exception& ex) {
    // FAIL and GTEST_SKIP both return from the test, so disco holds a mounted disk from here on.
    if (en_ci()) FAIL() << ex.what();
    GTEST_SKIP() << "no se puede montar una imagen aquí: " << ex.what();
  }
  const fs::path origen = e.carpeta() / "origen";
  escribir(origen / "a.txt", std::string(2000, 'a'));
  escribir(origen / "sub/b.txt", "be");
  const fs::path destino = disco->punto() / "Copias";
  // Must come after the mount: this call creates destino, which would otherwise lie on the system
  // disk and still be there after the unmount. It also has to precede the program's start.
  const int64_t tid = e.guardar_trabajo_local("Disco", origen, destino, "copia");

  Programa p(e.carpeta(), e.entorno());
  ASSERT_TRUE(p.esperar_salida("datos: ")) << p.salida() << p.errores();
  bool listada = false;
  for (const auto& u : get(e.puerto(), "/api/unidades").json())
    if (u["letra"] == disco->punto().string()) listada = u["tipo"] == "local" || u["tipo"] == "extraible";
  EXPECT_TRUE(listada) << get(e.puerto(), "/api/unidades").cuerpo;

  ASSERT_EQ(post(e.puerto(), "/api/trabajos/ejecutar", Json{{"id", tid}}.dump()).codigo, 200);
  const Json primera = esperar_ejecucion(e.puerto(), tid, 0);
  ASSERT_TRUE(primera.is_object()) << p.salida() << p.errores();
  EXPECT_EQ(primera["estado"], "ok") << primera;
  // The two files are a.txt and sub/b.txt; the index checked below is not counted.
  EXPECT_EQ(primera["copiados"], 2) << primera;
  EXPECT_TRUE(fs::exists(destino / "copia/tresol-indice.json.xz"));

  // Unplugged: the run fails, and nothing is made on the system disk.
  disco->desmontar();
  // The mount point itself remains as an empty, writable folder, so a careless run could create
  // Copias in it. This check shows the folder went away with the disk, which gives the last
  // EXPECT_FALSE its meaning.
  ASSERT_FALSE(fs::exists(destino));
  // Starting the job is still accepted with 200; the missing disk shows only in the record of the
  // run.
  ASSERT_EQ(post(e.puerto(), "/api/trabajos/ejecutar", Json{{"id", tid}}.dump()).codigo, 200);
  const Json segunda = esperar_ejecucion(e.puerto(), tid, primera["id"].get<int64_t>());
  ASSERT_TRUE(segunda.is_object()) << p.salida() << p.errores();
  EXPECT_EQ(segunda["estado"], "error") << segunda;
  EXPECT_NE(segunda["mensaje"].get<std::string>().find("¿Está conectado el disco?"), std::string::npos) << segunda;
  EXPECT_FALSE(fs::exists(destino));
  apagar(p, e.puerto());
}

}  // namespace
