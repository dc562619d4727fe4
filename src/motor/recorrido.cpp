/*
 * Walks a list of source files and folders, handing over one file per call and skipping whatever
 * the exclusion patterns match. Names and patterns pass through the same pipeline: UTF-8 is
 * decoded to code points, folded to lower case with one kind of slash, and matched by a small
 * wildcard engine. The walk finishes the folder in hand, then the stack of pending subfolders,
 * then moves to the next origin. Optional helper threads list stacked folders ahead; they share a
 * queue, a counter and each folder's phase with the walk under one mutex. Helpers have to be
 * started before the first folder is stacked.
 */
#include "motor/recorrido.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "motor/recorrido_interno.h"
#include "motor/tipos.h"

namespace tresol::motor {

namespace {

// ---- Text: UTF-8 to code points, lower case ----------------------------------

// A byte that is not part of valid UTF-8 becomes a code point of its own
// (U+DC80..U+DCFF, as file-system names are decoded elsewhere), so every name
// can be matched and no two different names fold to the same text by accident.
std::u32string decodificar(std::string_view s) {
  // The lead byte gives the length, the payload bits and the smallest code point that length may
  // encode; each continuation byte adds six bits. C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
  // 0xE9.
  std::u32string r;
  r.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      r.push_back(b0);
      ++i;
      continue;
    }
    int largo = 0;
    char32_t c = 0;
    char32_t minimo = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      largo = 2, c = b0 & 0x1F, minimo = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      largo = 3, c = b0 & 0x0F, minimo = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      largo = 4, c = b0 & 0x07, minimo = 0x10000;
    }
    // A stray continuation byte or an impossible lead byte leaves largo at 0 and fails here, as
    // does a sequence cut off by the end of the text.
    bool bien = largo > 0 && i + largo <= n;
    for (int k = 1; bien && k < largo; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) bien = false;
      c = (c << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 would give 0, below 0x800), values past the Unicode limit,
    // and encoded surrogates. Without the surrogate test, a decoded character could collide with
    // the marks used for invalid bytes.
    if (bien && (c < minimo || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) bien = false;
    if (bien) {
      r.push_back(c);
      i += largo;
    } else {
      // Only the bad lead byte is consumed, so what follows gets its own chance: C3 41 gives
      // U+DCC3 and then "A".
      r.push_back(0xDC00 + b0);
      ++i;
    }
  }
  return r;
}

