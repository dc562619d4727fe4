/*
 * Turns Windows error codes into the program's own errors: a coarse kind for code to branch on, a
 * Spanish sentence for the user, and an exception that carries both with the path. The two tables
 * are independent, so a code can have a precise sentence while its kind stays `otro`, as
 * ERROR_DISK_FULL does. lanzar_error_windows joins them and throws; the tables can also be used
 * alone, as rutas.cpp does to build a longer message around the reason.
 */
#include <windows.h>

#include <string>

#include "base/sistema.h"

namespace tresol::base {

// A missing drive or network share gives the same kind as a missing file; only the code or the
// sentence tells them apart.
TipoErrorSO tipo_de_error_windows(unsigned long codigo) noexcept {
  switch (codigo) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return TipoErrorSO::no_encontrado;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return TipoErrorSO::sin_permiso;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return TipoErrorSO::en_uso;
    default:
      return TipoErrorSO::otro;
  }
}

std::string texto_error_windows(unsigned long codigo) {
  switch (codigo) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "No existe el fichero o la carpeta.";
    case ERROR_INVALID_DRIVE: return "La unidad no existe.";
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return "No se encuentra la ruta de red.";
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return "Permiso denegado.";
    case ERROR_SHARING_VIOLATION:
    // The sentence is the exception's own constant, so a locked file reads the same by either way.
    case ERROR_LOCK_VIOLATION: return FicheroBloqueado::DESCRIPCION;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "Ya existe un fichero o una carpeta con ese nombre.";
    case ERROR_DIRECTORY: return "Una parte de la ruta no es una carpeta.";
    case ERROR_DIR_NOT_EMPTY: return "La carpeta no está vacía.";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "No queda espacio en el disco.";
    case ERROR_WRITE_PROTECT: return "El disco es de solo lectura.";
    case ERROR_FILENAME_EXCED_RANGE: return "El nombre o la ruta es demasiado largo.";
    case ERROR_INVALID_NAME: return "El nombre no es válido en Windows.";
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT: return "Error de lectura o escritura en el disco.";
    case ERROR_NOT_READY: return "El dispositivo no está disponible.";
    case ERROR_NOT_SAME_DEVICE: return "No se puede mover entre discos distintos.";
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_SEM_TIMEOUT: return "La unidad de red no responde.";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return "No hay memoria suficiente.";
    case ERROR_TOO_MANY_OPEN_FILES: return "Hay demasiados ficheros abiertos.";
    case ERROR_INVALID_PARAMETER: return "Argumento no válido.";
    // An unlisted code keeps its number in the text: 1234 gives "Error del sistema operativo
    // (código 1234)."
    default: return "Error del sistema operativo (código " + std::to_string(codigo) + ").";
  }
}

void lanzar_error_windows(unsigned long codigo, std::string ruta) {
  // These must stay the codes that tipo_de_error_windows maps to `en_uso`; one added only there
  // would be thrown as a plain ErrorSO, and a handler for FicheroBloqueado would miss it.
  if (codigo == ERROR_SHARING_VIOLATION || codigo == ERROR_LOCK_VIOLATION) {
    throw FicheroBloqueado(std::move(ruta), static_cast<int>(codigo));
  }
  throw ErrorSO(tipo_de_error_windows(codigo), static_cast<int>(codigo), texto_error_windows(codigo),
                std::move(ruta));
}

}  // namespace tresol::base
