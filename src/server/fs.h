#pragma once
// What the user types or browses where a folder or a file is asked for.
//
// comprobar_ruta judges a typed or pasted path: cleaned up, variables
// expanded, normalised, and then a folder, a file, or a sentence saying what is
// wrong. listar_carpeta lists the starting points of the browser (the user's
// folders and the drives) or the entries of one folder, folders first. Both
// only read, keep no state and may run on any number of threads at once.
//
// Paths come in two forms. The Windows form has "\" (and "/") as separators,
// drive letters and \\server\share roots; the POSIX form has "/" alone, a
// single root and no drive letters ("\" is an ordinary character there). The
// text steps take the form as a parameter so both can be tried anywhere; the
// file system steps use the platform's own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/sistema.h"

namespace tresol::server {

enum class EstiloRuta { windows, posix };
inline constexpr EstiloRuta ESTILO_NATIVO = base::ES_WINDOWS ? EstiloRuta::windows : EstiloRuta::posix;

inline constexpr std::size_t MAX_ELEMENTOS = 3000;

// ---------------------------------------------------------------------------
// Text steps of the path check

// Blanks at both ends, then double quotes at both ends, then blanks again
// (a path as Explorer copies it).
std::string limpiar_ruta(std::string_view texto);

// A variable's value, or none when it is not defined.
using BuscarVariable = std::function<std::optional<std::string>(const std::string& nombre)>;
// The process environment, names compared without regard to ASCII case (an
// exact match first). The empty name is never defined.
std::optional<std::string> variable_de_entorno(const std::string& nombre);

// Expands %NAME%, $NAME (letters, digits, "_" and "-") and ${NAME}; an
// undefined name stays exactly as written; "%%" gives "%" and "$$" gives "$";
// an unclosed "%" or "${" and text between single quotes (quotes included,
// an unclosed one running to the end) are copied unexpanded.
std::string expandir_variables(std::string_view texto, const BuscarVariable& buscar);

// A bare drive ("C:") becomes its root ("C:\"); POSIX paths are unchanged.
std::string completar_unidad(std::string ruta, EstiloRuta estilo);

// Whether a path is complete (absolute, or rooted on the current drive):
// Windows: begins with "\" or "/", or holds ":\" or ":/" after its first
// character; POSIX: begins with "/".
bool ruta_completa(std::string_view ruta, EstiloRuta estilo);

// Lexical normalisation of a complete path: one separator of the form
// ("/" becomes "\" on Windows) between parts, the two that open \\server
// kept; "." parts gone; ".." removes the part before it, never going above
// the root (drive root, \\server\share or "/"); no separator at the end
// unless the path is a root. Windows \\?\ and \\.\ paths are left unchanged.
std::string normalizar_ruta(std::string_view ruta, EstiloRuta estilo);

// Steps 1 to 6 of the check: the text cleaned, expanded, completed and, when
// complete, normalised.
struct RutaEscrita {
  bool completa = false;
  std::string ruta;  // the normalised path, or the cleaned text when incomplete
};
RutaEscrita preparar_ruta(std::string_view texto, EstiloRuta estilo, const BuscarVariable& buscar);

// The path without its last part, as the form splits paths: a root (and a
// \\server\share root) is its own folder above; "" for a bare name.
std::string carpeta_de_arriba(std::string_view ruta, EstiloRuta estilo);

// ---------------------------------------------------------------------------
// Text steps of the browser

// "padre" of a listed folder: the folder above the path stripped of trailing
// separators; "" for a root, a \\server\share root or a bare name; "C:"
// becomes "C:\".
std::string padre_de(std::string_view ruta, EstiloRuta estilo);

// The path of an entry: the folder, a separator unless it already ends in one
// (Windows: "\", "/" or ":"; POSIX: "/"), and the name.
std::string unir_ruta(std::string_view carpeta, std::string_view nombre, EstiloRuta estilo);

// The sort key of a name: its characters lower-cased (full Unicode mapping)
// as code points; bytes that are not UTF-8 count as code points of their own
// below the surrogates' end, so any name has a key.
std::u32string clave_orden(std::string_view nombre);

// The name of a drive in the browser: its label or "Disco", then the letter
// in brackets ("Datos (D:)"; on POSIX the mount point, "Disco (/media/ana/USB)").
std::string nombre_unidad(const base::FichaUnidad& u, EstiloRuta estilo);

// ---------------------------------------------------------------------------
// The operations

// {"existe": false, "ruta", "motivo"} for an incomplete or missing path,
// {"existe": true, "ruta", "tipo": "carpeta"} for a folder, or
// {"existe": true, "ruta", "tipo": "fichero", "tam"} for a file. Never fails.
Json comprobar_ruta(std::string_view texto);

// The starting points from the given drives and user folders: the user
// folders in reverse order (Descargas first), then the drives in theirs.
Json puntos_de_partida(const std::vector<base::FichaUnidad>& unidades, const Json& carpetas);

// {"ruta", "padre", "elementos"}: for "" the starting points (padre null);
// otherwise the folder's entries, the path used exactly as given. Entries
// whose names begin with "$" and "System Volume Information" are left out,
// and so is an entry whose status cannot be read (a broken link); folders
// come first, then by clave_orden, the first MAX_ELEMENTOS kept. Raises
// ErrorApi 400 "Esa carpeta no existe." for a path that is not a folder and
// "No hay permiso para ver esa carpeta." when access is refused; any other
// system failure raises base::ErrorSO.
Json listar_carpeta(const std::string& ruta);

}  // namespace tresol::server
