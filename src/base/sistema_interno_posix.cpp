// Starting the desktop's openers: the POSIX form.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/sistema_interno.h"

extern char** environ;

namespace tresol::base::interno {

namespace {

bool hay_sesion_grafica() {
  for (const char* nombre : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(nombre);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace

int lanzar(const std::vector<std::string>& argv) {
  if (argv.empty() || !hay_sesion_grafica()) return 0;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t acciones;
  posix_spawnattr_t atributos;
  posix_spawn_file_actions_init(&acciones);
  posix_spawnattr_init(&atributos);
  posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&acciones, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&acciones, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&acciones, 3);
  // Its own session, so an interrupt of our console does not reach the
  // browser; our signal mask and handlers are not its business.
  sigset_t vacio, por_defecto;
  sigemptyset(&vacio);
  sigemptyset(&por_defecto);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&por_defecto, s);
  posix_spawnattr_setsigmask(&atributos, &vacio);
  posix_spawnattr_setsigdefault(&atributos, &por_defecto);
  posix_spawnattr_setflags(&atributos,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, args[0], &acciones, &atributos, args.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&atributos);
  if (r != 0) return r;
  try {
    std::thread([pid] {
      int estado = 0;
      while (waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is reaped by nobody until we exit; the open
    // itself did happen.
  }
  return 0;
}

}  // namespace tresol::base::interno
