/*
 * Launches the FTP servers and the blob emulator that tests talk to, and builds the
 * configurations, connection strings and signed addresses that reach them. Each server's
 * constructor assembles a command line, starts the process and returns once the server answers, or
 * throws with its log. The accessor functions keep one lazily created instance each in a function
 * static. A missing tool gives nullptr with its name in `falta`, while a failed start is an
 * exception.
 */
#include "destinos/servidores.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/secretos.h"
#include "destinos/azure.h"
#include "destinos/https.h"

namespace fs = std::filesystem;

namespace tresol::pruebas {

// The import is tried once per program and its answer kept. OpenSSL has to import too, so without
// it even the plain server counts as missing.
bool hay_pyftpdlib() {
  static const bool hay = [] {
    if (!fs::exists(PYTHON_DEBIAN)) return false;
    CarpetaTemporal t;
    return ejecutar_programa({PYTHON_DEBIAN, "-c", "import pyftpdlib, OpenSSL"}, t / "salida") == 0;
  }();
  return hay;
}

bool hay_vsftpd() { return existe_programa("vsftpd") || existe_programa("/usr/sbin/vsftpd"); }

// `cert` is not kept, but its file paths go into the saved command line, so those files must
// outlast every later volver().
Pyftpdlib::Pyftpdlib(const CertificadoTls* cert, const std::string& bienvenida, bool rnto_sin_reemplazo,
                     bool pide_acct, bool solo_lectura)
    : tls(cert != nullptr) {
  fs::create_directories(raiz);
  fs::create_directories(control);
  std::vector<std::string> argv{PYTHON_DEBIAN,     ruta_unix(carpeta_peers() / "servidor_ftp.py"),
                                "--puerto",        std::to_string(puerto),
                                "--raiz",          ruta_unix(raiz),
                                "--transcripcion", ruta_unix(transcripcion),
                                "--control",       ruta_unix(control)};
  if (cert) argv.insert(argv.end(), {"--cert", ruta_unix(cert->cert), "--clave-tls", ruta_unix(cert->clave)});
  if (!bienvenida.empty()) argv.insert(argv.end(), {"--bienvenida", bienvenida});
  if (rnto_sin_reemplazo) argv.push_back("--rnto-sin-reemplazo");
  if (pide_acct) argv.push_back("--pide-acct");
  if (solo_lectura) argv.push_back("--solo-lectura");
  // Saved before volver(), which launches from argv_ both here and on later restarts.
  argv_ = std::move(argv);
  volver();
}

void Pyftpdlib::parar() { proceso.reset(); }

// With a server still running, call parar() first: the new Proceso is built before the assignment
// destroys the old one, and both would want the same port.
void Pyftpdlib::volver() {
  proceso = std::make_unique<Proceso>(argv_, carpeta / "servidor.log");
  if (!esperar_puerto(puerto)) throw std::runtime_error("pyftpdlib no arranca: " + leer(carpeta / "servidor.log"));
}

Json Pyftpdlib::config(const std::string& carpeta_remota) const {
  return Json{{"servidor", "127.0.0.1"}, {"puerto", puerto}, {"usuario", "tester"},
              {"clave", "secreto"},      {"tls", tls},       {"carpeta", carpeta_remota}};
}

// Emptying the transcript after reading keeps these commands out of the next result. A transcript
// that cannot be opened gives an empty list.
std::vector<std::string> Pyftpdlib::ordenes() {
  std::vector<std::string> r;
  std::ifstream f(transcripcion);
  for (std::string l; std::getline(f, l);) r.push_back(l);
  std::ofstream(transcripcion, std::ios::trunc);
  return r;
}

// The file `cortar` is the request, and its disappearance is the server's acknowledgement, awaited
// for up to 10 seconds.
void Pyftpdlib::cortar_sesiones() {
  escribir(control / "cortar", "");
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::exists(control / "cortar") && std::chrono::steady_clock::now() < fin)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // ASSERT_FALSE needs a void function and returns only from this one; the calling test goes on
  // unless it checks for the failure.
  ASSERT_FALSE(fs::exists(control / "cortar")) << "el servidor no corta las sesiones";
}

Vsftpd::Vsftpd(const CertificadoTls& cert) {
  proceso = std::make_unique<Proceso>(
      std::vector<std::string>{"/bin/sh", ruta_unix(carpeta_peers() / "servidor_vsftpd.sh"), std::to_string(puerto),
                               ruta_unix(carpeta / "vsftpd"), ruta_unix(cert.cert), ruta_unix(cert.clave)},
      carpeta / "servidor.log");
  if (!esperar_puerto(puerto)) throw std::runtime_error("vsftpd no arranca: " + leer(carpeta / "servidor.log"));
}

// No user or password is given, the port goes as text, and the folder is placed under /subida: "x"
// becomes "/subida/x".
Json Vsftpd::config(const std::string& carpeta_remota) const {
  return Json{{"servidor", "127.0.0.1"}, {"puerto", std::to_string(puerto)}, {"tls", true},
              {"carpeta", "/subida/" + carpeta_remota}};
}

