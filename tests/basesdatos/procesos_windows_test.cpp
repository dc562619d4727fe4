// The runner on Windows, with this test program itself as the child: started
// with TRESOL_HIJO set, it does what the variable says and ends before any
// test runs.
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/evento.h"
#include "base/texto_ruta.h"
#include "basesdatos/procesos.h"
#include "comun/comun.h"
#include "comun/wine.h"

namespace tresol::basesdatos {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

double segundos_desde(Reloj::time_point t) { return std::chrono::duration<double>(Reloj::now() - t).count(); }

// The buffer holds the longest path Windows allows; the returned length then cuts off the unused
// rest.
std::string este_programa() {
  std::wstring buf(32768, L'\0');
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return base::estrecho(buf);
}

// Goes straight to the handle, past the C runtime, so line ends and odd bytes reach the pipe
// exactly as given.
void escribir_salida(HANDLE h, const std::string& s) {
  DWORD n = 0;
  WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

// Starts this program again as a child of the child, with the same output.
DWORD iniciar_nieto(const char* que) {
  // Replaces the value this child was started with. Left as it was, the grandchild would inherit
  // "nieto_y_dormir" and start yet another copy of itself.
  SetEnvironmentVariableW(L"TRESOL_HIJO", base::ancho(que).c_str());
  std::wstring linea = L"\"" + base::ancho(este_programa()) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The TRUE lets the grandchild inherit handles, which is how the runner's output pipe stays open
  // in it. A failed start ends the child at once with code 90.
  if (!CreateProcessW(nullptr, linea.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) std::_Exit(90);
  // Closing these handles does not end the grandchild; from here on it is known only by its pid,
  // which the child prints for the test.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

// What the child does, by the value of TRESOL_HIJO.
int hacer_de_hijo(const std::string& que) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  if (que == "argumentos") {
    // The arguments as the system's parser reads them back, one per line,
    // and whether there is a console window.
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
    Json lista = Json::array();
    // Starts at 1 because entry 0 is the program itself.
    for (int i = 1; i < n; ++i) lista.push_back(base::estrecho(argv[i]));
    LocalFree(argv);
    Json r = {{"args", lista}, {"ventana", GetConsoleWindow() != nullptr}};
    escribir_salida(out, r.dump() + "\n");
    return 0;
  }
  if (que == "eco") {
    // Standard input back on standard output, a note on standard error.
    std::string todo;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) todo.append(buf, n);
    escribir_salida(out, todo);
    // The spaces, the invalid byte and the line end are there for the runner to trim and repair:
    // the test expects "nota" followed by U+FFFD.
    escribir_salida(err, "  nota \xFF\r\n");
    // Neither 0 nor the 1 that a time limit gives, so the test can tell that the child's own code
    // came through.
    return 7;
  }
  if (que == "dormir") {
    escribir_salida(out, "antes\n");
    Sleep(30000);
    return 0;
  }
  if (que == "nieto_y_salir") {
    // The grandchild keeps the output pipe open after the child has gone.
    escribir_salida(out, std::to_string(iniciar_nieto("dormir_callado")) + "\n");
    return 0;
  }
  if (que == "nieto_y_dormir") {
    escribir_salida(out, std::to_string(iniciar_nieto("dormir_callado")) + "\n");
    Sleep(30000);
    return 0;
  }
  if (que == "dormir_callado") {
    Sleep(30000);
    return 0;
  }
  if (que == "heredadas") {
    // Is the handle named in TRESOL_ASA open here?
    wchar_t v[32] = {};
    // A 64-bit number has at most 20 decimal digits, so 32 characters are enough.
    GetEnvironmentVariableW(L"TRESOL_ASA", v, 32);
    const HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(v, nullptr, 10)));
    DWORD banderas = 0;
    // The call fails for a number that is not an open handle in this process, which is what tells
    // "cerrada" from "abierta".
    escribir_salida(out, GetHandleInformation(h, &banderas) ? "abierta" : "cerrada");
    return 0;
  }
  // An unknown value still ends the child, with a code of its own, instead of letting it go on to
  // run the tests.
  return 99;
}

// An unset variable gives length 0 and so an empty string. Callers treat unset and empty alike: no
// wait, no output, code 0, or not a child at all.
std::string variable(const wchar_t* nombre) {
  std::wstring v(32768, L'\0');
  v.resize(GetEnvironmentVariableW(nombre, v.data(), static_cast<DWORD>(v.size())));
  return base::estrecho(v);
}

