/*
 * Checks typed paths and lists folders for the interface's file browser. A typed text goes through
 * preparar_ruta, which cleans it, expands its variables and normalises it, and comprobar_ruta then
 * asks the system what it names and answers with its kind or a reason. listar_carpeta answers an
 * empty path with the starting points; for a folder it collects Entrada records, sorts them with
 * folders first and cuts the list to its limit. The path functions work on text under the
 * EstiloRuta they are given, so the rules of both systems can run on either one, while mirar and
 * the directory reading have one version per platform.
 */
#include "server/fs.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/blancos.h"
#include "base/texto_ruta.h"
#include "server/errores.h"

#ifndef _WIN32
// POSIX leaves it to the program to declare this variable.
extern char** environ;
#endif

namespace tresol::server {

namespace {

const char* const MOTIVO_INCOMPLETA = "Escribe la ruta completa, por ejemplo C:\\Datos\\Facturas.";
const char* const MOTIVO_SIN_FICHERO = "No existe esa carpeta ni ese fichero.";
const char* const MOTIVO_SIN_RUTA = "No existe esa ruta. Revisa que esté bien escrita.";
const char* const NO_EXISTE = "Esa carpeta no existe.";
const char* const SIN_PERMISO = "No hay permiso para ver esa carpeta.";

// Under POSIX rules a backslash is an ordinary character of a file name, so it separates nothing
// there.
bool es_sep(char c, EstiloRuta e) { return c == '/' || (e == EstiloRuta::windows && c == '\\'); }

// ---------------------------------------------------------------------------
// UTF-8 decoding: one code point per step; a byte that does not start a valid
// sequence stands for itself as U+DC80..U+DCFF, so every text decodes.

struct Paso {
  // The length is the number of bytes consumed. It is at least 1, so a loop that adds it always
  // moves forward.
  char32_t cp;
  std::size_t largo;
};

// The index must lie inside the text. For example, the bytes C3 A9 give 3 from the first and 0x29
// from the second, and (3 << 6) | 0x29 is U+00E9.
Paso decodificar(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const auto suelto = Paso{static_cast<char32_t>(0xDC00 + c), 1};
  if (c < 0x80) return {c, 1};
  std::size_t n;
  char32_t cp;
  char32_t minimo;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, minimo = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, minimo = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, minimo = 0x10000;
  } else {
    return suelto;
  }
  // When a sequence is cut short or broken, only its first byte is taken as a stray one; the bytes
  // after it are decoded in their own turn.
  if (i + n > s.size()) return suelto;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return suelto;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < minimo || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return suelto;
  return {cp, n};
}

// Blanks at the ends are those of every typed text.
using base::sin_blancos;

// ---------------------------------------------------------------------------
// Lower-casing with the platform's Unicode tables.

#ifdef _WIN32
// One code point as UTF-16; 0 units for one that has none.
int a_utf16(char32_t c, wchar_t (&u)[2]) {
  // Above U+FFFF the value is split into two units: U+1F600 leaves 0xF600, whose upper bits give
  // D83D and whose lower ten bits give DE00.
  if (c >= 0xD800 && c <= 0xDFFF) return 0;
  if (c < 0x10000) {
    u[0] = static_cast<wchar_t>(c);
    return 1;
  }
  c -= 0x10000;
  u[0] = static_cast<wchar_t>(0xD800 + (c >> 10));
  u[1] = static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
  return 2;
}

// The code point mapped by the system's invariant case tables, when it maps
// to one code point.
char32_t mapear(char32_t c, DWORD como) {
  wchar_t u[2];
  const int n = a_utf16(c, u);
  if (n == 0) return c;
  wchar_t r[4];
  const int m = LCMapStringEx(LOCALE_NAME_INVARIANT, como, u, n, r, 4, nullptr, nullptr, 0);
  // A failed call returns 0 and matches neither test, so the character comes back unchanged, as it
  // does when the result is not exactly one code point.
  if (m == 1 && (r[0] < 0xD800 || r[0] > 0xDFFF)) return r[0];
  if (m == 2 && r[0] >= 0xD800 && r[0] <= 0xDBFF && r[1] >= 0xDC00 && r[1] <= 0xDFFF)
    return 0x10000 + ((static_cast<char32_t>(r[0]) - 0xD800) << 10) + (r[1] - 0xDC00);
  return c;
}

char32_t minuscula(char32_t c) { return mapear(c, LCMAP_LOWERCASE); }

bool con_caja(char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (mapear(c, LCMAP_LOWERCASE) != c || mapear(c, LCMAP_UPPERCASE) != c) return true;
  // A cased letter without a counterpart is not caught by the mappings, so the character type
  // table is asked as well. It classifies single UTF-16 units, hence the test for n == 1.
  wchar_t u[2];
  const int n = a_utf16(c, u);
  WORD tipo[2] = {};
  return n == 1 && GetStringTypeW(CT_CTYPE1, u, 1, tipo) && (tipo[0] & (C1_UPPER | C1_LOWER));
}
#else
// Created once, on first use, and kept for the life of the process. If the system lacks this
// locale the null is kept too, and the callers fall back to ASCII letters.
locale_t locale_unicode() {
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return l;
}

char32_t minuscula(char32_t c) {
  // These values stand for stray bytes, not letters, and must reach the sort key unchanged.
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  if (const locale_t l = locale_unicode())
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l));
  return c < 0x80 && c >= 'A' && c <= 'Z' ? c + 32 : c;
}

