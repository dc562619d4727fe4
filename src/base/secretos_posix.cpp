// Protected secrets: AES-256-GCM under a key file of the user's own.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "base/secretos.h"
#include "base/sistema.h"
#include "base/sistema_interno.h"

namespace fs = std::filesystem;

namespace tresol::base::interno {

namespace {

constexpr std::string_view PREFIJO = "aesgcm:";
constexpr size_t LARGO_CLAVE = 32;
constexpr size_t LARGO_NONCE = 12;
constexpr size_t LARGO_ETIQUETA = 16;

// Bytes that are wiped when they go out of scope.
struct Secreto {
  std::vector<unsigned char> b;
  explicit Secreto(size_t n = 0) : b(n) {}
  ~Secreto() {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  }
  Secreto(const Secreto&) = delete;
  Secreto& operator=(const Secreto&) = delete;
};

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

// ---------------------------------------------------------------- key file

enum class Lectura { lista, falta, inservible };

std::string de_la_clave(const fs::path& fichero) { return "La clave de las contraseñas " + fichero.string(); }

// Reads the key when its file is a regular file of exactly 32 bytes, owned by
// this user and private to it. A link in its place is never followed. For an
// unusable key, `problema` says which file and what is wrong with it.
Lectura leer_clave(const fs::path& fichero, Secreto& clave, std::string* problema = nullptr) {
  const auto mal = [&](const std::string& que) {
    if (problema) *problema = de_la_clave(fichero) + " " + que;
    return Lectura::inservible;
  };
  Descriptor d(::open(fichero.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (d.fd < 0) {
    const int e = errno;
    if (e == ENOENT) {
      if (problema) *problema = de_la_clave(fichero) + " no existe.";
      return Lectura::falta;
    }
    if (e == ELOOP) return mal("es un enlace, y no se usa una clave a la que lleve un enlace.");
    return mal("no se puede abrir: " + texto_errno(e) + ".");
  }
  struct stat st{};
  if (::fstat(d.fd, &st) != 0) return mal("no se puede leer: " + texto_errno(errno) + ".");
  if (!S_ISREG(st.st_mode)) return mal("no es un fichero normal.");
  if (st.st_uid != ::geteuid())
    return mal("es de otro usuario (uid " + std::to_string(st.st_uid) + "), y solo vale una clave propia.");
  if ((st.st_mode & 077) != 0) {
    char modo[8];
    std::snprintf(modo, sizeof modo, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return mal(std::string("no es privada (permisos ") + modo +
               "): otros usuarios podrían leerla o cambiarla. Déjala solo para ti con «chmod 600 " +
               fichero.string() + "».");
  }
  if (st.st_size != static_cast<off_t>(LARGO_CLAVE))
    return mal("está dañada: tiene " + std::to_string(st.st_size) + " bytes y una clave tiene " +
               std::to_string(LARGO_CLAVE) + ".");
  clave.b.assign(LARGO_CLAVE, 0);
  size_t leidos = 0;
  while (leidos < LARGO_CLAVE) {
    const ssize_t n = ::read(d.fd, clave.b.data() + leidos, LARGO_CLAVE - leidos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return mal("no se puede leer entera.");
    leidos += static_cast<size_t>(n);
  }
  return Lectura::lista;
}

// Stored secrets that cannot be revealed leave one line in the log per
// problem, so that an empty password sent to a server is not a mystery.
void avisar_una_vez(const std::string& problema) {
  static std::mutex mutex;
  static std::set<std::string> dichos;
  {
    std::lock_guard l(mutex);
    if (dichos.size() >= 32 || !dichos.insert(problema).second) return;
  }
  std::ostringstream s;
  s << "Las contraseñas guardadas no se pueden leer: " << problema << '\n';
  std::cout << s.str() << std::flush;
}

// Creates every missing folder down to carpeta with mode 0700, and makes sure
// the key's own folder belongs to this user and is private; what is wrong
// otherwise, naming the folder.
std::optional<std::string> preparar_carpeta(const fs::path& carpeta) {
  const std::string nombre = "La carpeta de la clave de las contraseñas " + carpeta.string();
  fs::path actual;
  struct stat st{};
  for (const auto& parte : carpeta) {
    actual /= parte;
    if (::stat(actual.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (::mkdir(actual.c_str(), 0700) != 0 && errno != EEXIST)
      return "No se puede crear la carpeta de la clave de las contraseñas " + actual.string() + ": " +
             texto_errno(errno) + ".";
  }
  if (::stat(carpeta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nombre + " no es una carpeta.";
  if (st.st_uid != ::geteuid()) return nombre + " es de otro usuario (uid " + std::to_string(st.st_uid) + ").";
  if ((st.st_mode & 077) != 0 && ::chmod(carpeta.c_str(), 0700) != 0)
    return nombre + " no se puede dejar solo para ti: " + texto_errno(errno) + ".";
  return std::nullopt;
}

bool escribir_todo(int fd, const unsigned char* datos, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, datos, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    datos += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Puts a new key in place unless one is there already. The key is written
// to a temporary file and then linked (or renamed without replacing) to its
// name, so a key already in use is never replaced, whoever wins a race.
// True when a key file is in place afterwards (ours or another caller's).
bool crear_clave(const fs::path& fichero) {
  Secreto nueva(LARGO_CLAVE);
  std::array<unsigned char, 8> azar{};
  if (RAND_bytes(nueva.b.data(), static_cast<int>(LARGO_CLAVE)) != 1 ||
      RAND_bytes(azar.data(), static_cast<int>(azar.size())) != 1)
    return false;
  std::string nombre = ".clave-";
  for (unsigned char c : azar) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", c);
    nombre += h;
  }
  const fs::path temporal = fichero.parent_path() / nombre;
  {
    Descriptor d(::open(temporal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (d.fd < 0) return false;
    if (!escribir_todo(d.fd, nueva.b.data(), nueva.b.size()) || ::fsync(d.fd) != 0) {
      ::unlink(temporal.c_str());
      return false;
    }
  }
  bool hecho = ::link(temporal.c_str(), fichero.c_str()) == 0;
  int error = hecho ? 0 : errno;
  if (!hecho && error != EEXIST) {
    // File systems without hard links.
    hecho = ::renameat2(AT_FDCWD, temporal.c_str(), AT_FDCWD, fichero.c_str(), RENAME_NOREPLACE) == 0;
    error = hecho ? 0 : errno;
  }
  ::unlink(temporal.c_str());
  if (hecho) {
    Descriptor carpeta(::open(fichero.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (carpeta.fd >= 0) ::fsync(carpeta.fd);
  }
  return hecho || error == EEXIST;  // EEXIST: another caller made it first
}

// The key for cifrar: read, or created when missing. An unusable one fails
// with what is wrong with it.
void clave_para_cifrar(Secreto& clave) {
  const auto fichero = fichero_clave();
  if (!fichero) throw ErrorCifrado();
  if (const auto problema = preparar_carpeta(fichero->parent_path()))
    throw ErrorCifrado("No se ha podido cifrar la contraseña. " + *problema);
  std::string problema;
  Lectura l = leer_clave(*fichero, clave, &problema);
  if (l == Lectura::falta) {
    if (!crear_clave(*fichero)) throw ErrorCifrado();
    l = leer_clave(*fichero, clave, &problema);
  }
  if (l != Lectura::lista) throw ErrorCifrado("No se ha podido cifrar la contraseña. " + problema);
}

// ---------------------------------------------------------------- cipher

struct Contexto {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Contexto() { EVP_CIPHER_CTX_free(c); }
  Contexto(const Contexto&) = delete;
  Contexto& operator=(const Contexto&) = delete;
  Contexto() = default;
};

const unsigned char* sin_signo(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// Reveals our own form; "" when it cannot be revealed.
std::string revelar(std::string_view base64) {
  const std::string datos = descodificar_base64(base64);
  if (datos.size() < LARGO_NONCE + LARGO_ETIQUETA) return "";
  const auto fichero = fichero_clave();
  if (!fichero) return "";
  Secreto clave;
  std::string problema;
  if (leer_clave(*fichero, clave, &problema) != Lectura::lista) {  // never creates a key
    avisar_una_vez(problema);
    return "";
  }

  const unsigned char* nonce = sin_signo(datos.data());
  const unsigned char* cifrado = nonce + LARGO_NONCE;
  const size_t largo = datos.size() - LARGO_NONCE - LARGO_ETIQUETA;
  std::array<unsigned char, LARGO_ETIQUETA> etiqueta{};
  std::copy_n(cifrado + largo, LARGO_ETIQUETA, etiqueta.begin());

  Contexto ctx;
  Secreto claro(largo + 16);
  int n = 0, fin = 0;
  if (!ctx.c || EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(LARGO_NONCE), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.c, nullptr, nullptr, clave.b.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.c, nullptr, &n, sin_signo(PREFIJO.data()), static_cast<int>(PREFIJO.size())) != 1 ||
      EVP_DecryptUpdate(ctx.c, claro.b.data(), &n, cifrado, static_cast<int>(largo)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(LARGO_ETIQUETA), etiqueta.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.c, claro.b.data() + n, &fin) != 1) {
    avisar_una_vez(de_la_clave(*fichero) + " no es la que las protegió, o están dañadas.");
    return "";  // another key or a changed byte
  }
  return texto_utf8(claro.b.data(), static_cast<size_t>(n + fin));
}

}  // namespace

std::string proteger(std::string_view texto) {
  Secreto clave;
  clave_para_cifrar(clave);

  Secreto salida(LARGO_NONCE + texto.size() + 16 + LARGO_ETIQUETA);
  unsigned char* nonce = salida.b.data();
  unsigned char* cifrado = nonce + LARGO_NONCE;
  if (RAND_bytes(nonce, static_cast<int>(LARGO_NONCE)) != 1) throw ErrorCifrado();
  Contexto ctx;
  int n = 0, fin = 0;
  if (!ctx.c || texto.size() > static_cast<size_t>(INT32_MAX) / 2 ||
      EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(LARGO_NONCE), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.c, nullptr, nullptr, clave.b.data(), nonce) != 1 ||
      // The prefix is authenticated too: it names the format.
      EVP_EncryptUpdate(ctx.c, nullptr, &n, sin_signo(PREFIJO.data()), static_cast<int>(PREFIJO.size())) != 1 ||
      EVP_EncryptUpdate(ctx.c, cifrado, &n, sin_signo(texto.data()), static_cast<int>(texto.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.c, cifrado + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(LARGO_ETIQUETA),
                          cifrado + n + fin) != 1)
    throw ErrorCifrado();
  const size_t total = LARGO_NONCE + static_cast<size_t>(n + fin) + LARGO_ETIQUETA;
  return std::string(PREFIJO) +
         codificar_base64(std::string_view(reinterpret_cast<const char*>(salida.b.data()), total));
}

std::optional<std::string> revelar_propio(std::string_view texto) {
  if (!texto.starts_with(PREFIJO)) return std::nullopt;
  return revelar(texto.substr(PREFIJO.size()));
}

}  // namespace tresol::base::interno