// A copy of this program named powershell.exe stands in for PowerShell: it
// records its arguments and input, then answers as TRESOL_PS_* say.
int hacer_de_powershell() {
  std::string entrada;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) entrada.append(buf, n);
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(base::estrecho(argv[i]));
  LocalFree(argv);
  // Written before the wait and the answer, so the record is already on disk when the caller
  // receives the output.
  pruebas::escribir(base::ruta_de(variable(L"TRESOL_PS_REGISTRO")), Json{{"args", args}, {"entrada", entrada}}.dump());
  // The wait is given in seconds: "20" sleeps 20000 ms.
  if (const std::string espera = variable(L"TRESOL_PS_ESPERA"); !espera.empty()) Sleep(std::stoul(espera) * 1000);
  escribir_salida(GetStdHandle(STD_OUTPUT_HANDLE), variable(L"TRESOL_PS_SALIDA"));
  escribir_salida(GetStdHandle(STD_ERROR_HANDLE), variable(L"TRESOL_PS_ERROR"));
  const std::string codigo = variable(L"TRESOL_PS_CODIGO");
  return codigo.empty() ? 0 : std::stoi(codigo);
}

// Runs before the tests when this program is a child.
[[maybe_unused]] const bool como_hijo = [] {
  const std::string yo = este_programa();
  // The name decides before TRESOL_HIJO is looked at. 15 is the length of "\powershell.exe", and
  // the size check keeps the pointer inside the string. Leaving through _Exit during static
  // initialisation means main is not reached.
  if (yo.size() >= 15 && _stricmp(yo.c_str() + yo.size() - 15, "\\powershell.exe") == 0) std::_Exit(hacer_de_powershell());
  if (const std::string que = variable(L"TRESOL_HIJO"); !que.empty()) std::_Exit(hacer_de_hijo(que));
  return false;
}();

// A child of this program doing `que`, with the runner's options.
ResultadoProceso hijo(const std::string& que, const std::vector<std::string>& args = {}, OpcionesProceso op = {}) {
  // The variable is set in this process for the child to inherit. Quitar removes it on every way
  // out, including the exceptions _proceso throws on a cancel or a failing consumer, so that later
  // children do not take up the role.
  SetEnvironmentVariableW(L"TRESOL_HIJO", base::ancho(que).c_str());
  std::vector<std::string> todos{este_programa()};
  todos.insert(todos.end(), args.begin(), args.end());
  struct Quitar {
    ~Quitar() { SetEnvironmentVariableW(L"TRESOL_HIJO", nullptr); }
  } quitar;
  return _proceso(todos, op);
}

bool sigue_vivo(DWORD pid) {
  const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  // Opening the process is not proof of life, since an ended one can still be opened while someone
  // holds a handle to it. A wait of zero that times out means it is running.
  const bool vivo = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return vivo;
}

// Waits a little for a process to be gone (its end is asynchronous).
bool termina_pronto(DWORD pid) {
  // At most 40 waits of 50 ms, about 2 s; the check after the loop decides.
  for (int i = 0; i < 40 && sigue_vivo(pid); ++i) std::this_thread::sleep_for(50ms);
  return !sigue_vivo(pid);
}

TEST(ProcesoWindows, SinVentanaConSusFlujosYSuCodigo) {
  // Standard output must come back byte for byte, line end included, while standard error is
  // expected trimmed and with its invalid byte replaced.
  const auto r = hijo("eco", {}, {.entrada = "hola\r\nadiós"});
  EXPECT_EQ(r.codigo, 7u);
  EXPECT_EQ(r.out, "hola\r\nadiós");
  EXPECT_EQ(r.err, "nota \xEF\xBF\xBD");

  const auto v = hijo("argumentos");
  const Json j = Json::parse(v.out);
  EXPECT_EQ(j["ventana"], false);
}

TEST(ProcesoWindows, LosArgumentosLleganIntactosAUnHijoReal) {
  // Covers what quoting can spoil: empty and blank arguments, backslashes before a quote or at the
  // end, and characters such as % & | > that a command shell in between would act on. The child
  // parses its line with the system's own function, so equal lists prove the round trip.
  const std::vector<std::string> args = {
      "", "uno dos", "comilla\"dentro", "\"", "barra\\", "c:\\mi ruta\\", "\\\\servidor\\recurso\\",
      "a\\\\\"b", "tab\tulador", "año ñ €", "'apóstrofo'", "%PATH%", "a&b|c>d", "   ", "\\\"\\",
  };
  const auto r = hijo("argumentos", args);
  ASSERT_EQ(r.codigo, 0u) << r.err;
  EXPECT_EQ(Json::parse(r.out)["args"], Json(args));
}

