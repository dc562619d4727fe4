#pragma once
// E-mail notices over SMTP to the one recipient of the settings: the run
// summary and the test message. Each message is a multipart/alternative MIME
// message built here (plain text first, then the HTML of one fixed template),
// sent over one connection that lives only for the call. No state is kept
// between calls; several threads may send at once.
//
// Security comes from the port and the setting: TLS from the first byte,
// STARTTLS, or none. Certificates are always verified against the trusted
// roots and must match the server name. A login is never sent over an
// unencrypted connection except to this computer itself.
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "servicios/notificar.h"

namespace tresol::servicios {

// A failure to send, with one complete Spanish sentence for the user.
class ErrorCorreo : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Run state -> label; a state outside the table is shown as itself.
const std::map<std::string, std::string>& ESTADOS();
std::string etiqueta_estado(const std::string& estado);
// The summary's colour of a run state ("#5F6B7A" for any other).
std::string color_estado(const std::string& estado);

// Address of the header picture, fetched only by the reader's mail program.
extern const char* const CABECERA;

// Rows of a message: (label, value) pairs, already in text form.
using Filas = std::vector<std::pair<std::string, std::string>>;

// The HTML document of a message: titulo in the status pill, color as
// "#RRGGBB", the rows, and pie (HTML, inserted unescaped) under them.
std::string _plantilla(const std::string& titulo, const std::string& color, const Filas& filas,
                       const std::string& pie = "");
// "&", "<", ">", '"' and "'" as references.
std::string escapar_html(const std::string& texto);
// A byte count for people: "512 B", "1.5 KB", "20.0 GB".
std::string _tam(double b);
// A duration for people: "59 s", "1 min 1 s", "25 h 1 min".
std::string _dur(double s);

// Sends one message with the settings map aj, or, when aj is null or empty,
// the stored settings read now. Throws ErrorCorreo with the fixed messages
// for a missing server or recipient, a TLS failure, any other failure to
// connect, and refused credentials; a refused sender, recipient or message
// carries the server's own reply; other failures carry their own text. A
// failure while connecting drops the connection; from the login on, the
// conversation always ends with QUIT.
void enviar(const std::string& asunto, const std::string& texto_plano,
            const std::string& html_cuerpo, const Json& aj = Json());
// The run summary of the job named `trabajo`, with the stored settings.
void enviar_resumen(const std::string& trabajo, const DatosEjecucion& ej);
// The test message, with the settings map the user is editing.
void enviar_prueba(const Json& aj);

// Pieces of a message, exposed for their tests.
struct Remitente {
  std::string nombre;     // display name
  std::string direccion;  // envelope and header address
};
// The sender of the settings: correo_remitente, the login name, or the
// recipient; display name "Tresol" unless correo_remitente is only a name.
Remitente remitente(const std::string& correo_remitente, const std::string& usuario,
                    const std::string& destinatario);
// The mailboxes of a To text ("a@b.es, Ana <c@d.es>") and their addresses,
// which go into the envelope.
std::vector<Remitente> buzones(const std::string& texto);
std::vector<std::string> direcciones(const std::string& texto);

enum class Seguridad { ninguna, starttls, ssl };
// The connection that the port and the setting give.
Seguridad seguridad_efectiva(int puerto, const std::string& ajuste);

// The time limit of the connection and of each exchange (shorter in tests).
// The trusted roots are those of every TLS connection (destinos/https.h).
struct TransporteCorreo {
  std::chrono::milliseconds espera = std::chrono::seconds(30);
};
void usar_transporte_correo(const TransporteCorreo& t);
TransporteCorreo transporte_correo();

}  // namespace tresol::servicios