bool con_caja(char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  const locale_t l = locale_unicode();
  if (!l) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  const auto w = static_cast<wint_t>(c);
  // The class tests alone are not enough: a titlecase letter may be in neither class and still
  // have another form, which the two mappings reveal.
  return iswupper_l(w, l) || iswlower_l(w, l) || towlower_l(w, l) != w || towupper_l(w, l) != w;
}
#endif

// Marks that a word's letters may hold without ending the word.
bool ignorable(char32_t c) {
  return (c >= 0x300 && c <= 0x36F) || c == '\'' || c == '.' || c == ':' || c == 0xAD ||
         c == 0xB7 || c == 0x2019;
}

// Capital sigma: final form at the end of a word, as full lower-casing does.
bool sigma_final(const std::u32string& t, std::size_t i) {
  // A cased letter must come before and none may follow, with ignorable marks skipped on both
  // sides. In "ΣΑΣ" the first sigma has nothing before it and becomes σ, while the last becomes ς;
  // a sigma standing alone becomes σ.
  bool antes = false;
  // The test happens before the decrement, so with i at 0 the body does not run and no index below
  // the start is read.
  for (std::size_t k = i; k-- > 0;) {
    if (ignorable(t[k])) continue;
    antes = con_caja(t[k]);
    break;
  }
  if (!antes) return false;
  for (std::size_t k = i + 1; k < t.size(); ++k) {
    if (ignorable(t[k])) continue;
    return !con_caja(t[k]);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Roots

// Length of the drive part of a Windows path: "C:", "\\server\share" (or
// "\\server" alone), or 0.
std::size_t largo_unidad(std::string_view p) {
  const auto sep = [](char c) { return c == '\\' || c == '/'; };
  // A third separator in a row rules out a server name. In "\\srv\datos\x" the drive part is
  // "\\srv\datos", 11 characters.
  if (p.size() >= 3 && sep(p[0]) && sep(p[1]) && !sep(p[2])) {
    std::size_t servidor = 2;
    while (servidor < p.size() && !sep(p[servidor])) ++servidor;
    if (servidor >= p.size()) return p.size();
    std::size_t recurso = servidor + 1;
    while (recurso < p.size() && !sep(p[recurso])) ++recurso;
    // With an empty share name, as in "\\srv\\x", only the server counts and the length is 5.
    return recurso == servidor + 1 ? servidor : recurso;
  }
  if (p.size() >= 2 && p[1] == ':') return 2;
  return 0;
}

// Empty parts are kept, so "a//b" gives "a", "" and "b", and an empty text gives one empty part.
// resolver drops them later.
std::vector<std::string> partes(std::string_view s, char sep) {
  std::vector<std::string> r;
  std::size_t i = 0;
  while (true) {
    const std::size_t j = s.find(sep, i);
    r.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return r;
}

// "." and empty parts go; ".." removes the part before it, and at the root
// (con_raiz) it goes too.
std::vector<std::string> resolver(const std::vector<std::string>& entrada, bool con_raiz) {
  std::vector<std::string> r;
  for (const auto& p : entrada) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // A ".." that was kept cannot be cancelled by the next one. For a relative path "a/../../b"
      // gives "../b" and "../../a" stays as it is; below a root "/a/../../b" gives "/b".
      if (!r.empty() && r.back() != "..") {
        r.pop_back();
        continue;
      }
      if (r.empty() && con_raiz) continue;
    }
    r.push_back(p);
  }
  return r;
}

std::string unir(const std::vector<std::string>& p, char sep) {
  std::string r;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i) r += sep;
    r += p[i];
  }
  return r;
}

