/*
 * Creates files that only the current user can open, and writes text into them. Creation reads the
 * user's SID from the process token, builds an access list around it and passes that to
 * CreateFileW, so the file never exists with wider rights. Writing opens the path again and leaves
 * the access list alone. Every handle is held by an owner object that closes it on any exit,
 * including exceptions.
 */
#include <windows.h>

#include <bcrypt.h>

#include <memory>
#include <string>
#include <vector>

#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "basesdatos/fichero_privado.h"

namespace fs = std::filesystem;

namespace tresol::basesdatos {

namespace {

class Asa {
 public:
  explicit Asa(HANDLE h) : h_(h) {}
  Asa(const Asa&) = delete;
  Asa& operator=(const Asa&) = delete;
  ~Asa() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool valida() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
  // Closes early so that the caller can see a failure, which the destructor would swallow. The
  // member is emptied first, so the destructor cannot close the handle a second time; an empty or
  // invalid handle counts as success.
  bool cerrar() {
    const HANDLE h = std::exchange(h_, nullptr);
    return !h || h == INVALID_HANDLE_VALUE || CloseHandle(h);
  }

 private:
  HANDLE h_;
};

// The current user's SID, from the process token.
std::vector<unsigned char> sid_usuario() {
  HANDLE t = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) base::lanzar_error_windows(GetLastError());
  Asa token(t);
  DWORD tam = 0;
  // This first call has no buffer and is expected to fail; it only reports the size needed in tam.
  GetTokenInformation(t, TokenUser, nullptr, 0, &tam);
  std::vector<unsigned char> buf(tam ? tam : 1);
  if (!GetTokenInformation(t, TokenUser, buf.data(), tam, &tam)) base::lanzar_error_windows(GetLastError());
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  // User.Sid points into buf, which dies on return, so the SID is copied out into its own buffer.
  std::vector<unsigned char> r(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(r.size()), r.data(), sid)) base::lanzar_error_windows(GetLastError());
  return r;
}

// A security descriptor whose access list grants the user alone and inherits
// nothing from the folder.
struct SoloUsuario {
  // Declared first so that it is filled before the constructor body sizes the list from it. sd
  // points into acl and sa points at sd, so the object must stay where it was built while it is in
  // use.
  std::vector<unsigned char> sid = sid_usuario();
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR sd{};
  SECURITY_ATTRIBUTES sa{};

  SoloUsuario() {
    // ACCESS_ALLOWED_ACE already counts the first four bytes of the SID, so the sum is slightly
    // generous: a 28-byte SID gives 8 + 12 + 28 = 48 bytes where 44 would do.
    acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + sid.size());
    auto* lista = reinterpret_cast<PACL>(acl.data());
    if (!InitializeAcl(lista, static_cast<DWORD>(acl.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(lista, ACL_REVISION, FILE_ALL_ACCESS, sid.data()) ||
        !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, lista, FALSE) ||
        !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      base::lanzar_error_windows(GetLastError());
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = &sd;
    sa.bInheritHandle = FALSE;
  }
};

std::string letras_al_azar(size_t n) {
  static constexpr char ALFABETO[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> bytes(n);
  if (BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    throw base::ErrorSO(base::TipoErrorSO::otro, 0, "No se pueden generar números aleatorios.");
  std::string r;
  // The terminating null of ALFABETO is left out of the count, leaving 36 characters; a byte of
  // 200 gives 200 % 36 = 20, the letter u.
  for (const unsigned char b : bytes) r += ALFABETO[b % (sizeof ALFABETO - 1)];
  return r;
}

}  // namespace

fs::path crear_fichero_privado(const fs::path& carpeta, std::string_view prefijo, std::string_view extension) {
  SoloUsuario seguridad;
  for (int intento = 0;; ++intento) {
    const fs::path ruta = carpeta / base::ruta_de(std::string(prefijo) + letras_al_azar(8) + std::string(extension));
    // CREATE_NEW never opens what is already there, link or file.
    Asa f(CreateFileW(base::ruta_larga(ruta).c_str(), GENERIC_WRITE, 0, &seguridad.sa, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f.valida()) {
      if (!f.cerrar()) base::lanzar_error_windows(GetLastError(), base::texto_de(ruta));
      return ruta;
    }
    const DWORD e = GetLastError();
    // Only a name that is already taken leads to another try with new letters. Any other error, or
    // the 101st clash, is thrown.
    if ((e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) || intento >= 100)
      base::lanzar_error_windows(e, base::texto_de(ruta));
  }
}

void escribir_fichero_privado(const fs::path& ruta, std::string_view texto) {
  // TRUNCATE_EXISTING keeps the file's access list; a reparse point is opened
  // as itself, never followed.
  Asa f(CreateFileW(base::ruta_larga(ruta).c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f.valida()) base::lanzar_error_windows(GetLastError(), base::texto_de(ruta));
  FILE_ATTRIBUTE_TAG_INFO etiqueta{};
  if (GetFileInformationByHandleEx(f.get(), FileAttributeTagInfo, &etiqueta, sizeof etiqueta) &&
      (etiqueta.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    throw base::ErrorSO(base::TipoErrorSO::otro, 0, "El fichero temporal ha sido sustituido por un enlace.",
                        base::texto_de(ruta));
  size_t hecho = 0;
  while (hecho < texto.size()) {
    // WriteFile takes a 32-bit length, so the text goes out in pieces of at most 1 MiB; hecho
    // advances by what was really written, which may be less than asked.
    const DWORD trozo = static_cast<DWORD>(std::min<size_t>(texto.size() - hecho, 1u << 20));
    DWORD n = 0;
    if (!WriteFile(f.get(), texto.data() + hecho, trozo, &n, nullptr) || n == 0)
      base::lanzar_error_windows(GetLastError(), base::texto_de(ruta));
    hecho += n;
  }
  if (!f.cerrar()) base::lanzar_error_windows(GetLastError(), base::texto_de(ruta));
}

}  // namespace tresol::basesdatos
