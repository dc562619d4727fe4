#pragma once
// What the location rules read of the process that differs by platform.
#include <filesystem>
#include <optional>
#include <string>

namespace tresol::base::interno {

// An environment variable; nothing when it is not set.
std::optional<std::string> variable_del_proceso(const std::string& nombre);

// The user's home folder; empty when none is known.
std::filesystem::path casa_del_proceso();

// The program's own file, absolute; empty when the system does not say.
std::filesystem::path ejecutable_del_proceso();

}  // namespace tresol::base::interno