// ---------------------------------------------------------------------------
// File system

// What a path is, links followed.
struct Ficha {
  // On POSIX both flags stay false for things such as devices and sockets, which callers then
  // treat as neither folder nor file.
  bool carpeta = false;
  bool fichero = false;  // a regular file
  int64_t tam = 0;
  double mtime = 0;
};

#ifdef _WIN32
double segundos_de(const FILETIME& t) {
  // Windows counts steps of 100 nanoseconds from 1601. Subtracting the steps up to 1970 and
  // dividing by ten million gives Unix seconds with a fraction.
  const uint64_t pasos = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (static_cast<double>(pasos) - 116444736000000000.0) / 1e7;
}

// false for a failure and for a text holding a NUL (which would name another path).
bool mirar(const std::string& ruta, Ficha& f) {
  if (ruta.empty() || ruta.find('\0') != std::string::npos) return false;
  const std::wstring w = base::ancho(ruta);
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d)) return false;
  // The attribute call describes a link itself, not its target. Ordinary entries are answered from
  // this one call, and only reparse points need the file opened below.
  if (!(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    f.carpeta = d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    f.fichero = !f.carpeta;
    f.tam = static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
    f.mtime = segundos_de(d.ftLastWriteTime);
    return true;
  }
  // A link: what it leads to.
  const HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // The open above follows the link because it does not ask for the reparse point itself, and its
  // backup-semantics flag is what lets a folder be opened. A link whose target is gone fails here.
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION i{};
  const bool bien = GetFileInformationByHandle(h, &i);
  // The handle is closed before the result is tested, so neither outcome leaves it open.
  CloseHandle(h);
  if (!bien) return false;
  f.carpeta = i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  f.fichero = !f.carpeta;
  f.tam = static_cast<int64_t>((static_cast<uint64_t>(i.nFileSizeHigh) << 32) | i.nFileSizeLow);
  f.mtime = segundos_de(i.ftLastWriteTime);
  return true;
}

// The long form of a folder written with short 8.3 names; the path itself
// when the system cannot give one within 1024 characters.
std::string forma_larga_de_carpeta(const std::string& ruta) {
  wchar_t bufer[1024];
  const DWORD n = GetLongPathNameW(base::ancho(ruta).c_str(), bufer, 1024);
  if (n == 0 || n >= 1024) return ruta;
  return base::estrecho(std::wstring_view(bufer, n));
}

[[noreturn]] void fallo_listado(unsigned long codigo, const std::string& ruta) {
  // Denied access gets a readable message; other codes go on as system errors that carry the path.
  if (codigo == ERROR_ACCESS_DENIED) throw ErrorApi(SIN_PERMISO, 400);
  base::lanzar_error_windows(codigo, ruta);
}
#else
// false for a failure and for a text holding a NUL (which would name another path).
bool mirar(const std::string& ruta, Ficha& f) {
  if (ruta.find('\0') != std::string::npos) return false;
  struct stat st {};
  // stat follows links, so a broken link fails here. An empty path fails too, which is why this
  // version has no test of its own for it.
  if (::stat(ruta.c_str(), &st) != 0) return false;
  f.carpeta = S_ISDIR(st.st_mode);
  f.fichero = S_ISREG(st.st_mode);
  f.tam = static_cast<int64_t>(st.st_size);
  f.mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  return true;
}