TEST(ProcesoWindows, ElTiempoLimiteTerminaAlHijoYASuArbol) {
  // The child's own pid is unknown; its grandchild's is printed first.
  std::string pid_nieto;
  const auto t = Reloj::now();
  // The limit leaves a loaded machine time to start the child under Wine; the child
  // itself sleeps 30 s, so only the limit can end it sooner.
  const auto r = hijo("nieto_y_dormir", {}, {.salida = [&](std::string_view l) { pid_nieto += l; }, .timeout = 5});
  const double s = segundos_desde(t);
  // Running out of time is reported as code 1 in a normal result, whereas a cancel arrives as an
  // exception.
  EXPECT_EQ(r.codigo, 1u);
  // The lower bound shows the child was not ended early; the upper one stays well below its 30 s
  // sleep.
  EXPECT_GE(s, 5.0);
  EXPECT_LT(s, 20.0);
  ASSERT_FALSE(pid_nieto.empty());
  // Ending the child alone would leave this process asleep, so its end shows that the whole tree
  // was stopped. stoul stops at the line end after the pid.
  EXPECT_TRUE(termina_pronto(static_cast<DWORD>(std::stoul(pid_nieto))));

  // What the child wrote before the limit must survive its end.
  const auto d = hijo("dormir", {}, {.timeout = 5});
  EXPECT_EQ(d.codigo, 1u);
  EXPECT_EQ(d.out, "antes\n");
}

TEST(ProcesoWindows, CancelarTerminaAlHijoEnMedioSegundo) {
  // Declared before the thread so that it is destroyed after it: the jthread joins on leaving the
  // scope and still uses the event until then.
  base::Evento evento;
  std::jthread poner([&] {
    std::this_thread::sleep_for(300ms);
    evento.poner();
  });
  const auto t = Reloj::now();
  EXPECT_THROW(hijo("dormir", {}, {.cancelar = &evento}), Cancelado);
  // Loose enough for a slow start, yet far below the 30 s sleep, so only the cancel can meet it.
  EXPECT_LT(segundos_desde(t), 10.0);
}

TEST(ProcesoWindows, UnNietoConLaSalidaAbiertaNoRetieneAlLlamador) {
  // The child exits at once, but its grandchild keeps the inherited output open for 30 s. A runner
  // that waited for the pipe to close would miss the 10 s bound.
  const auto t = Reloj::now();
  const auto r = hijo("nieto_y_salir");
  EXPECT_LT(segundos_desde(t), 10.0);
  EXPECT_EQ(r.codigo, 0u);
  ASSERT_FALSE(r.out.empty());
  // The grandchild must not outlive the call either, even though the child ended by itself with
  // code 0.
  EXPECT_TRUE(termina_pronto(static_cast<DWORD>(std::stoul(r.out))));
}

TEST(ProcesoWindows, UnErrorDelConsumidorTerminaAlHijo) {
  std::string pid_nieto;
  EXPECT_THROW(hijo("nieto_y_dormir", {},
                    {.salida =
                         [&](std::string_view l) {
                           // The pid is kept before throwing, because the call returns no result
                           // to read it from. The exception must reach the caller with its type
                           // unchanged.
                           pid_nieto = std::string(l);
                           throw std::runtime_error("basta");
                         }}),
               std::runtime_error);
  ASSERT_FALSE(pid_nieto.empty());
  EXPECT_TRUE(termina_pronto(static_cast<DWORD>(std::stoul(pid_nieto))));
}

TEST(ProcesoWindows, ElHijoSoloHeredaSusTresFlujos) {
  if (pruebas::bajo_wine()) GTEST_SKIP() << "Wine: la lista de asas heredables no se aplica";
  // The TRUE makes the event inheritable. Without it the child could not see the handle in any
  // case and the test would prove nothing.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const HANDLE evento = CreateEventW(&sa, TRUE, FALSE, nullptr);  // inheritable on purpose
  ASSERT_NE(evento, nullptr);
  // An inherited handle has the same number in the child, so passing the number as text is enough
  // for the child to ask about it.
  SetEnvironmentVariableW(L"TRESOL_ASA", std::to_wstring(reinterpret_cast<uintptr_t>(evento)).c_str());
  const auto r = hijo("heredadas");
  SetEnvironmentVariableW(L"TRESOL_ASA", nullptr);
  CloseHandle(evento);
  EXPECT_EQ(r.out, "cerrada");
}

// A program that cannot be started gives an exception carrying the kind of error and the program's
// name, not a result with a code.
TEST(ProcesoWindows, UnProgramaQueNoExisteSeDiceAlLlamador) {
  try {
    _proceso({"C:\\no\\existe\\tresol-nada.exe"});
    FAIL();
  } catch (const base::ErrorSO& e) {
    EXPECT_EQ(e.tipo(), base::TipoErrorSO::no_encontrado);
    EXPECT_NE(std::string(e.what()).find("tresol-nada.exe"), std::string::npos);
  }
}

TEST(ProcesoWindows, BuscaEnElPathConYSinExe) {
  EXPECT_FALSE(buscar_en_path("cmd").empty());
  EXPECT_FALSE(buscar_en_path("cmd.exe").empty());
  EXPECT_EQ(buscar_en_path("no-existe-tresol"), "");
}

