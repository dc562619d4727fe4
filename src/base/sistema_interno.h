#pragma once
// Helpers shared by the platform layer's sources (not part of its interface).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// Starts a program found on PATH with these arguments, without a shell, and
// does not wait for it. POSIX: on /dev/null, in a session of its own,
// descriptors 3 and up closed, reaped by its own pid; nothing happens without
// a graphical session (DISPLAY or WAYLAND_DISPLAY); gives the posix_spawn
// error. Windows: no console window, no handles inherited, a process group of
// its own; gives the Windows error of CreateProcessW. 0 when it started or
// nothing was to be done.
int lanzar(const std::vector<std::string>& argv);

// Protected secrets in this platform's own form (the portable forms are read
// by descifrar itself). proteger takes a non-empty text and throws
// ErrorCifrado; revelar_propio gives nothing for a text that is not in this
// platform's form, "" for one that cannot be revealed.
std::string proteger(std::string_view texto);
std::optional<std::string> revelar_propio(std::string_view texto);
// Strict UTF-8 (no overlong forms, no surrogates); throws ErrorDescodificar.
std::string texto_utf8(const unsigned char* p, std::size_t n);

#ifdef _WIN32
// The command line that hands argv unchanged to a program that splits its
// line the usual Windows way (CommandLineToArgvW, the C runtime).
std::wstring linea_de_ordenes(const std::vector<std::string>& argv);
#endif

}  // namespace tresol::base::interno