// No short names here: a folder's long form is the path itself.
std::string forma_larga_de_carpeta(const std::string& ruta) { return ruta; }

[[noreturn]] void fallo_listado(int codigo, const std::string& ruta) {
  // Either code can mean a refusal, so both get the readable message.
  if (codigo == EACCES || codigo == EPERM) throw ErrorApi(SIN_PERMISO, 400);
  throw base::error_so(codigo, ruta);
}
#endif

bool es_carpeta(const std::string& ruta) {
  Ficha f;
  return mirar(ruta, f) && f.carpeta;
}

// One row of a listing before it becomes JSON. The sort key is stored with it so that it is
// computed once per entry and not at each comparison. For folders the size and time stay 0.
struct Entrada {
  std::string nombre;
  bool carpeta = false;
  int64_t tam = 0;
  double mtime = 0;
  std::u32string clave;
};

// The choice goes by name alone, not by file attributes: "$RECYCLE.BIN" is left out on either
// system, while a name such as ".config" is shown.
bool oculta(const std::string& nombre) {
  return nombre == "." || nombre == ".." || nombre.starts_with('$') ||
         nombre == "System Volume Information";
}

}  // namespace

// ---------------------------------------------------------------------------

std::string limpiar_ruta(std::string_view texto) {
  // Blanks go first so that quotes come to the ends, then the quotes, then the blanks that were
  // inside them: a copied text like  "C:\Datos "  gives C:\Datos. Quotes in the middle stay.
  std::string_view s = sin_blancos(texto);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(sin_blancos(s));
}

std::optional<std::string> variable_de_entorno(const std::string& nombre) {
  // Such names cannot name a variable, and a NUL would cut the name short and find a different
  // one.
  if (nombre.empty() || nombre.find('=') != std::string::npos ||
      nombre.find('\0') != std::string::npos)
    return std::nullopt;
#ifdef _WIN32
  return base::variable_windows(nombre);
#else
  // An exact match wins, because names here may differ only in case. Failing that, the scan below
  // ignores the case of ASCII letters, so "%path%" finds PATH; with several candidates the first
  // in the environment is taken.
  if (const char* v = std::getenv(nombre.c_str())) return std::string(v);
  const auto igual = [](char a, char b) {
    const auto baja = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return baja(a) == baja(b);
  };
  for (char** e = environ; e && *e; ++e) {
    const std::string_view par(*e);
    const auto i = par.find('=');
    // The equal length is also what keeps the comparison below within the name part of the entry.
    if (i == std::string_view::npos || i != nombre.size()) continue;
    if (std::equal(nombre.begin(), nombre.end(), par.begin(), igual))
      return std::string(par.substr(i + 1));
  }
  return std::nullopt;
#endif
}

