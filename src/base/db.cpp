#include "base/db.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "base/del_hilo.h"
#include "base/rutas.h"
#include "base/texto_ruta.h"

namespace tresol::base {

namespace {

// Ids are not reused, so a new store cannot pick up a connection opened for a destroyed one, as
// could happen with addresses as keys.
std::atomic<uint64_t> siguiente_id{1};

// One connection per (thread, store); closed when the thread ends.
struct ConexionesDelHilo {
  std::unordered_map<uint64_t, sqlite3*> abiertas;
  ~ConexionesDelHilo() {
    for (auto& [id, c] : abiertas) sqlite3_close_v2(c);
  }
};

[[noreturn]] void fallar(sqlite3* c, int codigo) {
  // Without a handle there is no message to ask for, so the text comes from the code alone.
  throw ErrorSQLite(codigo, c ? sqlite3_errmsg(c) : sqlite3_errstr(codigo));
}

// Runs scripts of several statements, which correr cannot do: it prepares only the first one.
void exec(sqlite3* c, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string texto = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw ErrorSQLite(rc, texto);
  }
}

// Finalizes the statement on every way out, exceptions included; finalizing null does nothing.
struct Sentencia {
  sqlite3_stmt* s = nullptr;
  ~Sentencia() { sqlite3_finalize(s); }
};

void preparar(sqlite3* c, const std::string& sql, const Argumentos& args, Sentencia& st) {
  const int rc = sqlite3_prepare_v2(c, sql.c_str(), static_cast<int>(sql.size()), &st.s, nullptr);
  if (rc != SQLITE_OK) fallar(c, rc);
  if (!st.s) return;  // empty statement
  for (size_t i = 0; i < args.size(); ++i) {
    // SQL parameters count from 1, so args[0] goes to the first question mark.
    const int n = static_cast<int>(i + 1);
    const Json& v = args[i];
    int r = SQLITE_OK;
    if (v.is_null()) r = sqlite3_bind_null(st.s, n);
    else if (v.is_boolean()) r = sqlite3_bind_int64(st.s, n, v.get<bool>() ? 1 : 0);
    else if (v.is_number_integer()) r = sqlite3_bind_int64(st.s, n, v.get<int64_t>());
    else if (v.is_number_float()) r = sqlite3_bind_double(st.s, n, v.get<double>());
    else if (v.is_string()) {
      const auto& t = v.get_ref<const std::string&>();
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding does not depend on how
      // long args lives.
      r = sqlite3_bind_text(st.s, n, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    } else {
      throw std::invalid_argument("valor no admitido como parámetro SQL");
    }
    if (r != SQLITE_OK) fallar(c, r);
  }
}

Json columna(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(s, i));
    case SQLITE_FLOAT: return sqlite3_column_double(s, i);
    case SQLITE_NULL: return nullptr;
    default: {
      // The text is fetched before its length, because fetching may convert the value and change
      // the byte count. The explicit length keeps embedded zero bytes; an empty blob gives null,
      // hence the "".
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      return std::string(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
    }
  }
}

// Runs a statement; fills filas when given (up to limite rows).
void correr(sqlite3* c, const std::string& sql, const Argumentos& args, std::vector<Fila>* filas,
            size_t limite) {
  Sentencia st;
  preparar(c, sql, args, st);
  if (!st.s) return;
  const int columnas = sqlite3_column_count(st.s);
  for (;;) {
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) fallar(c, rc);
    // Without a place for rows the statement still runs to its end, so its effects are complete.
    if (!filas) continue;
    Fila f = Json::object();
    // Columns are keyed by name, so two with the same name in a query would leave one value; give
    // them aliases.
    for (int i = 0; i < columnas; ++i) f[sqlite3_column_name(st.s, i)] = columna(st.s, i);
    filas->push_back(std::move(f));
    if (filas->size() >= limite) return;
  }
}

std::mutex mutex_defecto;
std::shared_ptr<Almacen>& defecto() {
  static std::shared_ptr<Almacen> a;
  return a;
}

}  // namespace

