#pragma once
// Who is at the other end of a loopback connection. The server is reachable
// by every process of the computer; only those of the user who runs the
// program may drive it, so each connection is checked before its request is
// read. The answer comes from the system itself: on Linux the owner of the
// client's socket (the kernel's socket table), on Windows the user of the
// process that owns the client's end.
#include <cstdint>
#include <string>

namespace tresol::server {

// An IPv4 end of a TCP connection: address and port in host order.
struct ExtremoTcp {
  uint32_t direccion = 0;
  uint16_t puerto = 0;
};

struct DuenoConexion {
  bool nuestro = false;  // the same user as this process
  std::string quien;     // who it is otherwise, for the log ("uid 65534")
};

// `local`: our end of an accepted connection; `remoto`: the client's. A
// client that cannot be found (it already closed) is not ours.
DuenoConexion dueno_de_conexion(const ExtremoTcp& local, const ExtremoTcp& remoto);

}  // namespace tresol::server
