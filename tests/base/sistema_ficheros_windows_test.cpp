// Shared opening and long paths as Windows gives them: files that other
// programs hold, byte-range locks, paths past 260 characters.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>

#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "comun/wine.h"
#include "otro_proceso_windows.h"

namespace fs = std::filesystem;
using namespace tresol;
using namespace tresol::base;
using pruebas::CarpetaTemporal;
using pruebas::escribir;

namespace {

struct Asa {
  HANDLE h;
  ~Asa() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

HANDLE abrir_con(const fs::path& ruta, DWORD acceso, DWORD compartir) {
  return CreateFileW(ruta.c_str(), acceso, compartir, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string leer_todo(FlujoLectura& f) {
  std::string todo, parte;
  while (!(parte = f.leer(4096)).empty()) todo += parte;
  return todo;
}

void espera_bloqueado(const fs::path& ruta, int codigo) {
  try {
    FlujoLectura f = abrir_compartido(ruta);
    leer_todo(f);
    ADD_FAILURE() << "se leyó un fichero retenido";
  } catch (const FicheroBloqueado& e) {
    EXPECT_EQ(e.codigo(), codigo);
    EXPECT_EQ(e.tipo(), TipoErrorSO::en_uso);
    EXPECT_STREQ(e.what(), "Lo está usando otro programa en exclusiva");
    EXPECT_EQ(e.ruta(), texto_de(ruta));  // as passed, not its long form
  } catch (const ErrorSO& e) {
    ADD_FAILURE() << "otro error: " << e.what() << " (" << e.codigo() << ")";
  }
}

// Run only as the child of the next test: opens the file without sharing
// anything, says so, and holds it until told to let go.
TEST(AbrirCompartidoWindows, DISABLED_RetieneElFicheroEnExclusiva) {
  const std::string fichero = pruebas::variable("TRESOL_PRUEBA_FICHERO");
  ASSERT_FALSE(fichero.empty());
  Asa h{abrir_con(ruta_de(fichero), GENERIC_READ | GENERIC_WRITE, 0)};
  ASSERT_NE(h.h, INVALID_HANDLE_VALUE);
  Asa listo{OpenEventW(EVENT_MODIFY_STATE, FALSE, ancho(pruebas::variable("TRESOL_PRUEBA_LISTO")).c_str())};
  Asa soltar{OpenEventW(SYNCHRONIZE, FALSE, ancho(pruebas::variable("TRESOL_PRUEBA_SOLTAR")).c_str())};
  ASSERT_TRUE(listo.h != nullptr && soltar.h != nullptr);
  SetEvent(listo.h);
  EXPECT_EQ(WaitForSingleObject(soltar.h, 60000), WAIT_OBJECT_0);
}

// The case the backup meets: an office program or a database holds a file
// exclusively. Another process, not another handle of ours, so that nothing
// of this process's own state could make the open fail.
TEST(AbrirCompartidoWindows, UnFicheroQueOtroProcesoTieneEnExclusivaEstaBloqueado) {
  CarpetaTemporal t;
  const auto ruta = escribir(t / "libro ñ.xlsx", "hoja");
  const std::wstring sufijo = std::to_wstring(GetCurrentProcessId());
  const std::wstring n_listo = L"Local\\tresol-prueba-listo-" + sufijo;
  const std::wstring n_soltar = L"Local\\tresol-prueba-soltar-" + sufijo;
  Asa listo{CreateEventW(nullptr, TRUE, FALSE, n_listo.c_str())};
  Asa soltar{CreateEventW(nullptr, TRUE, FALSE, n_soltar.c_str())};
  ASSERT_TRUE(listo.h != nullptr && soltar.h != nullptr);
  pruebas::VariablesDeEntorno v({{"TRESOL_PRUEBA_FICHERO", texto_de(ruta)},
                                 {"TRESOL_PRUEBA_LISTO", estrecho(n_listo)},
                                 {"TRESOL_PRUEBA_SOLTAR", estrecho(n_soltar)}});
  pruebas::PruebaHija hija("AbrirCompartidoWindows.DISABLED_RetieneElFicheroEnExclusiva");
  ASSERT_TRUE(hija.arrancada());
  ASSERT_EQ(WaitForSingleObject(listo.h, 60000), WAIT_OBJECT_0) << "el otro proceso no abrió el fichero";

  espera_bloqueado(ruta, FicheroBloqueado::VIOLACION_COMPARTIR);
  // Nothing was disturbed: once the other lets go, the file reads whole.
  SetEvent(soltar.h);
  EXPECT_EQ(hija.esperar(), 0);
  FlujoLectura f = abrir_compartido(ruta);
  EXPECT_EQ(leer_todo(f), "hoja");
}

TEST(AbrirCompartidoWindows, SoloNegarLaLecturaBloquea) {
  CarpetaTemporal t;
  const auto ruta = escribir(t / "a.txt", "datos");
  // Shares writing and deleting but not reading: still held against us.
  {
    Asa otro{abrir_con(ruta, GENERIC_WRITE, FILE_SHARE_WRITE | FILE_SHARE_DELETE)};
    ASSERT_NE(otro.h, INVALID_HANDLE_VALUE);
    espera_bloqueado(ruta, FicheroBloqueado::VIOLACION_COMPARTIR);
  }
  // A writer that shares reading: we read what it wrote, it goes on writing,
  // and it may rename the file while our stream is open.
  Asa escritor{abrir_con(ruta, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)};
  ASSERT_NE(escritor.h, INVALID_HANDLE_VALUE);
  FlujoLectura f = abrir_compartido(ruta);
  SetFilePointer(escritor.h, 0, nullptr, FILE_END);
  DWORD escritos = 0;
  ASSERT_TRUE(WriteFile(escritor.h, " y más", 7, &escritos, nullptr));
  EXPECT_EQ(leer_todo(f), "datos y más");
  EXPECT_TRUE(MoveFileExW(ruta.c_str(), (t / "b.txt").c_str(), 0)) << GetLastError();
}

TEST(AbrirCompartidoWindows, UnaParteBloqueadaPorOtroEsFicheroBloqueado) {
  if (pruebas::bajo_wine())
    GTEST_SKIP() << "Wine: los bloqueos de una parte solo chocan con otros bloqueos; no impiden leer";
  CarpetaTemporal t;
  const auto ruta = escribir(t / "base.mdb", std::string(8192, 'x'));
  Asa otro{abrir_con(ruta, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE)};
  ASSERT_NE(otro.h, INVALID_HANDLE_VALUE);
  OVERLAPPED desde{};
  ASSERT_TRUE(LockFileEx(otro.h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 8192, 0, &desde));
  // The open itself succeeds (sharing allows it); reading the locked range
  // is what the other program refuses.
  espera_bloqueado(ruta, FicheroBloqueado::VIOLACION_BLOQUEO);
  UnlockFileEx(otro.h, 0, 8192, 0, &desde);
  FlujoLectura f = abrir_compartido(ruta);
  EXPECT_EQ(leer_todo(f).size(), 8192u);
}

TEST(AbrirCompartidoWindows, RutasDeMasDe260Caracteres) {
  CarpetaTemporal t;
  fs::path carpeta = t.ruta();
  for (int i = 0; i < 12; ++i) carpeta /= ruta_de("carpeta con un nombre largo ñ " + std::to_string(i));
  const fs::path fichero = carpeta / "informe.txt";
  ASSERT_GT(fichero.native().size(), 300u);
  // Every file operation takes the long form.
  fs::create_directories(ruta_larga(carpeta));
  std::ofstream(ruta_larga(fichero), std::ios::binary) << "lejos";
  ASSERT_TRUE(fs::exists(ruta_larga(fichero)));
  // The open takes the path as it is and makes the long form itself.
  FlujoLectura f = abrir_compartido(fichero);
  EXPECT_EQ(leer_todo(f), "lejos");
  FlujoLectura g = abrir_compartido(ruta_larga(fichero));
  EXPECT_EQ(leer_todo(g), "lejos");
  // Removed level by level: the runtime's folder listing (behind remove_all)
  // stops at 260 characters even in the long form.
  f.cerrar();
  g.cerrar();
  for (fs::path p = fichero; p != t.ruta(); p = p.parent_path()) EXPECT_TRUE(fs::remove(ruta_larga(p)));
}

TEST(AbrirCompartidoWindows, UnaCarpetaNoSeAbreComoFichero) {
  CarpetaTemporal t;
  try {
    abrir_compartido(t.ruta());
    ADD_FAILURE() << "se abrió una carpeta";
  } catch (const ErrorSO& e) {
    EXPECT_EQ(e.tipo(), TipoErrorSO::otro);
    EXPECT_EQ(e.ruta(), texto_de(t.ruta()));
  }
}

TEST(RutaLargaWindows, FormaLargaDeRutasReales) {
  CarpetaTemporal t;
  const fs::path actual = fs::current_path();
  const std::string base = texto_de(actual);
  const std::string prefijo = base.rfind("\\\\?\\", 0) == 0 ? "" : "\\\\?\\";
  EXPECT_EQ(texto_de(ruta_larga("informe.txt")), prefijo + base + "\\informe.txt");
  EXPECT_EQ(texto_de(ruta_larga("a/./b/../c.txt")), prefijo + base + "\\a\\c.txt");
  EXPECT_EQ(texto_de(ruta_larga("\\\\NAS\\copias\\a.txt")), "\\\\?\\UNC\\NAS\\copias\\a.txt");
  const fs::path larga = ruta_larga(t.ruta());
  EXPECT_EQ(ruta_larga(larga), larga);
  EXPECT_TRUE(fs::is_directory(larga)) << texto_de(larga);
}

}  // namespace
