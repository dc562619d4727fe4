#include "server/propietario.h"

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace tresol::server {

namespace {

// The connection table of the IP helper, rows with their owning process
// (TCP_TABLE_OWNER_PID_CONNECTIONS). Declared here and found at run time.
struct FilaTcpConPid {
  DWORD estado;
  DWORD direccion_local;
  DWORD puerto_local;  // network order in the low 16 bits
  DWORD direccion_remota;
  DWORD puerto_remoto;
  DWORD pid;
};
constexpr int TABLA_TCP_ESCUCHAS_CON_PID = 3;
constexpr int TABLA_TCP_CONEXIONES_CON_PID = 4;
using GetExtendedTcpTable_t = DWORD(WINAPI*)(void* tabla, DWORD* tam, BOOL ordenada, ULONG familia, int clase,
                                              ULONG reservado);

GetExtendedTcpTable_t funcion_tabla() {
  static const GetExtendedTcpTable_t f = [] {
    HMODULE m = LoadLibraryW(L"iphlpapi.dll");
    return m ? reinterpret_cast<GetExtendedTcpTable_t>(reinterpret_cast<void*>(GetProcAddress(m, "GetExtendedTcpTable")))
             : nullptr;
  }();
  return f;
}

// One read of the table (`clase`: connections or listeners) into `buf`;
// the number of rows, none when it cannot be read.
DWORD leer_tabla(int clase, std::vector<unsigned char>& buf) {
  const auto f = funcion_tabla();
  if (!f) return 0;
  buf.resize(64 * 1024);
  DWORD tam = static_cast<DWORD>(buf.size());
  DWORD r = ERROR_INSUFFICIENT_BUFFER;
  for (int i = 0; i < 4 && r == ERROR_INSUFFICIENT_BUFFER; ++i) {
    buf.resize(tam);
    r = f(buf.data(), &tam, FALSE, AF_INET, clase, 0);
  }
  if (r != NO_ERROR || tam < sizeof(DWORD)) return 0;
  DWORD filas = 0;
  std::memcpy(&filas, buf.data(), sizeof filas);
  const size_t caben = (tam - sizeof(DWORD)) / sizeof(FilaTcpConPid);
  return filas > caben ? static_cast<DWORD>(caben) : filas;
}

FilaTcpConPid fila_de(const std::vector<unsigned char>& buf, DWORD i) {
  FilaTcpConPid fila;
  std::memcpy(&fila, buf.data() + sizeof(DWORD) + i * sizeof fila, sizeof fila);
  return fila;
}

// The process that owns the client's end; nothing when there is no such end.
std::optional<DWORD> pid_del_cliente(const ExtremoTcp& local, const ExtremoTcp& remoto) {
  std::vector<unsigned char> buf;
  const DWORD filas = leer_tabla(TABLA_TCP_CONEXIONES_CON_PID, buf);
  for (DWORD i = 0; i < filas; ++i) {
    const FilaTcpConPid fila = fila_de(buf, i);
    if (fila.direccion_local == htonl(remoto.direccion) &&
        static_cast<u_short>(fila.puerto_local) == htons(remoto.puerto) &&
        fila.direccion_remota == htonl(local.direccion) &&
        static_cast<u_short>(fila.puerto_remoto) == htons(local.puerto))
      return fila.pid;
  }
  return std::nullopt;
}

// Whether the table names the owning process at all, judged once from our
// own listening socket, whose row is there before any connection comes.
// Windows always names it; a layer that gives 0 (Wine) cannot tell anyone's
// process, and reading its whole table for every connection only slows the
// server down.
bool se_nombra_el_proceso(const ExtremoTcp& local) {
  static const bool nombra = [&] {
    std::vector<unsigned char> buf;
    const DWORD filas = leer_tabla(TABLA_TCP_ESCUCHAS_CON_PID, buf);
    for (DWORD i = 0; i < filas; ++i) {
      const FilaTcpConPid fila = fila_de(buf, i);
      if (static_cast<u_short>(fila.puerto_local) == htons(local.puerto) &&
          (fila.direccion_local == htonl(local.direccion) || fila.direccion_local == 0))
        return fila.pid != 0;
    }
    return true;  // not found: every connection is still checked
  }();
  return nombra;
}

// The user of a process's token, as a copy of its SID.
std::vector<unsigned char> usuario_de(HANDLE proceso) {
  HANDLE testigo = nullptr;
  if (!OpenProcessToken(proceso, TOKEN_QUERY, &testigo)) return {};
  DWORD tam = 0;
  GetTokenInformation(testigo, TokenUser, nullptr, 0, &tam);
  std::vector<unsigned char> info(tam ? tam : 1);
  std::vector<unsigned char> sid;
  if (tam && GetTokenInformation(testigo, TokenUser, info.data(), tam, &tam)) {
    const auto* u = reinterpret_cast<const TOKEN_USER*>(info.data());
    if (IsValidSid(u->User.Sid)) {
      const DWORD largo = GetLengthSid(u->User.Sid);
      sid.resize(largo);
      CopySid(largo, sid.data(), u->User.Sid);
    }
  }
  CloseHandle(testigo);
  return sid;
}

}  // namespace

DuenoConexion dueno_de_conexion(const ExtremoTcp& local, const ExtremoTcp& remoto) {
  if (!se_nombra_el_proceso(local)) return {true, "sin proceso conocido"};
  const std::optional<DWORD> hallado = pid_del_cliente(local, remoto);
  if (!hallado) return {false, "desconocido"};
  if (*hallado == 0) return {true, "sin proceso conocido"};
  const DWORD pid = *hallado;
  const std::string quien = "proceso " + std::to_string(pid);
  if (pid == GetCurrentProcessId()) return {true, quien};
  static const std::vector<unsigned char> nuestro = usuario_de(GetCurrentProcess());
  const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // A process we may not even look at is not ours.
  if (!h) return {false, quien};
  const std::vector<unsigned char> suyo = usuario_de(h);
  CloseHandle(h);
  const bool igual = !suyo.empty() && !nuestro.empty() &&
                     EqualSid(const_cast<unsigned char*>(suyo.data()), const_cast<unsigned char*>(nuestro.data()));
  return {igual, quien};
}

}  // namespace tresol::server
