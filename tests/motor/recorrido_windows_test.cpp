// Relative names in their drive-letter form and the walk over a Windows file
// system: listings with their own status, long folders, links.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "ayudas.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "comun/wine.h"
#include "motor/recorrido.h"
#include "motor/tipos.h"

namespace fs = std::filesystem;
using namespace tresol;
using namespace tresol::motor;
using tresol::pruebas::CarpetaTemporal;
using tresol::pruebas::escribir;

namespace {

// The colon after the drive letter goes, "\" becomes "/", and the "\\?\" and "\\?\UNC\" prefixes
// vanish, so a long form and its plain form share one name. A share starts with its server:
// "\\NAS\x\y" gives "NAS/x/y".
TEST(NombreRelativoWindows, FormaDeUnidad) {
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"C:\\PROYECTOS\\a\\b.txt", "C/PROYECTOS/a/b.txt"},
      {"\\\\NAS\\x\\y", "NAS/x/y"},
      {"C:/Users/Ana/notas.txt", "C/Users/Ana/notas.txt"},
      {"D:\\fotos\\..\\docs\\x.txt", "D/docs/x.txt"},
      {"E:\\", "E"},
      {"C:\\a\\.\\b\\", "C/a/b"},
      {"\\\\?\\C:\\largo\\x.txt", "C/largo/x.txt"},
      {"\\\\?\\UNC\\NAS\\copias\\x", "NAS/copias/x"},
      {"C:\\Datos\\informe ñandú.docx", "C/Datos/informe ñandú.docx"},
  };
  for (const auto& [ruta, rel] : casos) EXPECT_EQ(nombre_relativo(ruta), rel) << ruta;
  // The absolute form keeps the colon and turns "/" into "\", and loses the trailing separator.
  EXPECT_EQ(ruta_absoluta("C:/a/./b/../c/"), "C:\\a\\c");
  // A drive root keeps its final "\": on Windows "E:" alone means the current folder of that
  // drive.
  EXPECT_EQ(ruta_absoluta("E:\\"), "E:\\");
  // A share is a root: ".." does not leave it.
  EXPECT_EQ(ruta_absoluta("\\\\NAS\\x\\a\\..\\y\\"), "\\\\NAS\\x\\y");
  EXPECT_EQ(ruta_absoluta("\\\\NAS\\x\\..\\y"), "\\\\NAS\\x\\y");

  // A relative path is taken against the current folder, which has a drive.
  const std::string actual = base::texto_de(fs::current_path());
  ASSERT_GE(actual.size(), 3u);
  // A current folder on a share would have no letter here, and the expected name below is built on
  // there being one.
  ASSERT_EQ(actual[1], ':');
  // Cuts out the colon only: "C:\trabajo" becomes "C\trabajo\rel\x.txt", and then
  // "C/trabajo/rel/x.txt" once the separators are replaced.
  std::string esperado = actual.substr(0, 1) + actual.substr(2) + "\\rel\\x.txt";
  std::replace(esperado.begin(), esperado.end(), '\\', '/');
  EXPECT_EQ(nombre_relativo("rel\\x.txt"), esperado.substr(esperado.find_first_not_of('/')));
}

TEST(NombreRelativoWindows, LosPatronesVenLaLetraSinDosPuntos) {
  EXPECT_TRUE(excluido("a.txt", nombre_relativo("C:\\Users\\ana\\a.txt"), {"C/Users/*"}));
  EXPECT_FALSE(excluido("a.txt", nombre_relativo("C:\\Users\\ana\\a.txt"), {"C:/Users/*"}));
  EXPECT_FALSE(excluido("a.txt", nombre_relativo("C:\\Users\\ana\\a.txt"), {"Users/*"}));
  EXPECT_TRUE(excluido("Temp", nombre_relativo("C:\\Users\\ana\\AppData\\Local\\Temp"),
                       {"*/AppData/Local/Temp"}));
}

class RecorrerWindows : public ::testing::Test {
 protected:
  CarpetaTemporal tmp;
  // Normalised so that plain string comparison with the paths of the walk works. It reads tmp, so
  // it must stay declared after it.
  std::string raiz = ruta_absoluta(base::texto_de(tmp.ruta()));

