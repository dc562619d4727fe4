#pragma once
// The settings as the interface reads and writes them, start with the
// system, and the news of a new version.
//
// Settings: the public map never carries the SMTP password, only whether one
// is stored (`smtp_clave_guardada`); a password sent is stored protected. Only
// the keys of AJUSTES_POR_DEFECTO are written, as they come.
//
// Start with the system: on Windows the "Tresol" value (REG_SZ) of the
// current user's Run key, holding the launcher's quoted path and
// "/segundoplano". Elsewhere an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/tresol.desktop (by default under ~/.config), that
// runs this program's own executable without opening the browser. Either is
// one per user: it exists or it does not, whatever it holds.
//
// News: at the first start of a new version the version is remembered
// (`version_conocida`) and, unless this is a fresh installation whose welcome
// has not been seen, the news of the version (`novedades_pendientes`:
// {"version", "de", "notas"}) are stored from the file novedades.json that the
// updater left, the release notes are asked of the update feed in the
// background when the file had none, and a notice says so. The interface reads
// the news once and marks them seen.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"

namespace tresol::server {

// ---------------------------------------------------------------------------
// Settings

// Every setting, `smtp_clave` "" in its place, then `smtp_clave_guardada` and
// `inicio_windows` (whether the autostart entry exists).
Json ajustes_publicos();

// Stores the body's keys that are settings (others are skipped); an unset
// `smtp_clave` (empty, null, false, 0) keeps the stored one, a set one is
// stored protected. Every value is ready before the first write, so a failure
// (base::ErrorCifrado, a store error) stores nothing. -> ajustes_publicos().
Json guardar_ajustes(const Json& d);

// ---------------------------------------------------------------------------
// Start with the system

// true writes the entry (replacing one that exists), false removes it (a
// missing one is no error), nullopt changes nothing. -> whether it exists now.
// Throws base::ErrorSO when the entry cannot be written, removed or looked at.
bool _inicio_windows(std::optional<bool> valor = std::nullopt);

#ifdef _WIN32
// Where the value lives, under HKEY_CURRENT_USER, and its name.
inline constexpr const char* CLAVE_RUN = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* VALOR_RUN = "Tresol";

// The value's data for an installation folder: "<raiz>\Tresol.exe" /segundoplano.
std::string orden_inicio(const std::filesystem::path& raiz);

// The same as _inicio_windows on a given key of the current user (opened, or
// created when missing, for reading and setting values) and value name.
bool inicio_con_sistema(std::optional<bool> valor, const std::string& clave, const std::string& nombre,
                        const std::string& datos);
#else
// The entry's file: $XDG_CONFIG_HOME/autostart/tresol.desktop when that
// variable holds an absolute path, else <home>/.config/autostart/tresol.desktop.
std::filesystem::path fichero_inicio();

// The entry's text for this executable; `datos` (when given) is passed as
// TRESOL_DATOS, so that the program starts on the data folder it had.
std::string entrada_inicio(const std::filesystem::path& ejecutable,
                           const std::optional<std::filesystem::path>& datos);

// The same as _inicio_windows on a given file and entry text.
bool inicio_con_sistema(std::optional<bool> valor, const std::filesystem::path& fichero,
                        const std::string& entrada);
#endif

// ---------------------------------------------------------------------------
// News of a new version

// What the news step uses of its neighbours. The defaults are the real ones.
struct EntornoNovedades {
  // The published version document as the update check gives it afresh
  // (at least "ultima" and "notas"); throws when the feed cannot be read.
  std::function<Json()> comprobar;
  // Runs a task on a background thread that nobody waits for.
  std::function<void(std::function<void()>)> en_segundo_plano;
};
EntornoNovedades entorno_novedades();

// The start-up step. Throws on a store failure, or when novedades.json holds
// JSON that is not an object (after the new version has been remembered).
void _version_nueva();
void _version_nueva(const EntornoNovedades& entorno);

// The background half: when the feed publishes `actual` and the stored news of
// `actual` still have no notes, stores the published notes. Never throws.
void pedir(const std::string& actual, const std::function<Json()>& comprobar);

}  // namespace tresol::server