// The position is the version: entry i takes a store from user_version i to i + 1. New entries go
// at the end, since a store already past an entry never runs it again.
const std::vector<std::string>& MIGRACIONES() {
  static const std::vector<std::string> m = {
      R"SQL(
CREATE TABLE destinos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  nombre TEXT NOT NULL,
  tipo TEXT NOT NULL,
  config TEXT NOT NULL DEFAULT '{}',
  creado REAL NOT NULL
);
CREATE TABLE trabajos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  nombre TEXT NOT NULL,
  origenes TEXT NOT NULL DEFAULT '[]',
  exclusiones TEXT NOT NULL DEFAULT '[]',
  destino_id INTEGER,
  carpeta_destino TEXT NOT NULL DEFAULT '',
  compresion TEXT NOT NULL DEFAULT 'max',
  programacion TEXT NOT NULL DEFAULT '{"tipo":"manual"}',
  tiempo_real INTEGER NOT NULL DEFAULT 0,
  intervalo_min INTEGER NOT NULL DEFAULT 5,
  borrar_en_destino INTEGER NOT NULL DEFAULT 0,
  activo INTEGER NOT NULL DEFAULT 1,
  proxima REAL,
  creado REAL NOT NULL
);
CREATE TABLE ejecuciones (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  trabajo_id INTEGER NOT NULL,
  inicio REAL NOT NULL,
  fin REAL,
  estado TEXT NOT NULL DEFAULT 'en_curso',
  motivo TEXT NOT NULL DEFAULT 'manual',
  revisados INTEGER NOT NULL DEFAULT 0,
  copiados INTEGER NOT NULL DEFAULT 0,
  omitidos INTEGER NOT NULL DEFAULT 0,
  bloqueados INTEGER NOT NULL DEFAULT 0,
  errores INTEGER NOT NULL DEFAULT 0,
  borrados INTEGER NOT NULL DEFAULT 0,
  bytes_origen INTEGER NOT NULL DEFAULT 0,
  bytes_destino INTEGER NOT NULL DEFAULT 0,
  mensaje TEXT NOT NULL DEFAULT ''
);
CREATE INDEX ix_ejec_trabajo ON ejecuciones(trabajo_id, inicio DESC);
CREATE TABLE ficheros (
  trabajo_id INTEGER NOT NULL,
  ruta TEXT NOT NULL,
  tam INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  nombre_destino TEXT NOT NULL,
  tam_destino INTEGER NOT NULL,
  copiado REAL NOT NULL,
  PRIMARY KEY (trabajo_id, ruta)
);
CREATE TABLE incidencias (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ejecucion_id INTEGER NOT NULL,
  ruta TEXT NOT NULL,
  tipo TEXT NOT NULL,
  detalle TEXT NOT NULL DEFAULT ''
);
CREATE INDEX ix_inc_ejec ON incidencias(ejecucion_id);
CREATE TABLE ajustes (
  clave TEXT PRIMARY KEY,
  valor TEXT NOT NULL
))SQL",
      R"SQL(
ALTER TABLE trabajos ADD COLUMN tipo TEXT NOT NULL DEFAULT 'ficheros';
ALTER TABLE trabajos ADD COLUMN bd TEXT NOT NULL DEFAULT '{}';
CREATE TABLE volcados (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  trabajo_id INTEGER NOT NULL,
  base TEXT NOT NULL,
  nombre_destino TEXT NOT NULL,
  fecha REAL NOT NULL,
  tam INTEGER NOT NULL,
  tam_destino INTEGER NOT NULL
);
CREATE INDEX ix_volc ON volcados(trabajo_id, base, fecha DESC))SQL",
      // The last job index each job uploaded from here: a destination that
      // holds another one (another disk, a folder emptied by hand) is told.
      R"SQL(
CREATE TABLE indices_subidos (
  trabajo_id INTEGER PRIMARY KEY,
  actualizado REAL NOT NULL
))SQL",
  };
  return m;
}

Almacen::Almacen(std::filesystem::path fichero, std::vector<std::string> migraciones)
    : id_(siguiente_id++), fichero_(std::move(fichero)), migraciones_(std::move(migraciones)) {}

Almacen::~Almacen() {
  // Connections of other threads close when those threads end.
  auto& abiertas = del_hilo<ConexionesDelHilo>().abiertas;
  if (auto it = abiertas.find(id_); it != abiertas.end()) {
    sqlite3_close_v2(it->second);
    abiertas.erase(it);
  }
}