// Unicode 14 lower-case mappings as runs: {first, count, delta, step}; the
// code points first, first+step, ... (count of them) map to themselves + delta.
struct Tramo {
  char32_t desde;
  int cuantos;
  int delta;
  // A step of 2 covers alphabets where upper and lower case alternate: {0x100, 24, 1, 2} maps
  // 0x100 to 0x101, 0x102 to 0x103, and so on up to 0x12E.
  int paso;
};
// Must stay sorted by first code point, because minuscula searches it by bisection and examines a
// single run.
constexpr Tramo MINUSCULAS[] = {
    {0x41, 26, 32, 1}, {0xC0, 23, 32, 1}, {0xD8, 7, 32, 1}, {0x100, 24, 1, 2}, {0x132, 3, 1, 2},
    {0x139, 8, 1, 2}, {0x14A, 23, 1, 2}, {0x178, 1, -121, 1}, {0x179, 3, 1, 2}, {0x181, 1, 210, 1},
    {0x182, 2, 1, 2}, {0x186, 1, 206, 1}, {0x187, 1, 1, 1}, {0x189, 2, 205, 1}, {0x18B, 1, 1, 1},
    {0x18E, 1, 79, 1}, {0x18F, 1, 202, 1}, {0x190, 1, 203, 1}, {0x191, 1, 1, 1}, {0x193, 1, 205, 1},
    {0x194, 1, 207, 1}, {0x196, 1, 211, 1}, {0x197, 1, 209, 1}, {0x198, 1, 1, 1},
    {0x19C, 1, 211, 1}, {0x19D, 1, 213, 1}, {0x19F, 1, 214, 1}, {0x1A0, 3, 1, 2},
    {0x1A6, 1, 218, 1}, {0x1A7, 1, 1, 1}, {0x1A9, 1, 218, 1}, {0x1AC, 1, 1, 1}, {0x1AE, 1, 218, 1},
    {0x1AF, 1, 1, 1}, {0x1B1, 2, 217, 1}, {0x1B3, 2, 1, 2}, {0x1B7, 1, 219, 1}, {0x1B8, 1, 1, 1},
    {0x1BC, 1, 1, 1}, {0x1C4, 1, 2, 1}, {0x1C5, 1, 1, 1}, {0x1C7, 1, 2, 1}, {0x1C8, 1, 1, 1},
    {0x1CA, 1, 2, 1}, {0x1CB, 9, 1, 2}, {0x1DE, 9, 1, 2}, {0x1F1, 1, 2, 1}, {0x1F2, 2, 1, 2},
    {0x1F6, 1, -97, 1}, {0x1F7, 1, -56, 1}, {0x1F8, 20, 1, 2}, {0x220, 1, -130, 1},
    {0x222, 9, 1, 2}, {0x23A, 1, 10795, 1}, {0x23B, 1, 1, 1}, {0x23D, 1, -163, 1},
    {0x23E, 1, 10792, 1}, {0x241, 1, 1, 1}, {0x243, 1, -195, 1}, {0x244, 1, 69, 1},
    {0x245, 1, 71, 1}, {0x246, 5, 1, 2}, {0x370, 2, 1, 2}, {0x376, 1, 1, 1}, {0x37F, 1, 116, 1},
    {0x386, 1, 38, 1}, {0x388, 3, 37, 1}, {0x38C, 1, 64, 1}, {0x38E, 2, 63, 1}, {0x391, 17, 32, 1},
    {0x3A3, 9, 32, 1}, {0x3CF, 1, 8, 1}, {0x3D8, 12, 1, 2}, {0x3F4, 1, -60, 1}, {0x3F7, 1, 1, 1},
    {0x3F9, 1, -7, 1}, {0x3FA, 1, 1, 1}, {0x3FD, 3, -130, 1}, {0x400, 16, 80, 1},
    {0x410, 32, 32, 1}, {0x460, 17, 1, 2}, {0x48A, 27, 1, 2}, {0x4C0, 1, 15, 1}, {0x4C1, 7, 1, 2},
    {0x4D0, 48, 1, 2}, {0x531, 38, 48, 1}, {0x10A0, 38, 7264, 1}, {0x10C7, 1, 7264, 1},
    {0x10CD, 1, 7264, 1}, {0x13A0, 80, 38864, 1}, {0x13F0, 6, 8, 1}, {0x1C90, 43, -3008, 1},
    {0x1CBD, 3, -3008, 1}, {0x1E00, 75, 1, 2}, {0x1E9E, 1, -7615, 1}, {0x1EA0, 48, 1, 2},
    {0x1F08, 8, -8, 1}, {0x1F18, 6, -8, 1}, {0x1F28, 8, -8, 1}, {0x1F38, 8, -8, 1},
    {0x1F48, 6, -8, 1}, {0x1F59, 4, -8, 2}, {0x1F68, 8, -8, 1}, {0x1F88, 8, -8, 1},
    {0x1F98, 8, -8, 1}, {0x1FA8, 8, -8, 1}, {0x1FB8, 2, -8, 1}, {0x1FBA, 2, -74, 1},
    {0x1FBC, 1, -9, 1}, {0x1FC8, 4, -86, 1}, {0x1FCC, 1, -9, 1}, {0x1FD8, 2, -8, 1},
    {0x1FDA, 2, -100, 1}, {0x1FE8, 2, -8, 1}, {0x1FEA, 2, -112, 1}, {0x1FEC, 1, -7, 1},
    {0x1FF8, 2, -128, 1}, {0x1FFA, 2, -126, 1}, {0x1FFC, 1, -9, 1}, {0x2126, 1, -7517, 1},
    {0x212A, 1, -8383, 1}, {0x212B, 1, -8262, 1}, {0x2132, 1, 28, 1}, {0x2160, 16, 16, 1},
    {0x2183, 1, 1, 1}, {0x24B6, 26, 26, 1}, {0x2C00, 48, 48, 1}, {0x2C60, 1, 1, 1},
    {0x2C62, 1, -10743, 1}, {0x2C63, 1, -3814, 1}, {0x2C64, 1, -10727, 1}, {0x2C67, 3, 1, 2},
    {0x2C6D, 1, -10780, 1}, {0x2C6E, 1, -10749, 1}, {0x2C6F, 1, -10783, 1}, {0x2C70, 1, -10782, 1},
    {0x2C72, 1, 1, 1}, {0x2C75, 1, 1, 1}, {0x2C7E, 2, -10815, 1}, {0x2C80, 50, 1, 2},
    {0x2CEB, 2, 1, 2}, {0x2CF2, 1, 1, 1}, {0xA640, 23, 1, 2}, {0xA680, 14, 1, 2}, {0xA722, 7, 1, 2},
    {0xA732, 31, 1, 2}, {0xA779, 2, 1, 2}, {0xA77D, 1, -35332, 1}, {0xA77E, 5, 1, 2},
    {0xA78B, 1, 1, 1}, {0xA78D, 1, -42280, 1}, {0xA790, 2, 1, 2}, {0xA796, 10, 1, 2},
    {0xA7AA, 1, -42308, 1}, {0xA7AB, 1, -42319, 1}, {0xA7AC, 1, -42315, 1}, {0xA7AD, 1, -42305, 1},
    {0xA7AE, 1, -42308, 1}, {0xA7B0, 1, -42258, 1}, {0xA7B1, 1, -42282, 1}, {0xA7B2, 1, -42261, 1},
    {0xA7B3, 1, 928, 1}, {0xA7B4, 8, 1, 2}, {0xA7C4, 1, -48, 1}, {0xA7C5, 1, -42307, 1},
    {0xA7C6, 1, -35384, 1}, {0xA7C7, 2, 1, 2}, {0xA7D0, 1, 1, 1}, {0xA7D6, 2, 1, 2},
    {0xA7F5, 1, 1, 1}, {0xFF21, 26, 32, 1}, {0x10400, 40, 40, 1}, {0x104B0, 36, 40, 1},
    {0x10570, 11, 39, 1}, {0x1057C, 15, 39, 1}, {0x1058C, 7, 39, 1}, {0x10594, 2, 39, 1},
    {0x10C80, 51, 64, 1}, {0x118A0, 32, 32, 1}, {0x16E40, 32, 32, 1}, {0x1E900, 34, 34, 1},
};