  // Lets the tests write "A/b.txt" and still get the "\" form that the walk returns.
  std::string ruta(const std::string& sub) const {
    std::string r = raiz + "\\" + sub;
    std::replace(r.begin(), r.end(), '/', '\\');
    return r;
  }
  std::string rel(const std::string& sub) const { return nombre_relativo(ruta(sub)); }

  // Consumes the walk to its end, so lists such as sin_leer are complete once this returns.
  static std::vector<std::string> rels(Recorrido r) {
    std::vector<std::string> v;
    for (auto& e : r) v.push_back(e.rel);
    return v;
  }
};

TEST_F(RecorrerWindows, RutasDeUnidadYNombresConLaLetra) {
  escribir(tmp / "A/b.txt", "b");
  escribir(tmp / "A/C/c1.txt", "c");
  escribir(tmp / "A/D/d1.txt", "d");
  escribir(tmp / "A/e.txt", "e");
  std::vector<std::string> rutas;
  // The source mixes "\" and "/"; the paths that come out must still use "\" throughout.
  for (auto& e : recorrer({raiz + "/A"}, {})) {
    rutas.push_back(e.ruta);
    // The drive letter without its colon, then the path with "/".
    ASSERT_GE(e.ruta.size(), 3u);
    ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(e.ruta[0])) && e.ruta[1] == ':') << e.ruta;
    // Built by hand and not with nombre_relativo, so the name given by the walk is checked against
    // an independent result.
    std::string esperado = e.ruta.substr(0, 1) + e.ruta.substr(2);
    std::replace(esperado.begin(), esperado.end(), '\\', '/');
    EXPECT_EQ(e.rel, esperado);
  }
  // Files by name, then subfolders from last to first: D comes before C.
  EXPECT_EQ(rutas, (std::vector<std::string>{ruta("A/b.txt"), ruta("A/e.txt"), ruta("A/D/d1.txt"),
                                             ruta("A/C/c1.txt")}));
}

TEST_F(RecorrerWindows, ElEstadoSaleDelListadoEnPasosDe100ns) {
  const fs::path f = escribir(tmp / "s/x.bin", std::string(1234, 'x'));
  // Windows file times count steps of 100 ns, so the value ends in 00; a finer one could not be
  // read back unchanged.
  ASSERT_TRUE(pruebas::fijar_mtime(f, 1714500000123456700));
  auto r = recorrer({raiz + "\\s"}, {});
  auto e = r.siguiente();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ruta, ruta("s/x.bin"));
  EXPECT_EQ(e->st.st_size, 1234);
  EXPECT_EQ(e->st.st_mtime_ns, 1714500000123456700);
  EXPECT_DOUBLE_EQ(e->st.st_mtime_seg, 1714500000.1234567);
  EXPECT_FALSE(r.siguiente());
  // Asked by path, the same status: the copy's comparison is exact.
  EXPECT_EQ(estado_fichero(e->ruta), e->st);
  // A folder and a missing path both give an empty result.
  EXPECT_FALSE(estado_fichero(raiz + "\\s"));
  EXPECT_FALSE(estado_fichero(raiz + "\\no"));
}

TEST_F(RecorrerWindows, ExclusionesConLaLetraDeLaUnidad) {
  escribir(tmp / "src/a.txt", "1");
  escribir(tmp / "src/A.TMP", "1");
  escribir(tmp / "src/Temp/t.txt", "1");
  escribir(tmp / "src/Otra/u.txt", "1");
  const std::string src = rel("src");
  // Joins "C:" with the relative name minus its letter, giving "C:/.../src/Otra". Relative names
  // hold no colon after the letter, so this pattern matches nothing and Otra/u.txt stays, while
  // the same form without the colon excludes Temp.
  const std::string con_dos_puntos = ruta("src").substr(0, 2) + rel("src").substr(1) + "/Otra";
  auto v = rels(recorrer({raiz + "\\src"}, {"*.tmp", src + "/Temp", con_dos_puntos}));
  EXPECT_EQ(v, (std::vector<std::string>{rel("src/a.txt"), rel("src/Otra/u.txt")}));
}

