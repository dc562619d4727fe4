// The walk over a POSIX file system: slash paths, links, FIFOs, sockets,
// permissions and descriptor-deep folders.
#include "motor/recorrido.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ayudas.h"
#include "comun/comun.h"
#include "base/sistema.h"
#include "motor/tipos.h"

namespace fs = std::filesystem;
using namespace tresol;
using namespace tresol::motor;
using tresol::pruebas::CarpetaTemporal;
using tresol::pruebas::escribir;
using tresol::pruebas::CarpetaHonda;

namespace {

// Shared exclusion patterns. In the trees built here they catch "a.TMP", "x.tmp", "Thumbs.DB" and
// "fuera.tmp", so two of these differ from their pattern in letter case.
const std::vector<std::string> GLOBALES = {"*.tmp", "~$*",    "Thumbs.db", "desktop.ini",
                                           "*.~*",  "$RECYCLE.BIN", "System Volume Information",
                                           "*.lock", ".DS_Store"};

// The paths need not exist: the expected names follow from the text alone. "." and doubled slashes
// vanish, ".." removes the part before it and stops at the root, so "/../../etc" gives "etc", and
// the leading slash goes.
TEST(NombreRelativo, FormaPosix) {
  // A relative path is resolved against the current folder, so the expected names start from it.
  // substr(1) cuts its leading slash, because relative names carry none.
  const std::string actual = fs::current_path().string();
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"/home/ana/a/b.txt", "home/ana/a/b.txt"},
      {"/home//ana/./x/", "home/ana/x"},
      {"/srv/fotos/../docs/x.txt", "srv/docs/x.txt"},
      {"/../../etc", "etc"},
      {"/", ""},
      {"/a\\b.txt", "a\\b.txt"},  // "\" is a character of the name here
      {"rel/x.txt", actual.substr(1) + "/rel/x.txt"},
      {".", actual.substr(1)},
  };
  for (const auto& [ruta, rel] : casos) EXPECT_EQ(nombre_relativo(ruta), rel) << ruta;
  // The absolute form gets the same clean-up but keeps its leading slash. The trailing one is
  // dropped here too.
  EXPECT_EQ(ruta_absoluta("/a/./b/../c/"), "/a/c");
}

// A small tree of sources on disk, walked alone and with helpers listing
// the folders ahead: the same files, in the same order, either way.
class Recorrer : public ::testing::TestWithParam<int> {
 protected:
  CarpetaTemporal tmp;
  // Initialised from tmp, so it must stay declared after it: members are built in declaration
  // order.
  std::string raiz = tmp.ruta().string();

  // Inside the tests this hides motor::recorrer, so an unqualified call gets the helpers of the
  // current parameter. The event and the two lists are used while the walk is being consumed, not
  // just during this call, so they must outlive the returned object.
  Recorrido recorrer(std::vector<std::string> origenes, const std::vector<std::string>& patrones,
                     const base::Evento* cancelar = nullptr, std::vector<std::string>* sin_leer = nullptr,
                     std::vector<std::string>* largas = nullptr) const {
    Recorrido r = motor::recorrer(std::move(origenes), patrones, cancelar, sin_leer, largas);
    // Set before the first element is requested. With 0 the walk works alone; with 3 it has
    // helpers.
    r.adelantar(GetParam());
    return r;
  }

  // Expected names come from the same function the walk is compared with, so these tests check
  // which files appear and in what order. The form of the name is pinned by the table in
  // FormaPosix.
  std::string rel(const std::string& sub) const { return nombre_relativo(raiz + "/" + sub); }

  // Takes the walk by value and runs it to its end, which also fills the lists it was given. A
  // named walk has to be moved in.
  static std::vector<std::string> rels(Recorrido r) {
    std::vector<std::string> v;
    for (auto& e : r) v.push_back(e.rel);
    return v;
  }
};

TEST_P(Recorrer, OrdenFicherosAntesQueSubcarpetasYEstasDeAtrasAdelante) {
  escribir(tmp / "A/b.txt", "b");
  escribir(tmp / "A/C/c1.txt", "c");
  escribir(tmp / "A/D/d1.txt", "d");
  escribir(tmp / "A/e.txt", "e");
  escribir(tmp / "A/D/F/f.txt", "f");
  escribir(tmp / "A/D/d0.txt", "d");
  std::vector<std::string> rutas;
  for (auto& e : recorrer({raiz + "/A"}, {})) {
    rutas.push_back(e.ruta.substr(raiz.size() + 1));
    EXPECT_EQ(e.rel, nombre_relativo(e.ruta));
  }
  EXPECT_EQ(rutas, (std::vector<std::string>{"A/b.txt", "A/e.txt", "A/D/d0.txt", "A/D/d1.txt",
                                             "A/D/F/f.txt", "A/C/c1.txt"}));
}

