#include "server/arranque.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/ajustes.h"
#include "base/db.h"
#include "base/rutas.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "motor/ficheros.h"
#include "motor/motor.h"
#include "server/ajustes.h"
#include "server/api.h"
#include "server/formularios.h"
#include "server/google.h"
#include "server/registro.h"
#include "server/sugerencias.h"
#include "servicios/actualizar.h"
#include "servicios/notificar.h"

namespace tresol::server {

namespace {

// Written once by the start, before the first connection is accepted.
std::atomic<int> PUERTO{0};
std::atomic<Servidor*> SERVIDOR{nullptr};

bool blanco(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int leer_puerto(const std::string& valor) {
  size_t i = 0, f = valor.size();
  while (i < f && blanco(valor[i])) ++i;
  while (f > i && blanco(valor[f - 1])) --f;
  const std::string cifras = valor.substr(i, f - i);
  bool valido = !cifras.empty() && cifras.size() <= 5;
  for (const char c : cifras) valido = valido && c >= '0' && c <= '9';
  const int n = valido ? std::stoi(cifras) : 0;
  if (n < 1 || n > 65535)
    throw std::invalid_argument("TRESOL_PUERTO tiene que ser un número de puerto entre 1 y 65535, no \"" + valor +
                                "\".");
  return n;
}

// Ends the process at once, after the output has left: threads nobody joins
// may still run, and no static destructor may meet them.
[[noreturn]] void terminar(int estado) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(estado);
}

void vigilar_actualizaciones() {
  // The process engine is never destroyed, so the watcher may keep it.
  servicios::actualizar::vigilar(
      motor::motor(),
      [](const std::string& titulo, const std::string& texto, const std::string& nivel) {
        servicios::avisar(titulo, texto, nivel);
      },
      // Read at every cycle, so a change applies without a restart.
      [] { return verdadero(base::ajuste("actualizar_auto")); });
}

}  // namespace

int puerto() { return PUERTO.load(); }

#ifdef _WIN32
bool puerto_disponible(int puerto) {
  static std::once_flag winsock;
  std::call_once(winsock, [] {
    WSADATA datos;
    if (const int r = ::WSAStartup(MAKEWORD(2, 2), &datos); r != 0) base::lanzar_error_windows(static_cast<unsigned long>(r));
  });
  // No options: there SO_REUSEADDR would bind a port that another program
  // listens on, and connections in TIME_WAIT do not keep a port anyway.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) base::lanzar_error_windows(static_cast<unsigned long>(::WSAGetLastError()));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(puerto));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool libre = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::closesocket(s);
  return libre;
}
#else
bool puerto_disponible(int puerto) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw base::error_so(errno);
  const int si = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool libre = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return libre;
}
#endif

int puerto_libre(const std::optional<std::string>& tresol_puerto) {
  std::vector<int> candidatos;
  if (tresol_puerto && !tresol_puerto->empty()) {
    candidatos.push_back(leer_puerto(*tresol_puerto));
  } else {
    for (int p = PRIMER_PUERTO; p <= ULTIMO_PUERTO; ++p) candidatos.push_back(p);
  }
  for (const int p : candidatos)
    if (puerto_disponible(p)) return p;
  throw std::runtime_error(MENSAJE_SIN_PUERTO);
}

int puerto_libre() {
  const char* v = std::getenv("TRESOL_PUERTO");
  return puerto_libre(v ? std::optional<std::string>(v) : std::nullopt);
}

void _apagar() {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  motor::motor().detener();
  if (Servidor* s = SERVIDOR.load()) s->detener();
}

void registrar_arranque(Manejador& m) {
  m.post("apagar", [](const Json&) {
    std::thread(_apagar).detach();
    return Json{{"ok", true}};
  });
  m.get("ajustes", [](const Consulta&) { return ajustes_publicos(); });
  m.post("ajustes", [](const Json& d) {
    Json resto = d;
    if (resto.contains("inicio_windows")) {
      const bool valor = verdadero(resto["inicio_windows"]);
      resto.erase("inicio_windows");
      _inicio_windows(valor);
    }
    return guardar_ajustes(resto);
  });
  m.get("novedades", [](const Consulta&) {
    const Json v = base::ajuste("novedades_pendientes");
    return verdadero(v) ? v : Json::object();
  });
  m.post("novedades/vistas", [](const Json&) {
    base::guardar_ajuste("novedades_pendientes", nullptr);
    return Json{{"ok", true}};
  });
  m.post("bienvenida", [](const Json&) {
    base::guardar_ajuste("bienvenida_vista", true);
    return Json{{"ok", true}};
  });
}

