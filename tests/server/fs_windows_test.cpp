// The path check and the folder listing on the Windows file system.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>

#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "server/errores.h"
#include "server/fs.h"

namespace fs = std::filesystem;
using namespace tresol;
using namespace tresol::server;

namespace {

// Reads the last write time straight from the system, as seconds since 1970, to compare with the
// listing's "mtime". It gives -1 if the file cannot be read, which matches no recent time.
double hora_de(const fs::path& f) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(f.c_str(), GetFileExInfoStandard, &d)) return -1;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  const uint64_t pasos = (static_cast<uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) | d.ftLastWriteTime.dwLowDateTime;
  // FILETIME counts steps of 100 ns from 1601; the subtraction moves the origin to 1970 and the
  // division turns steps into seconds.
  return (static_cast<double>(pasos) - 116444736000000000.0) / 1e7;
}

class FsWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    raiz = base::texto_de(t.ruta());
    for (const char* d : {"b", "C", "a", "$RECYCLE.BIN", "System Volume Information"}) fs::create_directories(t / d);
    pruebas::escribir(t / "B.txt", "12345");
    pruebas::escribir(t / "a.txt", "1");
    pruebas::escribir(t / "$nada", "");
    // A narrow string given directly to a Windows path is read in the active code page, so the
    // accented name goes through ruta_de.
    pruebas::escribir(t.ruta() / base::ruta_de("Ñandú.txt"), "ñ");
  }
  pruebas::CarpetaTemporal t;
  std::string raiz;
};

TEST_F(FsWindows, LasCarpetasVanPrimeroConRutasDeWindows) {
  const Json r = listar_carpeta(raiz);
  EXPECT_EQ(r["ruta"], raiz);
  const Json& e = r["elementos"];
  std::vector<std::string> nombres;
  for (const auto& x : e) nombres.push_back(x["nombre"]);
  // "Ñ" sorts after "b" by code point, and the names starting with "$" are left out.
  EXPECT_EQ(nombres, (std::vector<std::string>{"a", "b", "C", "a.txt", "B.txt", "Ñandú.txt"}));
  EXPECT_EQ(e[0]["ruta"], raiz + "\\a");
  EXPECT_EQ(e[0]["tipo"], "carpeta");
  EXPECT_TRUE(e[0]["tam"].is_null());
  const Json& b = e[4];
  EXPECT_EQ(b["ruta"], raiz + "\\B.txt");
  EXPECT_EQ(b["tam"], 5);
  // Both times are doubles, so they are compared within a microsecond, not for equality.
  EXPECT_LT(std::abs(b["mtime"].get<double>() - hora_de(t / "B.txt")), 1e-6);
  // Ending in a separator: no doubled one in the entries.
  EXPECT_EQ(listar_carpeta(raiz + "\\")["elementos"][0]["ruta"], raiz + "\\a");
  EXPECT_EQ(listar_carpeta(raiz + "\\a")["padre"], raiz);
  EXPECT_EQ(listar_carpeta(raiz + "\\a")["elementos"], Json::array());
  try {
    listar_carpeta(raiz + "\\no-existe");
    // Reached only if the listing did not throw.
    FAIL();
  } catch (const ErrorApi& x) {
    EXPECT_STREQ(x.what(), "Esa carpeta no existe.");
  }
}

TEST_F(FsWindows, LaComprobacionDaLaFormaNormalYLoQueFalta) {
  SetEnvironmentVariableW(L"TRESOL_PRUEBA_CARPETA", t.ruta().c_str());
  // One input combines blanks, quotes, a variable in another case, mixed separators and a "b/.."
  // that cancels out, and must still give raiz.
  const Json carpeta = comprobar_ruta("  \"%tresol_prueba_carpeta%/./b/..\\\"  ");
  EXPECT_EQ(carpeta, Json({{"existe", true}, {"ruta", raiz}, {"tipo", "carpeta"}})) << carpeta.dump();
  EXPECT_EQ(comprobar_ruta(raiz + "/B.txt"),
            Json({{"existe", true}, {"ruta", raiz + "\\B.txt"}, {"tipo", "fichero"}, {"tam", 5}}));
  EXPECT_EQ(comprobar_ruta(raiz + "\\nada.txt")["motivo"], "No existe esa carpeta ni ese fichero.");
  EXPECT_EQ(comprobar_ruta(raiz + "\\nada\\x.txt")["motivo"], "No existe esa ruta. Revisa que esté bien escrita.");
  EXPECT_EQ(comprobar_ruta("Facturas")["motivo"], "Escribe la ruta completa, por ejemplo C:\\Datos\\Facturas.");
  // The variable outlives the fixture, so it is deleted here.
  SetEnvironmentVariableW(L"TRESOL_PRUEBA_CARPETA", nullptr);
}

}  // namespace