TEST_P(Recorrer, EstadoDelFicheroComoElSistema) {
  escribir(tmp / "s/x.bin", std::string(1234, 'x'));
  // The first entry is the access time, left untouched by UTIME_OMIT; the second is the
  // modification time, with a nanosecond part that would expose any rounding.
  struct timespec tiempos[2] = {{0, UTIME_OMIT}, {1714500000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "s/x.bin").c_str(), tiempos, 0), 0);
  auto r = recorrer({raiz + "/s"}, {});
  auto e = r.siguiente();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ruta, raiz + "/s/x.bin");
  EXPECT_EQ(e->st.st_size, 1234);
  EXPECT_EQ(e->st.st_mtime_ns, 1714500000123456789);
  // Near 1.7e9 a double has steps of about 2.4e-7 s, too coarse for nine decimals. Only the
  // integer field can be compared exactly.
  EXPECT_DOUBLE_EQ(e->st.st_mtime_seg, 1714500000.123456789);
  EXPECT_FALSE(r.siguiente());
  // Asking by path must give the very status the walk gave. A folder and a missing path both give
  // an empty result.
  EXPECT_EQ(estado_fichero(e->ruta), e->st);
  EXPECT_FALSE(estado_fichero(raiz + "/s"));
  EXPECT_FALSE(estado_fichero(raiz + "/no"));
}

TEST_P(Recorrer, ExclusionesCarpetasExcluidasNoSeEntran) {
  escribir(tmp / "src/a.txt", "1");
  escribir(tmp / "src/a.TMP", "1");
  escribir(tmp / "src/x.tmp/dentro.txt", "1");  // a folder that matches: nothing below it
  escribir(tmp / "src/p/node_modules/m.js", "1");
  escribir(tmp / "src/p/keep.js", "1");
  escribir(tmp / "src/Thumbs.DB", "1");
  escribir(tmp / "src/Temp/t.txt", "1");
  escribir(tmp / "src/Temp/sub/u.txt", "1");
  std::vector<std::string> patrones = GLOBALES;
  patrones.push_back("node_modules");
  // A pattern with "/" is matched against the relative name. This one needs something after
  // "Temp/", so the folder Temp itself does not match, but t.txt and sub inside it do, and nothing
  // comes out of it.
  patrones.push_back("*/src/Temp/*");
  auto v = rels(recorrer({raiz + "/src"}, patrones));
  EXPECT_EQ(v, (std::vector<std::string>{rel("src/a.txt"), rel("src/p/keep.js")}));
}

TEST_P(Recorrer, LosOrigenesNoSeComparanConLosPatrones) {
  escribir(tmp / "node_modules/dentro/m.js", "1");
  escribir(tmp / "node_modules/n.js", "1");
  escribir(tmp / "solo.tmp", "1");
  // A source folder named like a pattern is walked; only what is below it meets the pattern.
  EXPECT_EQ(rels(recorrer({raiz + "/node_modules"}, {"node_modules", "dentro"})),
            (std::vector<std::string>{rel("node_modules/n.js")}));
  // "*" excludes every entry below the sources, but a file source still comes.
  EXPECT_EQ(rels(recorrer({raiz + "/node_modules", raiz + "/solo.tmp"}, {"*"})),
            (std::vector<std::string>{rel("solo.tmp")}));
}

