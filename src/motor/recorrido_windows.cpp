// Paths, file status and the walk on Windows: relative names in their
// drive-letter form, listings through FindFirstFileExW with each file's
// status taken from the listing itself.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "base/texto_ruta.h"
#include "motor/ficheros.h"
#include "motor/recorrido.h"
#include "motor/tipos.h"

namespace tresol::motor {

namespace {

// Folders longer than this are listed through the long form.
constexpr size_t LARGO_DIRECTO = 240;

bool empieza(const std::wstring& s, const wchar_t* prefijo) { return s.rfind(prefijo, 0) == 0; }

// The full path of a wide path, as the platform makes it.
std::wstring completa(const std::wstring& w) {
  std::wstring r(std::max<size_t>(w.size() + 300, 512), L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(r.size()), r.data(), nullptr);
    if (n == 0) return w;  // nothing the platform could make of it: leave it as it is
    if (n < r.size()) {
      r.resize(n);
      return r;
    }
    r.resize(n + 1);
  }
}

// Steps 2 to 4 of the relative name, for a path already absolute and normal.
std::string rel_de(std::string r) {
  if (r.rfind("\\\\", 0) == 0) {
    r.erase(0, 2);
  } else {
    const size_t barra = r.find('\\');
    size_t fin_unidad = barra == std::string::npos ? r.size() : barra;
    size_t k = fin_unidad;
    while (k > 0 && r[k - 1] == ':') --k;
    r.erase(k, fin_unidad - k);
  }
  for (char& c : r)
    if (c == '\\') c = '/';
  const size_t a = r.find_first_not_of('/');
  if (a == std::string::npos) return {};
  const size_t b = r.find_last_not_of('/');
  return r.substr(a, b - a + 1);
}

EstadoFichero estado_de(uint64_t tam, const FILETIME& escrito) {
  EstadoFichero e;
  e.st_size = static_cast<int64_t>(tam);
  e.st_mtime_ns =
      ns_de_filetime((static_cast<uint64_t>(escrito.dwHighDateTime) << 32) | escrito.dwLowDateTime);
  e.st_mtime_seg = static_cast<double>(e.st_mtime_ns) * 1e-9;
  return e;
}

bool es_enlace_simbolico(DWORD atributos, DWORD etiqueta) {
  return (atributos & FILE_ATTRIBUTE_REPARSE_POINT) && etiqueta == IO_REPARSE_TAG_SYMLINK;
}

}  // namespace

std::string ruta_absoluta(std::string_view ruta) {
  std::wstring w = base::ancho(ruta);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  // The long form is taken back to the ordinary one, which the full-path
  // rule then normalises.
  if (empieza(w, L"\\\\?\\UNC\\"))
    w = L"\\\\" + w.substr(8);
  else if (empieza(w, L"\\\\?\\"))
    w = w.substr(4);
  if (w.empty()) w = L".";
  std::wstring r = completa(w);
  const bool raiz_unidad = r.size() == 3 && r[1] == L':';
  while (r.size() > 1 && r.back() == L'\\' && !raiz_unidad && !(r.size() == 2 && r[0] == L'\\'))
    r.pop_back();
  return base::estrecho(r);
}

std::string nombre_relativo(std::string_view ruta) { return rel_de(ruta_absoluta(ruta)); }