// ASCII is answered without the table; anything else is looked up in the one run that could
// contain it. 0x102 falls in the run at 0x100 with d = 2, an exact step and index 1 of 24, so it
// becomes 0x103.
char32_t minuscula(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // The last run that starts at or before c.
  const Tramo* fin = std::end(MINUSCULAS);
  const Tramo* t = std::upper_bound(std::begin(MINUSCULAS), fin, c,
                                    [](char32_t x, const Tramo& r) { return x < r.desde; });
  if (t == std::begin(MINUSCULAS)) return c;
  --t;
  const char32_t d = c - t->desde;
  // Leaves alone the characters between steps and those past the end of the run: 0x101 has d = 1,
  // not a multiple of 2, and 0xD7 has d = 23 in a run of 23.
  if (d % t->paso != 0 || d / t->paso >= static_cast<char32_t>(t->cuantos)) return c;
  // Signed arithmetic, since delta may be negative: 0x178 - 121 = 0xFF.
  return static_cast<char32_t>(static_cast<int64_t>(c) + t->delta);
}

// Lower case, the same in every locale, and "/" as "\".
std::u32string plegar(const std::u32string& s) {
  std::u32string r;
  r.reserve(s.size());
  for (char32_t c : s) {
    // The table maps one code point to one, so this mapping to two is done by hand; the folded
    // text can therefore be longer than the original.
    if (c == 0x130) {  // capital I with dot: "i" and a combining dot
      r.push_back(U'i');
      r.push_back(0x307);
    } else if (c == U'/') {
      // Patterns and paths are both folded, so either slash in one matches either slash in the
      // other. The backslash has no escaping role in compilar.
      r.push_back(U'\\');
    } else {
      r.push_back(minuscula(c));
    }
  }
  return r;
}

