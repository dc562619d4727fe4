/*
 * Tests the Windows desktop functions: computer name, known folders, elevation and the opening of
 * links and folders. Where Windows offers a second way to obtain the same fact, the result is
 * compared with that. For opening, ShellDeMentira installs apuntar in place of the shell, so
 * nothing is launched; the requests pile up in registro, and its respuesta decides whether the
 * shell seems to succeed.
 */
#include <windows.h>
#include <shlobj.h>

#include <mutex>
#include <optional>
#include <vector>

#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "comun/wine.h"

namespace fs = std::filesystem;
using namespace tresol::base;
using tresol::pruebas::CarpetaTemporal;
using tresol::pruebas::escribir;

namespace {

// Sets an environment variable (or removes it) for one scope.
class Variable {
 public:
  Variable(const wchar_t* nombre, std::optional<std::wstring> valor) : nombre_(nombre) {
    // Without a buffer the call returns the size including the final null, and with one it returns
    // the length without it. For "PC" that is 3 and then 2, which is why the string is resized to
    // the second result.
    const DWORD n = GetEnvironmentVariableW(nombre, nullptr, 0);
    if (n > 0) {
      std::wstring v(n, L'\0');
      v.resize(GetEnvironmentVariableW(nombre, v.data(), n));
      antes_ = v;
    }
    // A null value removes the variable, whereas an empty string isn't the same request.
    SetEnvironmentVariableW(nombre, valor ? valor->c_str() : nullptr);
  }
  ~Variable() { SetEnvironmentVariableW(nombre_, antes_ ? antes_->c_str() : nullptr); }
  // A copy would restore the old value a second time, at a moment nobody expects.
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  const wchar_t* nombre_;
  std::optional<std::wstring> antes_;
};

// Takes the shell's place: what it was asked to open, and the answer to give.
struct Registro {
  std::mutex mutex;
  std::vector<std::wstring> pedidos;
  // A Win32 error code, where 0 means the shell opened what it was asked to.
  unsigned long respuesta = 0;
};
// Global because apuntar is a plain function with no object of its own to write to.
Registro registro;

unsigned long apuntar(const std::wstring& que) {
  std::lock_guard<std::mutex> l(registro.mutex);
  registro.pedidos.push_back(que);
  return registro.respuesta;
}

class ShellDeMentira : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record outlives each test, so the requests and the answer of the previous one are
    // cleared here.
    registro.pedidos.clear();
    registro.respuesta = 0;
    cambiar_abridor_shell(apuntar);
  }
  // The replacement is taken out after each test, so that tests outside this fixture don't find it
  // installed.
  void TearDown() override { cambiar_abridor_shell(nullptr); }
  CarpetaTemporal t;
};

}  // namespace

TEST(NombreEquipoWindows, LaVariableOElNombreDelSistema) {
  EXPECT_FALSE(nombre_equipo().empty());
  {
    Variable v(L"COMPUTERNAME", L"OFICINA-Ñ");
    EXPECT_EQ(nombre_equipo(), "OFICINA-Ñ");
  }
  Variable v(L"COMPUTERNAME", std::nullopt);
  wchar_t nombre[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // Goes in as the buffer size with the null and comes out as the length without it, so it can
  // bound the string_view below.
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(nombre, &n));
  EXPECT_EQ(nombre_equipo(), nombre_equipo_de("", estrecho(std::wstring_view(nombre, n))));
  EXPECT_FALSE(nombre_equipo().empty());
}