std::optional<EstadoFichero> estado_fichero(const std::string& ruta) {
  // Links followed: the handle opens what a link points to.
  const HANDLE h = CreateFileW(ruta_ancha(ruta).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION i{};
  const bool ok = GetFileInformationByHandle(h, &i) != 0;
  CloseHandle(h);
  if (!ok || (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  return estado_de((static_cast<uint64_t>(i.nFileSizeHigh) << 32) | i.nFileSizeLow, i.ftLastWriteTime);
}

// ---- The walk -------------------------------------------------------------------------------

struct Recorrido::Estado {
  std::vector<std::string> origenes;
  Exclusiones exclusiones;
  const base::Evento* cancelar;
  std::vector<std::string>* sin_leer;

  size_t siguiente_origen = 0;
  std::vector<std::string> pila;  // folders still to list, the last one next

  // The folder being read: its path, its entries as the listing gave them.
  struct Entrada {
    std::string nombre;
    DWORD atributos;
    DWORD etiqueta;  // reparse tag, when a reparse point
    uint64_t tam;
    FILETIME escrito;
  };
  bool leyendo = false;
  std::string ruta_carpeta;
  std::vector<Entrada> entradas;
  size_t posicion = 0;

  void sin_leer_carpeta(const std::string& ruta) {
    if (sin_leer) sin_leer->push_back(rel_de(ruta));
  }

  // Reads a whole folder; false (and the folder noted) when it cannot.
  bool listar(const std::string& ruta) {
    std::wstring patron = base::ancho(ruta);
    if (patron.size() > LARGO_DIRECTO) patron = ruta_ancha(ruta);
    if (patron.empty() || patron.back() != L'\\') patron += L'\\';
    patron += L'*';
    WIN32_FIND_DATAW d{};
    const HANDLE h = FindFirstFileExW(patron.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch,
                                      nullptr, FIND_FIRST_EX_LARGE_FETCH);
    std::vector<Entrada> lista;
    if (h == INVALID_HANDLE_VALUE) {
      // An empty drive root lists nothing at all, not even "." and "..".
      if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        sin_leer_carpeta(ruta);
        return false;
      }
    } else {
      DWORD error = ERROR_NO_MORE_FILES;
      for (;;) {
        const std::wstring_view n = d.cFileName;
        if (n != L"." && n != L"..")
          lista.push_back({base::estrecho(n), d.dwFileAttributes, d.dwReserved0,
                           (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow,
                           d.ftLastWriteTime});
        if (!FindNextFileW(h, &d)) {
          error = GetLastError();
          break;
        }
      }
      FindClose(h);
      if (error != ERROR_NO_MORE_FILES) {
        sin_leer_carpeta(ruta);  // e.g. a network failure part-way through
        return false;
      }
    }
    // Byte order of the names, as on every platform: the same order whatever
    // file system the folder is on.
    std::sort(lista.begin(), lista.end(),
              [](const Entrada& a, const Entrada& b) { return a.nombre < b.nombre; });
    leyendo = true;
    ruta_carpeta = ruta;
    entradas = std::move(lista);
    posicion = 0;
    return true;
  }

  // The next file of the folder being read; subfolders go on the stack.
  std::optional<ElementoRecorrido> de_la_carpeta() {
    while (posicion < entradas.size()) {
      const Entrada& e = entradas[posicion++];
      std::string ruta = ruta_carpeta;
      if (ruta.back() != '\\') ruta += '\\';
      ruta += e.nombre;
      std::string rel = rel_de(ruta);
      if (exclusiones.excluido(e.nombre, rel)) continue;
      if (es_enlace_simbolico(e.atributos, e.etiqueta)) continue;
      // A junction is a folder by its own attributes, and is walked.
      if (e.atributos & FILE_ATTRIBUTE_DIRECTORY) {
        pila.push_back(std::move(ruta));
        continue;
      }
      return ElementoRecorrido{std::move(ruta), std::move(rel), estado_de(e.tam, e.escrito)};
    }
    leyendo = false;
    entradas.clear();
    posicion = 0;
    return std::nullopt;
  }

  std::optional<ElementoRecorrido> siguiente() {
    for (;;) {
      if (leyendo) {
        if (auto e = de_la_carpeta()) return e;
        continue;
      }
      if (!pila.empty()) {
        if (cancelar && cancelar->puesto()) throw Cancelado();
        std::string ruta = std::move(pila.back());
        pila.pop_back();
        listar(ruta);
        continue;
      }
      if (siguiente_origen >= origenes.size()) return std::nullopt;
      std::string origen = ruta_absoluta(origenes[siguiente_origen++]);
      if (auto st = estado_fichero(origen)) {
        std::string rel = rel_de(origen);
        return ElementoRecorrido{std::move(origen), std::move(rel), *st};
      }
      if (cancelar && cancelar->puesto()) throw Cancelado();
      if (es_carpeta(origen))
        listar(origen);
      else
        sin_leer_carpeta(origen);  // missing, or nothing that can be read
    }
  }
};

Recorrido::Recorrido(std::vector<std::string> origenes, const std::vector<std::string>& patrones,
                     const base::Evento* cancelar, std::vector<std::string>* carpetas_sin_leer)
    : e_(std::make_unique<Estado>()) {
  e_->origenes = std::move(origenes);
  e_->exclusiones = Exclusiones(patrones);
  e_->cancelar = cancelar;
  e_->sin_leer = carpetas_sin_leer;
}

Recorrido::~Recorrido() = default;
Recorrido::Recorrido(Recorrido&&) noexcept = default;
Recorrido& Recorrido::operator=(Recorrido&&) noexcept = default;

std::optional<ElementoRecorrido> Recorrido::siguiente() { return e_->siguiente(); }

Recorrido recorrer(std::vector<std::string> origenes, const std::vector<std::string>& patrones,
                   const base::Evento* cancelar, std::vector<std::string>* carpetas_sin_leer) {
  return Recorrido(std::move(origenes), patrones, cancelar, carpetas_sin_leer);
}

}  // namespace tresol::motor