std::u32string plegar(std::string_view s) { return plegar(decodificar(s)); }

// Used to trim exclusion patterns; besides spaces it takes in line breaks, no-break spaces and the
// separators 0x1C to 0x1F.
bool es_blanco(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// ---- Wildcards ----------------------------------------------------------------

struct Pieza {
  // Every kind except ESTRELLA stands for exactly one code point, which is what lets casar get by
  // with a single backtracking position.
  enum Tipo { LITERAL, UNO, ESTRELLA, CONJUNTO };
  explicit Pieza(Tipo t, char32_t caracter = 0) : tipo(t), c(caracter) {}
  Tipo tipo;
  char32_t c;
  bool negado = false;
  std::vector<std::pair<char32_t, char32_t>> rangos;  // CONJUNTO

  bool encaja(char32_t x) const {
    switch (tipo) {
      case LITERAL:
        return x == c;
      case UNO:
        return true;
      case CONJUNTO: {
        bool dentro = false;
        for (const auto& [lo, hi] : rangos) {
          if (x >= lo && x <= hi) {
            dentro = true;
            break;
          }
        }
        // A set whose ranges are all empty matches nothing, and its negation matches any
        // character: "[z-a]" against "[!z-a]".
        return dentro != negado;
      }
      // casar handles the star before it asks encaja, so this answer does not affect a match.
      case ESTRELLA:
        break;
    }
    return false;
  }
};

// A folded pattern as tokens. "[" without its "]" stands for itself; "]" right
// after "[" or "[!" is a member; "a-z" is a range and a reversed one is empty;
// a "-" at either end of a set is a member.
std::vector<Pieza> compilar(const std::u32string& p) {
  std::vector<Pieza> r;
  const size_t n = p.size();
  size_t i = 0;
  while (i < n) {
    const char32_t c = p[i++];
    if (c == U'*') {
      // Consecutive stars mean the same as one and are merged.
      if (r.empty() || r.back().tipo != Pieza::ESTRELLA) r.emplace_back(Pieza::ESTRELLA);
    } else if (c == U'?') {
      r.emplace_back(Pieza::UNO);
    } else if (c == U'[') {
      // Looks for the closing bracket first, without consuming anything. The two skips let "]" be
      // a member when it comes first, so "[]a]" is a set of "]" and "a".
      size_t j = i;
      if (j < n && p[j] == U'!') ++j;
      if (j < n && p[j] == U']') ++j;
      while (j < n && p[j] != U']') ++j;
      if (j >= n) {
        r.emplace_back(Pieza::LITERAL, U'[');
        // i still points just after the bracket, so the rest is read as ordinary tokens: "[ab"
        // becomes the literals "[", "a" and "b".
        continue;
      }
      Pieza s(Pieza::CONJUNTO);
      size_t k = i;
      if (p[k] == U'!') {
        s.negado = true;
        ++k;
      }
      while (k < j) {
        // The upper end must lie inside the set, so in "[a-]" both characters are plain members.
        // In "[a-c-e]" the range a-c is taken first, then "-" and "e" on their own.
        if (k + 2 < j && p[k + 1] == U'-') {
          if (p[k] <= p[k + 2]) s.rangos.emplace_back(p[k], p[k + 2]);
          k += 3;
        } else {
          s.rangos.emplace_back(p[k], p[k]);
          ++k;
        }
      }
      r.push_back(std::move(s));
      i = j + 1;
    } else {
      r.emplace_back(Pieza::LITERAL, c);
    }
  }
  return r;
}

// The whole text against the tokens; "*" backtracks to its last position only,
// which is enough for single-character tokens and never takes exponential time.
bool casar(const std::vector<Pieza>& p, const std::u32string& t) {
  // With "*.tmp" and "a.tmp.tmp", the star first takes "a" and the tokens run out after the first
  // ".tmp". The match then goes back to just after the star, which takes one character more each
  // time, until the last ".tmp" ends together with the text.
  size_t pi = 0, ti = 0;
  size_t estrella = std::u32string::npos, marca = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi].tipo == Pieza::ESTRELLA) {
      estrella = pi++;
      marca = ti;
    } else if (pi < p.size() && p[pi].encaja(t[ti])) {
      ++pi;
      ++ti;
    } else if (estrella != std::u32string::npos) {
      pi = estrella + 1;
      // marca is where the text after the star was last tried; moving it forward one place gives
      // the star one more character.
      ti = ++marca;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].tipo == Pieza::ESTRELLA) ++pi;
  // The text is used up here; tokens left over, other than trailing stars, mean no match. An empty
  // text therefore matches only an empty pattern or one made of stars.
  return pi == p.size();
}

}  // namespace

