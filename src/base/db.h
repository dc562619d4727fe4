#pragma once
// The local SQLite store: one connection per thread (opened at the thread's
// first call, closed when the thread ends), WAL journal, 30 s busy time-out,
// autocommit. The first connection of a store migrates the schema through
// PRAGMA user_version and marks runs left 'en_curso' as cancelled, once, under
// one lock. Rows come back as JSON objects with the columns in result order.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"

namespace tresol::base {

using Fila = Json;                    // object: column name -> value
using Argumentos = std::vector<Json>; // integers, reals, texts, null; bools as 1/0

// An error reported by SQLite, with its result code.
class ErrorSQLite : public std::runtime_error {
 public:
  ErrorSQLite(int codigo, const std::string& texto) : std::runtime_error(texto), codigo_(codigo) {}
  int codigo() const { return codigo_; }

 private:
  int codigo_;
};

inline const char* const MENSAJE_VERSION_NUEVA =
    "La base de datos es de una versión más nueva de Tresol. Actualiza el programa.";

// Schema scripts; entry i brings the store from version i to i + 1.
const std::vector<std::string>& MIGRACIONES();

class Almacen {
 public:
  explicit Almacen(std::filesystem::path fichero,
                   std::vector<std::string> migraciones = MIGRACIONES());
  ~Almacen();
  Almacen(const Almacen&) = delete;
  Almacen& operator=(const Almacen&) = delete;

  // The calling thread's connection; the first one also migrates and recovers.
  sqlite3* conexion();

  std::vector<Fila> filas(const std::string& sql, const Argumentos& args = {});
  std::optional<Fila> fila(const std::string& sql, const Argumentos& args = {});
  // Last inserted row id of this thread's connection after the statement.
  int64_t ejecutar(const std::string& sql, const Argumentos& args = {});

  // Job ids of runs found 'en_curso' at start, ascending, once each. The engine
  // takes them (the list is emptied).
  std::vector<int64_t> tomar_interrumpidas();
  std::vector<int64_t> interrumpidas() const;

  const std::filesystem::path& fichero() const { return fichero_; }

 private:
  void migrar(sqlite3* c);

  const uint64_t id_;
  const std::filesystem::path fichero_;
  const std::vector<std::string> migraciones_;
  std::mutex mutex_migrar_;
  std::atomic<bool> migrado_{false};
  mutable std::mutex mutex_interrumpidas_;
  std::vector<int64_t> interrumpidas_;
};

// The process-wide store: rutas().BD unless another was set with usar_almacen.
Almacen& almacen();
void usar_almacen(std::shared_ptr<Almacen> a);

// Shorthands on the process-wide store.
inline sqlite3* conexion() { return almacen().conexion(); }
inline std::vector<Fila> filas(const std::string& sql, const Argumentos& args = {}) {
  return almacen().filas(sql, args);
}
inline std::optional<Fila> fila(const std::string& sql, const Argumentos& args = {}) {
  return almacen().fila(sql, args);
}
inline int64_t ejecutar(const std::string& sql, const Argumentos& args = {}) {
  return almacen().ejecutar(sql, args);
}

// Current time in epoch seconds.
double ahora();

// A transaction on the calling thread's connection that starts with
// BEGIN IMMEDIATE (it is going to write), rolled back unless confirmar() ran.
class Transaccion {
 public:
  explicit Transaccion(Almacen& a = almacen());
  ~Transaccion();
  void confirmar();
  Transaccion(const Transaccion&) = delete;
  Transaccion& operator=(const Transaccion&) = delete;

 private:
  Almacen& almacen_;
  bool abierta_;
};

}  // namespace tresol::base