TEST(CarpetasUsuarioWindows, LasConocidasEnSuOrden) {
  const tresol::Json c = carpetas_usuario();
  const std::vector<std::string> orden = {"Escritorio", "Documentos", "Imágenes", "Música", "Vídeos",
                                          "Descargas"};
  std::vector<std::string> claves;
  for (const auto& [clave, ruta] : c.items()) {
    claves.push_back(clave);
    const fs::path p = ruta_de(ruta.get<std::string>());
    EXPECT_TRUE(p.is_absolute()) << clave << ": " << ruta;
  }
  // Wine gives every one of them; on Windows a folder may be left out, never reordered.
  if (tresol::pruebas::bajo_wine()) {
    EXPECT_EQ(claves, orden);
  }
  // The index moves forward and never back, so gaps are allowed but not changes of order. With
  // Escritorio and Descargas it goes from 0 to 5; with Documentos before Escritorio it runs off
  // the end and the check fails.
  std::size_t i = 0;
  for (const auto& clave : claves) {
    while (i < orden.size() && orden[i] != clave) ++i;
    EXPECT_LT(i, orden.size()) << clave;
  }
  ASSERT_TRUE(c.contains("Documentos"));
  // The same place the older shell call gives for the documents folder.
  wchar_t documentos[MAX_PATH] = {};
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, documentos), S_OK);
  EXPECT_EQ(c["Documentos"].get<std::string>(), estrecho(documentos));
}

TEST(ProcesoElevadoWindows, ElDelTestigoDelProceso) {
  HANDLE testigo = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &testigo));
  TOKEN_ELEVATION elevacion{};
  DWORD largo = 0;
  const bool leido = GetTokenInformation(testigo, TokenElevation, &elevacion, sizeof elevacion, &largo);
  CloseHandle(testigo);
  // The failed query is excused under Wine; on Windows it makes the test fail.
  if (!leido && tresol::pruebas::bajo_wine()) GTEST_SKIP() << "Wine: sin TokenElevation";
  ASSERT_TRUE(leido);
  EXPECT_EQ(proceso_elevado(), elevacion.TokenIsElevated != 0);
}

TEST_F(ShellDeMentira, AbrirUrlSoloWebYCorreoConSuTextoIntacto) {
  for (const char* no : {" https://x.es", "ftp://x.es", "file:///C:/Windows/win.ini", "C:\\Windows\\notepad.exe",
                         "", "javascript:alert(1)", "-https://x", "\\\\NAS\\x"})
    abrir_url(no);
  abrir_url("HTTPS://Ejemplo.es/Ruta?x=ñ");
  abrir_url("mailto:ana@example.com");
  registro.respuesta = ERROR_NO_ASSOCIATION;
  EXPECT_NO_THROW(abrir_url("http://127.0.0.1:8795/"));  // a failure to open says nothing
  EXPECT_EQ(registro.pedidos, (std::vector<std::wstring>{L"HTTPS://Ejemplo.es/Ruta?x=ñ", L"mailto:ana@example.com",
                                                         L"http://127.0.0.1:8795/"}));
}

TEST_F(ShellDeMentira, AbrirExploradorSoloCarpetasExistentes) {
  const fs::path programa = escribir(t / "doc/programa.cmd", "@echo off\r\n");
  abrir_explorador(programa);
  abrir_explorador(t / "no-existe");
  abrir_explorador("");
  // Built as text to get a forward slash in the middle and another at the end, both of which must
  // be gone from what the shell receives.
  abrir_explorador(ruta_de(texto_de(t.ruta()) + "/doc/"));
  abrir_explorador("C:/");
  const std::wstring doc = fs::absolute(t / "doc").lexically_normal().native();
  // The program file, the missing path and the empty one leave no trace. A drive root keeps its
  // separator, since "C:" alone would mean the current folder of that drive.
  EXPECT_EQ(registro.pedidos, (std::vector<std::wstring>{doc, L"C:\\"}));
}

TEST_F(ShellDeMentira, UnaNegativaDelShellLlegaComoErrorDelSistema) {
  // Unlike a link, a folder that can't be opened has to raise an error, with the shell's code kept
  // and its kind derived from it.
  registro.respuesta = ERROR_ACCESS_DENIED;
  try {
    abrir_explorador(t.ruta());
    ADD_FAILURE() << "no hubo error";
  } catch (const ErrorSO& e) {
    EXPECT_EQ(e.tipo(), TipoErrorSO::sin_permiso);
    EXPECT_EQ(e.codigo(), static_cast<int>(ERROR_ACCESS_DENIED));
    EXPECT_STREQ(e.what(), "No se ha podido abrir la carpeta: Permiso denegado.");
  }
}