// ---- Exclusion patterns ---------------------------------------------------------

struct Exclusiones::Lista {
  // One pattern ready to match: compiled once so that a walk does not parse it again for every
  // entry.
  struct Patron {
    std::vector<Pieza> piezas;
    bool con_barra;
  };
  std::vector<Patron> patrones;
  bool alguno_con_barra = false;
};

// Trims, folds and compiles each pattern, keeping their order. The list is built aside and then
// stored in lista_.
Exclusiones::Exclusiones(const std::vector<std::string>& patrones) {
  auto lista = std::make_shared<Lista>();
  for (const auto& texto : patrones) {
    std::u32string p = decodificar(texto);
    size_t a = 0, b = p.size();
    while (a < b && es_blanco(p[a])) ++a;
    while (b > a && es_blanco(p[b - 1])) --b;
    // A blank pattern is dropped rather than compiled to an empty token list.
    if (a == b) continue;
    p = p.substr(a, b - a);
    // Has to be tested before folding, which turns "/" into "\".
    const bool con_barra = p.find(U'/') != std::u32string::npos;
    lista->patrones.push_back({compilar(plegar(p)), con_barra});
    lista->alguno_con_barra = lista->alguno_con_barra || con_barra;
  }
  lista_ = std::move(lista);
}

bool Exclusiones::excluido(std::string_view nombre, std::string_view ruta_rel) const {
  if (!lista_ || lista_->patrones.empty()) return false;
  const std::u32string n = plegar(nombre);
  std::optional<std::u32string> r;
  for (const auto& p : lista_->patrones) {
    if (casar(p.piezas, n)) return true;
    if (p.con_barra) {
      // The path is folded at most once per call, and not at all if no pattern with a slash is
      // reached.
      if (!r) r = plegar(ruta_rel);
      if (casar(p.piezas, *r)) return true;
    }
  }
  return false;
}

// Compiles all the patterns on each call; for many names, keep one Exclusiones object instead.
bool excluido(std::string_view nombre, std::string_view ruta_rel,
              const std::vector<std::string>& patrones) {
  return Exclusiones(patrones).excluido(nombre, ruta_rel);
}

// The pattern must cover the whole text, and unlike exclusion patterns it is not trimmed.
bool coincide(std::string_view texto, std::string_view patron) {
  return casar(compilar(plegar(patron)), plegar(texto));
}

std::u32string plegado(std::string_view texto) { return plegar(texto); }

// Compares exactly, case included, with INDICE and with INDICE stripped of SUFIJO. The strict size
// test keeps an index name equal to the suffix from reserving the empty name.
bool nombre_reservado(std::string_view rel) {
  const std::string_view indice = INDICE;
  const std::string_view sufijo = SUFIJO;
  return rel == indice ||
         (indice.size() > sufijo.size() && indice.ends_with(sufijo) &&
          rel == indice.substr(0, indice.size() - sufijo.size()));
}

// Applies the same two steps the walk applies to an origin, so both give the same name for the
// same path.
std::string nombre_relativo(std::string_view ruta) { return recorrido::rel_de(ruta_absoluta(ruta)); }

// ---- The walk -------------------------------------------------------------------------------

namespace {

// The relative name comes from the origin as given, even when the file has to be read through
// another path; e.leer is set only in that case.
ElementoRecorrido de_origen(const std::string& origen, std::string leer, const EstadoFichero& st) {
  ElementoRecorrido e{origen, recorrido::rel_de(origen), st};
  if (leer != origen) e.leer = std::move(leer);
  return e;
}

}  // namespace