std::string expandir_variables(std::string_view s, const BuscarVariable& buscar) {
  if (s.find('$') == std::string_view::npos && s.find('%') == std::string_view::npos)
    return std::string(s);
  // An empty name is not looked up, so the text is written back as typed: a lone "$" stays "$" and
  // "${}" stays "${}".
  const auto valor = [&](const std::string& nombre) -> std::optional<std::string> {
    if (nombre.empty()) return std::nullopt;
    return buscar(nombre);
  };
  const auto es_de_nombre = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  };
  std::string r;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // A stretch in single quotes is copied with its quotes and without expansion: with A set to x,
    // "'$A'/$A" gives "'$A'/x". An opening quote without a partner shields the rest of the text.
    if (c == '\'') {
      const std::size_t fin = s.find('\'', i + 1);
      const std::size_t hasta = fin == std::string_view::npos ? s.size() : fin + 1;
      r.append(s.substr(i, hasta - i));
      i = hasta;
    } else if (c == '%') {
      // A doubled sign stands for the sign itself, so "100%%" gives "100%".
      if (i + 1 < s.size() && s[i + 1] == '%') {
        r += '%';
        i += 2;
        continue;
      }
      const std::size_t fin = s.find('%', i + 1);
      // Without a closing sign the rest is copied as it stands, including any "$" names in it, and
      // the scan ends.
      if (fin == std::string_view::npos) {
        r.append(s.substr(i));
        break;
      }
      const std::string nombre(s.substr(i + 1, fin - i - 1));
      // An unknown name is put back with its signs, so the user sees what was not resolved. A
      // value that is found is appended and not scanned again, so variables cannot expand each
      // other endlessly.
      r += valor(nombre).value_or("%" + nombre + "%");
      i = fin + 1;
    } else if (c == '$') {
      if (i + 1 < s.size() && s[i + 1] == '$') {
        r += '$';
        i += 2;
      } else if (i + 1 < s.size() && s[i + 1] == '{') {
        // A missing closing brace is treated like a missing "%": the rest stays as typed.
        const std::size_t fin = s.find('}', i + 2);
        if (fin == std::string_view::npos) {
          r.append(s.substr(i));
          break;
        }
        const std::string nombre(s.substr(i + 2, fin - i - 2));
        r += valor(nombre).value_or("${" + nombre + "}");
        i = fin + 1;
      } else {
        // The name runs as far as letters, digits, "_" and "-" reach, so "$A-B" looks up "A-B" and
        // not "A".
        std::size_t fin = i + 1;
        while (fin < s.size() && es_de_nombre(s[fin])) ++fin;
        const std::string nombre(s.substr(i + 1, fin - i - 1));
        r += valor(nombre).value_or("$" + nombre);
        i = fin;
      }
    } else {
      r += c;
      ++i;
    }
  }
  return r;
}

std::string completar_unidad(std::string ruta, EstiloRuta estilo) {
  // To Windows "C:" alone means the current folder of that drive; the backslash makes it the root.
  if (estilo == EstiloRuta::windows && ruta.size() == 2 && ruta[1] == ':') ruta += '\\';
  return ruta;
}

bool ruta_completa(std::string_view ruta, EstiloRuta estilo) {
  if (ruta.empty()) return false;
  if (estilo == EstiloRuta::posix) return ruta.front() == '/';
  // A leading separator is enough on Windows, which admits "\\srv\datos" and also "\Datos".
  // "C:Datos" is refused, since it depends on the drive's current folder.
  if (es_sep(ruta.front(), estilo)) return true;
  return ruta.size() >= 3 && ruta[1] == ':' && es_sep(ruta[2], estilo);
}

std::string normalizar_ruta(std::string_view ruta, EstiloRuta estilo) {
  if (estilo == EstiloRuta::posix) {
    // Several leading slashes become one. "/a/./b/../c" gives "/a/c", and a path that cancels out,
    // such as "a/..", gives ".".
    const bool absoluta = !ruta.empty() && ruta.front() == '/';
    const std::string cuerpo = unir(resolver(partes(ruta, '/'), absoluta), '/');
    const std::string r = (absoluta ? "/" : "") + cuerpo;
    return r.empty() ? "." : r;
  }
  // Paths with these prefixes are returned exactly as written, so this test has to come before the
  // slashes are replaced.
  if (ruta.starts_with("\\\\?\\") || ruta.starts_with("\\\\.\\")) return std::string(ruta);
  std::string s(ruta);
  std::replace(s.begin(), s.end(), '/', '\\');
  const std::size_t d = largo_unidad(s);
  std::string prefijo = s.substr(0, d);
  std::string_view resto = std::string_view(s).substr(d);
  // The root backslash moves into the prefix and repeated ones are dropped. "C:/a//../b" becomes
  // the prefix "C:\" and the body "b", giving "C:\b".
  if (!resto.empty() && resto.front() == '\\') {
    prefijo += '\\';
    while (!resto.empty() && resto.front() == '\\') resto.remove_prefix(1);
  }
  // Without a root the leading ".." parts must stay: "C:..\x" is relative to the drive's current
  // folder and is not shortened to "C:x".
  const bool con_raiz = !prefijo.empty() && prefijo.back() == '\\';
  const std::string cuerpo = unir(resolver(partes(resto, '\\'), con_raiz), '\\');
  if (prefijo.empty() && cuerpo.empty()) return ".";
  return prefijo + cuerpo;
}

