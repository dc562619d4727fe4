#pragma once
// A throw-away certificate authority for the TLS peers of the tests (HTTPS,
// FTPS, SMTP, the Google fake), made with the openssl program in a temporary
// folder. Code under test trusts it only through its test seam.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "comun/comun.h"

namespace tresol::pruebas {

struct CertificadoTls {
  std::filesystem::path cert;   // PEM, the server's certificate
  std::filesystem::path clave;  // PEM, its private key (unencrypted)
};

class AutoridadPruebas {
 public:
  // Makes the CA's key and certificate in `carpeta`. Throws when openssl fails.
  explicit AutoridadPruebas(std::filesystem::path carpeta);
  // The CA certificate (PEM), the file to give to the code's test seam.
  const std::filesystem::path& ca() const { return ca_; }
  // A server certificate signed by this CA; each name is a DNS name or an IP
  // address for its subjectAltName. The first is also the common name.
  CertificadoTls emitir(const std::string& archivo,
                        const std::vector<std::string>& nombres = {"localhost", "127.0.0.1"});

 private:
  std::filesystem::path carpeta_, ca_, clave_ca_;
};

// Whether the openssl program is there (else the TLS peers are missing).
bool hay_openssl();

// One CA for the whole test program, made at first use in a temporary folder
// that lasts as long as the program. Throws when openssl is missing or fails.
AutoridadPruebas& autoridad_pruebas();

}  // namespace tresol::pruebas
