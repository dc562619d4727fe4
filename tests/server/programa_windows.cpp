/*
 * Does with Windows handles what the harness needs from a child process: a job object ties the
 * program's descendants to it, and the process handle gives its end and exit code. The constructor
 * builds the environment and command line, starts the program suspended, puts it in the job and
 * only then lets it run. The lock and the busy port keep one handle each, closed on destruction.
 * winsock2.h must precede windows.h, which would otherwise bring in the older, clashing winsock.h.
 */
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/sistema_interno.h"
#include "base/texto_ruta.h"
#include "server/programa.h"

namespace fs = std::filesystem;

namespace tresol::pruebas {

namespace {

// The header keeps handles as void*, so that its users need not include windows.h.
HANDLE h(void* p) { return static_cast<HANDLE>(p); }

// A file the child writes to, inheritable.
HANDLE heredable(const fs::path& ruta, DWORD acceso, DWORD creacion) {
  // TRUE makes the handle inheritable. Sharing for read, write and delete lets the test read the
  // file while the child is still writing it.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const HANDLE f = CreateFileW(ruta.c_str(), acceso, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                               creacion, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) throw std::runtime_error("no se puede abrir " + base::texto_de(ruta));
  return f;
}

std::wstring mayusculas(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// The program's path as Windows names it: under Wine the build gives a Unix one.
std::wstring ruta_programa(std::string p) {
  // "/home/x/tresol.exe" becomes "Z:\home\x\tresol.exe", as Wine maps Z: to the root. Other paths
  // pass unchanged.
  if (!p.empty() && p.front() == '/') {
    std::replace(p.begin(), p.end(), '/', '\\');
    p = "Z:" + p;
  }
  return base::ancho(p);
}

void iniciar_winsock() {
  // Winsock must be started before the first socket; once per process is enough, however many
  // ports are held.
  static std::once_flag una;
  std::call_once(una, [] {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  });
}

}  // namespace

Programa::Programa(const fs::path& carpeta, const CambiosEntorno& entorno, const std::string& ejecutable,
                   const std::vector<std::string>& argumentos, const std::vector<std::string>&)
    : salida_(carpeta / "salida.txt"), errores_(carpeta / "errores.txt") {
  fs::create_directories(carpeta);
  // The environment block: this process's, changed; names compared without case.
  std::vector<std::wstring> variables;
  if (wchar_t* bloque = GetEnvironmentStringsW()) {
    // The block is a run of null-terminated strings closed by an empty one, so each step skips a
    // string and its null.
    for (const wchar_t* e = bloque; *e; e += wcslen(e) + 1) {
      const std::wstring v(e);
      // The search starts at 1 because Windows keeps entries such as "=C:=C:\x", whose name is
      // "=C:"; from 0 the name would be empty.
      const std::wstring nombre = mayusculas(v.substr(0, v.find(L'=', 1)));
      bool cambia = false;
      for (const auto& [k, valor] : entorno) cambia = cambia || mayusculas(base::ancho(k)) == nombre;
      if (!cambia) variables.push_back(v);
    }
    FreeEnvironmentStringsW(bloque);
  }
  for (const auto& [k, v] : entorno)
    if (v) variables.push_back(base::ancho(k + "=" + *v));
  // Windows expects the block sorted by name without regard to case.
  std::sort(variables.begin(), variables.end(),
            [](const std::wstring& a, const std::wstring& b) { return mayusculas(a) < mayusculas(b); });
  // Two variables give "A=1\0B=2\0\0": a null after each, and one more to end the block.
  std::wstring bloque;
  for (const auto& v : variables) bloque += v + L'\0';
  bloque += L'\0';

  const HANDLE entrada = heredable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  const HANDLE salida = heredable(salida_, GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE errores = heredable(errores_, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Without this flag the three handles below would be ignored.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = entrada;
  si.hStdOutput = salida;
  si.hStdError = errores;
  PROCESS_INFORMATION pi{};
  std::wstring programa = ruta_programa(ejecutable);
  // The quotes keep a path with spaces in one piece as the first argument. CreateProcessW may
  // write to the command line, so it gets a buffer that can be modified.
  std::wstring linea = L"\"" + programa + L"\"";
  if (!argumentos.empty()) linea += L" " + base::interno::linea_de_ordenes(argumentos);
  trabajo_ = CreateJobObjectW(nullptr, nullptr);
  if (trabajo_) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION l{};
    // Closing the last handle of the job ends whatever still runs in it, even when this test
    // process dies.
    l.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(h(trabajo_), JobObjectExtendedLimitInformation, &l, sizeof l);
  }
  // Suspended, so that the program is in the job before it runs at all: a process it started
  // earlier would stay outside.
  const BOOL bien = CreateProcessW(programa.c_str(), linea.data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, bloque.data(),
                                   nullptr, &si, &pi);
  // The child has its own copies by now; these are closed before the check so that a failed start
  // leaves none open.
  CloseHandle(entrada);
  CloseHandle(salida);
  CloseHandle(errores);
  if (!bien) throw std::runtime_error("no se pudo iniciar " + base::estrecho(programa));
  if (trabajo_) AssignProcessToJobObject(h(trabajo_), pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  proceso_ = pi.hProcess;
}

Programa::~Programa() {
  if (proceso_ && !estado_) {
    TerminateProcess(h(proceso_), 1);
    // TerminateProcess returns before the process is gone, so its end is awaited, for ten seconds
    // at most.
    WaitForSingleObject(h(proceso_), 10000);
  }
  if (trabajo_) CloseHandle(h(trabajo_));  // ends whatever it started
  if (proceso_) CloseHandle(h(proceso_));
}

std::optional<int> Programa::esperar_fin(std::chrono::milliseconds limite) {
  if (estado_ || !proceso_) return estado_;
  // A zero limit returns at once, which makes this a plain check for esperar_salida.
  if (WaitForSingleObject(h(proceso_), static_cast<DWORD>(limite.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD codigo = 0;
  GetExitCodeProcess(h(proceso_), &codigo);
  estado_ = static_cast<int>(codigo);
  // What the program started and left running ends with it.
  if (trabajo_) TerminateJobObject(h(trabajo_), 1);
  return estado_;
}

// The number is ignored, and esperar_fin then reports 1, not 128 plus a signal.
void Programa::senal(int) {
  // Windows has no signals to send to another console: the process is ended.
  if (!estado_ && proceso_) TerminateProcess(h(proceso_), 1);
}

BloqueoPuertosFijos::BloqueoPuertosFijos() {
  const fs::path f = fs::temp_directory_path() / "tresol-pruebas-puertos-fijos.bloqueo";
  // Sharing lets rival processes open the file too, so that they compete for the lock below and do
  // not fail here.
  const HANDLE a = CreateFileW(f.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (a == INVALID_HANDLE_VALUE) throw std::runtime_error("no se puede abrir " + base::texto_de(f));
  fichero_ = a;
  // Bounded: a test that holds it for more than a minute is broken anyway.
  for (int i = 0; i < 1200; ++i) {
    // Zeroed, it places the lock at offset 0. One byte is locked, which works even on an empty
    // file.
    OVERLAPPED o{};
    if (LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  CloseHandle(a);
  throw std::runtime_error("los puertos fijos siguen tomados por otra prueba");
}

// Closing the handle gives up the lock for the next process waiting.
BloqueoPuertosFijos::~BloqueoPuertosFijos() { CloseHandle(h(fichero_)); }

PuertoOcupado::PuertoOcupado(int puerto) {
  iniciar_winsock();
  // Programa starts children with handle inheritance on; without this flag one could keep the port
  // busy after the object is gone. SO_REUSEADDR is not set: on Windows it could let bind succeed
  // on a port already in use.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(puerto));
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 4) == 0) {
    zocalo_ = s;
  } else {
    ::closesocket(s);
  }
}

PuertoOcupado::~PuertoOcupado() {
  // When bind or listen failed, the socket is already closed and ocupa() is false.
  if (ocupa()) ::closesocket(static_cast<SOCKET>(zocalo_));
}

}  // namespace tresol::pruebas