TEST_P(Recorrer, SoloFicherosRegularesSinSeguirEnlaces) {
  escribir(tmp / "fuera/secreto.txt", "s");
  escribir(tmp / "src/real.txt", "r");
  // Both links lead to a file outside src, so following either would add a second name to the
  // result.
  fs::create_directory_symlink(tmp / "fuera", tmp / "src/enlace_carpeta");
  fs::create_symlink(tmp / "fuera/secreto.txt", tmp / "src/enlace_fichero");
  ASSERT_EQ(::mkfifo((tmp / "src/tuberia").c_str(), 0600), 0);
  // A socket too: opening it would fail, and a FIFO would block for ever.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un dir{};
  dir.sun_family = AF_UNIX;
  const std::string sock = (tmp / "src/sock").string();
  // sun_path is a small fixed array. The strict comparison leaves room for the final zero, which
  // the empty initialiser of dir already put there, and the assertion stops the test before the
  // copy could overrun.
  ASSERT_LT(sock.size(), sizeof dir.sun_path);
  std::copy(sock.begin(), sock.end(), dir.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir), 0);
  std::vector<std::string> sin_leer;
  EXPECT_EQ(rels(recorrer({raiz + "/src"}, {}, nullptr, &sin_leer)),
            (std::vector<std::string>{rel("src/real.txt")}));
  // Links, FIFOs and sockets found below a source are passed over silently; they do not count as
  // unreadable.
  EXPECT_TRUE(sin_leer.empty());
  ::close(s);
  // A source that is a link is followed: the user named it. A file keeps
  // the link's own path and name, and is read through its target.
  std::vector<ElementoRecorrido> v;
  for (auto& e : recorrer({raiz + "/src/enlace_carpeta", raiz + "/src/enlace_fichero"}, {}))
    v.push_back(e);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].rel, rel("src/enlace_carpeta/secreto.txt"));
  EXPECT_EQ(v[0].ruta, raiz + "/src/enlace_carpeta/secreto.txt");
  EXPECT_EQ(v[1].rel, rel("src/enlace_fichero"));
  EXPECT_EQ(v[1].ruta, raiz + "/src/enlace_fichero");
  // For a link named as a source, lectura() is the resolved target while ruta stays the link. For
  // a file that was not itself such a link, both are the same.
  EXPECT_EQ(v[1].lectura(), fs::canonical(tmp / "fuera/secreto.txt").string());
  EXPECT_NO_THROW(base::abrir_compartido(v[1].lectura()));
  EXPECT_EQ(v[0].lectura(), v[0].ruta);
  // A FIFO as a source is never opened for reading.
  sin_leer.clear();
  EXPECT_TRUE(rels(recorrer({raiz + "/src/tuberia"}, {}, nullptr, &sin_leer)).empty());
  // Unlike a FIFO found below a folder, one named as a source is reported, since the user asked
  // for it.
  EXPECT_EQ(sin_leer, (std::vector<std::string>{rel("src/tuberia")}));
}

TEST_P(Recorrer, OrigenAusenteYSolapados) {
  escribir(tmp / "Docs/Sub/x.txt", "x");
  std::vector<std::string> sin_leer;
  // The third source lies inside the second and ends in a slash. Sources are not merged, so x.txt
  // comes out twice under the same name.
  auto r = recorrer({raiz + "/no-existe", raiz + "/Docs", raiz + "/Docs/Sub/"}, {}, nullptr, &sin_leer);
  EXPECT_TRUE(sin_leer.empty());  // nothing happens before the first request
  EXPECT_EQ(rels(std::move(r)), (std::vector<std::string>{rel("Docs/Sub/x.txt"), rel("Docs/Sub/x.txt")}));
  EXPECT_EQ(sin_leer, (std::vector<std::string>{rel("no-existe")}));
}

TEST_P(Recorrer, CarpetaIlegibleNoParaElRecorrido) {
  escribir(tmp / "src/a/1.txt", "1");
  escribir(tmp / "src/z/2.txt", "2");
  escribir(tmp / "otro/3.txt", "3");
  // Sits between z and a, so in the backwards order a/1.txt comes only if the walk goes on after
  // the folder it could not read.
  CarpetaHonda honda(tmp / "src/m");
  std::vector<std::string> sin_leer, largas;
  auto v = rels(recorrer({raiz + "/src", raiz + "/otro"}, {}, nullptr, &sin_leer, &largas));
  EXPECT_EQ(v, (std::vector<std::string>{rel("src/z/2.txt"), rel("src/a/1.txt"), rel("otro/3.txt")}));
  ASSERT_EQ(sin_leer.size(), 1u);
  EXPECT_TRUE(sin_leer[0].starts_with(rel("src/m") + "/" + CarpetaHonda::NOMBRE + "/"));
  // Linux limits a path handed to a system call to 4096 bytes with its final zero, so the reported
  // folder lies beyond what a full path can reach.
  EXPECT_GT(sin_leer[0].size(), 4096u);
  // Too long, and said so: its full path.
  EXPECT_EQ(largas, std::vector<std::string>{"/" + sin_leer[0]});
}

