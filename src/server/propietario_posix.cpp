#include "server/propietario.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace tresol::server {

namespace {

// The socket table of the kernel, asked for the one socket whose own end is
// the client's and whose other end is ours.
std::optional<uid_t> por_netlink(const ExtremoTcp& local, const ExtremoTcp& remoto) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr cabecera;
    inet_diag_req_v2 pedido;
  } msg{};
  msg.cabecera.nlmsg_len = sizeof msg;
  msg.cabecera.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.cabecera.nlmsg_flags = NLM_F_REQUEST;
  msg.pedido.sdiag_family = AF_INET;
  msg.pedido.sdiag_protocol = IPPROTO_TCP;
  msg.pedido.idiag_states = ~0u;
  msg.pedido.id.idiag_sport = htons(remoto.puerto);
  msg.pedido.id.idiag_dport = htons(local.puerto);
  msg.pedido.id.idiag_src[0] = htonl(remoto.direccion);
  msg.pedido.id.idiag_dst[0] = htonl(local.direccion);
  msg.pedido.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.pedido.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl nucleo{};
  nucleo.nl_family = AF_NETLINK;
  std::optional<uid_t> uid;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&nucleo), sizeof nucleo) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do n = ::recv(fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Only the connection itself, never a listening socket on that port.
      if (d->idiag_family == AF_INET && d->id.idiag_sport == htons(remoto.puerto) &&
          d->id.idiag_dport == htons(local.puerto) && d->id.idiag_src[0] == htonl(remoto.direccion) &&
          d->id.idiag_dst[0] == htonl(local.direccion)) {
        uid = d->idiag_uid;
        break;
      }
    }
  }
  ::close(fd);
  return uid;
}

// /proc/net/tcp where the socket table cannot be asked: addresses as the
// kernel holds them (network order) printed in hex, ports in host order.
std::optional<uid_t> por_proc(const ExtremoTcp& local, const ExtremoTcp& remoto) {
  std::ifstream f("/proc/net/tcp");
  if (!f) return std::nullopt;
  char propio[32], otro[32];
  std::snprintf(propio, sizeof propio, "%08X:%04X", static_cast<unsigned>(htonl(remoto.direccion)),
                static_cast<unsigned>(remoto.puerto));
  std::snprintf(otro, sizeof otro, "%08X:%04X", static_cast<unsigned>(htonl(local.direccion)),
                static_cast<unsigned>(local.puerto));
  std::string linea;
  std::getline(f, linea);  // the titles
  while (std::getline(f, linea)) {
    std::istringstream campos(linea);
    std::string sl, desde, hacia, estado, colas, temporizador, reintentos;
    unsigned long uid = 0;
    if (!(campos >> sl >> desde >> hacia >> estado >> colas >> temporizador >> reintentos >> uid)) continue;
    // 0A is a listening socket.
    if (desde == propio && hacia == otro && estado != "0A") return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

DuenoConexion dueno_de_conexion(const ExtremoTcp& local, const ExtremoTcp& remoto) {
  std::optional<uid_t> uid = por_netlink(local, remoto);
  if (!uid) uid = por_proc(local, remoto);
  if (!uid) return {false, "desconocido"};
  // A socket belongs to the file-system user of whoever made it, which is
  // the effective one.
  return {*uid == ::geteuid(), "uid " + std::to_string(*uid)};
}

}  // namespace tresol::server
