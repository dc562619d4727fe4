#pragma once
// Google Drive con OAuth (aplicación de escritorio). Solo ve los ficheros que
// crea Tresol (drive.file).
//
// The destination of kind "gdrive": a folder of the user's My Drive (setting
// `carpeta`, "Tresol" by default; an inner "/" nests folders) reached through
// the Drive v3 REST API with the refresh token of the destination's own
// desktop OAuth client (`client_id`, `client_secret`, `refresh_token`).
//
// - Each object refreshes its own access token and reuses it until 60 s
//   before it expires; the token is sent only to Google's own hosts (an
//   upload address that points elsewhere is refused).
// - Folder ids are cached for the life of the process, per destination and
//   grant (a reconnected account starts afresh), under one process-wide lock
//   held across the whole folder walk, so two threads never create the same
//   folder twice. Nothing else is shared: transfers run without a lock.
// - Uploads are resumable, in chunks of TROZO bytes sent one after the other;
//   Drive creates or replaces the file only when the whole content has
//   arrived, so a failed upload leaves the previous version. The last chunk
//   must be answered with success.
// - Errors: HTTP errors of probar and subir become ErrorDestino "Google Drive:
//   el servidor respondió ..."; those of descargar and borrar reach the caller
//   as ErrorHttp (its text holds the status code). A refused token refresh is
//   ErrorDestino "Google rechazó la autorización (vuelve a conectar la
//   cuenta): ...". Network failures are ErrorRed; local files fail with
//   base::ErrorSO.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "destinos/destino.h"
#include "destinos/google_auth.h"
#include "destinos/https.h"

namespace tresol::destinos {

// The Drive type of a folder.
inline constexpr std::string_view CARPETA_MIME = "application/vnd.google-apps.folder";

// A request body for _api: none, JSON (sent as "application/json;
// charset=UTF-8") or bytes (sent as they are, with no content type added).
using CuerpoApi = std::variant<std::monostate, Json, std::string>;

class GoogleDrive : public Destino {
 public:
  // Refuses a configuration without a refresh token ("Google Drive no está
  // autorizado. Pulsa el botón Conectar con Google en el destino."). `did` is
  // the destination's id, absent for one not saved yet.
  GoogleDrive(const Json& cfg, std::optional<int64_t> did = std::nullopt);

  // Makes sure the root folder exists and tells the account's address and
  // free space: "Conectado como {email}. Carpeta lista ({id[:8]}…). Libre: {x} GB."
  std::string probar() override;
  void cerrar() override {}

  // `texto` escaped for use between single quotes in a Drive query.
  static std::string _q(std::string_view texto);

 protected:
  void _subir(const std::filesystem::path& local, const std::string& rel,
              std::optional<double> mtime) override;
  void _descargar(const std::string& rel, const std::filesystem::path& local) override;
  void _borrar(const std::string& rel) override;

  // A valid access token, refreshed when absent or within 60 s of expiry.
  std::string _token();
  // One authorised request; a status outside 200-299 raises ErrorHttp.
  Respuesta _api(const std::string& metodo, const std::string& url, CuerpoApi cuerpo = {},
                 const Cabeceras& cabeceras = {}, double timeout = 120,
                 const Receptor& receptor = {});
  // The id of the first item named `nombre` in the folder `padre` ("root" for
  // My Drive) that is not in the trash: among folders when `carpeta`, among
  // everything else otherwise.
  std::optional<std::string> _buscar(const std::string& nombre, const std::string& padre,
                                     bool carpeta);
  // Id de la carpeta (la crea si no existe). ruta '' = carpeta raíz de Tresol.
  std::string _carpeta(const std::string& ruta);
  // The id of the existing file `rel` (its missing folders are created).
  std::optional<std::string> _id(const std::string& rel);

 private:
  using Carpetas = std::map<std::string, std::string>;

  Json cfg;
  std::optional<int64_t> did;
  std::optional<std::string> token;
  double caduca = 0;
  // This destination's bucket of the process-wide folder cache; read and
  // written only under its lock.
  Carpetas* carpetas = nullptr;
};

// Test seam: the clock of token lifetimes, in epoch seconds (empty: the
// system clock).
void reloj_google(std::function<double()> reloj);

}  // namespace tresol::destinos
