// The real-time watcher on ReadDirectoryChangesW: one read of the whole tree
// of each watched folder, stopped with CancelIoEx.
#include <windows.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/texto_ruta.h"
#include "motor/ficheros.h"
#include "motor/recorrido.h"
#include "motor/vigilante_interno.h"

namespace tresol::motor {

namespace vigilancia {

namespace {

struct EstadoWindows : Vigilante::Estado {
  // Set once by detener(); a thread between two reads sees it at its next wait.
  HANDLE evento_parar = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The open folder handles. A thread closes its own handle only after taking
  // it out of here under this lock, and detener() cancels under the same
  // lock, so it never touches a handle that is already closed.
  std::mutex mutex_handles;
  std::vector<HANDLE> handles;

  ~EstadoWindows() override {
    if (evento_parar) CloseHandle(evento_parar);
  }
};

// What is read: file names, sizes, last writes and creations. Folder names,
// attributes, last access and security are not watched.
constexpr DWORD FILTRO = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE |
                         FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

std::string sin_barras_finales(std::string s) {
  while (s.size() > 1 && (s.back() == '\\' || s.back() == '/') && !(s.size() == 3 && s[1] == ':'))
    s.pop_back();
  return s;
}

// The folder part of a path: what comes before its last separator.
std::string carpeta_de(const std::string& p) {
  const size_t barra = p.find_last_of("\\/");
  if (barra == std::string::npos) return ".";
  std::string cabeza = p.substr(0, barra + 1);
  return sin_barras_finales(cabeza);
}

std::string unir(const std::string& carpeta, const std::string& nombre) {
  if (carpeta.empty()) return nombre;
  const char u = carpeta.back();
  return u == '\\' || u == '/' ? carpeta + nombre : carpeta + "\\" + nombre;
}

class Observador {
 public:
  Observador(std::shared_ptr<EstadoWindows> estado, std::string origen)
      : e_(std::move(estado)), origen_(std::move(origen)), preparacion_(e_->sin_preparar) {}
  Observador(const Observador&) = delete;
  Observador& operator=(const Observador&) = delete;

  ~Observador() {
    preparacion_.listo();
    if (h_ != INVALID_HANDLE_VALUE) {
      {
        std::lock_guard<std::mutex> g(e_->mutex_handles);
        std::erase(e_->handles, h_);
      }
      CloseHandle(h_);
    }
    if (ov_.hEvent) CloseHandle(ov_.hEvent);
  }

  void correr() {
    decidir();
    // No sharing is refused: the watch never gets in the way of the files'
    // own programs, nor of deleting the folder.
    h_ = CreateFileW(base::ancho(carpeta_).c_str(), FILE_LIST_DIRECTORY,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (h_ == INVALID_HANDLE_VALUE || h_ == nullptr) {
      h_ = INVALID_HANDLE_VALUE;
      e_->fallo = true;
      return;
    }
    {
      std::lock_guard<std::mutex> g(e_->mutex_handles);
      if (e_->parar) return;
      e_->handles.push_back(h_);
    }
    ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov_.hEvent) {
      e_->fallo = true;
      return;
    }
    leer();
  }

 private:
  enum class Modo { carpeta, fichero, ausente };

  void decidir() {
    const std::string o = sin_barras_finales(origen_);
    if (es_carpeta(o)) {
      modo_ = Modo::carpeta;
      carpeta_ = origen_;
      return;
    }
    modo_ = estado_fichero(o) ? Modo::fichero : Modo::ausente;
    carpeta_ = carpeta_de(o);
    objetivo_ = plegado(o);
  }

  // Whether a change of this path is reported: everything below a folder
  // origin; the file itself for a file; the missing origin and what comes
  // to be below it. Names are compared as Windows compares them.
  bool cubre(const std::string& ruta) const {
    if (modo_ == Modo::carpeta) return true;
    const std::u32string p = plegado(ruta);
    if (p == objetivo_) return true;
    return modo_ == Modo::ausente && p.size() > objetivo_.size() &&
           p.compare(0, objetivo_.size(), objetivo_) == 0 && p[objetivo_.size()] == U'\\';
  }

