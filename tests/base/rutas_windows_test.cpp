// Locations and the data folder's lock as Windows gives them.
#include <gtest/gtest.h>
#include <windows.h>

#include "base/rutas.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "otro_proceso_windows.h"

namespace fs = std::filesystem;
using namespace tresol;
using namespace tresol::base;

namespace {

// Saves an environment variable and puts it back afterwards.
class Guardada {
 public:
  explicit Guardada(std::wstring nombre) : nombre_(std::move(nombre)) {
    wchar_t valor[32768];
    const DWORD n = GetEnvironmentVariableW(nombre_.c_str(), valor, 32768);
    if (n > 0 && n < 32768) antes_ = std::wstring(valor, n);
  }
  ~Guardada() { SetEnvironmentVariableW(nombre_.c_str(), antes_ ? antes_->c_str() : nullptr); }

 private:
  std::wstring nombre_;
  std::optional<std::wstring> antes_;
};

TEST(RutasWindows, LaCarpetaDeDatosSaleDeLocalAppData) {
  Guardada datos(L"TRESOL_DATOS"), local(L"LOCALAPPDATA");
  SetEnvironmentVariableW(L"TRESOL_DATOS", nullptr);
  // Set where only the system's copy of the environment sees it, and outside
  // ASCII: the value must be read as the system keeps it.
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Users\\Íñigo\\AppData\\Local");
  const Rutas r = calcular_rutas(entorno_del_proceso("tresol.exe"));
  EXPECT_EQ(texto_de(r.DATOS), "C:\\Users\\Íñigo\\AppData\\Local\\Tresol");
  EXPECT_EQ(texto_de(r.BD), "C:\\Users\\Íñigo\\AppData\\Local\\Tresol\\tresol.db");

  // An empty TRESOL_DATOS is ignored; a set one wins.
  SetEnvironmentVariableW(L"TRESOL_DATOS", L"");
  EXPECT_EQ(texto_de(calcular_rutas(entorno_del_proceso("tresol.exe")).DATOS),
            "C:\\Users\\Íñigo\\AppData\\Local\\Tresol");
  SetEnvironmentVariableW(L"TRESOL_DATOS", L"E:\\Otros\\.\\datos");
  EXPECT_EQ(texto_de(calcular_rutas(entorno_del_proceso("tresol.exe")).DATOS), "E:\\Otros\\datos");

  // Without LOCALAPPDATA: the user's profile folder.
  SetEnvironmentVariableW(L"TRESOL_DATOS", nullptr);
  SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  const EntornoRutas e = entorno_del_proceso("tresol.exe");
  ASSERT_FALSE(e.casa.empty());
  EXPECT_EQ(calcular_rutas(e).DATOS, e.casa / ".tresol");
}

TEST(RutasWindows, ElProgramaEsElFicheroQueCorre) {
  // argv[0] may be anything (relative, without .exe): the folder comes from
  // the system.
  const EntornoRutas e = entorno_del_proceso("otro\\nombre");
  ASSERT_TRUE(e.ejecutable.is_absolute()) << texto_de(e.ejecutable);
  EXPECT_TRUE(fs::is_regular_file(e.ejecutable)) << texto_de(e.ejecutable);
  EXPECT_EQ(e.ejecutable, fs::path(pruebas::este_programa()));
  const Rutas r = calcular_rutas(e);
  EXPECT_EQ(r.aqui, e.ejecutable.parent_path());
}

// Run only as the child of the next test: tries the folder it is given and
// passes when the outcome is the one it is told to expect.
TEST(RutasWindows, DISABLED_OtroProcesoTomaLaCarpeta) {
  const std::string carpeta = pruebas::variable("TRESOL_PRUEBA_CARPETA");
  ASSERT_FALSE(carpeta.empty());
  const bool libre = pruebas::variable("TRESOL_PRUEBA_ESPERADO") == "libre";
  EXPECT_EQ(BloqueoDatos::tomar(ruta_de(carpeta)).has_value(), libre);
}

TEST(RutasWindows, UnaSegundaCopiaEnLaMismaCarpetaSeRechaza) {
  pruebas::CarpetaTemporal t;
  const auto hija = [&](const char* esperado) {
    pruebas::VariablesDeEntorno v({{"TRESOL_PRUEBA_CARPETA", texto_de(t.ruta())},
                                   {"TRESOL_PRUEBA_ESPERADO", esperado}});
    pruebas::PruebaHija p("RutasWindows.DISABLED_OtroProcesoTomaLaCarpeta");
    EXPECT_TRUE(p.arrancada());
    return p.esperar();
  };
  {
    auto bloqueo = BloqueoDatos::tomar(t.ruta());
    ASSERT_TRUE(bloqueo);
    EXPECT_EQ(hija("ocupada"), 0);
  }
  // Released with its holder: another process may take it now.
  EXPECT_EQ(hija("libre"), 0);
  EXPECT_TRUE(BloqueoDatos::tomar(t.ruta()));
}

}  // namespace