RutaEscrita preparar_ruta(std::string_view texto, EstiloRuta estilo, const BuscarVariable& buscar) {
  // Expansion comes before the completeness test, so a path that starts with a variable holding a
  // full path is accepted. Cleaning comes first of all, so blanks or quotes inside a variable's
  // value are not stripped.
  std::string s = completar_unidad(expandir_variables(limpiar_ruta(texto), buscar), estilo);
  // An incomplete path goes back expanded but not normalised, close to what the user typed.
  if (!ruta_completa(s, estilo)) return {false, std::move(s)};
  return {true, completar_unidad(normalizar_ruta(s, estilo), estilo)};
}

std::string carpeta_de_arriba(std::string_view ruta, EstiloRuta estilo) {
  // The drive part is set aside so that the search for separators cannot cut into a server or
  // share name. "C:\a\b" gives "C:\a", "C:\a" gives "C:\" and a bare name gives "".
  const std::size_t d = estilo == EstiloRuta::windows ? largo_unidad(ruta) : 0;
  const std::string_view unidad = ruta.substr(0, d);
  const std::string_view p = ruta.substr(d);
  std::size_t i = p.size();
  while (i > 0 && !es_sep(p[i - 1], estilo)) --i;
  std::string_view cabeza = p.substr(0, i);
  std::size_t fin = cabeza.size();
  while (fin > 0 && es_sep(cabeza[fin - 1], estilo)) --fin;
  if (fin > 0) cabeza = cabeza.substr(0, fin);  // only separators: the root stays
  return std::string(unidad) + std::string(cabeza);
}

std::string padre_de(std::string_view ruta, EstiloRuta estilo) {
  std::string_view s = ruta;
  while (!s.empty() && es_sep(s.back(), estilo)) s.remove_suffix(1);
  // Trailing separators had to go first, or the folder above "/a/" would come out as "/a" itself.
  std::string arriba = carpeta_de_arriba(s, estilo);
  // A root is its own parent and answers "", the path for which listar_carpeta shows the starting
  // points. "C:\" is cut to "C:", whose upper folder is again "C:".
  if (arriba.empty() || arriba == s) return "";
  if (estilo == EstiloRuta::windows && arriba.size() == 2 && arriba[1] == ':') arriba += '\\';
  return arriba;
}

std::string unir_ruta(std::string_view carpeta, std::string_view nombre, EstiloRuta estilo) {
  std::string r(carpeta);
  // A folder that already ends in a separator, as a root does, gets no second one: "/" and "etc"
  // give "/etc".
  const bool termina = !r.empty() && (es_sep(r.back(), estilo) ||
                                      (estilo == EstiloRuta::windows && r.back() == ':'));
  if (!termina) r += estilo == EstiloRuta::windows ? '\\' : '/';
  r.append(nombre);
  return r;
}

std::u32string clave_orden(std::string_view nombre) {
  // The whole name is decoded before any letter is lowered, because the form of a sigma depends on
  // the characters on both sides of it. Accents are kept, so "é" (E9) sorts after "z" (7A), and
  // digits compare one by one, so "10" comes before "9".
  std::u32string t;
  for (std::size_t i = 0; i < nombre.size();) {
    const Paso p = decodificar(nombre, i);
    t.push_back(p.cp);
    i += p.largo;
  }
  std::u32string r;
  r.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == 0x130) {  // capital I with dot: i and a combining dot
      r.push_back(U'i');
      r.push_back(0x307);
    } else if (t[i] == 0x3A3) {
      r.push_back(sigma_final(t, i) ? 0x3C2 : 0x3C3);
    } else {
      r.push_back(minuscula(t[i]));
    }
  }
  return r;
}

