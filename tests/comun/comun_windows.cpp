// The Windows side of the shared test helpers.
//
// Under Wine the peers are Unix programs. Wine starts one when CreateProcessW names a
// Unix executable, but gives neither a handle nor a pid for it; it hands over only
// stdin and stdout (and only handles opened for reading or writing data), and with
// CREATE_NO_WINDOW it starts the child in a session of its own with both closed. So a
// Unix child is started as `setsid sh -c ...`: sh sends stderr where it belongs, writes
// its pid (and, for a program run to its end, its exit status) to files of ours, and
// then runs the program in a process group of its own. It is watched through /proc and
// stopped with kill, started the same way.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "comun/puente/puente.h"
#include "comun/wine.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tresol::pruebas {

namespace {

constexpr const char* SETSID = "/usr/bin/setsid";
constexpr const char* SH = "/bin/sh";
constexpr const char* KILL = "/bin/kill";

// A function Wine's kernel32 adds to the Windows ones (null elsewhere).
template <typename F>
F funcion_wine(const char* nombre) {
  const FARPROC p = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), nombre);
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

// A handle closed on every path.
class Asa {
 public:
  Asa() = default;
  explicit Asa(HANDLE h) : h_(h) {}
  ~Asa() { cerrar(); }
  Asa(Asa&& o) noexcept : h_(o.soltar()) {}
  Asa& operator=(Asa&& o) noexcept {
    if (this != &o) {
      cerrar();
      h_ = o.soltar();
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
  HANDLE soltar() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void cerrar() {
    if (*this) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

[[noreturn]] void fallo(const std::string& que) {
  const DWORD codigo = GetLastError();
  throw std::runtime_error(que + ": " + base::texto_error_windows(codigo));
}

Asa abrir(const fs::path& ruta, bool escritura) {
  // Inheritable: the child receives it as a standard stream.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Asa h(CreateFileW(ruta.c_str(), escritura ? GENERIC_WRITE : GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                    escritura ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) fallo("no se pudo abrir " + base::texto_de(ruta));
  if (escritura) SetFilePointerEx(h.get(), LARGE_INTEGER{}, nullptr, FILE_END);
  return h;
}

// One argument as the C runtime's parser (and Wine's, for a Unix child) reads it back.
std::string citar(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) return a;
  std::string r = "\"";
  size_t barras = 0;
  for (char c : a) {
    if (c == '\\') {
      ++barras;
      continue;
    }
    r.append(c == '"' ? barras * 2 + 1 : barras, '\\');
    barras = 0;
    r += c;
  }
  r.append(barras * 2, '\\');
  return r + "\"";
}

std::wstring linea_de_ordenes(const std::vector<std::string>& argv) {
  std::string l;
  for (const auto& a : argv) l += (l.empty() ? "" : " ") + citar(a);
  return base::ancho(l);
}

// This environment with `entorno` put in its place; empty when there is nothing to change.
std::wstring bloque_entorno(const std::map<std::string, std::string>& entorno) {
  if (entorno.empty()) return {};
  auto clave = [](std::wstring k) {
    for (auto& c : k) c = static_cast<wchar_t>(towupper(c));
    return k;
  };
  std::map<std::wstring, std::wstring> cambios;
  for (const auto& [k, v] : entorno) cambios[clave(base::ancho(k))] = base::ancho(k + "=" + v);
  std::wstring r;
  wchar_t* actual = GetEnvironmentStringsW();
  for (const wchar_t* e = actual; e && *e; e += wcslen(e) + 1) {
    const std::wstring v(e);
    const auto igual = v.find(L'=', 1);
    if (cambios.count(clave(v.substr(0, igual)))) continue;
    r += v;
    r += L'\0';
  }
  if (actual) FreeEnvironmentStringsW(actual);
  for (const auto& [k, v] : cambios) {
    r += v;
    r += L'\0';
  }
  r += L'\0';
  return r;
}

// ---- Unix children (under Wine) ----

// The Unix PATH: Wine gives Windows programs a Windows one, but /proc still shows the
// environment this process started with.
const std::vector<std::string>& path_unix() {
  static const std::vector<std::string> carpetas = [] {
    std::ifstream f(ruta_de_unix("/proc/self/environ"), std::ios::binary);
    const std::string todo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    for (size_t i = 0; i < todo.size();) {
      size_t j = todo.find('\0', i);
      if (j == std::string::npos) j = todo.size();
      if (todo.compare(i, 5, "PATH=") == 0) path = todo.substr(i + 5, j - i - 5);
      i = j + 1;
    }
    std::vector<std::string> r;
    std::stringstream s(path);
    std::string d;
    while (std::getline(s, d, ':'))
      if (!d.empty() && d[0] == '/') r.push_back(d);
    return r;
  }();
  return carpetas;
}

// The absolute Unix path of a program that runs as a Unix process, or nothing.
std::optional<std::string> programa_unix(const std::string& nombre) {
  if (!bajo_wine() || nombre.empty()) return std::nullopt;
  std::error_code ec;
  if (nombre[0] == '/') {
    if (fs::is_regular_file(ruta_de_unix(nombre), ec)) return nombre;
    return std::nullopt;
  }
  if (nombre.find_first_of("/\\:") != std::string::npos) {
    // A path in this program's form (Z:\...\azurite-blob): Unix unless it is a Windows
    // program (which begins "MZ").
    const fs::path ruta = base::ruta_de(nombre);
    if (!fs::is_regular_file(ruta, ec)) return std::nullopt;
    std::ifstream f(ruta, std::ios::binary);
    char cabecera[2] = {};
    f.read(cabecera, 2);
    if (f.gcount() == 2 && cabecera[0] == 'M' && cabecera[1] == 'Z') return std::nullopt;
    return ruta_unix(ruta);
  }
  for (const auto& d : path_unix()) {
    const std::string candidato = d + "/" + nombre;
    if (fs::is_regular_file(ruta_de_unix(candidato), ec)) return candidato;
  }
  return std::nullopt;
}

// The start time of a live Unix process (from /proc), or nothing when it is gone.
std::optional<unsigned long long> inicio_unix(int pid) {
  std::ifstream f(ruta_de_unix("/proc/" + std::to_string(pid) + "/stat"), std::ios::binary);
  const std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto p = s.rfind(')');
  if (p == std::string::npos) return std::nullopt;
  std::istringstream campos(s.substr(p + 1));
  std::string estado;
  campos >> estado;
  // Nobody of ours reaps it: a zombie has ended.
  if (estado.empty() || estado == "Z" || estado == "X" || estado == "x") return std::nullopt;
  std::string campo;
  for (int i = 0; i < 18; ++i) campos >> campo;  // fields 4 to 21
  unsigned long long inicio = 0;
  if (!(campos >> inicio)) return std::nullopt;
  return inicio;
}

bool vivo_unix(int pid, unsigned long long inicio) {
  const auto i = inicio_unix(pid);
  return i && *i == inicio;
}

// Starts a Unix program with the given standard streams; Wine reports nothing of it.
void crear_unix(const std::vector<std::string>& argv, HANDLE entrada, HANDLE salida,
                const std::map<std::string, std::string>& entorno = {}) {
  std::wstring linea = linea_de_ordenes(argv);
  std::wstring env = bloque_entorno(entorno);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = entrada;
  si.hStdOutput = salida;
  si.hStdError = salida;
  PROCESS_INFORMATION pi{};
  const fs::path programa = ruta_de_unix(argv[0]);
  // Not CREATE_NO_WINDOW: Wine would close the child's stdin and stdout.
  if (!CreateProcessW(programa.c_str(), linea.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                      env.empty() ? nullptr : env.data(), nullptr, &si, &pi))
    fallo("no se pudo iniciar " + argv[0]);
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
}

Asa nul() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Asa h(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                    OPEN_EXISTING, 0, nullptr));
  if (!h) fallo("no se pudo abrir NUL");
  return h;
}

void senal_unix(int grupo, const char* senal) {
  Asa n = nul();
  crear_unix({KILL, "-s", senal, "--", "-" + std::to_string(grupo)}, n.get(), n.get());
}

// The first line of a file once it is complete.
std::optional<std::string> linea_escrita(const fs::path& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  std::string l;
  if (!std::getline(f, l) || f.eof()) return std::nullopt;
  return l;
}

// Where sh writes the pid and the exit status of the children of this program.
fs::path testigo_nuevo() {
  static CarpetaTemporal carpeta;
  static std::atomic<unsigned> n{0};
  return carpeta / ("hijo-" + std::to_string(++n));
}

// The Unix pid of the Wine server: it opens files for its clients, so /proc/self read
// from here is the server (the environment and user are this program's own). 0 when unknown.
int pid_servidor_wine() {
  static const int pid = [] {
    std::ifstream f(ruta_de_unix("/proc/self/stat"), std::ios::binary);
    int n = 0;
    f >> n;
    return n;
  }();
  return pid;
}

struct HijoUnix {
  int pid = -1;
  unsigned long long inicio = 0;
  fs::path testigo;
};

// Starts argv[0] (`programa`, its Unix path) with stdin and stdout as given and stderr to
// stdout or, when `errores` is given, to that file; `con_fin` keeps sh to record the
// exit status.
HijoUnix lanzar_unix(const std::string& programa, const std::vector<std::string>& argv, HANDLE entrada,
                     HANDLE salida, const fs::path& errores, bool con_fin,
                     const std::map<std::string, std::string>& entorno) {
  HijoUnix h;
  h.testigo = testigo_nuevo();
  std::string guion = errores.empty() ? "exec 2>&1; " : "exec 2>>\"$1\"; ";
  guion += "echo $$ >\"$0.pid\"; shift; ";
  if (con_fin) {
    guion += "\"$@\"; echo $? >\"$0.fin\"";
  } else {
    // A peer left behind by a test program that was killed or crashed ends at the latest
    // with the Wine server (which the test stage ends after ctest): a watcher in its group.
    if (const int yo = pid_servidor_wine(); yo > 0)
      guion += "(while kill -0 " + std::to_string(yo) + " 2>/dev/null; do sleep 1; done; kill -TERM -$$) "
               "</dev/null >/dev/null 2>&1 & ";
    guion += "exec \"$@\"";
  }
  std::vector<std::string> a{SETSID, SH, "-c", guion, ruta_unix(h.testigo),
                             errores.empty() ? std::string() : ruta_unix(errores), programa};
  a.insert(a.end(), argv.begin() + 1, argv.end());
  crear_unix(a, entrada, salida, entorno);
  const auto fin = std::chrono::steady_clock::now() + 20s;
  fs::path fichero_pid = h.testigo;
  fichero_pid += ".pid";
  for (;;) {
    if (const auto l = linea_escrita(fichero_pid)) {
      h.pid = std::atoi(l->c_str());
      break;
    }
    if (std::chrono::steady_clock::now() > fin) throw std::runtime_error("no se pudo iniciar " + argv[0]);
    std::this_thread::sleep_for(5ms);
  }
  // Gone already: inicio stays 0, which no live process has.
  h.inicio = inicio_unix(h.pid).value_or(0);
  return h;
}

// Ends a Unix child's group: TERM, then KILL when it is still there after `gracia`.
void terminar_unix(int pid, unsigned long long inicio, std::chrono::milliseconds gracia) {
  if (!vivo_unix(pid, inicio)) return;
  for (const char* senal : {"TERM", "KILL"}) {
    if (gracia == 0ms && senal[0] == 'T') continue;
    senal_unix(pid, senal);
    const auto fin = std::chrono::steady_clock::now() + (senal[0] == 'T' ? gracia : 10000ms);
    while (std::chrono::steady_clock::now() < fin) {
      if (!vivo_unix(pid, inicio)) return;
      std::this_thread::sleep_for(20ms);
    }
  }
}

// ---- Windows children ----

struct HijoWindows {
  Asa proceso;
  Asa trabajo;
  DWORD pid = 0;
};

HijoWindows lanzar_windows(const std::vector<std::string>& argv, HANDLE entrada, HANDLE salida, HANDLE errores,
                           const std::map<std::string, std::string>& entorno) {
  HijoWindows h;
  // The job ends the child's own children with it.
  h.trabajo = Asa(CreateJobObjectW(nullptr, nullptr));
  if (!h.trabajo) fallo("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limites{};
  limites.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(h.trabajo.get(), JobObjectExtendedLimitInformation, &limites, sizeof limites);

  // Only the three standard streams are inherited.
  HANDLE heredar[3] = {entrada, salida, errores};
  const DWORD n_heredar = errores == salida ? 2 : 3;
  SIZE_T tam = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &tam);
  std::vector<unsigned char> memoria(tam);
  auto* lista = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memoria.data());
  if (!InitializeProcThreadAttributeList(lista, 1, 0, &tam)) fallo("InitializeProcThreadAttributeList");
  UpdateProcThreadAttribute(lista, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, heredar, n_heredar * sizeof(HANDLE),
                            nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = entrada;
  si.StartupInfo.hStdOutput = salida;
  si.StartupInfo.hStdError = errores;
  si.lpAttributeList = lista;
  std::wstring linea = linea_de_ordenes(argv);
  std::wstring env = bloque_entorno(entorno);
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(nullptr, linea.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                                     CREATE_SUSPENDED,
                                 env.empty() ? nullptr : env.data(), nullptr, &si.StartupInfo, &pi);
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(lista);
  if (!ok) {
    SetLastError(error);
    fallo("no se pudo iniciar " + argv[0]);
  }
  h.proceso = Asa(pi.hProcess);
  Asa hilo(pi.hThread);
  h.pid = pi.dwProcessId;
  AssignProcessToJobObject(h.trabajo.get(), pi.hProcess);
  ResumeThread(pi.hThread);
  return h;
}

// Runs argv to its end: stdin from `entrada` (NUL when empty), stdout to `salida`, stderr
// to `errores` (stdout when empty).
int correr(const std::vector<std::string>& argv, const fs::path& entrada, const fs::path& salida,
           const fs::path& errores, std::chrono::seconds limite) {
  if (argv.empty()) return -1;
  try {
    Asa in = entrada.empty() ? nul() : abrir(entrada, false);
    Asa out = abrir(salida, true);
    const auto fin = std::chrono::steady_clock::now() + limite;
    if (const auto programa = programa_unix(argv[0])) {
      const HijoUnix h = lanzar_unix(*programa, argv, in.get(), out.get(), errores, true, {});
      fs::path fichero_fin = h.testigo;
      fichero_fin += ".fin";
      for (;;) {
        if (const auto l = linea_escrita(fichero_fin)) return std::atoi(l->c_str());
        if (!vivo_unix(h.pid, h.inicio)) {
          const auto l = linea_escrita(fichero_fin);
          return l ? std::atoi(l->c_str()) : -1;
        }
        if (std::chrono::steady_clock::now() > fin) {
          terminar_unix(h.pid, h.inicio, 0ms);
          return -1;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    Asa err = errores.empty() ? Asa() : abrir(errores, true);
    HijoWindows h = lanzar_windows(argv, in.get(), out.get(), err ? err.get() : out.get(), {});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limite).count();
    if (WaitForSingleObject(h.proceso.get(), static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
      TerminateJobObject(h.trabajo.get(), 1);
      WaitForSingleObject(h.proceso.get(), 10000);
      return -1;
    }
    DWORD codigo = 0;
    GetExitCodeProcess(h.proceso.get(), &codigo);
    return static_cast<int>(codigo);
  } catch (const std::runtime_error&) {
    return -1;
  }
}

void iniciar_winsock() {
  static const bool listo = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)listo;
}

}  // namespace

std::string ruta_unix(const fs::path& ruta) {
  if (!bajo_wine()) return base::texto_de(ruta);
  using F = char*(WINAPI*)(LPCWSTR);
  static const F unix_de = funcion_wine<F>("wine_get_unix_file_name");
  std::error_code ec;
  fs::path absoluta = fs::absolute(ruta, ec);
  if (ec) absoluta = ruta;
  char* u = unix_de ? unix_de(absoluta.c_str()) : nullptr;
  if (!u) return base::texto_de(ruta);
  std::string r(u);
  HeapFree(GetProcessHeap(), 0, u);
  return r;
}

fs::path ruta_de_unix(const std::string& ruta) {
  if (!bajo_wine() || ruta.empty() || ruta[0] != '/') return base::ruta_de(ruta);
  using F = WCHAR*(WINAPI*)(LPCSTR);
  static const F dos_de = funcion_wine<F>("wine_get_dos_file_name");
  WCHAR* w = dos_de ? dos_de(ruta.c_str()) : nullptr;
  if (!w) return base::ruta_de(ruta);
  fs::path r(w);
  HeapFree(GetProcessHeap(), 0, w);
  return r;
}

CarpetaTemporal::CarpetaTemporal() {
  // Under Wine in the Unix /tmp, so that the peers see it under a short path (a Unix
  // socket's path is limited to 108 bytes).
  fs::path base;
  std::error_code ec;
  if (bajo_wine()) base = ruta_de_unix("/tmp");
  if (base.empty() || !fs::is_directory(base, ec)) base = fs::temp_directory_path();
  std::random_device azar;
  for (int i = 0; i < 100; ++i) {
    char nombre[32];
    std::snprintf(nombre, sizeof nombre, "tresol-prueba-%08x", static_cast<unsigned>(azar()));
    const fs::path p = base / nombre;
    if (fs::create_directory(p, ec)) {
      ruta_ = p;
      return;
    }
    if (ec) throw std::runtime_error("no se pudo crear " + base::texto_de(p) + ": " + ec.message());
  }
  throw std::runtime_error("no se pudo crear una carpeta temporal en " + base::texto_de(base));
}

int puerto_libre() {
  iniciar_winsock();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::closesocket(s);
  return ntohs(a.sin_port);
}

bool esperar_puerto(int puerto, std::chrono::milliseconds limite) {
  iniciar_winsock();
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(puerto));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::closesocket(s);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

Proceso::Proceso(const std::vector<std::string>& argv, const fs::path& salida,
                 const std::map<std::string, std::string>& entorno) {
  if (argv.empty()) throw std::runtime_error("no se pudo iniciar: no hay programa");
  Asa in = nul();
  Asa out = abrir(salida, true);
  if (const auto programa = programa_unix(argv[0])) {
    const HijoUnix h = lanzar_unix(*programa, argv, in.get(), out.get(), {}, false, entorno);
    unix_ = true;
    pid_ = h.pid;
    inicio_ = h.inicio;
    return;
  }
  HijoWindows h = lanzar_windows(argv, in.get(), out.get(), out.get(), entorno);
  pid_ = static_cast<int>(h.pid);
  proceso_ = h.proceso.soltar();
  trabajo_ = h.trabajo.soltar();
}

bool Proceso::vivo() {
  if (pid_ <= 0) return false;
  const bool vive = unix_ ? vivo_unix(pid_, inicio_) : WaitForSingleObject(proceso_, 0) == WAIT_TIMEOUT;
  if (!vive) detener();
  return vive;
}

void Proceso::detener() {
  if (pid_ <= 0) return;
  if (unix_) {
    terminar_unix(pid_, inicio_, 5000ms);
  } else {
    Asa proceso(proceso_), trabajo(trabajo_);
    proceso_ = trabajo_ = nullptr;
    TerminateJobObject(trabajo.get(), 1);
    WaitForSingleObject(proceso.get(), 10000);
  }
  pid_ = -1;
}

Proceso::~Proceso() { detener(); }

int ejecutar_programa(const std::vector<std::string>& argv, const fs::path& salida, std::chrono::seconds limite) {
  return correr(argv, {}, salida, {}, limite);
}

ResultadoPrograma ejecutar_capturando(const std::vector<std::string>& argv, const std::string& entrada,
                                      std::chrono::seconds limite) {
  CarpetaTemporal c;
  escribir(c / "entrada", entrada);
  escribir(c / "salida", "");
  escribir(c / "errores", "");
  ResultadoPrograma r;
  r.codigo = correr(argv, c / "entrada", c / "salida", c / "errores", limite);
  r.out = leer(c / "salida");
  r.err = leer(c / "errores");
  return r;
}

void fijar_entorno(const std::string& nombre, const std::optional<std::string>& valor) {
  // The C runtime's copy (getenv) and the process's block (children, the wide calls) both.
  // An empty value removes a variable, which is all Windows can hold of it.
  _wputenv_s(base::ancho(nombre).c_str(), valor ? base::ancho(*valor).c_str() : L"");
}

std::optional<std::string> leer_entorno(const std::string& nombre) {
  const std::wstring n = base::ancho(nombre);
  const DWORD tam = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (tam == 0) return std::nullopt;
  std::wstring v(tam, L'\0');
  const DWORD escritos = GetEnvironmentVariableW(n.c_str(), v.data(), tam);
  v.resize(escritos);
  return base::estrecho(v);
}

int ejecutar_puente(const std::string& programa, const std::vector<std::string>& argv) {
  // Wine hands a Unix child no pipe of a Windows program (its pipes have no Unix side),
  // so the Unix program works on files that this one relays: all of stdin first (the
  // callers write it whole and close it), then stdout and stderr as they grow.
  CarpetaTemporal c;
  std::string entrada;
  const HANDLE in_padre = GetStdHandle(STD_INPUT_HANDLE);
  if (in_padre && in_padre != INVALID_HANDLE_VALUE) {
    char b[65536];
    DWORD n = 0;
    while (ReadFile(in_padre, b, sizeof b, &n, nullptr) && n > 0) entrada.append(b, n);
  }
  escribir(c / "entrada", entrada);
  escribir(c / "salida", "");
  const fs::path errores = escribir(c / "errores", "");
  Asa in = abrir(c / "entrada", false);
  Asa out = abrir(c / "salida", true);
  const HijoUnix h = lanzar_unix(programa, argv, in.get(), out.get(), errores, true, {});
  auto lector = [](const fs::path& ruta) {
    return Asa(CreateFileW(ruta.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  Asa leer_out = lector(c / "salida"), leer_err = lector(errores);
  // Copies what the file gained since the last call.
  auto pasar = [](HANDLE desde, HANDLE hacia) {
    char b[65536];
    DWORD n = 0, escritos = 0;
    while (ReadFile(desde, b, sizeof b, &n, nullptr) && n > 0)
      if (hacia && hacia != INVALID_HANDLE_VALUE) WriteFile(hacia, b, n, &escritos, nullptr);
  };
  fs::path fichero_fin = h.testigo;
  fichero_fin += ".fin";
  int codigo = -1;
  for (;;) {
    pasar(leer_out.get(), GetStdHandle(STD_OUTPUT_HANDLE));
    pasar(leer_err.get(), GetStdHandle(STD_ERROR_HANDLE));
    if (const auto l = linea_escrita(fichero_fin)) {
      codigo = std::atoi(l->c_str());
      break;
    }
    if (!vivo_unix(h.pid, h.inicio)) {
      if (const auto l = linea_escrita(fichero_fin)) codigo = std::atoi(l->c_str());
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pasar(leer_out.get(), GetStdHandle(STD_OUTPUT_HANDLE));
  pasar(leer_err.get(), GetStdHandle(STD_ERROR_HANDLE));
  return codigo < 0 ? 1 : codigo;
}

fs::path puente_a(const std::string& programa) {
  if (!bajo_wine()) {
    if (!existe_programa(programa)) throw std::runtime_error("no existe el programa " + programa);
    return base::ruta_de(programa);
  }
  const auto unix = programa_unix(programa);
  if (!unix) throw std::runtime_error("no existe el programa " + programa);
  static std::mutex m;
  static std::map<std::string, fs::path> hechos;
  std::lock_guard l(m);
  if (const auto it = hechos.find(*unix); it != hechos.end()) return it->second;
  // One folder per program: the copy keeps the program's own name.
  const fs::path carpeta = testigo_nuevo();
  fs::create_directories(carpeta);
  const fs::path copia = carpeta / (base::ruta_de(*unix).filename().u8string() + u8".exe");
  fs::copy_file(ruta_de_unix(TRESOL_PRUEBAS_PUENTE), copia, fs::copy_options::overwrite_existing);
  fs::path destino = copia;
  destino.replace_extension(".destino");
  escribir(destino, *unix);
  return hechos[*unix] = copia;
}

bool existe_programa(const std::string& nombre) {
  if (programa_unix(nombre)) return true;
  std::error_code ec;
  if (nombre.find_first_of("/\\") != std::string::npos) return fs::is_regular_file(base::ruta_de(nombre), ec);
  std::wstring encontrado(32768, L'\0');
  return SearchPathW(nullptr, base::ancho(nombre).c_str(), L".exe", static_cast<DWORD>(encontrado.size()),
                     encontrado.data(), nullptr) > 0;
}

}  // namespace tresol::pruebas
