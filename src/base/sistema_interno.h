#pragma once
// Helpers shared by the platform layer's sources (not part of its interface).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tresol::base::interno {

// The first n characters of a UTF-8 text (never a character cut in half).
std::string cortar_caracteres(const std::string& texto, std::size_t n);

// Without white space at both ends.
std::string recortar(const std::string& texto);

// A small file's whole text; nothing when it cannot be read.
std::optional<std::string> leer_texto(const std::filesystem::path& ruta);

// Runs trabajo on a thread of its own and waits for it at most limite; true
// when it finished in time. While an earlier call under the same clave is
// still running (a network mount that stopped answering), gives false at once
// and starts nothing, so a stuck mount holds one thread, not one per call.
// trabajo may outlive the call: it must own what it touches.
bool con_limite(const std::string& clave, std::chrono::milliseconds limite,
                std::function<void()> trabajo);

// Starts a program found on PATH with these arguments, without a shell, on
// /dev/null, in a session of its own, descriptors 3 and up closed; reaped by
// its own pid. Nothing happens without a graphical session (DISPLAY or
// WAYLAND_DISPLAY). Gives the posix_spawn error (0 when it started or
// nothing was to be done).
int lanzar(const std::vector<std::string>& argv);

}  // namespace tresol::base::interno
