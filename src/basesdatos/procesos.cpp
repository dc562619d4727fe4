/*
 * Turns a script and its JSON input into one PowerShell run, and the run's output back into a JSON
 * value or an error. On the way out the script becomes UTF-16 bytes in Base64 inside an argument
 * vector, which _proceso runs. On the way back the raw bytes are repaired to valid UTF-8, trimmed
 * and cut to their last line before parsing. All the text work rests on one UTF-8 step that
 * reports how far to advance, even over invalid bytes. Nothing here keeps state between calls.
 */
#include "basesdatos/procesos.h"


#include "base/secretos.h"


namespace tresol::basesdatos {

namespace {

// ---- UTF-8 ----------------------------------------------------------------

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one; in
// that case *malos is the length of its longest valid start (at least 1).
size_t secuencia(std::string_view s, size_t i, size_t* malos) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // Limits for the second byte only. The lead bytes E0 and F0 raise the lower one to shut out
  // overlong forms; ED lowers the upper one to shut out surrogates, and F4 to stop at U+10FFFF.
  unsigned char bajo = 0x80, alto = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) bajo = 0xA0;
    if (c == 0xED) alto = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) bajo = 0x90;
    if (c == 0xF4) alto = 0x8F;
  } else {
    *malos = 1;
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    // The size test comes first so that a sequence cut off by the end of the text is never read
    // past it. With E2 82 41 the loop fails at k = 2, so two bytes count as one bad start and 41
    // is read again as a letter.
    if (i + k >= s.size() || b(i + k) < (k == 1 ? bajo : 0x80) || b(i + k) > (k == 1 ? alto : 0xBF)) {
      *malos = k;
      return 0;
    }
  }
  return n;
}

// Code point of the valid UTF-8 sequence of length n at s[i].
char32_t punto(std::string_view s, size_t i, size_t n) {
  // Nothing is checked here: n must come from secuencia for this same position. E2 82 AC gives
  // 2000 | 80 | 2C (hex), which is U+20AC.
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The code points of valid UTF-8 text with their byte offsets.
struct Punto {
  char32_t c;
  size_t desde, hasta;
};
std::vector<Punto> puntos(std::string_view s) {
  std::vector<Punto> r;
  for (size_t i = 0; i < s.size();) {
    size_t malos = 1;
    const size_t n = secuencia(s, i, &malos);
    if (n == 0) {
      // The offsets still cover the original bad bytes, so callers that cut by them return the
      // input unchanged, not the replacement character.
      r.push_back({0xFFFD, i, i + malos});
      i += malos;
    } else {
      r.push_back({punto(s, i, n), i, i + n});
      i += n;
    }
  }
  return r;
}

// U+FEFF is not in this set, so trimming leaves a byte-order mark in place.
bool es_blanco(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool es_fin_de_linea(char32_t c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

std::u16string utf16(std::string_view texto) {
  std::u16string r;
  for (const auto& p : puntos(texto)) {
    if (p.c >= 0x10000) {
      // U+1F600 leaves v = F600 (hex), which splits into D83D and DE00.
      const char32_t v = p.c - 0x10000;
      r += static_cast<char16_t>(0xD800 + (v >> 10));
      r += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      r += static_cast<char16_t>(p.c);
    }
  }
  return r;
}

}  // namespace

std::string utf8_reemplazando(std::string_view bytes) {
  std::string r;
  r.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t malos = 1;
    const size_t n = secuencia(bytes, i, &malos);
    if (n == 0) {
      r += "\xEF\xBF\xBD";
      i += malos;
    } else {
      r.append(bytes.substr(i, n));
      i += n;
    }
  }
  return r;
}

std::string recortar(std::string_view texto) {
  const auto p = puntos(texto);
  size_t a = 0, b = p.size();
  while (a < b && es_blanco(p[a].c)) ++a;
  while (b > a && es_blanco(p[b - 1].c)) --b;
  if (a == b) return "";
  return std::string(texto.substr(p[a].desde, p[b - 1].hasta - p[a].desde));
}

// Text that ends in a line boundary gives "", so trim it first when the last line with content is
// wanted.
std::string ultima_linea(std::string_view texto) {
  const auto p = puntos(texto);
  for (size_t k = p.size(); k > 0; --k)
    if (es_fin_de_linea(p[k - 1].c)) return std::string(texto.substr(p[k - 1].hasta));
  return std::string(texto);
}

// ---- Command lines ----------------------------------------------------------

std::string linea_de_ordenes_windows(const std::vector<std::string>& args) {
  std::string r;
  for (const auto& a : args) {
    if (!r.empty()) r += ' ';
    // An empty argument needs the quotes, or it would vanish from the line.
    const bool comillas = a.empty() || a.find_first_of(" \t") != std::string::npos;
    if (comillas) r += '"';
    size_t barras = 0;
    for (const char c : a) {
      if (c == '\\') {
        ++barras;
      } else if (c == '"') {
        // Backslashes are special only before a quote: each is doubled and one more escapes the
        // quote itself, so \" becomes \\\".
        r.append(barras * 2 + 1, '\\');
        r += '"';
        barras = 0;
      } else {
        r.append(barras, '\\');
        r += c;
        barras = 0;
      }
    }
    r.append(comillas ? barras * 2 : barras, '\\');
    if (comillas) r += '"';
  }
  return r;
}

std::string programa_powershell() {
  if (!ES_WINDOWS && buscar_en_path("powershell.exe").empty() && !buscar_en_path("pwsh").empty())
    return "pwsh";
  return "powershell.exe";
}

std::string _codificar_powershell(const std::string& script) {
  const std::u16string u = utf16(script);
  std::string bytes;
  bytes.reserve(u.size() * 2);
  // Low byte first, written out by hand so the result does not depend on the machine's byte order.
  for (const char16_t c : u) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return base::codificar_base64(bytes);
}

std::vector<std::string> _orden_powershell(const std::string& script) {
  return {programa_powershell(), "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
          "-EncodedCommand", _codificar_powershell(script)};
}

Json _powershell(const std::string& script, const Json& datos, Cancelar cancelar, double timeout) {
  OpcionesProceso op;
  op.entrada = json_python(datos, true);
  op.cancelar = cancelar;
  op.timeout = timeout;
  const ResultadoProceso r = _proceso(_orden_powershell(script), op);
  std::string texto = recortar(utf8_reemplazando(r.out));
  static constexpr std::string_view BOM = "\xEF\xBB\xBF";
  while (texto.compare(0, BOM.size(), BOM) == 0) texto.erase(0, BOM.size());
  if (!texto.empty()) {
    // The script must print its result on a single line: of JSON spread over several lines only
    // the last would be parsed. A valid value is returned whatever the exit status or standard
    // error says.
    Json valor = json_leer(ultima_linea(texto));
    if (!valor.is_discarded()) return valor;
  }
  if (!r.err.empty()) throw ErrorBD(r.err);
  if (!texto.empty()) throw ErrorBD(texto);
  throw ErrorBD("PowerShell terminó con el código " + std::to_string(r.codigo));
}

}  // namespace tresol::basesdatos
