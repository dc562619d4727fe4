#pragma once
// The FTP destination (kind "ftp"): a backup kept on an FTP server, in plain
// FTP or with explicit TLS (AUTH TLS on the control connection, then every
// data connection protected and the certificate checked against `servidor`).
//
// An object holds at most one control connection, opened by its first
// operation, checked with NOOP before each later one (a connection that no
// longer answers is replaced without the caller noticing) and ended by
// `cerrar`. Every command names an absolute path under the base folder, so
// the connection's working folder never matters.
//
// An upload is stored under "<object>.tresol-tmp" and then renamed onto the
// object; only when the server refuses to rename over an existing file is
// the old object deleted and the rename repeated. A failed upload therefore
// leaves the old object in place (at worst a partial temporary file remains,
// overwritten by the next upload of the same object).
//
// Failures: opening the connection (connect, TLS, login) fails with an
// ErrorDestino "No se ha podido conectar al FTP: …". After that, a command the
// server refuses raises ErrorFtp (its text is the server's reply line) and a
// network, TLS or time-out failure raises ErrorRed; the two stay apart
// because callers answer them differently. Local file errors are
// base::ErrorSO with their kind. Every wait is bounded (60 seconds).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <curl/curl.h>

#include "destinos/destino.h"

namespace tresol::destinos {

// The server answered a command with a refusal (or a reply that makes no
// sense). The text is the server's reply line.
class ErrorFtp : public std::runtime_error {
 public:
  ErrorFtp(int codigo, const std::string& linea) : std::runtime_error(linea), codigo_(codigo) {}
  // The reply code, 0 when the reply had none.
  int codigo() const { return codigo_; }

 private:
  int codigo_;
};

class Ftp : public Destino {
 public:
  // Refuses nothing: a bad server or login shows on the first operation.
  // `id` is not used by this kind.
  Ftp(const Json& config, std::optional<int64_t> id = std::nullopt);
  ~Ftp() override;

  // Connects, makes sure the base folder exists and enters it: "Conectado a
  // {servidor}. Carpeta {base} lista. " and the start of the server's welcome.
  std::string probar() override;
  // Ends the connection (QUIT); never fails. The object may be used again.
  void cerrar() override;

  // Also refuses control characters (CR, LF, TAB, 0x01-0x1F, 0x7F), which
  // would add commands or which the client will not send.
  void comprobar(const std::string& rel) const override;

  // "/" and the configured `carpeta` without empty parts: "/" for none.
  const std::string& base() const { return base_; }
  // The absolute path of an object on the server.
  std::string _abs(const std::string& rel) const;

 protected:
  void _subir(const std::filesystem::path& local, const std::string& rel,
              std::optional<double> mtime) override;
  void _descargar(const std::string& rel, const std::filesystem::path& local) override;
  // A server's refusal (5xx, as servers answer for a missing file) is no
  // failure; a 4xx reply, a lost connection or a time-out raises.
  void _borrar(const std::string& rel) override;

 private:
  struct Orden;
  struct Resultado;

  // The live connection: the held one when it answers NOOP, else a new one.
  void _conectar();
  // Makes sure an absolute folder chain exists; each folder is tried once
  // per object, and refusals (an existing folder answers with one) are ignored.
  void _mkdirs(const std::string& carpeta);

  Resultado ejecutar(const Orden& orden);
  [[noreturn]] void fallar(const Resultado& r) const;
  std::string url(const std::string& ruta) const;

  Json cfg_;
  std::string servidor_;
  std::string base_;
  CURL* h_ = nullptr;
  bool pide_cuenta_ = false;  // the server asks for ACCT after PASS
  long puerto_ = 21;
  std::string bienvenida_;
  // Folders this object has created or tried to create; survives cerrar.
  std::set<std::string> creadas_;
};

// Test seam: the limit of every wait (connecting, each reply, each data
// read), 60 seconds unless a test shortens it; 0 restores the default.
void espera_ftp_de_pruebas(double segundos);

}  // namespace tresol::destinos