namespace {

// `s` is the caller's static, so `args` matter only on the call that creates the server. If the
// constructor throws, `s` stays empty and the next call tries again.
template <class Servidor, class... Args>
Servidor* compartido(std::unique_ptr<Servidor>& s, std::string& falta, bool hay, const std::string& que,
                     Args&&... args) {
  if (!hay) {
    falta = que;
    return nullptr;
  }
  if (!s) s = std::make_unique<Servidor>(std::forward<Args>(args)...);
  return s.get();
}

}  // namespace

Pyftpdlib* pyftpdlib_plano(std::string& falta) {
  static std::unique_ptr<Pyftpdlib> s;
  return compartido(s, falta, hay_pyftpdlib(), "pyftpdlib");
}

Pyftpdlib* pyftpdlib_tls(std::string& falta) {
  static std::unique_ptr<Pyftpdlib> s;
  if (!hay_openssl()) {
    falta = "openssl";
    return nullptr;
  }
  // Issued only after the openssl check above, and static so that one certificate serves the whole
  // program.
  static const CertificadoTls cert = autoridad_pruebas().emitir("ftp");
  return compartido(s, falta, hay_pyftpdlib(), "pyftpdlib", &cert);
}

Vsftpd* vsftpd_tls(std::string& falta) {
  static std::unique_ptr<Vsftpd> s;
  if (!hay_openssl()) {
    falta = "openssl";
    return nullptr;
  }
  static const CertificadoTls cert = autoridad_pruebas().emitir("vsftpd");
  return compartido(s, falta, hay_vsftpd(), "vsftpd", cert);
}

fs::path programa_azurite() { return carpeta_npm() / ".bin" / "azurite-blob"; }

Azurite::Azurite(const CertificadoTls* cert) : https(cert != nullptr) {
  // Ready once its own log says it listens: an open port alone may be another
  // test program's server that took the free port first, and then this one
  // ends; it is started again on another port.
  for (int intento = 0;; ++intento) {
    if (intento > 0) puerto = puerto_libre();
    std::vector<std::string> argv{ruta_unix(programa_azurite()), "--blobHost", "127.0.0.1",
                                  "--blobPort", std::to_string(puerto), "--inMemoryPersistence",
                                  "--extentMemoryLimit", "256", "--disableTelemetry", "--silent"};
    if (cert) argv.insert(argv.end(), {"--cert", ruta_unix(cert->cert), "--key", ruta_unix(cert->clave)});
    // A log per attempt keeps an earlier attempt's output out of the search below and out of the
    // error message.
    const fs::path log = carpeta / ("azurite-" + std::to_string(intento) + ".log");
    proceso = std::make_unique<Proceso>(argv, log);
    const std::string linea = "successfully listens on " + esquema() + "://127.0.0.1:" + std::to_string(puerto);
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (proceso->vivo() && std::chrono::steady_clock::now() < fin) {
      if (leer(log).find(linea) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still alive here means the 30 seconds ran out, which another port would not cure. A process
    // that ended is retried, up to three attempts in all (0, 1 and 2).
    if (proceso->vivo() || intento == 2) throw std::runtime_error("azurite no arranca: " + leer(log));
  }
}

// A `puerto_propio` of 0 means the emulator's own port; another value or another `clave` lets a
// test aim elsewhere or sign with a different key.
std::string Azurite::cadena(int puerto_propio, const std::string& clave) const {
  return "DefaultEndpointsProtocol=" + esquema() + ";AccountName=" + CUENTA_DESARROLLO + ";AccountKey=" + clave +
         ";BlobEndpoint=" + esquema() + "://127.0.0.1:" + std::to_string(puerto_propio ? puerto_propio : puerto) +
         "/" + CUENTA_DESARROLLO + ";";
}

std::string Azurite::sas(const std::string& contenedor, const std::string& permisos,
                         const std::string& caduca) const {
  const std::string version = "2021-08-06";
  // Field order and blank lines are part of what is signed: an unused field still holds its place
  // as an empty line. Permissions, expiry, version and the "c" must match the query values below,
  // or the signature does not verify.
  const std::string firmar = permisos + "\n\n" + caduca + "\n/blob/" + CUENTA_DESARROLLO + "/" + contenedor +
                             "\n\n\n\n" + version + "\nc\n\n\n\n\n\n\n";
  // The account key is base64 text; the HMAC takes its decoded bytes.
  const std::string firma = base::codificar_base64(
      destinos::hmac_sha256(base::descodificar_base64(CLAVE_DESARROLLO), firmar));
  return esquema() + "://" + CUENTA_DESARROLLO + ".blob.localhost:" + std::to_string(puerto) + "/" + contenedor +
         "?" +
         destinos::formulario({{"sv", version}, {"sr", "c"}, {"sp", permisos}, {"se", caduca}, {"sig", firma}});
}

Azurite* azurite(std::string& falta) {
  static std::unique_ptr<Azurite> s;
  static std::string fallo;
  if (!fs::exists(programa_azurite())) {
    falta = "azurite (scripts/preparar.sh lo instala en <build>/peers)";
    return nullptr;
  }
  // The first failure's text is kept and thrown again on later calls, so that each test does not
  // wait through another doomed start.
  if (!s && fallo.empty()) {
    try {
      s = std::make_unique<Azurite>();
    } catch (const std::exception& e) {
      fallo = e.what();
    }
  }
  if (!s) throw std::runtime_error(fallo);
  return s.get();
}

}  // namespace tresol::pruebas
