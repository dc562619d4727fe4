// The POSIX side of the shared test helpers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/texto_ruta.h"
#include "comun/comun.h"

// Starts, watches and ends child processes with posix_spawn and waitpid, and supplies the
// temporary folders, ports, environment access and PATH lookups around them. Proceso and the
// functions that run a program to its end share lanzar, which makes the child leader of a group
// numbered like its pid, so a kill on the negative pid reaches the group. After that, Proceso
// polls through vivo and detener, while the other two block in esperar. A reaped pid can be reused
// by the system, so Proceso sets pid_ to -1 on reaping and later calls leave it alone.
extern char** environ;

namespace fs = std::filesystem;

namespace tresol::pruebas {

std::string ruta_unix(const fs::path& ruta) { return base::texto_de(ruta); }
fs::path ruta_de_unix(const std::string& ruta) { return base::ruta_de(ruta); }

CarpetaTemporal::CarpetaTemporal() {
  // mkdtemp overwrites the six X in this buffer, so the string must be writable and afterwards
  // holds the real path.
  std::string plantilla = (fs::temp_directory_path() / "tresol-prueba-XXXXXX").string();
  if (!mkdtemp(plantilla.data())) throw std::runtime_error("mkdtemp");
  ruta_ = plantilla;
}

int puerto_libre() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; the number exists only after bind, hence the getsockname below.
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

bool esperar_puerto(int puerto, std::chrono::milliseconds limite) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    // A fresh socket for each attempt, because POSIX leaves a socket's state unspecified after a
    // failed connect.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(puerto));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

// Starts argv with stdin from `entrada`, stdout to `salida` and stderr to `errores`
// (stdout when empty), in a process group of its own. Returns the pid, or -1.
pid_t lanzar(const std::vector<std::string>& argv, const std::string& entrada, const std::string& salida,
             const std::string& errores, const std::map<std::string, std::string>& entorno) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    // An overridden variable is dropped here, not merely appended later: with two entries of one
    // name, the child could see the old value. For TRESOL_PRUEBA=x the name compared is the text
    // before the first '='.
    if (!entorno.count(v.substr(0, v.find('=')))) env.push_back(v);
  }
  for (const auto& [k, v] : entorno) env.push_back(k + "=" + v);
  std::vector<char*> a, e;
  // The pointers refer to strings inside argv and env, so env must be complete before they are
  // taken: growing it later could move them.
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, 0, entrada.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&acciones, 1, salida.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order added, so descriptor 1 is already open on salida when it is
  // duplicated onto 2.
  if (errores.empty())
    posix_spawn_file_actions_adddup2(&acciones, 1, 2);
  else
    posix_spawn_file_actions_addopen(&acciones, 2, errores.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  // Its own process group, so stopping it also stops what it started.
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&atributos, 0);
  pid_t pid = -1;
  // The result is an error number, not -1 with errno. A name without a slash is searched on PATH.
  const int rc = posix_spawnp(&pid, a[0], &acciones, &atributos, a.data(), e.data());
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&atributos);
  return rc == 0 ? pid : -1;
}

// Waits for the child up to `limite`; its exit status, or -1 after ending its group.
int esperar(pid_t pid, std::chrono::seconds limite) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  for (;;) {
    int estado = 0;
    // A child ended by a signal has no exit status and also gives -1.
    if (::waitpid(pid, &estado, WNOHANG) == pid) return WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
    // Checked after waitpid, so a child that has just finished still gives its status. The
    // blocking waitpid after the kill leaves no zombie.
    if (std::chrono::steady_clock::now() > fin) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &estado, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Proceso::Proceso(const std::vector<std::string>& argv, const fs::path& salida,
                 const std::map<std::string, std::string>& entorno) {
  pid_ = lanzar(argv, "/dev/null", salida.string(), {}, entorno);
  if (pid_ < 0) throw std::runtime_error("no se pudo iniciar " + argv[0]);
}

bool Proceso::vivo() {
  if (pid_ <= 0) return false;
  int estado = 0;
  // WNOHANG gives 0 while the child runs; its pid means it has ended and is now reaped.
  const int r = ::waitpid(pid_, &estado, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Proceso::detener() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // 100 rounds of 50 ms give the child about 5 seconds to end by itself before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    int estado = 0;
    if (::waitpid(pid_, &estado, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid_, SIGKILL);
  int estado = 0;
  ::waitpid(pid_, &estado, 0);
  pid_ = -1;
}

Proceso::~Proceso() { detener(); }

int ejecutar_programa(const std::vector<std::string>& argv, const fs::path& salida,
                      std::chrono::seconds limite) {
  const pid_t pid = lanzar(argv, "/dev/null", salida.string(), {}, {});
  return pid < 0 ? -1 : esperar(pid, limite);
}

ResultadoPrograma ejecutar_capturando(const std::vector<std::string>& argv, const std::string& entrada,
                                      std::chrono::seconds limite) {
  CarpetaTemporal c;
  // Files instead of pipes: neither side can block on a full pipe, whatever the size of the input
  // or the outputs.
  escribir(c / "entrada", entrada);
  ResultadoPrograma r;
  const pid_t pid = lanzar(argv, (c / "entrada").string(), (c / "salida").string(), (c / "errores").string(), {});
  if (pid < 0) return r;
  r.codigo = esperar(pid, limite);
  r.out = leer(c / "salida");
  r.err = leer(c / "errores");
  return r;
}

void fijar_entorno(const std::string& nombre, const std::optional<std::string>& valor) {
  if (valor)
    ::setenv(nombre.c_str(), valor->c_str(), 1);
  else
    ::unsetenv(nombre.c_str());
}

std::optional<std::string> leer_entorno(const std::string& nombre) {
  const char* v = std::getenv(nombre.c_str());
  if (!v) return std::nullopt;
  // Copied at once, since a later setenv may invalidate the pointer from getenv.
  return std::string(v);
}

fs::path puente_a(const std::string& programa) {
  if (!existe_programa(programa)) throw std::runtime_error("no existe el programa " + programa);
  // The name comes back as given, not resolved to its folder on PATH.
  return base::ruta_de(programa);
}

bool existe_programa(const std::string& nombre) {
  // A name with a slash is a path and skips PATH, as posix_spawnp does.
  if (nombre.find('/') != std::string::npos) return ::access(nombre.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream s(path ? path : "");
  std::string d;
  while (std::getline(s, d, ':'))
    if (!d.empty() && ::access((fs::path(d) / nombre).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace tresol::pruebas
