/*
 * Runs the openssl command line to make an authority and sign server certificates, leaving the
 * keys, requests and certificates as files in the authority's folder. The constructor writes the
 * CA key and certificate that emitir() later signs with. Callers share one instance, built under a
 * mutex on first request, and a failing openssl run surfaces as std::runtime_error.
 */
#include "comun/tls.h"

#include <memory>
#include <mutex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tresol::pruebas {

namespace {

// The log is read back into the exception message on failure. `args` needs at least the
// subcommand, since that message uses args.front().
void openssl(const std::vector<std::string>& args, const fs::path& carpeta) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path salida = carpeta / "openssl.log";
  if (ejecutar_programa(argv, salida) != 0)
    throw std::runtime_error("openssl " + args.front() + " ha fallado: " + leer(salida));
}

// Judges by shape alone: digits and dots only for IPv4, or a colon for IPv6. An empty name counts
// as an IP too.
bool es_ip(const std::string& nombre) {
  return nombre.find_first_not_of("0123456789.") == std::string::npos ||
         nombre.find(':') != std::string::npos;
}

}  // namespace

AutoridadPruebas::AutoridadPruebas(fs::path carpeta)
    : carpeta_(std::move(carpeta)), ca_(carpeta_ / "ca.pem"), clave_ca_(carpeta_ / "ca.key") {
  fs::create_directories(carpeta_);
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ruta_unix(clave_ca_), "-out",
           ruta_unix(ca_), "-days", "3", "-subj", "/CN=Tresol CA de pruebas", "-addext",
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
  // `nombres` must not be empty. The request carries only the key and common name; the extensions
  // are added at signing, from -extfile.
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", ruta_unix(c.clave), "-out",
           ruta_unix(peticion), "-subj", "/CN=" + nombres.front()},
          carpeta_);
  openssl({"x509", "-req", "-in", ruta_unix(peticion), "-CA", ruta_unix(ca_), "-CAkey",
           ruta_unix(clave_ca_), "-CAcreateserial", "-out", ruta_unix(c.cert), "-days", "3",
           "-extfile", ruta_unix(extensiones)},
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
    // If making the authority throws, the folder stays and the next call tries again in it.
    if (!carpeta) carpeta = std::make_unique<CarpetaTemporal>();
    autoridad = std::make_unique<AutoridadPruebas>(carpeta->ruta() / "ca");
  }
  return *autoridad;
}

}  // namespace tresol::pruebas
