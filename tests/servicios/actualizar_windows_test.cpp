// The installer's start on Windows. This test program plays three parts, by
// its own file name and environment, before any test runs: the installer
// (named Tresol_Setup...), PowerShell (named powershell.exe), and a launcher
// inside a job of its own (TRESOL_LANZADOR set).
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "instalador_falso.h"
#include "servicios/actualizar.h"

namespace tresol::servicios::actualizar {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

std::string este_programa() {
  // 32768 characters hold the longest path the wide calls can return. The call gives back the
  // length without the final null, so resize cuts the buffer to the text itself.
  std::wstring buf(32768, L'\0');
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return base::estrecho(buf);
}

std::string variable(const wchar_t* nombre) {
  // An unset variable gives length 0, so it reads as "" just like an empty one. The roles below
  // rely on that to tell whether they were asked for.
  std::wstring v(32768, L'\0');
  v.resize(GetEnvironmentVariableW(nombre, v.data(), static_cast<DWORD>(v.size())));
  return base::estrecho(v);
}

// An empty value removes the variable, which is how the tests clean up after themselves. Processes
// started later inherit whatever is set here.
void poner(const wchar_t* nombre, const std::string& valor) {
  SetEnvironmentVariableW(nombre, valor.empty() ? nullptr : base::ancho(valor).c_str());
}

// Splits the raw command line by Windows' own quoting rules and drops the program's name. What
// gets recorded is therefore what a real program would receive, which puts the caller's quoting to
// the test.
Json mis_argumentos() {
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  Json r = Json::array();
  for (int i = 1; i < n; ++i) r.push_back(base::estrecho(argv[i]));
  LocalFree(argv);
  return r;
}

// Written whole under its final name, so a reader never sees half of it.
void escribir_de_una_vez(const std::string& ruta, const std::string& texto) {
  pruebas::escribir(base::ruta_de(ruta + ".tmp"), texto);
  // Replacing matters because the same record can be written twice: one test runs the false
  // PowerShell two times with one TRESOL_PS_REGISTRO.
  MoveFileExW(base::ancho(ruta + ".tmp").c_str(), base::ancho(ruta).c_str(), MOVEFILE_REPLACE_EXISTING);
}

int hacer_de_instalador() {
  BOOL en_job = FALSE;
  // A null job handle asks about any job at all, not one in particular.
  IsProcessInJob(GetCurrentProcess(), nullptr, &en_job);
  // A pause first, so that its launcher and the launcher's job are gone.
  if (const std::string espera = variable(L"TRESOL_ESPERA_INSTALADOR"); !espera.empty()) Sleep(std::stoul(espera));
  // The record lies beside the executable, under a name that leer_registro builds again from the
  // installer's path.
  escribir_de_una_vez(este_programa() + ".registro.json",
                      Json{{"argumentos", mis_argumentos()}, {"pid", GetCurrentProcessId()}, {"en_job", en_job != 0}}
                          .dump());
  return 0;
}

int hacer_de_powershell() {
  escribir_de_una_vez(variable(L"TRESOL_PS_REGISTRO"), Json{{"args", mis_argumentos()}}.dump());
  const std::string codigo = variable(L"TRESOL_PS_CODIGO");
  return codigo.empty() ? 0 : std::stoi(codigo);
}

// A launcher in a job that ends everything in it when the launcher ends;
// break-away allowed or not as TRESOL_LANZADOR says.
int hacer_de_lanzador(const std::string& modo) {
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION l{};
  l.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (modo == "permite" ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
  // The launcher puts itself in the job, so a process it starts belongs to the job too unless it
  // breaks away. The handle stays open on purpose: closing the last one would end this very
  // process before it had written its result.
  if (!job || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &l, sizeof l) ||
      !AssignProcessToJobObject(job, GetCurrentProcess()))
    return 90;
  std::string resultado = "lanzado";
  try {
    _lanzar_fuera_del_job(base::ruta_de(variable(L"TRESOL_INSTALADOR")),
                          Json::parse(variable(L"TRESOL_ARGUMENTOS")).get<std::vector<std::string>>());
  } catch (const std::exception& e) {
    resultado = e.what();
  }
  escribir_de_una_vez(variable(L"TRESOL_RESULTADO"), resultado);
  return 0;  // the job goes with this process
}

// Runs while the globals are initialised, before main, and _Exit leaves at once without running a
// test. The globals defined further down, such as ARGS, do not exist yet, so the roles must not
// use them.
[[maybe_unused]] const bool como_hijo = [] {
  const std::string nombre = base::texto_de(base::ruta_de(este_programa()).filename());
  // The names are looked at before TRESOL_LANZADOR because a child of the launcher can inherit
  // that variable. The other way round, the installer would act as one more launcher.
  if (nombre.starts_with("Tresol_Setup")) std::_Exit(hacer_de_instalador());
  if (_stricmp(nombre.c_str(), "powershell.exe") == 0) std::_Exit(hacer_de_powershell());
  if (const std::string modo = variable(L"TRESOL_LANZADOR"); !modo.empty()) std::_Exit(hacer_de_lanzador(modo));
  return false;
}();

template <class F>
bool esperar_hasta(F condicion, std::chrono::milliseconds limite = 20s) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    if (condicion()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return condicion();
}

// Runs this program as a launcher and waits for it to end.
std::string lanzar_desde_un_job(const std::string& modo, const fs::path& instalador,
                                const std::vector<std::string>& args, const fs::path& resultado) {
  poner(L"TRESOL_LANZADOR", modo);
  poner(L"TRESOL_INSTALADOR", base::texto_de(instalador));
  poner(L"TRESOL_ARGUMENTOS", Json(args).dump());
  poner(L"TRESOL_RESULTADO", base::texto_de(resultado));
  // The path is quoted because it may hold spaces, and it sits in a writable string because
  // CreateProcessW may alter the command line it is given.
  std::wstring linea = L"\"" + base::ancho(este_programa()) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // With no environment block of its own, the child gets a copy of this one, including PATH and
  // the TRESOL_ variables that a test has set for the processes further down.
  const BOOL ok = CreateProcessW(nullptr, linea.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &si, &pi);
  // The child already has its copy, so the variables go before any of the returns below and no
  // later process takes them for its own.
  for (const wchar_t* v : {L"TRESOL_LANZADOR", L"TRESOL_INSTALADOR", L"TRESOL_ARGUMENTOS", L"TRESOL_RESULTADO"})
    poner(v, "");
  if (!ok) return "sin lanzador";
  CloseHandle(pi.hThread);
  // Once the launcher has ended, its job handle is closed too, so whatever was still in the job
  // has been told to end.
  const bool fin = WaitForSingleObject(pi.hProcess, 20000) == WAIT_OBJECT_0;
  CloseHandle(pi.hProcess);
  if (!fin) return "el lanzador no termina";
  return pruebas::leer(resultado);
}

Json leer_registro(const fs::path& exe, std::chrono::milliseconds limite = 10s) {
  const fs::path r = base::ruta_de(base::texto_de(exe) + ".registro.json");
  // A null value means that no record appeared in time. A file that exists is complete, since it
  // was moved into place.
  if (!esperar_hasta([&] { return fs::exists(r); }, limite)) return nullptr;
  return Json::parse(pruebas::leer(r));
}

// Arguments that are hard to quote: spaces, an apostrophe, empty text, an inner quote, and final
// backslashes. In "c:\x y\" a plain pair of quotes would fail, as the last backslash would turn
// the closing quote into a literal one.
const std::vector<std::string> ARGS = {"/VERYSILENT", "/LOG=C:\\tmp de O'Brien\\l.log", "", "a\"b\\", "c:\\x y\\"};

TEST(LanzarWindows, ElInstaladorSaleDelJobYSobreviveAlLanzador) {
  pruebas::CarpetaTemporal c;
  const fs::path exe = c / "tmp de O'Brien" / "Tresol_Setup_1.0.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(base::ruta_de(este_programa()), exe);
  // The installer records itself 1.5 s after its start: well after the
  // launcher's job has ended everything left in it.
  poner(L"TRESOL_ESPERA_INSTALADOR", "1500");
  const std::string r = lanzar_desde_un_job("permite", exe, ARGS, c / "resultado");
  poner(L"TRESOL_ESPERA_INSTALADOR", "");
  ASSERT_EQ(r, "lanzado");
  const Json reg = leer_registro(exe);
  ASSERT_FALSE(reg.is_null()) << "el instalador murió con el job del lanzador";
  EXPECT_EQ(reg["argumentos"], Json(ARGS));
  EXPECT_EQ(reg["en_job"], false);
}

class PowerShellFalso : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(c / "ps");
    fs::copy_file(base::ruta_de(este_programa()), c / "ps" / "powershell.exe");
    path_ = variable(L"PATH");
    // The folder goes first, so a search through PATH meets the false powershell.exe before the
    // real one.
    poner(L"PATH", base::texto_de(c / "ps") + ";" + path_);
    poner(L"TRESOL_PS_REGISTRO", base::texto_de(c / "ps.json"));
    instalador = c / "tmp de O'Brien" / "Tresol_Setup_1.0.exe";
    fs::create_directories(instalador.parent_path());
    fs::copy_file(base::ruta_de(este_programa()), instalador);
  }
  void TearDown() override {
    poner(L"PATH", path_);
    poner(L"TRESOL_PS_REGISTRO", "");
    poner(L"TRESOL_PS_CODIGO", "");
  }
  pruebas::CarpetaTemporal c;
  std::string path_;
  fs::path instalador;
};