std::string nombre_unidad(const base::FichaUnidad& u, EstiloRuta estilo) {
  // A drive "C" without a label reads "Disco (C:)" in the Windows style; the other style leaves
  // out the colon.
  const std::string nombre = u.etiqueta.empty() ? "Disco" : u.etiqueta;
  return nombre + " (" + u.letra + (estilo == EstiloRuta::windows ? ":)" : ")");
}

Json comprobar_ruta(std::string_view texto) {
  // Whatever the outcome, the answer carries the prepared path, so the interface can show what the
  // typed text was taken to mean.
  const RutaEscrita r = preparar_ruta(texto, ESTILO_NATIVO, variable_de_entorno);
  if (!r.completa)
    return Json{{"existe", false}, {"ruta", r.ruta}, {"motivo", MOTIVO_INCOMPLETA}};
  Ficha f;
  // Something that exists but is neither a folder nor a regular file falls through and is answered
  // as not existing.
  if (mirar(r.ruta, f)) {
    if (f.carpeta)
      return Json{{"existe", true}, {"ruta", forma_larga_de_carpeta(r.ruta)}, {"tipo", "carpeta"}};
    if (f.fichero)
      return Json{{"existe", true}, {"ruta", r.ruta}, {"tipo", "fichero"}, {"tam", f.tam}};
  }
  // The reason depends on the folder above: if it exists only the last name is wrong, otherwise
  // the path itself needs checking.
  const std::string arriba = carpeta_de_arriba(r.ruta, ESTILO_NATIVO);
  const bool hay_carpeta = !arriba.empty() && es_carpeta(arriba);
  return Json{{"existe", false},
              {"ruta", r.ruta},
              {"motivo", hay_carpeta ? MOTIVO_SIN_FICHERO : MOTIVO_SIN_RUTA}};
}

Json puntos_de_partida(const std::vector<base::FichaUnidad>& unidades, const Json& carpetas) {
  Json lista = Json::array();
  for (const auto& u : unidades)
    lista.push_back(Json{{"nombre", nombre_unidad(u, ESTILO_NATIVO)},
                         {"ruta", u.ruta},
                         {"tipo", "unidad"},
                         {"subtipo", u.tipo},
                         {"libre", u.libre},
                         {"total", u.total}});
  // Each favourite is put at the front, so they all stand before the drives, in the reverse of the
  // order in which the map yields them.
  if (carpetas.is_object())
    for (const auto& [nombre, ruta] : carpetas.items())
      lista.insert(lista.begin(), Json{{"nombre", nombre}, {"ruta", ruta}, {"tipo", "favorita"}});
  return lista;
}

Json listar_carpeta(const std::string& ruta) {
  // The null parent marks the top of the tree. It differs from the "" that a root folder gets,
  // which leads back to this list.
  if (ruta.empty())
    return Json{{"ruta", ""},
                {"padre", nullptr},
                {"elementos", puntos_de_partida(base::unidades(), base::carpetas_usuario())}};
  // Tested beforehand so that a missing folder, or a file, gets its own message. A folder that
  // vanishes after this point is reported by the listing's error path.
  if (!es_carpeta(ruta)) throw ErrorApi(NO_EXISTE, 400);

  std::vector<Entrada> entradas;
#ifdef _WIN32
  {
    WIN32_FIND_DATAW d;
    // The basic level leaves out the short 8.3 names, which are not used here, and the large fetch
    // asks for more entries per request, which helps with big folders.
    const HANDLE h = FindFirstFileExW(base::ancho(unir_ruta(ruta, "*", EstiloRuta::windows)).c_str(),
                                      FindExInfoBasic, &d, FindExSearchNameMatch, nullptr,
                                      FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD c = GetLastError();
      // Other folders at least hold "." and "..", but a drive root has neither, so finding nothing
      // is an empty listing there and not a failure.
      if (c != ERROR_FILE_NOT_FOUND) fallo_listado(c, ruta);  // an empty drive root
    } else {
      // Closes the search on every way out, including the exceptions thrown while entries are
      // read.
      const std::unique_ptr<void, BOOL (*)(HANDLE)> cierre(h, &FindClose);
      do {
        std::string nombre = base::estrecho(d.cFileName);
        if (oculta(nombre)) continue;
        Entrada en;
        // The search data describe the link itself, so its target is looked up. A link to a folder
        // is then listed and sorted as a folder.
        if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
          Ficha f;
          if (!mirar(unir_ruta(ruta, nombre, EstiloRuta::windows), f)) continue;  // a broken link
          en.carpeta = f.carpeta;
          en.tam = f.tam;
          en.mtime = f.mtime;
        } else {
          en.carpeta = d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
          en.tam = static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
          en.mtime = segundos_de(d.ftLastWriteTime);
        }
        if (en.carpeta) en.tam = 0, en.mtime = 0;
        // The key has to be built before the name is moved away in the next step.
        en.clave = clave_orden(nombre);
        en.nombre = std::move(nombre);
        entradas.push_back(std::move(en));
      } while (FindNextFileW(h, &d));
      // FindNextFileW returns false both at the end and on a failure, and only the error code
      // tells them apart. It must be read before another system call can change it.
      if (const DWORD c = GetLastError(); c != ERROR_NO_MORE_FILES) fallo_listado(c, ruta);
    }
  }
