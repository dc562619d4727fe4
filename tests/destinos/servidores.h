#pragma once
// The FTP servers and the Azure emulator of the tests, started as child
// processes on 127.0.0.1 with folders of their own. Shared by the tests of
// the destinations and the end-to-end tests of the program.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "comun/comun.h"
#include "comun/tls.h"

namespace tresol::pruebas {

bool hay_pyftpdlib();
bool hay_vsftpd();

// One instance of tests/peers/servidor_ftp.py, with its own root folder.
struct Pyftpdlib {
  CarpetaTemporal carpeta;
  std::filesystem::path raiz = carpeta / "raiz";
  std::filesystem::path transcripcion = carpeta / "ordenes.txt";
  std::filesystem::path control = carpeta / "control";
  int puerto = puerto_libre();
  bool tls = false;
  std::unique_ptr<Proceso> proceso;

  // With `cert`, FTPS; `rnto_sin_reemplazo`: RNTO onto a file is refused;
  // `pide_acct`: the login ends with ACCT; `solo_lectura`: every upload (and
  // any other change) is refused with 550.
  explicit Pyftpdlib(const CertificadoTls* cert = nullptr, const std::string& bienvenida = "",
                     bool rnto_sin_reemplazo = false, bool pide_acct = false, bool solo_lectura = false);

  Json config(const std::string& carpeta_remota = "") const;
  // The commands received since the last call.
  std::vector<std::string> ordenes();
  // Drops every session, as a server does with idle ones.
  void cortar_sesiones();
  // Stops the server (its port then refuses connections) and starts it again
  // on the same port and folder.
  void parar();
  void volver();

 private:
  std::vector<std::string> argv_;
};

// One vsftpd (anonymous FTPS) through tests/peers/servidor_vsftpd.sh.
struct Vsftpd {
  CarpetaTemporal carpeta;
  int puerto = puerto_libre();
  std::unique_ptr<Proceso> proceso;

  explicit Vsftpd(const CertificadoTls& cert);
  Json config(const std::string& carpeta_remota) const;
};

// The servers shared by the tests of one program, started at first use;
// nullptr with `falta` naming what is missing.
Pyftpdlib* pyftpdlib_plano(std::string& falta);
Pyftpdlib* pyftpdlib_tls(std::string& falta);  // its certificate from autoridad_pruebas()
Vsftpd* vsftpd_tls(std::string& falta);

// The emulator's well-known development account.
inline const std::string CUENTA_DESARROLLO = "devstoreaccount1";
inline const std::string CLAVE_DESARROLLO =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

std::filesystem::path programa_azurite();

// One Azure emulator, in memory, on a port of its own.
struct Azurite {
  CarpetaTemporal carpeta;
  int puerto = puerto_libre();
  bool https = false;
  std::unique_ptr<Proceso> proceso;

  explicit Azurite(const CertificadoTls* cert = nullptr);

  std::string esquema() const { return https ? "https" : "http"; }
  // A connection string with the emulator's address form (the account in the path).
  std::string cadena(int puerto_propio = 0, const std::string& clave = CLAVE_DESARROLLO) const;
  // A container address with a signature, in the host form of real accounts.
  std::string sas(const std::string& contenedor, const std::string& permisos,
                  const std::string& caduca = "2099-01-01T00:00:00Z") const;
};

// The emulator shared by the tests of one program, started at first use (a
// start that failed is not tried again: it throws).
Azurite* azurite(std::string& falta);

}  // namespace tresol::pruebas
