/*
 * Lets the tests steer stub programs and see how they were called. A global test environment puts
 * the stub folder first on PATH; an Escenario then writes its JSON to a file, announces the path
 * in an environment variable that child processes inherit, and reads back the calls logged there.
 * The rest are helpers to set and remove variables, to check that a file is open to its user
 * alone, and to recognise Wine.
 */
#include "stubs.h"

#include <vector>

#include "comun/wine.h"

#include <cstdlib>
#include <fstream>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#else
#include <sys/stat.h>
#endif

#include "base/texto_ruta.h"

namespace tresol::pruebas {

namespace {

// Puts the stub folder first on PATH before any test (and any thread) runs.
class EntornoStubs : public ::testing::Environment {
 public:
  void SetUp() override {
    // The old PATH stays behind the stub folder, so programs without a stub are still found.
    const char* path = std::getenv("PATH");
#ifdef _WIN32
    poner_variable("PATH", base::texto_de(carpeta_stubs()) + ";" + (path ? path : ""));
#else
    poner_variable("PATH", carpeta_stubs().string() + ":" + (path ? path : "/usr/bin:/bin"));
#endif
  }
};

// Registered during static initialisation, before main; GoogleTest takes ownership of the object
// and deletes it.
[[maybe_unused]] auto* const entorno_stubs = ::testing::AddGlobalTestEnvironment(new EntornoStubs);

}  // namespace

void poner_variable(const std::string& nombre, const std::string& valor) {
#ifdef _WIN32
  // The C runtime's copy and the one children get.
  _wputenv_s(base::ancho(nombre).c_str(), base::ancho(valor).c_str());
  SetEnvironmentVariableW(base::ancho(nombre).c_str(), base::ancho(valor).c_str());
#else
  ::setenv(nombre.c_str(), valor.c_str(), 1);
#endif
}

void quitar_variable(const std::string& nombre) {
#ifdef _WIN32
  // An empty value makes the C runtime remove the variable.
  _wputenv_s(base::ancho(nombre).c_str(), L"");
  SetEnvironmentVariableW(base::ancho(nombre).c_str(), nullptr);
#else
  ::unsetenv(nombre.c_str());
#endif
}

// Returns an empty string when only the user has access, otherwise the reason, so that a failing
// test can show it.
std::string solo_del_usuario(const std::filesystem::path& fichero) {
#ifdef _WIN32
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(fichero.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return "sin lista de acceso legible";
  // acl points into this descriptor, so it may be freed only on return; the guard covers the early
  // returns too.
  struct Liberar {
    PSECURITY_DESCRIPTOR sd;
    ~Liberar() { LocalFree(sd); }
  } liberar{sd};
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  // Wine keeps neither the list it is given nor its protection: it gives
  // every new file the system and the user; nobody else is let in there either.
  if (!(control & SE_DACL_PROTECTED) && !bajo_wine()) return "la lista hereda de la carpeta";
  // A missing list would let everyone in and an empty one nobody, so neither counts.
  if (!acl || acl->AceCount == 0) return "la lista está vacía";
  if (acl->AceCount != 1 && !bajo_wine()) return "la lista no tiene una sola entrada";
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  std::vector<unsigned char> buf(1024);
  DWORD n = 0;
  const bool leido = GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &n);
  CloseHandle(token);
  if (!leido) return "sin usuario";
  // Points into buf, which must stay alive and unchanged until the loop is done.
  const PSID yo = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sistema = nullptr;
  AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &sistema);
  std::string r;
  bool mio = false;
  // Stops at the first entry that does not belong and keeps its reason in r.
  for (DWORD i = 0; i < acl->AceCount && r.empty(); ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      r = "una entrada no es de permiso";
      break;
    }
    const PSID quien = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (EqualSid(quien, yo))
      mio = true;
    else if (!(bajo_wine() && EqualSid(quien, sistema)))
      r = "una entrada es de otro";
  }
  FreeSid(sistema);
  if (r.empty() && !mio) r = "el usuario no tiene entrada";
  return r;
#else
  struct stat st {};
  if (::stat(fichero.c_str(), &st) != 0) return "no existe";
  // Only the permission bits are compared. The number in the message is decimal: mode 0644 reads
  // "modo 420".
  if ((st.st_mode & 0777) != 0600) return "modo " + std::to_string(st.st_mode & 0777);
  return "";
#endif
}

// Empty when not under Wine, otherwise the reason why such children cannot be used.
std::string sin_hijos_unix() {
  return bajo_wine() ? "Wine: un programa Unix iniciado con CreateProcessW no recibe las tuberías ni da asa ni código" : "";
}

Escenario::Escenario(Json escenario)
    : fichero_(carpeta_ / "escenario.json"), registro_(carpeta_ / "registro.jsonl") {
  cambiar(std::move(escenario));
  // Set after cambiar has written the file, so a stub that follows the path finds it there.
  poner_variable("TRESOL_STUB_ESCENARIO", base::texto_de(fichero_));
}

Escenario::~Escenario() { quitar_variable("TRESOL_STUB_ESCENARIO"); }

void Escenario::cambiar(Json escenario) {
  // Added to every scenario, replacing any value given, so the stubs keep the same log after a
  // change.
  escenario["registro"] = base::texto_de(registro_);
  escribir(fichero_, escenario.dump());
}

// One JSON object per line, in the order logged. With no log file yet, the first read fails and
// the list is empty.
std::vector<Json> Escenario::llamadas() const {
  std::vector<Json> r;
  std::ifstream f(registro_);
  std::string linea;
  while (std::getline(f, linea))
    if (!linea.empty()) r.push_back(Json::parse(linea));
  return r;
}

}  // namespace tresol::pruebas