TEST_F(RecorrerWindows, UnaCarpetaLargaSeListaPorLaFormaLarga) {
  // Folders of 240 and of 241 characters and more, each with a file.
  std::string corta = raiz + "\\";
  // Pads the name until the whole path has exactly 240 characters, which needs a temporary folder
  // shorter than that.
  corta += std::string(240 - corta.size(), 'c');
  ASSERT_EQ(corta.size(), 240u);
  std::string larga = corta + "\\" + std::string(60, 'l');
  ASSERT_TRUE(CreateDirectoryW(base::ancho(corta).c_str(), nullptr));
  // This path has 240 + 1 + 60 = 301 characters, over the classic limit of 260, so it is created
  // through the "\\?\" form. The 240 one above still fits without it.
  ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + base::ancho(larga)).c_str(), nullptr));
  for (const auto& carpeta : {corta, larga}) {
    const HANDLE h = CreateFileW((L"\\\\?\\" + base::ancho(carpeta + "\\f.txt")).c_str(), GENERIC_WRITE,
                                 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Opened with no sharing, so the handle has to be closed before others can open the file or
    // the folder can be removed.
    CloseHandle(h);
  }
  std::vector<std::string> sin_leer;
  std::vector<std::string> rutas;
  for (auto& e : recorrer({raiz}, {}, nullptr, &sin_leer)) rutas.push_back(e.ruta);
  // Paths come back without the "\\?\" prefix, even for the folder that needs it to be listed.
  EXPECT_EQ(rutas, (std::vector<std::string>{corta + "\\f.txt", larga + "\\f.txt"}));
  EXPECT_TRUE(sin_leer.empty());
  std::error_code ec;
  // Removed here through the long form, which reaches the nested folder too. The error_code
  // overload keeps a failed removal from throwing.
  fs::remove_all(fs::path(L"\\\\?\\" + base::ancho(corta)), ec);
}

TEST_F(RecorrerWindows, UnEnlaceAUnaCarpetaNoSeSigue) {
  escribir(tmp / "fuera/secreto.txt", "s");
  escribir(tmp / "src/a.txt", "a");
  // Creating links can require a privilege or developer mode, so a refusal skips the test and does
  // not fail it.
  if (!CreateSymbolicLinkW(base::ancho(ruta("src/enlace")).c_str(), base::ancho(ruta("fuera")).c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "este sistema no deja crear enlaces simbólicos";
  // The call may report success with no link on disk. Only under Wine does that skip the test;
  // elsewhere it goes on.
  if (GetFileAttributesW(base::ancho(ruta("src/enlace")).c_str()) == INVALID_FILE_ATTRIBUTES &&
      pruebas::bajo_wine())
    GTEST_SKIP() << "Wine: CreateSymbolicLinkW responde bien pero el enlace no aparece";
  // No patterns are given, so the link is left out for being a link. Had it been followed,
  // secreto.txt would appear too.
  EXPECT_EQ(rels(recorrer({raiz + "\\src"}, {})), (std::vector<std::string>{rel("src/a.txt")}));
}

TEST_F(RecorrerWindows, OrigenAusenteSolapadoYCancelacion) {
  escribir(tmp / "Docs/Sub/x.txt", "x");
  std::vector<std::string> sin_leer;
  // The missing source is reported and the walk goes on; the overlapping ones give the same file
  // twice.
  EXPECT_EQ(rels(recorrer({raiz + "\\no-existe", raiz + "\\Docs", raiz + "\\Docs\\Sub"}, {}, nullptr,
                          &sin_leer)),
            (std::vector<std::string>{rel("Docs/Sub/x.txt"), rel("Docs/Sub/x.txt")}));
  EXPECT_EQ(sin_leer, (std::vector<std::string>{rel("no-existe")}));

  base::Evento cancelar;
  cancelar.poner();
  // The order matters: the file source comes out despite the event being set, and the folder after
  // it throws.
  auto r = recorrer({raiz + "\\Docs\\Sub\\x.txt", raiz + "\\Docs"}, {}, &cancelar);
  ASSERT_TRUE(r.siguiente());
  EXPECT_THROW(r.siguiente(), Cancelado);
}

}  // namespace