TEST_F(PowerShellFalso, SinPermisoParaSalirDelJobLoCreaElServicioDeAdministracion) {
  // Anything but "permite" leaves break-away forbidden, so the launcher has to take the other way.
  const std::string r = lanzar_desde_un_job("niega", instalador, ARGS, c / "resultado");
  EXPECT_EQ(r, "lanzado");
  // The first element of the order is the program itself, which mis_argumentos leaves out of the
  // record, so the comparison starts at the second. The false PowerShell only records and starts
  // no installer.
  const auto orden = orden_crear_por_wmi(linea_instalador(instalador, ARGS));
  EXPECT_EQ(Json::parse(pruebas::leer(c / "ps.json"))["args"],
            Json(std::vector<std::string>(orden.begin() + 1, orden.end())));

  // The code reaches the false PowerShell through the launcher's environment, and it must come
  // back in the error's text.
  poner(L"TRESOL_PS_CODIGO", "5");
  EXPECT_EQ(lanzar_desde_un_job("niega", instalador, ARGS, c / "resultado"),
            "No se ha podido iniciar el instalador: PowerShell terminó con el código 5.");
}

TEST(LanzarWindows, UnProgramaQueNoExisteNoPasaAPowerShell) {
  pruebas::CarpetaTemporal c;
  try {
    _lanzar_fuera_del_job(c / "no-existe.exe", {"/VERYSILENT"});
    ADD_FAILURE() << "se dio por iniciado";
  } catch (const ErrorActualizacion& e) {
    // The space at the end of the prefix matters: the PowerShell failure has a colon there, so
    // this text can only come from the direct start.
    EXPECT_TRUE(std::string(e.what()).starts_with("No se ha podido iniciar el instalador ")) << e.what();
  }
}

TEST(CarpetaTemporalWindows, LaDelUsuarioMisma) {
  pruebas::CarpetaTemporal c;
  EXPECT_EQ(carpeta_temporal_privada(c / "sub"), c / "sub");
  EXPECT_TRUE(fs::is_directory(c / "sub"));
}

}  // namespace

namespace pruebas_instalador {
// The program itself serves as the false installer, and plays that part once it runs under a name
// that begins with Tresol_Setup.
fs::path instalador_falso() { return base::ruta_de(este_programa()); }
fs::path carpeta_privada(const fs::path& base) { return base; }
}  // namespace pruebas_instalador

}  // namespace tresol::servicios::actualizar
