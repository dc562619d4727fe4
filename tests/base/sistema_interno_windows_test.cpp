// Starting programs on Windows: the command line and the child itself.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <fstream>

#include "base/sistema_interno.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "otro_proceso_windows.h"

namespace fs = std::filesystem;
using namespace tresol;
using namespace tresol::base;

namespace {

std::vector<std::string> partir(const std::wstring& linea) {
  int n = 0;
  LPWSTR* args = CommandLineToArgvW(linea.c_str(), &n);
  std::vector<std::string> r;
  for (int i = 0; i < n; ++i) r.push_back(estrecho(args[i]));
  LocalFree(args);
  return r;
}

// Arguments that the usual splitting would otherwise change.
const std::vector<std::string> DIFICILES = {
    "C:\\Program Files\\Tresol\\tresol.exe",
    "https://ejemplo.test/a?b=1&c=\"2\"",
    "acaba en barra\\",
    "\\\\NAS\\copias\\",
    "",
    "dos  espacios\ty tab",
    "comillas \\\" y barras \\\\\"",
    "ñandú €",
};

TEST(LanzarWindows, LaLineaDeOrdenesDevuelveCadaArgumentoIntacto) {
  std::vector<std::string> argv = {"programa"};
  argv.insert(argv.end(), DIFICILES.begin(), DIFICILES.end());
  EXPECT_EQ(partir(interno::linea_de_ordenes(argv)), argv);
  EXPECT_EQ(interno::linea_de_ordenes({"xdg", "simple"}), L"xdg simple");
}

// Run only as the child of the next test: writes the arguments it got.
TEST(LanzarWindows, DISABLED_EscribeSusArgumentos) {
  const std::string salida = pruebas::variable("TRESOL_PRUEBA_SALIDA");
  ASSERT_FALSE(salida.empty());
  std::ofstream f(ruta_de(salida + ".tmp"), std::ios::binary);
  const auto args = partir(GetCommandLineW());
  for (size_t i = 3; i < args.size(); ++i) f << args[i] << '\n';  // after the program and gtest's flags
  // The child has no console window of its own.
  f << (GetConsoleWindow() == nullptr ? "sin ventana" : "con ventana") << '\n';
  f.close();
  fs::rename(ruta_de(salida + ".tmp"), ruta_de(salida));
}

TEST(LanzarWindows, ArrancaElProgramaSinVentanaYConSusArgumentos) {
  pruebas::CarpetaTemporal t;
  const fs::path salida = t / "argumentos.txt";
  pruebas::VariablesDeEntorno v({{"TRESOL_PRUEBA_SALIDA", texto_de(salida)}});
  std::vector<std::string> argv = {estrecho(pruebas::este_programa()), "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=LanzarWindows.DISABLED_EscribeSusArgumentos"};
  argv.insert(argv.end(), DIFICILES.begin(), DIFICILES.end());
  ASSERT_EQ(interno::lanzar(argv), 0);
  // lanzar does not wait: the child's file appears when it is done.
  for (int i = 0; i < 600 && !fs::exists(salida); ++i) Sleep(50);
  ASSERT_TRUE(fs::exists(salida));
  std::string esperado;
  for (const auto& a : DIFICILES) esperado += a + "\n";
  EXPECT_EQ(pruebas::leer(salida), esperado + "sin ventana\n");
  EXPECT_NE(interno::lanzar({"C:\\no\\existe\\programa.exe"}), 0);
}

}  // namespace
