/*
 * Starts the program with posix_spawn in a process group of its own, and follows it by its pid
 * until waitpid collects its status. That status is kept in estado_, which also marks the pid as
 * no longer ours to signal. The other two classes hold a machine-wide lock and a listening socket
 * through a descriptor, released when the object is destroyed.
 */
#include "server/programa.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace tresol::pruebas {

Programa::Programa(const fs::path& carpeta, const CambiosEntorno& entorno, const std::string& ejecutable,
                   const std::vector<std::string>& argumentos, const std::vector<std::string>& delante)
    : salida_(carpeta / "salida.txt"), errores_(carpeta / "errores.txt") {
  fs::create_directories(carpeta);
  // Variables named in entorno are left out here, whether they are to be set or removed; those
  // with a value are added afterwards. No name inherited and changed appears twice.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v(*e);
    if (!entorno.count(v.substr(0, v.find('=')))) env.push_back(v);
  }
  for (const auto& [k, v] : entorno)
    if (v) env.push_back(k + "=" + *v);
  // These pointers lead into the strings of env, which must not change or grow before the spawn.
  std::vector<char*> e;
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  std::vector<std::string> orden = delante;
  orden.push_back(ejecutable);
  orden.insert(orden.end(), argumentos.begin(), argumentos.end());
  std::vector<char*> argv;
  for (auto& a : orden) argv.push_back(a.data());
  argv.push_back(nullptr);
  // With a `delante` such as prlimit, that command is what gets started, and the program is one of
  // its arguments.
  const std::string programa = orden.front();

  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  // Reading standard input gives end of file at once. O_TRUNC on the other two removes the text of
  // an earlier run in the same folder, which esperar_salida could take for this one's.
  posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&acciones, 1, salida_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&acciones, 2, errores_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  // Its own process group (what it starts goes with it) and default signals:
  // a test runner may have SIGINT ignored, which the child would inherit.
  sigset_t por_defecto;
  sigemptyset(&por_defecto);
  sigaddset(&por_defecto, SIGINT);
  sigaddset(&por_defecto, SIGTERM);
  sigaddset(&por_defecto, SIGPIPE);
  sigset_t ninguna;
  sigemptyset(&ninguna);
  posix_spawnattr_setsigdefault(&atributos, &por_defecto);
  posix_spawnattr_setsigmask(&atributos, &ninguna);
  // Without these flags the signal sets and the group are ignored. Group 0 means a new group
  // numbered as the child's pid, which is why kill(-pid_) reaches it and its descendants.
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&atributos, 0);
  // A name without a slash is looked up in this process's PATH, not in the one given by `entorno`.
  const int rc = posix_spawnp(&pid_, programa.c_str(), &acciones, &atributos, argv.data(), e.data());
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&atributos);
  if (rc != 0) throw std::runtime_error("no se pudo iniciar " + programa);
}

Programa::~Programa() {
  // Once the status has been collected, the system may give the pid to another process, so nothing
  // is killed here.
  if (estado_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
}

// Asks at least once even with a zero limit, as esperar_salida needs. waitpid delivers the status
// only once, so later calls answer from estado_.
std::optional<int> Programa::esperar_fin(std::chrono::milliseconds limite) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (!estado_) {
    int st = 0;
    const int r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
      estado_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Whatever it started goes too.
      ::kill(-pid_, SIGKILL);
      break;
    }
    if (std::chrono::steady_clock::now() >= fin) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return estado_;
}

void Programa::senal(int numero) {
  // Reaches the program alone, not its group.
  if (!estado_) ::kill(pid_, numero);
}

BloqueoPuertosFijos::BloqueoPuertosFijos() {
  const fs::path f = fs::temp_directory_path() / "tresol-pruebas-puertos-fijos.bloqueo";
  // The lock belongs to this open file, so it ends with the process even after a crash. O_CLOEXEC
  // keeps a started program from holding it on.
  fd_ = ::open(f.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw std::runtime_error("no se puede abrir " + f.string());
  // Bounded: a test that holds it for more than a minute is broken anyway.
  for (int i = 0; i < 1200; ++i) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd_);
  throw std::runtime_error("los puertos fijos siguen tomados por otra prueba");
}

// Closing releases the lock. The file stays: if it were deleted, two processes could lock
// different files of the same name.
BloqueoPuertosFijos::~BloqueoPuertosFijos() { ::close(fd_); }

PuertoOcupado::PuertoOcupado(int puerto) {
  // A child that inherited the socket would keep the port busy after this object is gone.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  // As the program probes: connections in TIME_WAIT do not make a port busy.
  const int si = 1;
  if (s >= 0) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 4) == 0) {
    fd_ = s;
  } else if (s >= 0) {
    ::close(s);
  }
}

PuertoOcupado::~PuertoOcupado() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tresol::pruebas