// The handle stays owned by the thread's map; callers must neither close it nor pass it to another
// thread.
sqlite3* Almacen::conexion() {
  auto& abiertas = del_hilo<ConexionesDelHilo>().abiertas;
  if (auto it = abiertas.find(id_); it != abiertas.end()) return it->second;

#ifndef _WIN32
  // The store file is private to the user: create it 0600 before SQLite does.
  // (On Windows the data folder under the user's profile is private already.)
  if (!std::filesystem::exists(fichero_)) {
    // SQLite accepts an empty file as a new database. A failure here is left for the open below to
    // report.
    const int fd = ::open(fichero_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
#endif
  sqlite3* c = nullptr;
  // SQLite takes file names as UTF-8 on every platform.
  const int rc = sqlite3_open_v2(texto_de(fichero_).c_str(), &c,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  // A failed open can still return a handle, so the check sits inside the try: the message is read
  // first, then the handle is closed.
  try {
    if (rc != SQLITE_OK) fallar(c, rc);
    // Waits up to 30 seconds for another connection's lock instead of failing at once. This,
    // synchronous and foreign_keys belong to the connection and are set each time, whereas WAL
    // mode is recorded in the file.
    sqlite3_busy_timeout(c, 30000);
    exec(c, "PRAGMA journal_mode=WAL");
    exec(c, "PRAGMA synchronous=NORMAL");
    exec(c, "PRAGMA foreign_keys=ON");
    migrar(c);
  } catch (...) {
    sqlite3_close_v2(c);
    throw;
  }
  // Recorded only after the migration succeeded, so a failed attempt starts afresh at the next
  // call.
  abiertas[id_] = c;
  return c;
}

void Almacen::migrar(sqlite3* c) {
  // Held to the end, so other threads' first connections wait for a complete schema. migrado_ is
  // set last, which lets a later connection retry after a failure.
  std::lock_guard<std::mutex> cerrojo(mutex_migrar_);
  if (migrado_) return;
  std::vector<Fila> r;
  correr(c, "PRAGMA user_version", {}, &r, 1);
  const int64_t v = r.empty() ? 0 : r[0].begin()->get<int64_t>();
  if (v > static_cast<int64_t>(migraciones_.size())) throw std::runtime_error(MENSAJE_VERSION_NUEVA);
  for (size_t i = static_cast<size_t>(v); i < migraciones_.size(); ++i) {
    try {
      // The version changes in the same transaction as the schema, so an interruption leaves both
      // or neither. A store at version 1 with three entries runs the second and third and ends at
      // 3.
      exec(c, "BEGIN;" + migraciones_[i] + "; PRAGMA user_version=" + std::to_string(i + 1) +
                  "; COMMIT;");
    } catch (...) {
      // An error stops the script with BEGIN still open, unless SQLite already rolled back by
      // itself; autocommit tells which.
      if (!sqlite3_get_autocommit(c)) sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
  // The ids are read before the UPDATE, which erases the state they are found by; the set drops
  // repeated jobs. This relies on no other process or Almacen having a run under way in the same
  // file.
  std::vector<Fila> en_curso;
  correr(c, "SELECT trabajo_id FROM ejecuciones WHERE estado='en_curso'", {}, &en_curso, SIZE_MAX);
  std::set<int64_t> ids;
  for (const auto& f : en_curso) ids.insert(f["trabajo_id"].get<int64_t>());
  exec(c,
       "UPDATE ejecuciones SET estado='cancelada', fin=COALESCE(fin, inicio), "
       "mensaje='El programa se cerró durante la copia' WHERE estado='en_curso'");
  {
    std::lock_guard<std::mutex> g(mutex_interrumpidas_);
    interrumpidas_.assign(ids.begin(), ids.end());
  }
  migrado_ = true;
}

std::vector<Fila> Almacen::filas(const std::string& sql, const Argumentos& args) {
  std::vector<Fila> r;
  correr(conexion(), sql, args, &r, SIZE_MAX);
  return r;
}

std::optional<Fila> Almacen::fila(const std::string& sql, const Argumentos& args) {
  std::vector<Fila> r;
  correr(conexion(), sql, args, &r, 1);
  if (r.empty()) return std::nullopt;
  return std::move(r[0]);
}

// The returned id means something only after an INSERT; other statements leave the connection's
// earlier value. Other threads' inserts cannot disturb it, as they use their own connections.
int64_t Almacen::ejecutar(const std::string& sql, const Argumentos& args) {
  sqlite3* c = conexion();
  correr(c, sql, args, nullptr, 0);
  return sqlite3_last_insert_rowid(c);
}

std::vector<int64_t> Almacen::tomar_interrumpidas() {
  std::lock_guard<std::mutex> g(mutex_interrumpidas_);
  std::vector<int64_t> r;
  // The swap empties the member, so each interrupted job is handed out once.
  r.swap(interrumpidas_);
  return r;
}

std::vector<int64_t> Almacen::interrumpidas() const {
  std::lock_guard<std::mutex> g(mutex_interrumpidas_);
  return interrumpidas_;
}

Almacen& almacen() {
  std::lock_guard<std::mutex> g(mutex_defecto);
  auto& a = defecto();
  // The path is read only when no store was installed, so the paths must be set up before this
  // first use.
  if (!a) a = std::make_shared<Almacen>(rutas().BD);
  return *a;
}

// Replacing the default may destroy the old store, so references from almacen() must not be kept
// across this call. A null pointer makes the next almacen() build a new one.
void usar_almacen(std::shared_ptr<Almacen> a) {
  std::lock_guard<std::mutex> g(mutex_defecto);
  defecto() = std::move(a);
}

double ahora() {
  using namespace std::chrono;
  // Wall-clock time, because stored dates must still make sense after a restart.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Transaccion::Transaccion(Almacen& a) : almacen_(a), abierta_(false) {
  // IMMEDIATE takes the write lock now, so any wait for another writer happens here and not at a
  // later write halfway through.
  almacen_.ejecutar("BEGIN IMMEDIATE");
  abierta_ = true;
}

Transaccion::~Transaccion() {
  // Calls SQLite directly and ignores the result, since a failed rollback must not throw from
  // here.
  if (abierta_) sqlite3_exec(almacen_.conexion(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaccion::confirmar() {
  // If COMMIT throws, abierta_ stays true and the destructor rolls back.
  almacen_.ejecutar("COMMIT");
  abierta_ = false;
}

}  // namespace tresol::base
