/*
 * Writes and reads JSON text in the forms the program needs, and decides the truth of a value. The
 * library's own writer gives the compact form; the Python form is built by a recursive walk,
 * because separators and reals differ, and only the remaining scalars and the keys go back to the
 * library. Reading scans the nesting depth first and parses afterwards, with failure reported in
 * the returned value.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdlib>

namespace tresol {

std::string json_texto(const Json& valor) {
  return valor.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Python's repr of a float: shortest round-trip digits, fixed notation for
// decimal exponents from -4 to 15, scientific ("1e-05", "1.5e+16") otherwise.
std::string real_python(double d) {
  // These three words are not JSON: json_leer gives a discarded value for a text that contains
  // them.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // scientific form splits cleanly into digits and exponent: 1.5e+16 becomes "15" and 16.
  auto [fin, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, fin);
  std::string signo;
  if (s[0] == '-') {
    signo = "-";
    s.erase(0, 1);
  }
  const auto e = s.find('e');
  std::string digitos = s.substr(0, e);
  const int exponente = std::atoi(s.c_str() + e + 1);
  digitos.erase(std::remove(digitos.begin(), digitos.end(), '.'), digitos.end());
  const int n = static_cast<int>(digitos.size());
  if (exponente < -4 || exponente >= 16) {
    std::string r = digitos.substr(0, 1);
    if (n > 1) r += "." + digitos.substr(1);
    char exp[16];
    // The exponent has a sign and at least two digits: "1e-05", "1e+100".
    std::snprintf(exp, sizeof exp, "e%c%02d", exponente < 0 ? '-' : '+', std::abs(exponente));
    return signo + r + exp;
  }
  // For 0.00015 the digits are "15" and the exponent -4, so three zeros go in between.
  if (exponente < 0) return signo + "0." + std::string(static_cast<size_t>(-exponente - 1), '0') + digitos;
  const int enteros = exponente + 1;
  // Too few digits to reach the point: 1200.0 has "12" and four integer places, so two zeros and
  // ".0" follow. Zero also ends here, as "0.0". With 12.5, "125" and two places, the digits are
  // split below instead.
  if (n <= enteros) return signo + digitos + std::string(static_cast<size_t>(enteros - n), '0') + ".0";
  return signo + digitos.substr(0, static_cast<size_t>(enteros)) + "." +
         digitos.substr(static_cast<size_t>(enteros));
}

void escribir(const Json& v, bool ascii, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool primero = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!primero) out += ", ";
        primero = false;
        // The key is wrapped as a value so that it gets the same quoting and escapes as any text.
        out += Json(it.key()).dump(-1, ' ', ascii, Json::error_handler_t::replace);
        out += ": ";
        escribir(it.value(), ascii, out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool primero = true;
      for (const auto& e : v) {
        if (!primero) out += ", ";
        primero = false;
        escribir(e, ascii, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::number_float:
      out += real_python(v.get<double>());
      break;
    default:
      out += v.dump(-1, ' ', ascii, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string json_python(const Json& valor, bool ascii) {
  std::string out;
  escribir(valor, ascii, out);
  return out;
}

namespace {

// Exact for valid JSON, which is all that can parse; brackets inside texts
// do not count.
bool demasiado_profundo(const std::string& texto) {
  int nivel = 0;
  bool en_texto = false;
  for (size_t i = 0; i < texto.size(); ++i) {
    const char c = texto[i];
    if (en_texto) {
      if (c == '\\') ++i;
      else if (c == '"') en_texto = false;
    } else if (c == '"') {
      en_texto = true;
    } else if (c == '[' || c == '{') {
      // Level 512 passes; the opening of level 513 stops the scan.
      if (++nivel > PROFUNDIDAD_JSON) return true;
    } else if (c == ']' || c == '}') {
      --nivel;
    }
  }
  return false;
}

}  // namespace

Json json_leer(const std::string& texto) {
  // Must come before the parse, so that a value too deep to handle is never built.
  if (demasiado_profundo(texto)) return Json(Json::value_t::discarded);
  return Json::parse(texto, nullptr, false);
}

// Texts are judged by length alone, so "0" and "false" are true; a list such as [0] is true as
// well.
bool verdadero(const Json& valor) {
  switch (valor.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return valor.get<bool>();
    case Json::value_t::number_integer: return valor.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return valor.get<uint64_t>() != 0;
    case Json::value_t::number_float: return valor.get<double>() != 0.0;  // NaN is true
    // empty() treats texts as scalars (never empty), so look at the text itself.
    case Json::value_t::string: return !valor.get_ref<const std::string&>().empty();
    case Json::value_t::binary: return !valor.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !valor.empty();
  }
  return false;
}

}  // namespace tresol