// Gives nothing for a folder, a missing path or anything else not classed as a file. Exclusion
// patterns play no part.
std::optional<ElementoRecorrido> fichero_de_origen(std::string_view ruta) {
  const std::string origen = ruta_absoluta(ruta);
  std::string leer = origen;
  EstadoFichero st;
  if (recorrido::mirar_origen(leer, st) != recorrido::Clase::FICHERO) return std::nullopt;
  return de_origen(origen, std::move(leer), st);
}

// The walk's state, kept on the heap so that its address survives a move of Recorrido; the helpers
// hold a pointer to it. The stack, the folder being read and the output lists belong to the thread
// that calls siguiente. The mutex guards por_hacer, adelantadas, parar and every folder's fase.
struct Recorrido::Estado {
  std::vector<std::string> origenes;
  Exclusiones exclusiones;
  // Borrowed, like the two lists below; each may be null and otherwise must outlive the walk.
  const base::Evento* cancelar;
  std::vector<std::string>* sin_leer;
  std::vector<std::string>* largas;

  // A folder waiting on the stack; with helpers, maybe listed ahead.
  struct Pendiente {
    std::string ruta;
    // ESPERA means nobody has begun the folder. While it is EN_CURSO the helper alone touches the
    // other fields; once the walk has seen HECHA under the mutex, they are the walk's.
    enum class Fase { ESPERA, EN_CURSO, HECHA } fase = Fase::ESPERA;
    bool fallo = false;  // the helper could not do it: the walk does it again
    bool larga = false;
    std::unique_ptr<recorrido::Carpeta> carpeta;
  };

  size_t siguiente_origen = 0;
  std::vector<std::shared_ptr<Pendiente>> pila;  // folders still to list, the last one next

  // The folder being read, and where we are in it.
  std::unique_ptr<recorrido::Carpeta> carpeta;
  std::string ruta_carpeta;
  size_t posicion = 0;
  bool anotada = false;  // already in sin_leer

  // Helpers list the folders of the stack ahead of the walk, the next ones
  // first, and look at their entries; at most ADELANTO of them wait done.
  static constexpr size_t ADELANTO = 64;
  std::mutex mutex;
  std::condition_variable hay_trabajo;
  std::condition_variable hecho;
  std::vector<std::shared_ptr<Pendiente>> por_hacer;  // not begun, the last one next
  size_t adelantadas = 0;                             // begun or done, not yet taken
  bool parar = false;
  std::vector<std::thread> ayudantes;

  // Helpers must be joined before the mutex and queues are destroyed. One that is in the middle of
  // a folder finishes it first, so this can block for that long; folders still waiting are
  // abandoned.
  ~Estado() {
    {
      std::lock_guard<std::mutex> g(mutex);
      parar = true;
    }
    hay_trabajo.notify_all();
    for (auto& h : ayudantes) h.join();
  }

