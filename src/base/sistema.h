#pragma once
// The platform layer: what the rest of the program asks of the operating
// system. Reading files that other programs hold, long paths, drives and free
// space, background priority, battery and full-screen state, the computer's
// name, the user's folders and opening folders and web or mail addresses.
//
// Nothing here keeps state between calls and every function may be called
// from any thread. Where a caller only decides whether to wait or what to show
// (drives, free space, battery, full screen, user folders), a failed query
// gives a neutral answer instead of an error.
//
// On Linux a drive is a mounted real file system and its mount point stands in
// the place of a drive letter (see unidad_de). The readers of the mount table,
// /etc/fstab and sysfs have a variant taking the root folder of the system
// tree they read, so they can be tried on small trees of files.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.h"

namespace tresol::base {

#ifdef _WIN32
inline constexpr bool ES_WINDOWS = true;
#else
inline constexpr bool ES_WINDOWS = false;
#endif

// ---------------------------------------------------------------------------
// Operating-system errors

// What callers tell apart: a missing file, a refused access, a file that
// another program holds, anything else.
enum class TipoErrorSO { no_encontrado, sin_permiso, en_uso, otro };

// A failed system call. what() is a complete Spanish sentence, returned as is.
class ErrorSO : public std::runtime_error {
 public:
  ErrorSO(TipoErrorSO tipo, int codigo, const std::string& mensaje, std::string ruta = {});
  TipoErrorSO tipo() const noexcept { return tipo_; }
  // errno here (the Windows error code on Windows).
  int codigo() const noexcept { return codigo_; }
  // The path as the caller gave it; empty when the error names none.
  const std::string& ruta() const noexcept { return ruta_; }

 private:
  TipoErrorSO tipo_;
  int codigo_;
  std::string ruta_;
};

// Another program holds the file exclusively. Never raised by the Linux open
// (Linux has no exclusive opens), but callers catch it by its type.
class FicheroBloqueado : public ErrorSO {
 public:
  static constexpr const char* MENSAJE = "Lo está usando otro programa en exclusiva";
  static constexpr const char* DESCRIPCION = "Otro programa tiene el fichero abierto en exclusiva.";
  // The Windows codes 32 and 33 (winerror.h spells them as macros, hence our names).
  static constexpr int VIOLACION_COMPARTIR = 32;
  static constexpr int VIOLACION_BLOQUEO = 33;
  explicit FicheroBloqueado(std::string ruta, int codigo = VIOLACION_COMPARTIR);
};

#ifdef _WIN32
// A Windows error code (GetLastError) as our error: not found, no access, in use
// (FicheroBloqueado for sharing and lock violations) or otro, with a Spanish text.
TipoErrorSO tipo_de_error_windows(unsigned long codigo) noexcept;
[[noreturn]] void lanzar_error_windows(unsigned long codigo, std::string ruta = {});
std::string texto_error_windows(unsigned long codigo);
#endif

// The kind of an errno value: ENOENT not found, EACCES and EPERM no access.
TipoErrorSO tipo_de_errno(int codigo) noexcept;
// A Spanish sentence for an errno value (never the C library's English text).
std::string texto_errno(int codigo);
// The error for an errno value (or an error_code of the system or generic
// category, as std::filesystem reports them).
ErrorSO error_so(int codigo, const std::string& ruta = {});
ErrorSO error_so(const std::error_code& ec, const std::string& ruta = {});

// ---------------------------------------------------------------------------
// Shared file opening and long paths

// A file open for reading, from its start. Owns its descriptor: destroying or
// closing the object closes it. Move-only; never shared between threads.
class FlujoLectura {
 public:
  FlujoLectura() = default;
  FlujoLectura(int descriptor, std::string ruta);
  FlujoLectura(FlujoLectura&& otro) noexcept;
  FlujoLectura& operator=(FlujoLectura&& otro) noexcept;
  FlujoLectura(const FlujoLectura&) = delete;
  FlujoLectura& operator=(const FlujoLectura&) = delete;
  ~FlujoLectura();

  // Up to n bytes into destino: fewer only at the end of the file, 0 at the
  // end. A failed read throws ErrorSO.
  std::size_t leer(char* destino, std::size_t n);
  // The same as text; empty at the end.
  std::string leer(std::size_t n);
  void cerrar() noexcept;
  bool abierto() const noexcept { return descriptor_ >= 0; }
  int descriptor() const noexcept { return descriptor_; }

