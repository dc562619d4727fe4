/*
 * Does the engine's file work on Win32 calls, keeping the handle as an integer in h_, with -1 for
 * none. Paths arrive as narrow strings and pass through ruta_ancha before reaching the system;
 * times pass between FILETIME steps and nanoseconds since 1970. Failures are mostly thrown with
 * the path, read from GetLastError before another call can replace the code. temporal_nuevo
 * creates the empty file that a Fichero can then open for writing.
 */
#include <windows.h>

#include <atomic>
#include <random>
#include <utility>

#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "motor/ficheros.h"
#include "motor/preparar.h"
#include "motor/recorrido.h"

namespace tresol::motor {

namespace {

// Seconds between 1601-01-01 and 1970-01-01, in 100 ns steps.
constexpr int64_t DESDE_1601 = 116444736000000000LL;

HANDLE como_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

DWORD atributos(const std::string& ruta) { return GetFileAttributesW(ruta_ancha(ruta).c_str()); }

}  // namespace

// The path is made absolute before its long form is asked for, and widened last, as the W
// functions need.
std::wstring ruta_ancha(const std::string& ruta) {
  return base::ancho(base::forma_larga(ruta_absoluta(ruta), ""));
}

// The subtraction comes first because the raw count times 100 would overflow: 1970 itself is
// 116444736000000000 steps, and a hundred times that exceeds a signed 64-bit integer.
int64_t ns_de_filetime(uint64_t ft) { return (static_cast<int64_t>(ft) - DESDE_1601) * 100; }

uint64_t filetime_de_ns(int64_t ns) {
  int64_t pasos = ns / 100;
  // Division truncates towards zero: -150 ns gives -1 with remainder -50, so the step becomes -2,
  // that is -200 ns.
  if (ns % 100 < 0) --pasos;  // towards the past, as the seconds are
  return static_cast<uint64_t>(pasos + DESDE_1601);
}

Fichero::Fichero(const std::string& ruta, Modo modo) : ruta_(ruta) {
  const bool leer = modo == Modo::leer;
  // A reader lets others write, rename or delete the file meanwhile; a writer admits only readers
  // beside it. Both opening choices need the file to exist already.
  const HANDLE h = CreateFileW(ruta_ancha(ruta).c_str(), leer ? GENERIC_READ : GENERIC_WRITE,
                               FILE_SHARE_READ | (leer ? FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0),
                               nullptr, leer || modo == Modo::escribir_nuevo ? OPEN_EXISTING : TRUNCATE_EXISTING,
                               leer ? FILE_FLAG_SEQUENTIAL_SCAN : FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) base::lanzar_error_windows(GetLastError(), ruta);
  h_ = reinterpret_cast<intptr_t>(h);
}

// The buffered copy is as good here.
int64_t copiar_en_nucleo(int, const std::string&, Fichero&, std::size_t) { return -1; }

Fichero& Fichero::operator=(Fichero&& otro) noexcept {
  if (this != &otro) {
    if (h_ != -1) CloseHandle(como_handle(h_));
    h_ = std::exchange(otro.h_, -1);
    ruta_ = std::move(otro.ruta_);
  }
  return *this;
}

Fichero::~Fichero() {
  if (h_ != -1) CloseHandle(como_handle(h_));
}

std::size_t Fichero::leer(char* destino, std::size_t n) {
  // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB. Callers must accept fewer
  // bytes than n and read again until 0.
  const DWORD pedir = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  DWORD leidos = 0;
  if (!ReadFile(como_handle(h_), destino, pedir, &leidos, nullptr)) {
    const DWORD e = GetLastError();
    // These two codes mean that no more data will come, so they are reported as an ordinary end, 0
    // bytes.
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return 0;
    base::lanzar_error_windows(e, ruta_);
  }
  return leidos;
}

void Fichero::escribir(const char* datos, std::size_t n) {
  while (n > 0) {
    // Larger data goes in pieces: 5 GiB takes at least five turns of the loop.
    const DWORD pedir = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    DWORD escritos = 0;
    if (!WriteFile(como_handle(h_), datos, pedir, &escritos, nullptr))
      base::lanzar_error_windows(GetLastError(), ruta_);
    datos += escritos;
    n -= escritos;
  }
}

void Fichero::fechar(int64_t mtime_ns) {
  const uint64_t t = filetime_de_ns(mtime_ns);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  // The null leaves the creation time alone; last access and last write both get the new time.
  if (!SetFileTime(como_handle(h_), nullptr, &ft, &ft)) base::lanzar_error_windows(GetLastError(), ruta_);
}

void Fichero::cerrar() {
  // The handle is forgotten before it is closed, so a failure thrown here does not lead to a
  // second close in the destructor.
  const intptr_t h = std::exchange(h_, -1);
  if (h != -1 && !CloseHandle(como_handle(h))) base::lanzar_error_windows(GetLastError(), ruta_);
}

std::string texto_error_sistema(int codigo) {
  return base::texto_error_windows(static_cast<unsigned long>(codigo));
}

void lanzar_error_sistema(int codigo, const std::string& ruta) {
  base::lanzar_error_windows(static_cast<unsigned long>(codigo), ruta);
}

std::string temporal_nuevo(const std::string& carpeta, const std::string& sufijo) {
  static std::atomic<uint64_t> contador{0};
  // Made once per process and mixed with the process number, so that processes running together
  // start from different values.
  static const uint64_t semilla = (static_cast<uint64_t>(std::random_device{}()) << 32) ^
                                  std::random_device{}() ^ GetCurrentProcessId();
  std::string base_ruta = carpeta;
  if (base_ruta.empty() || (base_ruta.back() != '\\' && base_ruta.back() != '/')) base_ruta += '\\';
  for (int intento = 0;; ++intento) {
    // The shared counter gives each attempt, from whichever thread, its own number. The shift
    // below then folds high bits into the low ones, the part the name is made from.
    uint64_t x = semilla + 0x9E3779B97F4A7C15ULL * contador.fetch_add(1);
    x ^= x >> 31;
    std::string nombre;
    // Each letter uses 5 bits, an index from 0 to 31 into 32 characters, so the eight letters use
    // the low 40 bits.
    for (int i = 0; i < 8; ++i, x >>= 5) nombre += "abcdefghijklmnopqrstuvwxyz012345"[x & 31];
    const std::string ruta = base_ruta + "tresol-" + nombre + sufijo;
    // CREATE_NEW: the name is ours alone, whatever other workers pick.
    const HANDLE h = CreateFileW(ruta_ancha(ruta).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return ruta;
    }
    const DWORD e = GetLastError();
    // Only a taken name is worth another try; a missing folder or a refusal fails at once.
    // Counting from 0, the attempt numbered 100 is the 101st and last.
    if ((e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) || intento == 100)
      throw ErrorTemporal(static_cast<int>(e),
                          "No se ha podido crear un fichero temporal en " + carpeta + ": " +
                              base::texto_error_windows(e),
                          carpeta);
  }
}

// A file already absent counts as removed, so 0 means it is not there now. Widening the path can
// throw, which noexcept would turn into the end of the process; hence the catch, which answers
// with a memory error code.
int quitar_fichero(const std::string& ruta) noexcept {
  try {
    if (DeleteFileW(ruta_ancha(ruta).c_str())) return 0;
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? 0 : static_cast<int>(e);
  } catch (...) {
    return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  }
}

void quitar_fichero_o_fallar(const std::string& ruta) {
  if (const int e = quitar_fichero(ruta)) lanzar_error_sistema(e, ruta);
}

EstadoFichero estado_o_fallar(const std::string& ruta) {
  // Asking only for attributes and sharing everything lets this look at files others have open.
  // The backup flag is what allows a folder to be opened.
  const HANDLE h = CreateFileW(ruta_ancha(ruta).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) base::lanzar_error_windows(GetLastError(), ruta);
  BY_HANDLE_FILE_INFORMATION i{};
  const bool ok = GetFileInformationByHandle(h, &i) != 0;
  // Kept before CloseHandle, which may change it; it means something only when ok is false.
  const DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) base::lanzar_error_windows(e, ruta);
  EstadoFichero r;
  r.st_size = static_cast<int64_t>((static_cast<uint64_t>(i.nFileSizeHigh) << 32) | i.nFileSizeLow);
  r.st_mtime_ns = ns_de_filetime((static_cast<uint64_t>(i.ftLastWriteTime.dwHighDateTime) << 32) |
                                 i.ftLastWriteTime.dwLowDateTime);
  r.st_mtime_seg = static_cast<double>(r.st_mtime_ns) * 1e-9;
  return r;
}

// Asks about the name itself without following a link, so a link whose target is gone has not
// disappeared. Other errors, such as a refused access, also give false: absence must be certain.
bool desaparecido(const std::string& ruta) {
  if (atributos(ruta) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD e = GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

// Opening follows links, so a dangling one does not exist here, and neither does a file that
// cannot be opened. False is therefore weaker than desaparecido being true.
bool existe(const std::string& ruta) {
  const HANDLE h = CreateFileW(ruta_ancha(ruta).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

bool es_carpeta(const std::string& ruta) {
  // Links followed: the handle opens what a link points to.
  const HANDLE h = CreateFileW(ruta_ancha(ruta).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION i{};
  const bool ok = GetFileInformationByHandle(h, &i) != 0;
  CloseHandle(h);
  return ok && (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The directory entry is read without opening the target, so dangling links are recognised too.
// dwReserved0 holds the tag only when the reparse attribute is set, hence the order of the test;
// junctions carry another tag and give false.
bool es_enlace(const std::string& ruta) {
  WIN32_FIND_DATAW d{};
  const HANDLE h = FindFirstFileExW(ruta_ancha(ruta).c_str(), FindExInfoBasic, &d,
                                    FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && d.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

}  // namespace tresol::motor