// ---- The PowerShell bridge, with this program as powershell.exe ----------------

void poner(const wchar_t* nombre, const std::string& valor) {
  // Sets both the environment that children inherit and the C runtime's copy. An empty value
  // removes the variable from both.
  SetEnvironmentVariableW(nombre, valor.empty() ? nullptr : base::ancho(valor).c_str());
  _wputenv_s(nombre, base::ancho(valor).c_str());
}

// Copies this program into a temporary folder as powershell.exe and puts that folder first on
// PATH. Its name alone makes the copy run hacer_de_powershell. A test sets the answer with
// responder, calls _powershell and then reads what the copy received with registro.
class PowerShellWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(base::ruta_de(este_programa()), carpeta / "powershell.exe");
    wchar_t path[32768] = {};
    GetEnvironmentVariableW(L"PATH", path, 32768);
    path_ = path;
    // In front, so that the copy is found before a real powershell.exe further along PATH.
    poner(L"PATH", base::texto_de(carpeta.ruta()) + ";" + base::estrecho(path_));
    poner(L"TRESOL_PS_REGISTRO", base::texto_de(carpeta / "registro.json"));
  }
  // Clears the answers as well as restoring PATH; otherwise the 20 s wait of one test would carry
  // over to the next.
  void TearDown() override {
    poner(L"PATH", base::estrecho(path_));
    for (const wchar_t* v : {L"TRESOL_PS_REGISTRO", L"TRESOL_PS_SALIDA", L"TRESOL_PS_ERROR", L"TRESOL_PS_CODIGO",
                             L"TRESOL_PS_ESPERA"})
      poner(v, "");
  }
  void responder(const std::string& salida, const std::string& error = "", int codigo = 0) {
    poner(L"TRESOL_PS_SALIDA", salida);
    poner(L"TRESOL_PS_ERROR", error);
    poner(L"TRESOL_PS_CODIGO", std::to_string(codigo));
  }
  // There is something to read only after a script has run.
  Json registro() const { return Json::parse(pruebas::leer(carpeta / "registro.json")); }

  pruebas::CarpetaTemporal carpeta;
  // PATH as it was before the folder was added, kept for TearDown.
  std::wstring path_;
};

TEST_F(PowerShellWindows, EntradaJsonAsciiYGuionCodificado) {
  // The warning line comes before the JSON to show that extra text above the answer is ignored.
  responder("ADVERTENCIA: algo\r\n{\"ok\":true}\r\n");
  Json datos = Json::object();
  datos["z"] = "ñ";
  datos["a"] = 1;
  EXPECT_EQ(_powershell("$x = 'año'", datos), (Json{{"ok", true}}));
  const Json r = registro();
  EXPECT_EQ(r["entrada"], "{\"z\": \"\\u00f1\", \"a\": 1}");
  const auto orden = _orden_powershell("$x = 'año'");
  // The first element is the program name, which the copy leaves out of its record too.
  EXPECT_EQ(r["args"], Json(std::vector<std::string>(orden.begin() + 1, orden.end())));
}

TEST_F(PowerShellWindows, RespuestasYErrores) {
  struct Caso {
    std::string salida, error;
    int codigo;
    std::string mensaje;
  };
  // With no JSON to read, the message comes from trimmed standard error, then from the exit code
  // when there is no text at all. Plain words on standard output are an error even with code 0.
  const std::vector<Caso> casos = {
      {"", "  falló la conexión\r\n", 1, "falló la conexión"},
      {"", "", 1, "PowerShell terminó con el código 1"},
      {"unas palabras\r\n", "", 0, "unas palabras"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.mensaje);
    responder(c.salida, c.error, c.codigo);
    try {
      _powershell("x", Json::object());
      ADD_FAILURE() << "sin error";
    } catch (const ErrorBD& e) {
      EXPECT_EQ(std::string(e.what()), c.mensaje);
    }
  }
  // A JSON answer wins over code 1 and the text on standard error, and a byte order mark in front
  // of it does no harm.
  responder("\xEF\xBB\xBF{\"ok\":false}", "un aviso", 1);
  EXPECT_EQ(_powershell("x", Json::object()), (Json{{"ok", false}}));
}

TEST_F(PowerShellWindows, CancelarDuranteElGuion) {
  responder("{}");
  // Without this wait the copy would answer before the event is set at 200 ms.
  poner(L"TRESOL_PS_ESPERA", "20");
  base::Evento evento;
  std::jthread ponerlo([&] {
    std::this_thread::sleep_for(200ms);
    evento.poner();
  });
  const auto t = Reloj::now();
  EXPECT_THROW(_powershell("x", Json::object(), &evento), Cancelado);
  EXPECT_LT(segundos_desde(t), 10.0);
}

}  // namespace
}  // namespace tresol::basesdatos
