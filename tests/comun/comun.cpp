#include "comun/comun.h"

#include "base/secretos.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace tresol::pruebas {

CarpetaTemporal::CarpetaTemporal() {
  std::string plantilla = (fs::temp_directory_path() / "tresol-prueba-XXXXXX").string();
  if (!mkdtemp(plantilla.data())) throw std::runtime_error("mkdtemp");
  ruta_ = plantilla;
}

CarpetaTemporal::~CarpetaTemporal() {
  std::error_code ec;
  // Tests may leave read-only folders behind: give rights back first.
  for (auto it = fs::recursive_directory_iterator(ruta_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(ruta_, ec);
}

fs::path escribir(const fs::path& ruta, const std::string& contenido) {
  if (ruta.has_parent_path()) fs::create_directories(ruta.parent_path());
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f << contenido;
  return ruta;
}

std::string leer(const fs::path& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

int puerto_libre() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

Proceso::Proceso(const std::vector<std::string>& argv, const fs::path& salida,
                 const std::map<std::string, std::string>& entorno) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    if (!entorno.count(v.substr(0, v.find('=')))) env.push_back(v);
  }
  for (const auto& [k, v] : entorno) env.push_back(k + "=" + v);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&acciones, 1, salida.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&acciones, 1, 2);
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  // Its own process group, so stopping it also stops what it started.
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&atributos, 0);
  const int rc = posix_spawnp(&pid_, a[0], &acciones, &atributos, a.data(), e.data());
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&atributos);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("no se pudo iniciar " + argv[0]);
  }
}

bool Proceso::vivo() {
  if (pid_ <= 0) return false;
  int estado = 0;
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

bool en_ci() {
  const char* v = std::getenv("CI");
  return v && std::string(v) == "true";
}

bool existe_programa(const std::string& nombre) {
  if (nombre.find('/') != std::string::npos) return ::access(nombre.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream s(path ? path : "");
  std::string d;
  while (std::getline(s, d, ':'))
    if (!d.empty() && ::access((fs::path(d) / nombre).c_str(), X_OK) == 0) return true;
  return false;
}

fs::path carpeta_peers() { return TRESOL_PRUEBAS_PEERS; }
fs::path carpeta_npm() { return TRESOL_PRUEBAS_NPM; }
fs::path carpeta_stubs() { return TRESOL_PRUEBAS_STUBS; }

EntornoDatos::EntornoDatos() {
  rutas_.APP = TRESOL_PRUEBAS_APP;
  rutas_.aqui = rutas_.APP;
  rutas_.RAIZ = rutas_.APP.parent_path();
  rutas_.STATIC = rutas_.APP / "static";
  rutas_.DATOS = carpeta_.ruta() / "datos";
  rutas_.TEMPORAL = rutas_.DATOS / "temporal";
  rutas_.BD = rutas_.DATOS / "tresol.db";
  rutas_.REGISTRO = rutas_.DATOS / "registro.log";
  rutas_.URL_WEB = "https://127.0.0.1:9";
  rutas_.URL_DESCARGAS = rutas_.URL_WEB + "/descargas/";
  base::fijar_rutas(rutas_);
  almacen_ = std::make_shared<base::Almacen>(rutas_.BD);
  base::usar_almacen(almacen_);
  // Secrets protected by a test use a key of the test, never the user's own.
  base::usar_fichero_clave(carpeta_.ruta() / "config" / "tresol" / "clave");
}

EntornoDatos::~EntornoDatos() {
  base::usar_fichero_clave(std::nullopt);
  base::usar_almacen(nullptr);
}

}  // namespace tresol::pruebas
