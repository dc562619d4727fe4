#pragma once
// Settings: one row of table `ajustes` per key, the value stored as JSON text
// in Python's form (", " and ": ", non-ASCII as UTF-8), read overlaid on the
// built-in defaults. Nothing is cached: every read goes to the store.
#include <string>

#include "base/db.h"
#include "base/json.h"

namespace tresol::base {

// The 19 defaults, in their order. Built once at first use, never changed.
const Json& AJUSTES_POR_DEFECTO();

// One setting: the stored value decoded (a stored null gives null), the
// stored text itself when it is not JSON, else the default, else null.
Json ajuste(const std::string& clave, Almacen& a = almacen());

// Every setting: the defaults in order, overlaid by every stored row; stored
// keys without a default follow the defaults. A new map for each call.
Json ajustes(Almacen& a = almacen());

// Stores valor under clave, replacing any stored value. No key is refused.
void guardar_ajuste(const std::string& clave, const Json& valor, Almacen& a = almacen());

}  // namespace tresol::base
