// Paths, file status and the walk on Windows: relative names in their
// drive-letter form, listings through FindFirstFileExW with each file's
// status taken from the listing itself.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "base/texto_ruta.h"
#include "motor/ficheros.h"
#include "motor/recorrido.h"
#include "motor/recorrido_interno.h"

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

// ---- What the walk asks of the platform ---------------------------------------------------

namespace recorrido {

namespace {

// Every entry's status comes with the listing.
class CarpetaWindows : public Carpeta {
 public:
  Clase mirar(const std::string&, EstadoFichero&) override { return Clase::OTRA; }
};

Clase clase_de(const WIN32_FIND_DATAW& d) {
  if (es_enlace_simbolico(d.dwFileAttributes, d.dwReserved0)) return Clase::OTRA;
  // A junction is a folder by its own attributes, and is walked.
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Clase::CARPETA;
  return Clase::FICHERO;
}

}  // namespace

std::unique_ptr<Carpeta> abrir(const std::string& ruta, bool, bool& larga) {
  larga = false;
  std::wstring patron = base::ancho(ruta);
  if (patron.size() > LARGO_DIRECTO) patron = ruta_ancha(ruta);
  if (patron.empty() || patron.back() != L'\\') patron += L'\\';
  patron += L'*';
  WIN32_FIND_DATAW d{};
  const HANDLE h = FindFirstFileExW(patron.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch,
                                    nullptr, FIND_FIRST_EX_LARGE_FETCH);
  auto c = std::make_unique<CarpetaWindows>();
  if (h == INVALID_HANDLE_VALUE) {
    // An empty drive root lists nothing at all, not even "." and "..".
    const DWORD e = GetLastError();
    larga = e == ERROR_FILENAME_EXCED_RANGE;
    if (e != ERROR_FILE_NOT_FOUND) return nullptr;
  } else {
    DWORD error = ERROR_NO_MORE_FILES;
    for (;;) {
      const std::wstring_view n = d.cFileName;
      if (n != L"." && n != L"..") {
        const Clase clase = clase_de(d);
        c->entradas.push_back(
            {base::estrecho(n), clase,
             clase == Clase::FICHERO
                 ? estado_de((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow, d.ftLastWriteTime)
                 : EstadoFichero{}});
      }
      if (!FindNextFileW(h, &d)) {
        error = GetLastError();
        break;
      }
    }
    FindClose(h);
    if (error != ERROR_NO_MORE_FILES) return nullptr;  // e.g. a network failure part-way through
  }
  std::sort(c->entradas.begin(), c->entradas.end(),
            [](const Entrada& a, const Entrada& b) { return a.nombre < b.nombre; });
  return c;
}

Clase mirar_origen(std::string& ruta, EstadoFichero& st) {
  if (auto e = estado_fichero(ruta)) {
    st = *e;
    return Clase::FICHERO;
  }
  return es_carpeta(ruta) ? Clase::CARPETA : Clase::OTRA;
}

// Steps 2 to 4 of the relative name.
std::string rel_de(const std::string& absoluta) {
  std::string r = absoluta;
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

}  // namespace recorrido

}  // namespace tresol::motor
