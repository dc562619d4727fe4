// The runner on Windows: CreateProcessW without a window, anonymous pipes, and
// a job object per child so that a forced end takes the child's whole tree.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "basesdatos/procesos.h"

namespace tresol::basesdatos {

namespace {

// One handle, closed once on every way out.
class Asa {
 public:
  Asa() = default;
  explicit Asa(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Asa(const Asa&) = delete;
  Asa& operator=(const Asa&) = delete;
  Asa(Asa&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Asa& operator=(Asa&& o) noexcept {
    if (this != &o) {
      cerrar();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Asa() { cerrar(); }
  HANDLE get() const noexcept { return h_; }
  HANDLE* poner() noexcept {
    cerrar();
    return &h_;
  }
  HANDLE soltar() noexcept { return std::exchange(h_, nullptr); }
  void cerrar() noexcept {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }
  explicit operator bool() const noexcept { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

base::ErrorSO error_arranque(const std::string& programa, DWORD codigo) {
  const auto tipo = base::tipo_de_error_windows(codigo);
  if (tipo == base::TipoErrorSO::no_encontrado)
    return base::ErrorSO(tipo, static_cast<int>(codigo),
                         "No se puede iniciar " + programa + ": no se encuentra el programa.", programa);
  if (tipo == base::TipoErrorSO::sin_permiso)
    return base::ErrorSO(tipo, static_cast<int>(codigo),
                         "No se puede iniciar " + programa + ": no hay permiso para ejecutarlo.", programa);
  return base::ErrorSO(base::TipoErrorSO::otro, static_cast<int>(codigo),
                       "No se puede iniciar " + programa + ": " + base::texto_error_windows(codigo), programa);
}

// A pipe whose far end (the child's) is inheritable and whose near end is not.
struct Tuberia {
  Asa nuestro, suyo;
};
Tuberia tuberia(bool hijo_lee, const std::string& programa) {
  HANDLE lectura = nullptr, escritura = nullptr;
  if (!CreatePipe(&lectura, &escritura, nullptr, 0)) throw error_arranque(programa, GetLastError());
  Tuberia t;
  if (hijo_lee) {
    t.suyo = Asa(lectura);
    t.nuestro = Asa(escritura);
  } else {
    t.suyo = Asa(escritura);
    t.nuestro = Asa(lectura);
  }
  if (!SetHandleInformation(t.suyo.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    throw error_arranque(programa, GetLastError());
  return t;
}

// Standard error, read by its own thread. The thread owns the handle and this
// record, so it may outlive the call when a grandchild holds the pipe.
struct LectorErr {
  std::mutex m;
  std::condition_variable cv;
  bool fin = false;
  std::string datos;
};

void leer_err(HANDLE h, std::shared_ptr<LectorErr> l) {
  Asa asa(h);
  std::string datos;
  char buf[8192];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) datos.append(buf, n);
  std::lock_guard g(l->m);
  l->datos = std::move(datos);
  l->fin = true;
  l->cv.notify_all();
}

// Standard input: written whole, then closed. A child that stopped reading
// breaks the pipe; that ends the writer quietly.
void escribir_in(HANDLE h, std::shared_ptr<const std::string> datos) {
  Asa asa(h);
  size_t hecho = 0;
  while (hecho < datos->size()) {
    const DWORD trozo = static_cast<DWORD>(std::min<size_t>(datos->size() - hecho, 1u << 20));
    DWORD n = 0;
    if (!WriteFile(h, datos->data() + hecho, trozo, &n, nullptr) || n == 0) break;
    hecho += n;
  }
}

// The watchdog: every 0.5 s it tests the cancel event and the time limit; once
// the child has exited on its own it ends what is left of its tree, so a
// grandchild holding a pipe never holds the caller.
struct Vigia {
  Asa fin;  // manual-reset event set by the runner
  bool forzado = false;
};

void terminar_arbol(HANDLE trabajo, HANDLE proceso) {
  if (trabajo) TerminateJobObject(trabajo, 1);
  TerminateProcess(proceso, 1);  // an error means it has ended already
}

void vigilar(HANDLE proceso, HANDLE trabajo, Vigia& v, Cancelar cancelar, double timeout) {
  const auto inicio = std::chrono::steady_clock::now();
  bool salido = false;
  for (;;) {
    const HANDLE esperas[2] = {v.fin.get(), proceso};
    const DWORD r = WaitForMultipleObjects(salido ? 1 : 2, esperas, FALSE, 500);
    if (r == WAIT_OBJECT_0) return;
    if (r == WAIT_OBJECT_0 + 1) {
      salido = true;
      if (trabajo) TerminateJobObject(trabajo, 1);
      continue;
    }
    if (r == WAIT_FAILED) Sleep(500);  // never a busy loop
    if (salido) continue;
    const bool cancelado = cancelar && cancelar->puesto();
    const double pasado = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
    if (cancelado || (timeout > 0 && pasado > timeout)) {
      // A child that ended just now keeps its own exit status.
      if (WaitForSingleObject(proceso, 0) != WAIT_OBJECT_0) {
        v.forzado = true;
        terminar_arbol(trabajo, proceso);
      }
      return;
    }
  }
}

// A job that ends every process in it when its last handle closes. Without
// one (a parent job that forbids it), only the child itself can be ended.
Asa crear_trabajo() {
  Asa trabajo(CreateJobObjectW(nullptr, nullptr));
  if (!trabajo) return trabajo;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limites{};
  limites.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(trabajo.get(), JobObjectExtendedLimitInformation, &limites, sizeof limites))
    trabajo.cerrar();
  return trabajo;
}

void leer_salida(HANDLE h, const LineaSalida& salida, std::string& out) {
  std::string pendiente;
  std::vector<char> buf(65536);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      const DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE) break;  // every writer has closed: the end
      base::lanzar_error_windows(e);
    }
    if (n == 0) continue;
    if (!salida) {
      out.append(buf.data(), n);
      continue;
    }
    size_t desde = 0;
    for (size_t k = 0; k < n; ++k) {
      if (buf[k] != '\n') continue;
      if (pendiente.empty()) {
        salida(std::string_view(buf.data() + desde, k + 1 - desde));
      } else {
        pendiente.append(buf.data() + desde, k + 1 - desde);
        const std::string linea = std::move(pendiente);
        pendiente.clear();
        salida(linea);
      }
      desde = k + 1;
    }
    pendiente.append(buf.data() + desde, n - desde);
  }
  if (salida && !pendiente.empty()) salida(pendiente);
}

}  // namespace

std::string buscar_en_path(const std::string& nombre) {
  if (nombre.empty()) return "";
  const std::wstring w = base::ancho(nombre);
  std::wstring buf(512, L'\0');
  for (int intento = 0; intento < 4; ++intento) {
    const DWORD n = SearchPathW(nullptr, w.c_str(), L".exe", static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return base::estrecho(buf);
    }
    buf.assign(n + 1, L'\0');
  }
  return "";
}

ResultadoProceso _proceso(const std::vector<std::string>& args, const OpcionesProceso& op) {
  if (args.empty()) throw std::invalid_argument("_proceso sin programa");
  const std::string& programa = args[0];
  Tuberia in = tuberia(true, programa), out = tuberia(false, programa), err = tuberia(false, programa);

  // Only the three pipe ends go to the child, whatever else is inheritable.
  HANDLE heredadas[3] = {in.suyo.get(), out.suyo.get(), err.suyo.get()};
  SIZE_T tam = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &tam);
  std::vector<unsigned char> lista_mem(tam);
  auto* lista = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(lista_mem.data());
  if (!InitializeProcThreadAttributeList(lista, 1, 0, &tam)) throw error_arranque(programa, GetLastError());
  struct Lista {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~Lista() { DeleteProcThreadAttributeList(l); }
  } borrar_lista{lista};
  if (!UpdateProcThreadAttribute(lista, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, heredadas, sizeof heredadas, nullptr,
                                 nullptr))
    throw error_arranque(programa, GetLastError());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.suyo.get();
  si.StartupInfo.hStdOutput = out.suyo.get();
  si.StartupInfo.hStdError = err.suyo.get();
  si.lpAttributeList = lista;

  std::wstring linea = base::ancho(linea_de_ordenes_windows(args));
  Asa trabajo = crear_trabajo();
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so nothing it starts escapes it.
  const DWORD banderas = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                         (trabajo ? CREATE_SUSPENDED : 0);
  if (!CreateProcessW(nullptr, linea.data(), nullptr, nullptr, TRUE, banderas, nullptr, nullptr, &si.StartupInfo,
                      &pi))
    throw error_arranque(programa, GetLastError());
  Asa proceso(pi.hProcess), hilo(pi.hThread);
  if (!proceso) {
    // Without a handle the child can be neither waited for nor ended (Wine
    // gives none for a Unix program).
    throw base::ErrorSO(base::TipoErrorSO::otro, 0,
                        "No se puede iniciar " + programa + ": el sistema no permite seguir el programa.", programa);
  }
  if (trabajo) {
    if (!AssignProcessToJobObject(trabajo.get(), proceso.get())) trabajo.cerrar();
    ResumeThread(hilo.get());
  }
  hilo.cerrar();
  in.suyo.cerrar();
  out.suyo.cerrar();
  err.suyo.cerrar();

  auto lector = std::make_shared<LectorErr>();
  std::thread(leer_err, err.nuestro.soltar(), lector).detach();
  std::thread(escribir_in, in.nuestro.soltar(), std::make_shared<const std::string>(op.entrada)).detach();
  Vigia vigia;
  vigia.fin = Asa(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!vigia.fin) {
    terminar_arbol(trabajo.get(), proceso.get());
    base::lanzar_error_windows(GetLastError());
  }
  std::thread hilo_vigia(vigilar, proceso.get(), trabajo.get(), std::ref(vigia), op.cancelar, op.timeout);
  auto parar_vigia = [&] {
    SetEvent(vigia.fin.get());
    if (hilo_vigia.joinable()) hilo_vigia.join();
  };

  ResultadoProceso r;
  try {
    leer_salida(out.nuestro.get(), op.salida, r.out);
    out.nuestro.cerrar();
    WaitForSingleObject(proceso.get(), INFINITE);  // the watchdog bounds this wait
  } catch (...) {
    // Nobody reads the child any more: it and its tree end here.
    parar_vigia();
    terminar_arbol(trabajo.get(), proceso.get());
    WaitForSingleObject(proceso.get(), 5000);
    throw;
  }
  parar_vigia();
  DWORD codigo = 0;
  GetExitCodeProcess(proceso.get(), &codigo);
  r.codigo = vigia.forzado ? 1u : static_cast<uint32_t>(codigo);
  trabajo.cerrar();  // ends whatever is still in the job

  std::string texto_err;
  {
    std::unique_lock g(lector->m);
    if (lector->cv.wait_for(g, std::chrono::seconds(5), [&] { return lector->fin; }))
      texto_err = std::move(lector->datos);
  }
  if (op.cancelar && op.cancelar->puesto()) throw Cancelado();
  r.err = recortar(utf8_reemplazando(texto_err));
  return r;
}

}  // namespace tresol::basesdatos