  // Waits for the pending read to be given up, so the buffer is free.
  void abandonar() {
    CancelIoEx(h_, &ov_);
    DWORD n = 0;
    GetOverlappedResult(h_, &ov_, &n, TRUE);
  }

  void leer() {
    // DWORD-aligned, as the records are.
    auto buffer = std::make_unique<DWORD[]>(Vigilante::TAM_BUFFER / sizeof(DWORD));
    const HANDLE esperas[2] = {ov_.hEvent, e_->evento_parar};
    while (!e_->parar) {
      ResetEvent(ov_.hEvent);
      if (!ReadDirectoryChangesW(h_, buffer.get(), static_cast<DWORD>(Vigilante::TAM_BUFFER), TRUE,
                                 FILTRO, nullptr, &ov_, nullptr)) {
        if (!e_->parar) e_->fallo = true;
        return;
      }
      preparacion_.listo();
      const DWORD r = WaitForMultipleObjects(2, esperas, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0) {
        abandonar();
        if (!e_->parar) e_->fallo = true;
        return;
      }
      DWORD n = 0;
      if (!GetOverlappedResult(h_, &ov_, &n, FALSE)) {
        if (GetLastError() == ERROR_NOTIFY_ENUM_DIR && !e_->parar) {
          // The system's own way of saying that it dropped the changes.
          e_->desbordado = true;
          continue;
        }
        // A stop cancelled the read, or the folder can no longer be read.
        if (!e_->parar) e_->fallo = true;
        return;
      }
      if (n == 0) {
        // The system dropped the changes: its buffer overflowed.
        e_->desbordado = true;
        continue;
      }
      procesar(reinterpret_cast<const unsigned char*>(buffer.get()), n);
    }
  }

  void procesar(const unsigned char* datos, DWORD n) {
    DWORD i = 0;
    for (;;) {
      if (e_->parar || i + 12 > n) return;
      DWORD siguiente, accion, largo;
      std::memcpy(&siguiente, datos + i, 4);
      std::memcpy(&accion, datos + i + 4, 4);
      std::memcpy(&largo, datos + i + 8, 4);
      if (i + 12 + largo > n) return;
      std::wstring nombre(largo / sizeof(wchar_t), L'\0');
      std::memcpy(nombre.data(), datos + i + 12, nombre.size() * sizeof(wchar_t));
      // Added, modified, and the new name of a rename; removals and old names
      // are not reported.
      if (accion == FILE_ACTION_ADDED || accion == FILE_ACTION_MODIFIED ||
          accion == FILE_ACTION_RENAMED_NEW_NAME) {
        const std::string ruta = unir(carpeta_, base::estrecho(nombre));
        if (cubre(ruta)) e_->informar(ruta);
      }
      if (siguiente == 0) return;
      i += siguiente;
    }
  }

  std::shared_ptr<EstadoWindows> e_;
  std::string origen_;
  Preparacion preparacion_;
  Modo modo_ = Modo::carpeta;
  std::string carpeta_;        // the folder whose tree is read
  std::u32string objetivo_;    // a file or missing origin, folded
  HANDLE h_ = INVALID_HANDLE_VALUE;
  OVERLAPPED ov_{};
};

}  // namespace

std::shared_ptr<Vigilante::Estado> nuevo_estado() {
  auto e = std::make_shared<EstadoWindows>();
  if (!e->evento_parar) e->fallo = true;
  return e;
}

void despertar(Vigilante::Estado& estado) {
  auto& e = static_cast<EstadoWindows&>(estado);
  if (e.evento_parar) SetEvent(e.evento_parar);
  std::lock_guard<std::mutex> g(e.mutex_handles);
  // Each handle is cancelled once; its thread closes it.
  for (HANDLE h : e.handles) CancelIoEx(h, nullptr);
  e.handles.clear();
}

void observar(const std::shared_ptr<Vigilante::Estado>& estado, const std::string& origen) {
  Observador(std::static_pointer_cast<EstadoWindows>(estado), origen).correr();
}

}  // namespace vigilancia

}  // namespace tresol::motor