std::shared_ptr<Manejador> manejador_del_programa() {
  auto m = std::make_shared<Manejador>(base::rutas().STATIC);
  registrar_arranque(*m);
  registrar_sugerencias(*m);
  registrar_api(*m);
  registrar_formularios(*m);
  registrar_google(*m);
  return m;
}

void principal(const char* argumento0) {
#ifndef _WIN32
  // A reader that went away (a closed pipe) must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  // The usual soft limit of 1024 descriptors is soon reached by open
  // connections and a copy's files; the hard limit is ours to take.
  if (rlimit l{}; ::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
#endif
  const char* paso = "preparar la carpeta de datos";
  Servidor* servidor = nullptr;
  try {
    const base::Rutas& r = base::inicializar_rutas(argumento0);
    // Before the log and the store: one process per data folder. Never
    // released; it ends with the process.
    auto bloqueo = base::BloqueoDatos::tomar(r.DATOS);
    if (!bloqueo) {
      std::cerr << "Tresol ya está en marcha con la carpeta de datos " << base::texto_de(r.DATOS)
                << ". Cierra esa copia antes de abrir otra." << std::endl;
      terminar(1);
    }
    new base::BloqueoDatos(std::move(*bloqueo));
    _registro();
    // Ours alone now: what a stop or a kill left half-written goes.
    if (const int n = motor::quitar_temporales_dejados(base::texto_de(r.TEMPORAL)))
      std::cout << "Se han quitado " << n << " ficheros temporales que quedaron de la vez anterior."
                << std::endl;
    motor::motor();  // built idle; it starts nothing and does not touch the store

    paso = "abrir la base de datos";
    base::conexion();

    try {
      _version_nueva();
    } catch (const std::exception& e) {
      std::cout << "No se han podido preparar las novedades: " << e.what() << std::endl;
    }

    paso = "elegir el puerto";
    PUERTO = puerto_libre();

    paso = "crear el servidor";
    OpcionesServidor opciones;
    opciones.senales = true;
    try {
      // Never destroyed: connection threads may run until the very end.
      servidor = new Servidor(manejador_del_programa(), PUERTO, opciones);
    } catch (const std::system_error& e) {
      throw std::runtime_error("No se puede escuchar en 127.0.0.1:" + std::to_string(PUERTO.load()) + ": " +
#ifdef _WIN32
                               base::texto_error_windows(static_cast<unsigned long>(e.code().value())));
#else
                               base::texto_errno(e.code().value()));
#endif
    }
    SERVIDOR = servidor;
    std::cout << "Tresol " << base::version() << " escuchando en http://127.0.0.1:" << PUERTO.load()
              << "  datos: " << base::texto_de(r.DATOS) << std::endl;

    paso = "arrancar el motor";
    motor::motor().arrancar();
    paso = "arrancar las actualizaciones";
    vigilar_actualizaciones();

    const char* sin_navegador = std::getenv("TRESOL_SIN_NAVEGADOR");
    if (!sin_navegador || std::string(sin_navegador) != "1")
      base::abrir_url("http://127.0.0.1:" + std::to_string(PUERTO.load()) + "/");
  } catch (const std::exception& e) {
    std::cerr << "Tresol no ha podido arrancar (al " << paso << "): " << e.what() << std::endl;
    terminar(1);
  } catch (...) {
    std::cerr << "Tresol no ha podido arrancar (al " << paso << "): fallo desconocido." << std::endl;
    terminar(1);
  }

  std::optional<std::string> fallo;
  try {
    servidor->servir();
  } catch (const std::exception& e) {
    fallo = e.what();
  } catch (...) {
    fallo = "fallo desconocido.";
  }
  // From here on an interrupt changes nothing: the way out has begun.
#ifdef _WIN32
  SetConsoleCtrlHandler(nullptr, TRUE);
#else
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
#endif
  motor::motor().detener();
  std::cout << MENSAJE_DETENIDO << std::endl;
  if (fallo) {
    std::cerr << "El servidor se ha detenido por un error: " << *fallo << std::endl;
    terminar(1);
  }
  terminar(0);
}

}  // namespace tresol::server