#else
  {
    // The directory is closed on every way out, exceptions included; a null pointer is not passed
    // to closedir.
    const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(ruta.c_str()), &::closedir);
    if (!d) fallo_listado(errno, ruta);
    // Entries are examined relative to the open directory, so no full path is built for each one
    // and the lookup stays in this folder even if it is renamed meanwhile.
    const int fd = ::dirfd(d.get());
    while (true) {
      // readdir returns null both at the end and on a failure, and only a failure sets errno. It
      // is cleared before each call because fstatat may have left a value from the previous entry.
      errno = 0;
      const dirent* e = ::readdir(d.get());
      if (!e) {
        if (errno != 0) fallo_listado(errno, ruta);
        break;
      }
      std::string nombre = e->d_name;
      if (oculta(nombre)) continue;
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, 0) != 0) continue;  // a broken link, a vanished entry
      Entrada en;
      en.carpeta = S_ISDIR(st.st_mode);
      if (!en.carpeta) {
        en.tam = static_cast<int64_t>(st.st_size);
        en.mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
      }
      // As in the Windows branch, the key is taken before the name is moved.
      en.clave = clave_orden(nombre);
      en.nombre = std::move(nombre);
      entradas.push_back(std::move(en));
    }
  }
#endif
  // The system's own order is by name; the listing keeps it among equal keys.
  std::sort(entradas.begin(), entradas.end(),
            [](const Entrada& a, const Entrada& b) { return a.nombre < b.nombre; });
  // This sort must be stable to keep the name order made above: "Datos" and "datos" share one key,
  // and "Datos" stays first because its first byte is lower.
  std::stable_sort(entradas.begin(), entradas.end(), [](const Entrada& a, const Entrada& b) {
    if (a.carpeta != b.carpeta) return a.carpeta;
    return a.clave < b.clave;
  });

  Json elementos = Json::array();
  // The cut comes after sorting, so what remains is the start of the ordered list; in a very large
  // folder files are dropped before folders.
  const std::size_t n = std::min(entradas.size(), MAX_ELEMENTOS);
  for (std::size_t i = 0; i < n; ++i) {
    const Entrada& en = entradas[i];
    const std::string camino = unir_ruta(ruta, en.nombre, ESTILO_NATIVO);
    // Folders answer null for size and time, so the zeros held in their records do not pass for
    // real values.
    if (en.carpeta)
      elementos.push_back(Json{{"nombre", en.nombre},
                               {"ruta", camino},
                               {"tipo", "carpeta"},
                               {"tam", nullptr},
                               {"mtime", nullptr}});
    else
      elementos.push_back(Json{{"nombre", en.nombre},
                               {"ruta", camino},
                               {"tipo", "fichero"},
                               {"tam", en.tam},
                               {"mtime", en.mtime}});
  }
  return Json{{"ruta", ruta}, {"padre", padre_de(ruta, ESTILO_NATIVO)}, {"elementos", std::move(elementos)}};
}

}  // namespace tresol::server