  // Call it while the stack is empty: apilar puts folders in por_hacer only if helpers exist, and
  // listar_siguiente expects to find a waiting folder there.
  void adelantar(int hilos) {
    for (int i = 0; i < hilos; ++i) {
      try {
        ayudantes.emplace_back([this] { ayudar(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers, or none: the walk lists the rest itself
      }
    }
  }

  void ayudar() {
    pthread_setname_np(pthread_self(), "listado");
    for (;;) {
      std::shared_ptr<Pendiente> p;
      {
        std::unique_lock<std::mutex> g(mutex);
        hay_trabajo.wait(g, [&] { return parar || (!por_hacer.empty() && adelantadas < ADELANTO); });
        if (parar) return;
        // Takes from the same end as the walk does, so the folder needed soonest is listed first.
        p = std::move(por_hacer.back());
        por_hacer.pop_back();
        p->fase = Pendiente::Fase::EN_CURSO;
        ++adelantadas;
      }
      try {
        p->carpeta = recorrido::abrir(p->ruta, false, p->larga);
        // What each entry is; the walk still tests the patterns first, so
        // what it says of an excluded entry is never used.
        if (p->carpeta)
          for (auto& e : p->carpeta->entradas)
            if (e.clase == recorrido::Clase::POR_VER) e.clase = p->carpeta->mirar(e.nombre, e.st);
      } catch (...) {
        // An exception leaving the thread would end the process. The partial listing is dropped
        // and the walk repeats the folder, so a lasting error comes up in the caller's thread.
        p->carpeta.reset();
        p->fallo = true;
      }
      {
        std::lock_guard<std::mutex> g(mutex);
        // Setting the phase under the mutex is what publishes carpeta, larga and fallo to the
        // walk. A null carpeta without fallo means the folder could not be opened.
        p->fase = Pendiente::Fase::HECHA;
      }
      hecho.notify_all();
    }
  }

  void apilar(std::string ruta) {
    auto p = std::make_shared<Pendiente>();
    p->ruta = std::move(ruta);
    pila.push_back(p);
    // Without helpers the stack alone is enough, and no lock is taken.
    if (ayudantes.empty()) return;
    {
      std::lock_guard<std::mutex> g(mutex);
      por_hacer.push_back(std::move(p));
    }
    hay_trabajo.notify_one();
  }

  void sin_leer_carpeta(const std::string& ruta) {
    if (sin_leer) sin_leer->push_back(recorrido::rel_de(ruta));
  }

  // Takes a folder listed (or not, when `c` is null); false when it could not be.
  bool tomar(const std::string& ruta, std::unique_ptr<recorrido::Carpeta> c, bool larga) {
    // A null folder leaves carpeta empty, so siguiente simply goes on with the stack.
    carpeta = std::move(c);
    if (!carpeta) {
      sin_leer_carpeta(ruta);
      // Long folders are noted by their full path, while sin_leer receives relative names.
      if (larga && largas) largas->push_back(ruta);
      return false;
    }
    ruta_carpeta = ruta;
    posicion = 0;
    anotada = false;
    return true;
  }

  // Opens and reads a whole folder; false (and the folder noted) when it cannot.
  bool listar(const std::string& ruta, bool es_origen) {
    bool larga = false;
    auto c = recorrido::abrir(ruta, es_origen, larga);
    return tomar(ruta, std::move(c), larga);
  }

  // The next folder of the stack, listed by a helper or here.
  void listar_siguiente() {
    std::shared_ptr<Pendiente> p = std::move(pila.back());
    pila.pop_back();
    if (!ayudantes.empty()) {
      bool aqui = false;
      {
        std::unique_lock<std::mutex> g(mutex);
        // Not begun yet: waiting for a helper could take longer than listing it here. The check
        // and the removal share one lock, so no helper can pick it up in between.
        if (p->fase == Pendiente::Fase::ESPERA) {
          aqui = true;
          // Searches from the end, where the newest folders are; base() - 1 turns the reverse
          // iterator into a forward one to the same element.
          por_hacer.erase(std::find(por_hacer.rbegin(), por_hacer.rend(), p).base() - 1);
        } else {
          hecho.wait(g, [&] { return p->fase == Pendiente::Fase::HECHA; });
          // Frees a place under ADELANTO; the notification below wakes a helper that was held back
          // by that limit.
          --adelantadas;
        }
      }
      hay_trabajo.notify_one();
      // After a helper's failure control falls through to listar, which does the folder again from
      // scratch.
      if (!aqui && !p->fallo) {
        tomar(p->ruta, std::move(p->carpeta), p->larga);
        return;
      }
    }
    listar(p->ruta, false);
  }

  // The next file of the folder being read; subfolders go on the stack.
  std::optional<ElementoRecorrido> de_la_carpeta() {
    using recorrido::Clase;
    // posicion advances before an entry is handled, so the next call resumes just after the file
    // returned.
    while (posicion < carpeta->entradas.size()) {
      const recorrido::Entrada& e = carpeta->entradas[posicion++];
      std::string ruta = ruta_carpeta;
      // A root folder already ends in the separator, and a second one would alter the path.
      if (ruta.back() != recorrido::SEPARADOR) ruta += recorrido::SEPARADOR;
      ruta += e.nombre;
      std::string rel = recorrido::rel_de(ruta);
      // Comes before any look at the entry, so an excluded one is never reported as unreadable. An
      // excluded folder is not stacked, which leaves out everything under it.
      if (exclusiones.excluido(e.nombre, rel)) continue;
      EstadoFichero st = e.st;
      const Clase clase = e.clase == Clase::POR_VER ? carpeta->mirar(e.nombre, st) : e.clase;
      switch (clase) {
        case Clase::CARPETA:
          // Subfolders wait until this folder's files have been handed over; the last one stacked
          // is then visited first.
          apilar(std::move(ruta));
          break;
        case Clase::FICHERO:
          return ElementoRecorrido{std::move(ruta), std::move(rel), st};
        case Clase::ILEGIBLE:
          // The folder cannot really be read, and its contents must not look
          // deleted.
          if (!anotada) {
            // It is the containing folder that is noted, once, however many of its entries cannot
            // be read.
            sin_leer_carpeta(ruta_carpeta);
            anotada = true;
          }
          break;
        case Clase::OTRA:
        case Clase::POR_VER:
          break;
      }
    }
    // An empty result here means the end of this folder, not of the walk; siguiente carries on
    // with the stack.
    carpeta.reset();
    posicion = 0;
    return std::nullopt;
  }

  // Cancellation is checked before each folder is listed, not between files of a folder, so a
  // caller handling many files needs its own check. Nothing is returned only when the folder, the
  // stack and the origins are all used up.
  std::optional<ElementoRecorrido> siguiente() {
    for (;;) {
      if (carpeta) {
        if (auto e = de_la_carpeta()) return e;
        continue;
      }
      if (!pila.empty()) {
        if (cancelar && cancelar->puesto()) throw Cancelado();
        listar_siguiente();
        continue;
      }
      if (siguiente_origen >= origenes.size()) return std::nullopt;
      const std::string origen = ruta_absoluta(origenes[siguiente_origen++]);
      std::string leer = origen;
      EstadoFichero st;
      const recorrido::Clase clase = recorrido::mirar_origen(leer, st);
      // Origins are not tested against the patterns: one named explicitly is walked even if its
      // own name would be excluded.
      if (clase == recorrido::Clase::FICHERO)
        return de_origen(origen, std::move(leer), st);
      if (cancelar && cancelar->puesto()) throw Cancelado();
      if (clase == recorrido::Clase::CARPETA)
        listar(origen, true);
      else
        sin_leer_carpeta(origen);  // missing, or nothing that can be read
    }
  }
};

// Compiles the patterns but does not touch the disk; origins are first looked at in siguiente.
Recorrido::Recorrido(std::vector<std::string> origenes, const std::vector<std::string>& patrones,
                     const base::Evento* cancelar, std::vector<std::string>* carpetas_sin_leer,
                     std::vector<std::string>* carpetas_largas)
    : e_(std::make_unique<Estado>()) {
  e_->origenes = std::move(origenes);
  e_->exclusiones = Exclusiones(patrones);
  e_->cancelar = cancelar;
  e_->sin_leer = carpetas_sin_leer;
  e_->largas = carpetas_largas;
}

// Defaulted here, where Estado is a complete type, as its unique_ptr needs in order to delete it.
Recorrido::~Recorrido() = default;
Recorrido::Recorrido(Recorrido&&) noexcept = default;
// Assigning over a walk destroys its old state, which stops and joins that walk's helpers.
Recorrido& Recorrido::operator=(Recorrido&&) noexcept = default;

// A walk that has been moved from has no state and must not be asked for files.
std::optional<ElementoRecorrido> Recorrido::siguiente() { return e_->siguiente(); }

void Recorrido::adelantar(int hilos) { e_->adelantar(hilos); }

Recorrido recorrer(std::vector<std::string> origenes, const std::vector<std::string>& patrones,
                   const base::Evento* cancelar, std::vector<std::string>* carpetas_sin_leer,
                   std::vector<std::string>* carpetas_largas) {
  return Recorrido(std::move(origenes), patrones, cancelar, carpetas_sin_leer, carpetas_largas);
}

}  // namespace tresol::motor
