#pragma once
// Protected secrets. Every stored secret is a TextoProtegido, revealed only at
// the moment of use:
//   ""                 no secret
//   "dpapi:" + Base64  Windows: the data protection service's blob, bound to
//                      the Windows user (description "Tresol"); elsewhere it
//                      cannot be revealed and reads back as ""
//   "aesgcm:" + Base64 POSIX: nonce (12) | ciphertext | tag (16) under
//                      AES-256-GCM with the user's own key file; on Windows
//                      an ordinary text
//   "b64:" + Base64    only encoded; read back, never written
//   any other text     the secret itself; read back unchanged, never written
// Prefixes are compared exactly (case-sensitive). Both functions are safe on
// any thread at once and keep no state: the key is read from its file at
// every call.
//
// The key (POSIX only; Windows keeps the user's keys itself): 32 random bytes
// in $XDG_CONFIG_HOME/tresol/clave (by default
// ~/.config/tresol/clave), outside the data folder so that a copy of the data
// folder does not carry it. Folder 0700, file 0600, owned by this user; a key
// file with any other owner or mode is never used. It is created by the first
// cifrar, atomically, so that a race cannot replace a key already in use.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/rutas.h"

namespace tresol::base {

using TextoProtegido = std::string;

inline const char* const MENSAJE_CIFRAR = "No se ha podido cifrar la contraseña (DPAPI).";

// The secret could not be protected (no usable key, no random source...).
// what() is MENSAJE_CIFRAR, or a sentence that names the key file and what
// is wrong with it.
class ErrorCifrado : public std::runtime_error {
 public:
  ErrorCifrado() : std::runtime_error(MENSAJE_CIFRAR) {}
  explicit ErrorCifrado(const std::string& mensaje) : std::runtime_error(mensaje) {}
};

// A stored protected text is damaged: its Base64 or the UTF-8 of the revealed
// bytes does not decode.
class ErrorDescodificar : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Protects a secret. "" for an empty text; a text of blanks is protected like
// any other. The result is plain ASCII. Throws ErrorCifrado.
TextoProtegido cifrar(std::string_view texto);

// Reveals a protected text (see the forms above). "" when it cannot be
// revealed (another user's or computer's key, no key, tampering); throws
// ErrorDescodificar for damaged Base64 or invalid UTF-8.
std::string descifrar(std::string_view texto);

// Standard Base64 (RFC 4648, "=" fill, no line breaks).
std::string codificar_base64(std::string_view bytes);
// Lenient decoding: ASCII characters outside the alphabet are skipped, the
// first complete "=" fill ends the data. Throws ErrorDescodificar for a
// non-ASCII character or an incomplete last group.
std::string descodificar_base64(std::string_view texto);

// Where the key lives by default: $XDG_CONFIG_HOME/tresol/clave when that
// variable holds an absolute path, else <home>/.config/tresol/clave; nullopt
// when there is no home.
std::optional<std::filesystem::path> fichero_clave_por_defecto(const EntornoRutas& entorno);

// The key file in use: the one set with usar_fichero_clave, else the default
// of this process's environment.
std::optional<std::filesystem::path> fichero_clave();
// Sets the key file for the whole process (tests); nullopt goes back to the
// default.
void usar_fichero_clave(std::optional<std::filesystem::path> fichero);

}  // namespace tresol::base