TEST_P(Recorrer, CarpetaLegiblePeroNoAccesible) {
  if (::geteuid() == 0) GTEST_SKIP() << "como root los permisos no cuentan";
  escribir(tmp / "src/cerrada/a.txt", "a");
  escribir(tmp / "src/b.txt", "b");
  // Names can be listed but no entry's status can be read.
  fs::permissions(tmp / "src/cerrada", fs::perms::owner_read);
  std::vector<std::string> sin_leer;
  EXPECT_EQ(rels(recorrer({raiz + "/src"}, {}, nullptr, &sin_leer)),
            (std::vector<std::string>{rel("src/b.txt")}));
  // The folder is reported once, in place of the files whose status could not be read.
  EXPECT_EQ(sin_leer, (std::vector<std::string>{rel("src/cerrada")}));
  // And one that cannot be listed at all.
  fs::permissions(tmp / "src/cerrada", fs::perms::none);
  sin_leer.clear();
  // The names are discarded; the call is only there to run the walk so that sin_leer is filled.
  rels(recorrer({raiz + "/src"}, {}, nullptr, &sin_leer));
  EXPECT_EQ(sin_leer, (std::vector<std::string>{rel("src/cerrada")}));
}

TEST_P(Recorrer, Cancelacion) {
  escribir(tmp / "d/a.txt", "a");
  escribir(tmp / "f1.txt", "1");
  escribir(tmp / "f2.txt", "2");
  base::Evento cancelar;
  cancelar.poner();
  // Folder sources: cancelled before the first listing.
  auto r = recorrer({raiz + "/f1.txt", raiz + "/d"}, {}, &cancelar);
  // A file source is handed out even with the event already set. The folder after it needs a
  // listing, and that is where the exception comes.
  ASSERT_TRUE(r.siguiente());
  EXPECT_THROW(r.siguiente(), Cancelado);
  // File sources alone are all produced.
  EXPECT_EQ(rels(recorrer({raiz + "/f1.txt", raiz + "/f2.txt"}, {}, &cancelar)),
            (std::vector<std::string>{rel("f1.txt"), rel("f2.txt")}));
}

TEST_P(Recorrer, UnArbolAnchoYHondoSaleEnElMismoOrden) {
  // Makes 40 x 3 x 4 = 480 files of i+j+k bytes: c7/s1/f2.txt has 10, c0/s0/f0.txt none. Varied
  // sizes reveal a status attached to the wrong file.
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 4; ++k)
        escribir(tmp / ("c" + std::to_string(i)) / ("s" + std::to_string(j)) / ("f" + std::to_string(k) + ".txt"),
                 std::string(static_cast<size_t>(i + j + k), 'x'));
  // Matches "*.tmp", so the count must still be 480.
  escribir(tmp / "c7/s1/fuera.tmp", "x");
  std::vector<ElementoRecorrido> solo;
  // The qualified name skips the fixture's version, so this reference walk has no helpers under
  // either parameter.
  for (auto& e : motor::recorrer({raiz}, GLOBALES)) solo.push_back(e);
  ASSERT_EQ(solo.size(), 40u * 3 * 4);
  std::vector<ElementoRecorrido> visto;
  for (auto& e : recorrer({raiz}, GLOBALES)) visto.push_back(e);
  // Must stop the test on a mismatch, since the loop below indexes both vectors with one counter.
  ASSERT_EQ(visto.size(), solo.size());
  for (size_t i = 0; i < solo.size(); ++i) {
    EXPECT_EQ(visto[i].ruta, solo[i].ruta);
    EXPECT_EQ(visto[i].st, solo[i].st) << visto[i].ruta;
  }
  // Left half-way, its helpers end with it.
  auto r = recorrer({raiz}, GLOBALES);
  ASSERT_TRUE(r.siguiente());
}

// Each test runs once per value. The name only tells zero from non-zero, so a second non-zero
// value would repeat a test name, which the framework rejects.
INSTANTIATE_TEST_SUITE_P(Ayudantes, Recorrer, ::testing::Values(0, 3),
                         [](const auto& info) { return info.param ? "con_ayudantes" : "solo"; });

}  // namespace
