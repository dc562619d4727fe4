// Operating-system errors with their kind and a Spanish text.
#include "base/sistema.h"

#include <cerrno>

namespace tresol::base {

// The path is kept apart from the message, so what() holds just the text passed in.
ErrorSO::ErrorSO(TipoErrorSO tipo, int codigo, const std::string& mensaje, std::string ruta)
    : std::runtime_error(mensaje), tipo_(tipo), codigo_(codigo), ruta_(std::move(ruta)) {}

// The kind en_uso is set here directly; tipo_de_errno never returns it.
FicheroBloqueado::FicheroBloqueado(std::string ruta, int codigo)
    : ErrorSO(TipoErrorSO::en_uso, codigo, MENSAJE, std::move(ruta)) {}

// Codes without a kind of their own become otro; codigo_ in the error still tells them apart.
// EACCES and EPERM share a kind here and a text in texto_errno, so keep the two switches in step.
TipoErrorSO tipo_de_errno(int codigo) noexcept {
  switch (codigo) {
    case ENOENT:
      return TipoErrorSO::no_encontrado;
    case EACCES:
    case EPERM:
      return TipoErrorSO::sin_permiso;
    default:
      return TipoErrorSO::otro;
  }
}

std::string texto_errno(int codigo) {
  switch (codigo) {
    case ENOENT: return "No existe el fichero o la carpeta.";
    case EACCES:
    case EPERM: return "Permiso denegado.";
    case EEXIST: return "Ya existe un fichero o una carpeta con ese nombre.";
    case ENOTDIR: return "Una parte de la ruta no es una carpeta.";
    case EISDIR: return "Es una carpeta, no un fichero.";
    case ENOTEMPTY: return "La carpeta no está vacía.";
    case ENOSPC: return "No queda espacio en el disco.";
#ifdef EDQUOT
    case EDQUOT: return "Se ha superado la cuota de disco.";
#endif
    case EROFS: return "El disco es de solo lectura.";
    case ENAMETOOLONG: return "El nombre o la ruta es demasiado largo.";
    // leer_clave answers ELOOP itself, because its open with O_NOFOLLOW reports a link that way.
    case ELOOP: return "Hay demasiados enlaces simbólicos en la ruta.";
    case EIO: return "Error de lectura o escritura en el disco.";
    case EBUSY:
    case ETXTBSY: return "El fichero o el dispositivo está ocupado.";
    case EMFILE:
    case ENFILE: return "Hay demasiados ficheros abiertos.";
    case EXDEV: return "No se puede mover entre discos distintos.";
    case ETIMEDOUT: return "Se ha agotado el tiempo de espera.";
#ifdef ESTALE
    case ESTALE: return "El fichero de la unidad de red ya no es válido.";
#endif
    case ENOTCONN:
#ifdef EHOSTDOWN
    case EHOSTDOWN:
#endif
    case EHOSTUNREACH: return "La unidad de red no responde.";
    case ENXIO:
    case ENODEV: return "El dispositivo no está disponible.";
    case ENOMEM: return "No hay memoria suficiente.";
    case EINVAL: return "Argumento no válido.";
    case EFBIG: return "El fichero es demasiado grande.";
    // Keeps the number, so an unlisted code can still be identified: 9999 reads "Error del sistema
    // operativo (código 9999)."
    default: return "Error del sistema operativo (código " + std::to_string(codigo) + ").";
  }
}

// Kind and text come from the same code, so they agree. The error is returned, not thrown; the
// caller throws it.
ErrorSO error_so(int codigo, const std::string& ruta) {
  return ErrorSO(tipo_de_errno(codigo), codigo, texto_errno(codigo), ruta);
}

ErrorSO error_so(const std::error_code& ec, const std::string& ruta) {
  // Both categories carry errno values on POSIX.
  return error_so(ec.value(), ruta);
}

}  // namespace tresol::base
