/*
 * Turns secrets into stored text and back, and settles which key file applies. cifrar hands a
 * non-empty text to the platform's proteger, while descifrar picks the way back by prefix, asking
 * the platform's revelar_propio about forms not handled here. The platform code in turn calls back
 * into this one for Base64, the UTF-8 check and, on POSIX, the key path. The only state shared
 * between calls is the path set by usar_fichero_clave, guarded by mutex_fichero.
 */
#include "base/secretos.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "base/sistema_interno.h"
#include "base/texto_ruta.h"

namespace fs = std::filesystem;

namespace tresol::base {

namespace {

constexpr std::string_view PREFIJO_DPAPI = "dpapi:";
constexpr std::string_view PREFIJO_B64 = "b64:";

std::mutex mutex_fichero;
// Built on first use. The reference gives no protection by itself, so hold mutex_fichero for as
// long as it is used.
std::optional<fs::path>& fichero_fijado() {
  static std::optional<fs::path> f;
  return f;
}

const unsigned char* sin_signo(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// ---------------------------------------------------------------- UTF-8

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool utf8_valido(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t largo;
    // These bounds apply to the second byte only, where the special cases show: E0 80 80 would be
    // overlong, ED A0 80 would be the surrogate U+D800, and F4 90 80 80 would be U+110000. Later
    // bytes just need 80 to BF.
    unsigned char min = 0x80, max = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) largo = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      largo = 3;
      if (c == 0xE0) min = 0xA0;
      if (c == 0xED) max = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      largo = 4;
      if (c == 0xF0) min = 0x90;
      if (c == 0xF4) max = 0x8F;
    } else {
      return false;
    }
    // Must come before the reads of p[i + 1] and beyond; a sequence cut off by the end is invalid.
    // i < n here, so the subtraction cannot wrap.
    if (n - i < largo) return false;
    if (p[i + 1] < min || p[i + 1] > max) return false;
    for (size_t k = 2; k < largo; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += largo;
  }
  return true;
}

}  // namespace

namespace interno {

std::string texto_utf8(const unsigned char* p, size_t n) {
  if (!utf8_valido(p, n))
    throw ErrorDescodificar("La contraseña guardada está dañada: no es texto UTF-8 válido.");
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace interno

namespace {

constexpr char ALFABETO[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valor_base64(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------- Base64

std::string codificar_base64(std::string_view bytes) {
  std::string r;
  r.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = sin_signo(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four indexes of 6 bits: "Man" is 0x4D616E, giving 19, 22,
    // 5, 46 and so "TWFu".
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    r += ALFABETO[(v >> 18) & 63];
    r += ALFABETO[(v >> 12) & 63];
    r += ALFABETO[(v >> 6) & 63];
    r += ALFABETO[v & 63];
  }
  const size_t resto = bytes.size() - i;
  if (resto > 0) {
    // Absent bytes count as zero bits and "=" marks them: "M" becomes 0x4D0000, indexes 19 and 16,
    // so "TQ==".
    const uint32_t v = (uint32_t{p[i]} << 16) | (resto == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    r += ALFABETO[(v >> 18) & 63];
    r += ALFABETO[(v >> 12) & 63];
    r += resto == 2 ? ALFABETO[(v >> 6) & 63] : '=';
    r += '=';
  }
  return r;
}

std::string descodificar_base64(std::string_view texto) {
  std::string r;
  r.reserve(texto.size() / 4 * 3 + 3);
  int posicion = 0;  // characters of the current group of four
  int rellenos = 0;
  uint32_t acumulado = 0;
  for (const char ch : texto) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) throw ErrorDescodificar("El texto no es Base64 válido: tiene caracteres que no son ASCII.");
    if (c == '=') {
      // A fill that completes the group ends the data; any other is skipped.
      if (posicion >= 2 && posicion + ++rellenos >= 4) return r;
      continue;
    }
    const int v = valor_base64(c);
    if (v < 0) continue;
    // A data character cancels an unfinished fill, so only fills with no data between them add up.
    rellenos = 0;
    acumulado = (acumulado << 6) | static_cast<uint32_t>(v);
    if (++posicion == 1) continue;
    // Each byte is written as soon as its 8 bits are in: "TQ" gives 0x4D0, and dropping the 4
    // spare bits leaves 0x4D. The mask removes bits already written for the group.
    if (posicion == 2) r += static_cast<char>((acumulado >> 4) & 0xFF);
    else if (posicion == 3) r += static_cast<char>((acumulado >> 2) & 0xFF);
    else {
      r += static_cast<char>(acumulado & 0xFF);
      posicion = 0;
      acumulado = 0;
    }
  }
  // Reached when the text ends inside a group: "TQ" without its fill throws, although its byte was
  // already decoded.
  if (posicion != 0) throw ErrorDescodificar("El texto no es Base64 válido: el relleno está incompleto.");
  return r;
}

// ---------------------------------------------------------------- secrets

TextoProtegido cifrar(std::string_view texto) {
  if (texto.empty()) return "";
  return interno::proteger(texto);
}

std::string descifrar(std::string_view texto) {
  if (texto.empty()) return "";
  if (texto.starts_with(PREFIJO_B64)) {
    const std::string bytes = descodificar_base64(texto.substr(PREFIJO_B64.size()));
    return interno::texto_utf8(sin_signo(bytes.data()), bytes.size());
  }
  // nullopt means the prefix is not this platform's, so the checks go on; an empty string means it
  // is but could not be revealed, and is returned as it stands.
  if (auto claro = interno::revelar_propio(texto)) return std::move(*claro);
  // Protected by Windows for a Windows user and out of reach here: the blob
  // itself must never reach a server as a password.
  if (texto.starts_with(PREFIJO_DPAPI)) return "";
  return std::string(texto);
}

// ---------------------------------------------------------------- key location

std::optional<fs::path> fichero_clave_por_defecto(const EntornoRutas& entorno) {
  if (entorno.variable) {
    // An empty or relative value is not absolute, so it falls through to the home folder.
    if (const auto xdg = entorno.variable("XDG_CONFIG_HOME"); xdg && ruta_de(*xdg).is_absolute())
      return ruta_de(*xdg) / "tresol" / "clave";
  }
  if (entorno.casa.empty()) return std::nullopt;
  return entorno.casa / ".config" / "tresol" / "clave";
}

std::optional<fs::path> fichero_clave() {
  {
    std::lock_guard<std::mutex> g(mutex_fichero);
    // The returned copy is made while the lock is still held.
    if (fichero_fijado()) return fichero_fijado();
  }
  EntornoRutas e;
  e.variable = [](const std::string& nombre) -> std::optional<std::string> {
    const char* v = std::getenv(nombre.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
#ifdef _WIN32
  if (const auto perfil = variable_windows("USERPROFILE"); perfil && !perfil->empty()) e.casa = ruta_de(*perfil);
#else
  if (const char* home = std::getenv("HOME"); home && *home) {
    e.casa = home;
  } else {
    passwd pw{};
    passwd* res = nullptr;
    std::vector<char> buf(16384);
    // res stays null when the user has no entry, even on a zero return. pw_dir points into buf, so
    // it is copied into casa before buf goes. The effective user id matches the owner check in
    // leer_clave.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
      e.casa = res->pw_dir;
  }
#endif
  return fichero_clave_por_defecto(e);
}

void usar_fichero_clave(std::optional<fs::path> fichero) {
  std::lock_guard<std::mutex> g(mutex_fichero);
  // Takes effect at the next fichero_clave call; a call that already has its copy goes on with the
  // old path.
  fichero_fijado() = std::move(fichero);
}

}  // namespace tresol::base