 private:
  int descriptor_ = -1;
  std::string ruta_;
};

// Opens a regular file for reading without disturbing other programs that
// have it open: read-only, close-on-exec, a final symlink not followed,
// sequential reading announced. Throws ErrorSO with its kind (a folder, a
// symlink, a FIFO or a device is of kind otro), FicheroBloqueado on Windows
// when another program holds the file exclusively.
FlujoLectura abrir_compartido(const std::filesystem::path& ruta);

// The path in the form that every file operation accepts at any length: the
// \\?\ form on Windows, the path unchanged here.
std::filesystem::path ruta_larga(const std::filesystem::path& ruta);

// The Windows long form of a path given as text, with relative paths resolved
// against the folder actual: \\?\ kept, \\server\share as \\?\UNC\server\share,
// anything else made absolute and normalised (/ as \, no doubled separators,
// no . or .. parts) behind \\?\.
std::string forma_larga(const std::string& ruta, const std::string& actual);

// ---------------------------------------------------------------------------
// Drives and free space

// Drive type words by the Windows drive-type code; any other code is "desconocida".
inline constexpr std::array<const char*, 7> TIPOS_UNIDAD = {
    "desconocida", "sin_raiz", "extraible", "local", "red", "cd", "ram"};

// One connected drive. On Linux letra and ruta are both the mount point.
struct FichaUnidad {
  std::string letra;
  std::string ruta;
  std::string tipo;       // "extraible", "local", "red" or "ram"
  std::string etiqueta;   // volume label, "" when none; at most 260 characters
  std::string serie;      // 8 upper-case hexadecimal digits
  uint64_t total = 0;     // bytes; 0 and 0 when the free-space query failed
  uint64_t libre = 0;
  bool sistema = false;   // holds the system ("/" here)
};
// The entry as the API sends it, keys in the order above.
Json a_json(const FichaUnidad& unidad);

// The drive that holds a path, found from the path's text and the system's
// tables (no access to the path itself, which may be on a disk that is not
// there). The longest mount point of a mounted real file system that holds
// the path is its drive, unless that is "/": then a path that would lie on a
// disk not mounted now has that disk's folder as a drive that is not
// connected: /run/media/<user>/<name>, /media/<user>/<name> (for a user of
// this computer), /media/<name>, a mount point listed in /etc/fstab (also one
// deeper than the mounted drive). A mount point that the system mounts on
// first access (autofs, x-systemd.automount) is touched first, under a time
// limit, so a share that can be mounted counts as connected. Relative paths
// are taken against the current folder. On Windows the drive is the path's
// letter (as unidades() names it), connected while its volume can be read.
struct UnidadDeRuta {
  std::string unidad;     // the drive's folder, as unidades() names it in letra
  bool conectada = false;
  std::string tipo;       // drive type word of tipo_unidad
};
UnidadDeRuta unidad_de(const std::filesystem::path& ruta);
#ifndef _WIN32
// The system's tables as texts: the kernel's mount table (mountinfo),
// /etc/fstab and /etc/passwd.
struct TablasDeMontaje {
  std::string montajes;
  std::string fstab;
  std::string usuarios;
};
struct JuicioUnidad {
  UnidadDeRuta unidad;      // a drive on a block device is "local" here (sysfs tells removable ones)
  std::string automontaje;  // the automount point not mounted now that holds the path, if any
};
// The rule of unidad_de on the tables alone, for an absolute normalised path.
JuicioUnidad juzgar_unidad(const std::string& ruta, const TablasDeMontaje& tablas);
// unidad_de on the system tree under raiz; tocar (by default a stat of the
// path under a time limit) is given the path under raiz and the automount
// point before the tables are read again.
UnidadDeRuta unidad_de_en(const std::filesystem::path& ruta, const std::filesystem::path& raiz,
                          const std::function<void(const std::filesystem::path&, const std::string&)>& tocar = {});
#endif

// Drive type word of the drive holding ruta: "desconocida" for an empty path,
// "red" for a path beginning with // or \\ and for one on a network mount,
// "sin_raiz" on a drive that is not mounted, else the drive's own type.
std::string tipo_unidad(const std::filesystem::path& ruta);
bool es_ruta_de_red(const std::filesystem::path& ruta);

// The connected drives in mount-point order. Pseudo file systems are left
// out (a tmpfs listed in /etc/fstab is a drive, "ram"), and so is a drive whose statistics cannot be read (a network mount
// that does not answer within its time limit).
std::vector<FichaUnidad> unidades();
#ifndef _WIN32
std::vector<FichaUnidad> unidades_en(const std::filesystem::path& raiz);
#endif

// Size and free bytes (those an ordinary user may use; on Windows all free
// bytes of the volume) of the volume holding ruta; 0 and 0 when they cannot be read, also when a network mount does not
// answer within its time limit.
struct Espacio {
  uint64_t total = 0;
  uint64_t libre = 0;
};
Espacio espacio(const std::filesystem::path& ruta);

// ---------------------------------------------------------------------------
// Background priority, full-screen and battery state

// Lowers (activar) or restores the calling thread's CPU and disk priority.
// Only the calling thread changes; threads it creates later inherit it.
// Repeating a call is harmless; failures are ignored. Restoring may be
// refused to an unprivileged thread, which then stays lowered.
void modo_segundo_plano(bool activar = true);

// Whether a full-screen program runs; false where it cannot be asked (here).
bool pantalla_completa();

// Whether the computer is on mains power and its charge in percent; (true,
// 100) without a battery or when nothing can be read.
struct EstadoBateria {
  bool con_cargador = true;
  int porcentaje = 100;
};
EstadoBateria bateria();
#ifndef _WIN32
EstadoBateria bateria_en(const std::filesystem::path& raiz);
#endif

// The computer's physical memory in bytes; 0 when it cannot be read.
uint64_t memoria_fisica();

// ---------------------------------------------------------------------------
// Desktop services

// COMPUTERNAME, else the host name, else "equipo"; at most 60 characters.
std::string nombre_equipo();
std::string nombre_equipo_de(const std::string& computername, const std::string& host);

// The user's folders that exist, in this order and under these keys:
// "Escritorio", "Documentos", "Imágenes", "Música", "Vídeos", "Descargas"
// (a JSON object: key -> absolute path). From the XDG user directories; on
// Windows the shell's known folders, wherever they have been moved.
Json carpetas_usuario();
#ifndef _WIN32
Json carpetas_usuario_en(const std::filesystem::path& casa,
                         const std::filesystem::path& config);
#endif

// Whether the process has administrator rights (effective user id 0; on
// Windows the shell's answer).
bool proceso_elevado();

// Opens an existing folder in the file manager; does nothing for an empty
// path, a missing one, or anything that is not a folder (a file is never
// handed to its default program). Throws ErrorSO when the opener cannot start.
void abrir_explorador(const std::filesystem::path& ruta);

// Opens an http, https or mailto address (scheme in any case) in the user's
// default program; any other text is ignored, and so is a failure to open.
void abrir_url(const std::string& url);
// Whether abrir_url opens this text: it begins with one of those schemes.
bool direccion_admitida(const std::string& url);

#ifdef _WIN32
// ---------------------------------------------------------------------------
// The Windows answers from the raw values of the system calls, so that they can
// be tried on values no test machine gives.

// The kernel's drive calls on a root such as C:\ (the drive list's only inputs).
struct LlamadasUnidades {
  std::function<uint32_t()> mascara;                      // bit 0 is A
  std::function<unsigned(const std::wstring& raiz)> tipo;  // a drive-type code
  // Label and serial number; false when the volume cannot be read.
  std::function<bool(const std::wstring& raiz, std::wstring& etiqueta, uint32_t& serie)> volumen;
  // Size and all free bytes; false when they cannot be read.
  std::function<bool(const std::wstring& raiz, uint64_t& total, uint64_t& libre)> espacio;
  // SystemDrive; nothing when it is not set.
  std::function<std::optional<std::wstring>()> unidad_sistema;
};
LlamadasUnidades llamadas_unidades();  // the real ones
std::vector<FichaUnidad> unidades_con(const LlamadasUnidades& llamadas);

// The power status fields that count (GetSystemPowerStatus).
struct EstadoEnergia {
  uint8_t linea = 255;       // 1 on mains power
  uint8_t bandera = 128;     // 128: no battery
  uint8_t porcentaje = 255;  // 255: unknown
};
// nullptr when the status could not be read.
EstadoBateria bateria_de(const EstadoEnergia* estado);

// The answer of pantalla_completa for a notification-state query's result and state.
bool es_pantalla_completa(long resultado, int estado);

// Where the shell is asked to open a folder or an address (ShellExecuteW's
// default action). Tests put a recorder in its place; nullptr brings the shell
// back. Gives the Windows error code, 0 when the shell took it.
using AbridorShell = unsigned long (*)(const std::wstring& que);
void cambiar_abridor_shell(AbridorShell abridor);
#endif

}  // namespace tresol::base
