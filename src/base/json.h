#pragma once
// JSON values of the whole program. Key order is part of several stored and
// served formats, so every object keeps insertion order.
#include <nlohmann/json.hpp>
#include <string>

namespace tresol {

using Json = nlohmann::ordered_json;

// Compact JSON text (no spaces), invalid UTF-8 replaced instead of throwing.
std::string json_texto(const Json& valor);

// JSON text in Python's default form: ", " and ": " separators, reals always
// with a fraction or exponent (1.0, 1e-05) and, with ascii, every non-ASCII
// character as \uXXXX. Used where a stored or served format has that form.
std::string json_python(const Json& valor, bool ascii = true);

// Deepest nesting of lists and objects that json_leer accepts: copying and
// writing a value recurse once per level, so a deeper text would overflow the
// stack of whoever handles it.
inline constexpr int PROFUNDIDAD_JSON = 512;

// Parses text; gives a discarded value (is_discarded()) when it is not JSON
// or nests deeper than PROFUNDIDAD_JSON.
Json json_leer(const std::string& texto);

// Truth value of a JSON value, the one rule of the whole program: null, false,
// 0, 0.0, "", [] and {} are false; everything else is true.
bool verdadero(const Json& valor);

}  // namespace tresol
