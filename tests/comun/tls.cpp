#include "comun/tls.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace tresol::pruebas {

int ejecutar_programa(const std::vector<std::string>& argv, const fs::path& salida,
                      std::chrono::seconds limite) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&acciones, 1, salida.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&acciones, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, a[0], &acciones, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  if (rc != 0) return -1;
  const auto fin = std::chrono::steady_clock::now() + limite;
  for (;;) {
    int estado = 0;
    if (::waitpid(pid, &estado, WNOHANG) == pid)
      return WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
    if (std::chrono::steady_clock::now() > fin) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &estado, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

void openssl(const std::vector<std::string>& args, const fs::path& carpeta) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path salida = carpeta / "openssl.log";
  if (ejecutar_programa(argv, salida) != 0)
    throw std::runtime_error("openssl " + args.front() + " ha fallado: " + leer(salida));
}

bool es_ip(const std::string& nombre) {
  return nombre.find_first_not_of("0123456789.") == std::string::npos ||
         nombre.find(':') != std::string::npos;
}

}  // namespace

AutoridadPruebas::AutoridadPruebas(fs::path carpeta)
    : carpeta_(std::move(carpeta)), ca_(carpeta_ / "ca.pem"), clave_ca_(carpeta_ / "ca.key") {
  fs::create_directories(carpeta_);
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", clave_ca_.string(), "-out",
           ca_.string(), "-days", "3", "-subj", "/CN=Tresol CA de pruebas", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
          carpeta_);
}

CertificadoTls AutoridadPruebas::emitir(const std::string& archivo,
                                        const std::vector<std::string>& nombres) {
  CertificadoTls c{carpeta_ / (archivo + ".pem"), carpeta_ / (archivo + ".key")};
  const fs::path peticion = carpeta_ / (archivo + ".csr");
  const fs::path extensiones = carpeta_ / (archivo + ".ext");
  std::string san;
  for (const auto& n : nombres) san += std::string(san.empty() ? "" : ",") + (es_ip(n) ? "IP:" : "DNS:") + n;
  escribir(extensiones, "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\nsubjectAltName=" + san + "\n");
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", c.clave.string(), "-out",
           peticion.string(), "-subj", "/CN=" + nombres.front()},
          carpeta_);
  openssl({"x509", "-req", "-in", peticion.string(), "-CA", ca_.string(), "-CAkey",
           clave_ca_.string(), "-CAcreateserial", "-out", c.cert.string(), "-days", "3",
           "-extfile", extensiones.string()},
          carpeta_);
  return c;
}

bool hay_openssl() { return existe_programa("openssl"); }

AutoridadPruebas& autoridad_pruebas() {
  // Lives until the program ends, with the folder that holds its files
  // (destroyed in the reverse order: the authority, then the folder).
  static std::unique_ptr<CarpetaTemporal> carpeta;
  static std::unique_ptr<AutoridadPruebas> autoridad;
  static std::mutex m;
  std::lock_guard l(m);
  if (!autoridad) {
    if (!hay_openssl()) throw std::runtime_error("falta el programa openssl");
    if (!carpeta) carpeta = std::make_unique<CarpetaTemporal>();
    autoridad = std::make_unique<AutoridadPruebas>(carpeta->ruta() / "ca");
  }
  return *autoridad;
}

}  // namespace tresol::pruebas
