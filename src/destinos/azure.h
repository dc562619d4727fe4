#pragma once
// The Azure Blob Storage destination (kind "azure"): a backup kept as block
// blobs in one container, through the service's REST API (version
// VERSION_API) over HTTPS, with no storage library.
//
// One secret field, `cadena`, holds either the account's connection string
// (every request is then signed with the account key, Shared Key) or the
// address of a container with a shared access signature (its query goes with
// every request and nothing is signed). Plain http is accepted only towards
// this computer (the emulator).
//
// Files up to TROZO bytes go up in one request; larger ones in blocks of
// TROZO bytes, one in memory at a time, committed by a final block list, so
// a failed upload leaves the old blob as it was. Downloads are streamed, and
// the local file is touched only once the service has accepted the request.
// An object keeps no connection: every request stands alone, and nothing is
// retried.
//
// Failures: a refused request becomes an ErrorDestino beginning with "Azure"
// (or "No se ha podido crear el contenedor"); network failures reach the
// caller as ErrorRed, except that `probar` turns a listing that cannot be
// sent into "No se ha podido conectar con Azure: …". Local file errors are
// base::ErrorSO with their kind.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "destinos/destino.h"
#include "destinos/https.h"

namespace tresol::destinos {

// The storage endpoint suffix of the public Azure cloud, for a connection
// string that names none.
inline constexpr const char* SUFIJO_AZURE = "core.windows.net";

class Azure : public Destino {
 public:
  static constexpr const char* VERSION_API = "2021-08-06";

  // Query parameters in the order they are sent, one value per name.
  using Consulta = std::vector<std::pair<std::string, std::string>>;

  // Reads `cadena`, `contenedor` and `carpeta`. Refuses a connection string
  // with a key that is not Base64 ("La clave de la cuenta de Azure no es
  // válida.") or without an account or key ("Pega la cadena de conexión …").
  // Makes no request; `id` is not used by this kind.
  Azure(const Json& config, std::optional<int64_t> id = std::nullopt);

  // Lists at most one blob of the container; in shared-key mode a missing
  // container is created. Returns a sentence for the user.
  std::string probar() override;
  void cerrar() override {}

  const std::string& contenedor() const { return contenedor_; }
  const std::string& prefijo() const { return prefijo_; }
  // The signature's query without "?"; empty in shared-key mode.
  const std::string& sas() const { return sas_; }
  const std::string& cuenta() const { return cuenta_; }
  // The account key, decoded; empty in SAS mode.
  const std::string& clave() const { return clave_; }
  // Scheme, host (and port) and any path of the endpoint; no final "/".
  const std::string& base() const { return base_; }

  // The percent-encoded blob name of `rel` (prefix included).
  std::string _blob(const std::string& rel) const;

  // One request to the service: `ruta` begins with "/" + container. Answers
  // outside 200-299 raise ErrorHttp; network failures ErrorRed.
  // `cuerpo` is taken over, so a block is held once.
  Respuesta _pedir(const std::string& metodo, const std::string& ruta, const Consulta& consulta = {},
                   std::string cuerpo = {}, const Cabeceras& cabeceras = {}, double timeout = 120,
                   const Receptor& receptor = {}) const;
  // The Authorization value (Shared Key) of a request with these headers.
  std::string _firma(const std::string& metodo, const std::string& ruta, const Consulta& consulta,
                     const Cabeceras& cab) const;

 protected:
  void _subir(const std::filesystem::path& local, const std::string& rel,
              std::optional<double> mtime) override;
  void _descargar(const std::string& rel, const std::filesystem::path& local) override;
  void _borrar(const std::string& rel) override;

 private:
  std::string contenedor_;
  std::string prefijo_;
  std::string sas_;
  std::string cuenta_;
  std::string clave_;
  std::string base_;
  std::string ruta_base_;  // the endpoint's own path, signed before `ruta`
};

// The block id of an upload's n-th block: Base64 of "tresol" and n in 8 digits.
std::string id_bloque(unsigned n);
// The current time (or `segundos` since the epoch) in the form of x-ms-date,
// with English names whatever the locale: "Fri, 06 Aug 2021 09:07:03 GMT".
std::string fecha_http(std::optional<int64_t> segundos = std::nullopt);
// HMAC-SHA256 of `datos` with `clave`, as bytes.
std::string hmac_sha256(std::string_view clave, std::string_view datos);

// Test seam: every request waits at most this many seconds (120, or 300 for
// a download, unless a test shortens it); 0 restores the defaults.
void espera_azure_de_pruebas(double segundos);

}  // namespace tresol::destinos
