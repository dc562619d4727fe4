/*
 * Builds Tresol's notification mails and delivers them over SMTP. The job summary and the test
 * mail each prepare rows, a plain text and an HTML body, and hand them to enviar, which reads and
 * checks the settings, writes the MIME message and passes everything to transmitir. There libcurl
 * opens and encrypts the connection, and a Sesion then carries on the login and the delivery over
 * that same connection. Broken connections and timeouts travel as internal exceptions and leave
 * transmitir as ErrorCorreo with a text for the user. The transport settings are shared between
 * threads behind a mutex and copied for each send.
 */
#include "servicios/correo.h"

#include <curl/curl.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>

#include "base/ajustes.h"
#include "base/blancos.h"
#include "base/db.h"
#include "base/secretos.h"
#include "base/sistema.h"
#include "destinos/https.h"

namespace tresol::servicios {

// The reader's mail program loads this image from the network; it is not attached. _plantilla sets
// a background colour as well, which remains when remote images are blocked.
const char* const CABECERA = "https://www.tresol.es/img/correo-cabecera.jpg";

namespace {

constexpr const char* MENSAJE_FALTA =
    "Falta el servidor de correo o el destinatario en Ajustes > Notificaciones.";
// Used for a refused login and also when the connection breaks during the login.
constexpr const char* MENSAJE_CREDENCIALES =
    "El servidor no acepta el usuario o la contraseña. Con Gmail o Outlook hace falta una "
    "contraseña de aplicación, no la contraseña normal.";
// Domain of our Message-IDs: local, never a real host.
constexpr const char* DOMINIO_LOCAL = "tresol.local";

std::string mensaje_cifrar(const std::string& servidor, int puerto) {
  return "No se ha podido cifrar la conexión con " + servidor + ":" + std::to_string(puerto) +
         ". Prueba con el puerto 587 y seguridad STARTTLS, o con el 465 y SSL/TLS.";
}

std::string mensaje_conectar(const std::string& servidor, int puerto) {
  return "No se puede conectar con " + servidor + ":" + std::to_string(puerto) +
         ". Revisa el servidor y el puerto.";
}

// Settings are typed texts: every blank at their ends goes, as in the forms.
std::string recortar(std::string_view s) { return base::recortar_blancos(s); }

// A setting as text: "" when missing or null; other kinds as their JSON text.
std::string texto(const Json& aj, const char* clave) {
  // A number such as 587 comes back as "587", so callers need not care whether a setting was saved
  // as text or as a number.
  const auto it = aj.find(clave);
  if (it == aj.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
// comparison. Empty text counts as ASCII.
bool es_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Control characters in a header value would start new headers.
std::string una_linea(std::string_view s) {
  // Each control character becomes one space, so "A\r\nB" turns into "A  B" and the length stays
  // the same. UTF-8 bytes are not touched.
  std::string r(s);
  for (char& c : r)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return r;
}

std::tm hora_local(double t) {
  // floor and not a plain cast, which would round towards zero: -0.5 belongs to second -1.
  const std::time_t s = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  ::localtime_r(&s, &tm);
  return tm;
}

std::string fecha_corta(double t) {
  const std::tm tm = hora_local(t);
  std::array<char, 64> b{};
  std::strftime(b.data(), b.size(), "%d/%m/%Y %H:%M", &tm);
  return b.data();
}

// RFC 5322 date in local time; English names whatever the locale.
std::string fecha_rfc5322(double t) {
  static constexpr std::array<const char*, 7> dias = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> meses = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = hora_local(t);
#ifdef _WIN32
  // No tm_gmtoff here: the offset is the local time read as UTC less the instant.
  const auto dias_civiles = [](long long y, unsigned m, unsigned d) {  // days since 1970-01-01
    // The year is taken to begin in March, so January and February belong to the one before and
    // the leap day comes last.
    y -= m <= 2;
    // Cycles of 400 years, each of 146097 days. The subtraction of 399 makes the division round
    // down for negative years.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March: that date itself gives 0, and 1 January, with its month counted as 10,
    // gives (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the distance from 1 March of year 0 to 1970-01-01. For that last date era is 4 and
    // doe is 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
  };
  const long long como_utc = dias_civiles(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                                          static_cast<unsigned>(tm.tm_mday)) * 86400LL +
                             tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
  // In minutes, positive east of Greenwich: a local 13:00 at 12:00 UTC gives 3600 / 60 = 60.
  const long desfase = static_cast<long>((como_utc - static_cast<long long>(std::floor(t))) / 60);
#else
  const long desfase = tm.tm_gmtoff / 60;
#endif
  // The sign is printed apart from the digits, so hours and minutes are taken from the absolute
  // value: -210 gives "-0330".
  const long absoluto = desfase < 0 ? -desfase : desfase;
  std::array<char, 64> b{};
  std::snprintf(b.data(), b.size(), "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", dias[tm.tm_wday],
                tm.tm_mday, meses[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                desfase < 0 ? '-' : '+', absoluto / 60, absoluto % 60);
  return b.data();
}

// Two digits for each byte asked for, so 12 bytes give 24 characters.
std::string hex_aleatorio(std::size_t bytes) {
  static constexpr char cifras[] = "0123456789abcdef";
  std::random_device rd;
  std::string r;
  for (std::size_t i = 0; i < bytes; ++i) {
    const unsigned v = rd() & 0xFF;
    r += cifras[v >> 4];
    r += cifras[v & 0xF];
  }
  return r;
}

// RFC 2047 encoded words of at most 75 characters, never splitting a UTF-8
// character, joined by folding white space.
std::string palabras_codificadas(const std::string& s) {
  // With the 12 characters of "=?utf-8?b?" and "?=" a full word has 72. As 45 is a multiple of 3,
  // full words need no Base64 padding.
  constexpr std::size_t MAX_BYTES = 45;  // 60 Base64 characters per word
  std::string r;
  std::size_t i = 0;
  while (i < s.size()) {
    // The cut moves back while it would fall on a UTF-8 continuation byte. A two-byte character at
    // bytes 44 and 45 therefore goes whole into the next word, and this one holds 44 bytes.
    std::size_t fin = std::min(s.size(), i + MAX_BYTES);
    while (fin < s.size() && fin > i && (static_cast<unsigned char>(s[fin]) & 0xC0) == 0x80) --fin;
    // Invalid text made of continuation bytes alone would move the cut back to its start; a full
    // piece is then taken so that the loop advances.
    if (fin == i) fin = std::min(s.size(), i + MAX_BYTES);
    if (!r.empty()) r += "\r\n ";
    r += "=?utf-8?b?" + base::codificar_base64(std::string_view(s).substr(i, fin - i)) + "?=";
    i = fin;
  }
  return r;
}

// An unstructured header value (the subject): as it is when short ASCII,
// otherwise encoded words.
std::string cabecera_libre(const std::string& valor) {
  const std::string v = una_linea(valor);
  // Long ASCII is encoded too, because encoded words give places to fold: 100 characters become
  // three words of 45, 45 and 10 bytes.
  if (es_ascii(v) && v.size() <= 76) return v;
  return palabras_codificadas(v);
}

// A mailbox: display name (quoted or encoded as needed) and <address>.
std::string buzon(const std::string& nombre, const std::string& direccion) {
  const std::string n = una_linea(nombre);
  // Without a name the address still goes in angle brackets.
  if (n.empty()) return "<" + direccion + ">";
  std::string parte;
  if (!es_ascii(n)) {
    // This form is not put in quotes, since encoded words are not recognised inside a quoted
    // string.
    parte = palabras_codificadas(n);
  } else if (n.find_first_of("()<>[]:;@\\,.\"") != std::string::npos) {
    // These characters have a meaning in an address list. Without the quotes, the comma in a name
    // like "Copias, Taller" would split the mailbox in two. Quotes and backslashes inside get a
    // backslash, which buzones removes again when it reads such a name.
    parte = "\"";
    for (char c : n) {
      if (c == '"' || c == '\\') parte += '\\';
      parte += c;
    }
    parte += '"';
  } else {
    parte = n;
  }
  return parte + " <" + direccion + ">";
}

// The To header: the recipient text itself; when it holds non-ASCII text,
// its mailboxes written again with their names encoded.
std::string cabecera_para(const std::string& para) {
  const std::string v = una_linea(para);
  if (es_ascii(v)) return v;
  std::string r;
  for (const auto& b : buzones(v)) {
    // Each further mailbox goes on a folded line of its own.
    if (!r.empty()) r += ",\r\n ";
    r += b.nombre.empty() ? b.direccion : buzon(b.nombre, b.direccion);
  }
  return r;
}

// Quoted-printable (RFC 2045) with CR LF line ends and lines of at most 76
// characters.
std::string quoted_printable(const std::string& texto) {
  static constexpr char cifras[] = "0123456789ABCDEF";
  std::string r;
  std::size_t inicio = 0;
  // The comparison includes the end, so text that finishes with a line feed gives one last empty
  // line, and empty text passes through once and yields nothing.
  while (inicio <= texto.size()) {
    std::size_t fin = texto.find('\n', inicio);
    const bool ultima = fin == std::string::npos;
    if (ultima) fin = texto.size();
    std::string_view linea(texto.data() + inicio, fin - inicio);
    // Lines ended by CR LF and by LF alone thus come out the same.
    if (!linea.empty() && linea.back() == '\r') linea.remove_suffix(1);
    std::size_t ancho = 0;
    for (std::size_t i = 0; i < linea.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(linea[i]);
      const bool final_de_linea = i + 1 == linea.size();
      std::string trozo;
      // A space or tab at the end of a line is encoded, because mail systems may strip it on the
      // way. The equals sign is encoded as it starts every escape.
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !final_de_linea)) {
        trozo = static_cast<char>(c);
      } else {
        // Works byte by byte, so "é" in UTF-8 becomes "=C3=A9".
        trozo = {'=', cifras[c >> 4], cifras[c & 0xF]};
      }
      // Leave room for the soft break "=" unless this is the line's last piece.
      const std::size_t limite = final_de_linea ? 76 : 75;
      // A line of 76 plain characters stays whole, as its last piece may reach 76. With 77, the
      // 76th would pass 75, so the break comes after 75 and two characters follow. An escape is
      // added as one piece and is never split.
      if (ancho + trozo.size() > limite) {
        r += "=\r\n";
        ancho = 0;
      }
      r += trozo;
      ancho += trozo.size();
    }
    if (ultima) break;
    r += "\r\n";
    inicio = fin + 1;
  }
  return r;
}

std::string mensaje_mime(const std::string& asunto, const Remitente& de, const std::string& para,
                         const std::string& texto_plano, const std::string& html) {
  // In quoted-printable text "=" is followed by a hexadecimal digit or a line end, never by "_",
  // so this boundary cannot turn up inside a body.
  const std::string limite = "=_" + hex_aleatorio(12);
  std::string m;
  m += "Subject: " + cabecera_libre(asunto) + "\r\n";
  m += "From: " + buzon(de.nombre, de.direccion) + "\r\n";
  m += "To: " + cabecera_para(para) + "\r\n";
  m += "Date: " + fecha_rfc5322(base::ahora()) + "\r\n";
  m += "Message-ID: <" + hex_aleatorio(16) + "@" + DOMINIO_LOCAL + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/alternative; boundary=\"" + limite + "\"\r\n";
  // The empty line ends the headers; what follows is the body.
  m += "\r\n";
  // The line end added after each body belongs to the boundary that follows it, not to the
  // content.
  const auto parte = [&](const char* tipo, const std::string& cuerpo) {
    m += "--" + limite + "\r\n";
    m += std::string("Content-Type: ") + tipo + "; charset=\"utf-8\"\r\n";
    m += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    m += quoted_printable(cuerpo) + "\r\n";
  };
  // Mail programs show the last alternative they can handle, so the plain text has to come before
  // the HTML.
  parte("text/plain", texto_plano);
  parte("text/html", html);
  // The two extra dashes mark the end of the last part.
  m += "--" + limite + "--\r\n";
  return m;
}

// An address as it goes into the envelope: no blanks, controls or brackets.
bool direccion_valida(const std::string& d) {
  // enviar checks the sender and every recipient with this before they are put into MAIL FROM and
  // RCPT TO, where a line end or ">" would finish the command early. No "@" is asked for, and
  // non-ASCII bytes are accepted.
  if (d.empty()) return false;
  return std::none_of(d.begin(), d.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '<' || c == '>' || c == '"' || c == ',';
  });
}

// The host goes into a URL: only what a name or an address literal holds.
bool servidor_valido(const std::string& s) {
  // The colon is let in for IPv6 literals and bytes from 0x80 up for international names. A slash,
  // "@" or "?" would change how the URL is split, so they are refused.
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == ':';
  });
}

// enviar uses this to decide whether a login without encryption is acceptable, since such traffic
// does not leave the machine.
bool es_bucle_local(const std::string& servidor) {
  std::string s = servidor;
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (s == "localhost" || s == "::1") return true;
  // 127.0.0.0/8 written as four decimal numbers.
  if (s.rfind("127.", 0) != 0) return false;
  int partes = 0;
  std::size_t i = 0;
  // The end is included, so a trailing dot leaves an empty part and is refused. The last part sets
  // i past the end, which stops the loop.
  while (i <= s.size()) {
    const std::size_t fin = std::min(s.find('.', i), s.size());
    const std::string_view p(s.data() + i, fin - i);
    int v = -1;
    // The whole part has to be read as a number: in "1a" the parse stops before the letter and the
    // text is refused.
    const auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || p.size() > 3 || ec != std::errc() || ptr != p.data() + p.size() || v > 255)
      return false;
    ++partes;
    i = fin + 1;
  }
  // Short forms such as "127.1" have fewer parts and do not count as loopback.
  return partes == 4;
}

// A missing, null, blank or zero setting means 587. Text that is not a number, fractions and
// values outside 1 to 65535 end in an ErrorCorreo.
int puerto_de(const Json& aj) {
  const auto it = aj.find("smtp_puerto");
  if (it == aj.end() || it->is_null()) return 587;
  long long v = -1;
  if (it->is_number_integer()) {
    v = it->get<long long>();
  } else if (it->is_number_float()) {
    const double d = it->get<double>();
    // A whole value such as 465.0 is taken, while 465.5 leaves v at -1. The upper limit keeps
    // infinities and huge values away from the cast, and a NaN fails the first comparison.
    if (std::trunc(d) == d && std::fabs(d) < 1e6) v = static_cast<long long>(d);
  } else if (it->is_string()) {
    const std::string t = recortar(it->get<std::string>());
    if (t.empty()) return 587;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // "587x" would leave 587 in v, so a parse that stops early has to put -1 back.
    if (ec != std::errc() || ptr != t.data() + t.size()) v = -1;
  }
  if (v == 0) return 587;
  if (v < 1 || v > 65535)
    throw ErrorCorreo("El puerto del servidor de correo no es válido: " + una_linea(texto(aj, "smtp_puerto")) + ".");
  return static_cast<int>(v);
}

// Allocated once and never freed, so it can still be used while the program's static objects are
// being destroyed.
std::mutex& mutex_transporte() {
  static auto* m = new std::mutex;
  return *m;
}

// The caller must hold mutex_transporte while using this reference; usar_transporte_correo and
// transporte_correo do so.
TransporteCorreo& transporte_actual() {
  static auto* t = new TransporteCorreo;
  return *t;
}

// curl makes the connection: greeting, EHLO, STARTTLS and EHLO again. It is
// left open for the rest of the conversation, which is ours, because curl
// neither ends a refused login with QUIT nor keeps a refusal's reply once
// its own QUIT has been answered. The debug output gives the capabilities of
// the last EHLO; nothing else of it is kept.
struct Capacidades {
  bool en_ehlo = false;
  std::vector<std::string> lineas;  // the text after "250-" or "250 "
};

int depurar(CURL*, curl_infotype tipo, char* datos, size_t n, void* p) {
  auto* c = static_cast<Capacidades*>(p);
  if (tipo == CURLINFO_HEADER_OUT) {
    // At most five bytes are looked at, as the data has no terminating zero and may be shorter.
    const std::string_view orden(datos, std::min<size_t>(n, 5));
    c->en_ehlo = orden == "EHLO " || orden == "HELO ";
    // After STARTTLS curl greets again, and the list starts afresh: what the server announced
    // before encryption must not decide the login. Any other command turns recording off, so its
    // reply is not taken for capabilities.
    if (c->en_ehlo) c->lineas.clear();
  } else if (tipo == CURLINFO_HEADER_IN && c->en_ehlo && n > 4) {
    // Skips the code and its separator and caps what is stored of each line.
    c->lineas.push_back(recortar(una_linea(std::string_view(datos + 4, std::min<size_t>(n - 4, 1000)))));
  }
  return 0;
}

// The words of a capability line, upper-cased ("AUTH=PLAIN LOGIN" gives AUTH, PLAIN, LOGIN).
std::vector<std::string> palabras(const std::string& linea) {
  std::vector<std::string> r;
  std::string p;
  for (char c : linea) {
    if (c == ' ' || c == '=') {
      if (!p.empty()) r.push_back(p);
      p.clear();
    } else {
      p += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  if (!p.empty()) r.push_back(p);
  return r;
}

// The name must be given in upper case, since palabras returns upper case. Just the first word
// counts, so a line "SIZE 1000" offers SIZE.
bool ofrece(const Capacidades& c, const std::string& extension) {
  return std::any_of(c.lineas.begin(), c.lineas.end(), [&](const std::string& l) {
    const auto w = palabras(l);
    return !w.empty() && w.front() == extension;
  });
}

// Gathers the mechanisms of every AUTH line, including the older "AUTH=" form, which palabras
// splits in the same way.
std::vector<std::string> mecanismos(const Capacidades& c) {
  std::vector<std::string> r;
  for (const auto& l : c.lineas) {
    const auto w = palabras(l);
    if (!w.empty() && w.front() == "AUTH") r.insert(r.end(), w.begin() + 1, w.end());
  }
  return r;
}

struct Respuesta {
  int codigo = 0;     // 0 when the reply is not SMTP
  std::string texto;  // the server's words: the code and the text of every line
};

// The connection broke (nothing more can be said on it) or the server did
// not answer in time.
struct Corte {
  std::string detalle;  // curl's text, or empty when the server closed it
};
struct SinRespuesta {};

// One SMTP conversation over the socket that curl opened. It borrows the curl handle and does not
// free it, so it has to be destroyed before the handle. Refusals come back as a Respuesta for the
// caller to judge; a broken connection throws Corte and an expired wait throws SinRespuesta.
class Sesion {
 public:
  Sesion(CURL* c, std::chrono::milliseconds espera) : c_(c), espera_(espera) {
    curl_socket_t s = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD)
      throw Corte{"no hay conexión"};
    s_ = s;
  }
  // curl would say QUIT once more when its handle goes: the socket is closed for it first.
  ~Sesion() {
#ifdef _WIN32
    ::shutdown(s_, SD_BOTH);
#else
    ::shutdown(s_, SHUT_RDWR);
#endif
  }
  Sesion(const Sesion&) = delete;
  Sesion& operator=(const Sesion&) = delete;

  void enviar(std::string_view datos) {
    // One deadline for the whole call: a server that takes the data in small bites cannot extend
    // it.
    const auto fin = std::chrono::steady_clock::now() + espera_;
    while (!datos.empty()) {
      size_t n = 0;
      const CURLcode r = curl_easy_send(c_, datos.data(), datos.size(), &n);
      if (r == CURLE_OK) {
        // curl may take just part of the data, so the rest goes in the next turn.
        datos.remove_prefix(n);
      } else if (r == CURLE_AGAIN) {
        esperar(false, fin);
      } else {
        throw Corte{curl_easy_strerror(r)};
      }
    }
  }

  // The text must hold no line end of its own, or the server would read two commands.
  void orden(const std::string& linea) { enviar(linea + "\r\n"); }

  // Reads one whole reply. Lines like "250-..." announce another one and "250 ..." ends it. Bytes
  // received beyond that stay in pendiente_ for the next call.
  Respuesta leer() {
    const auto fin = std::chrono::steady_clock::now() + espera_;
    Respuesta r;
    while (true) {
      const auto eol = pendiente_.find("\r\n");
      if (eol == std::string::npos) {
        // Checked while no line end has arrived, so a server that never ends its line cannot fill
        // the memory.
        if (pendiente_.size() > 64 * 1024) throw Corte{"respuesta demasiado larga"};
        recibir(fin);
        continue;
      }
      const std::string linea = pendiente_.substr(0, eol);
      pendiente_.erase(0, eol + 2);
      // A line without three leading digits is not SMTP: it ends the reply at once, with code 0
      // and the line itself as the text.
      const bool smtp = linea.size() >= 3 && std::all_of(linea.begin(), linea.begin() + 3, [](char ch) {
        return ch >= '0' && ch <= '9';
      });
      const bool sigue = smtp && linea.size() > 3 && linea[3] == '-';
      const std::string resto = recortar(una_linea(linea.size() > 4 && smtp ? linea.substr(4) : ""));
      // True for the first line, so the code is taken from there and later lines add just their
      // words.
      if (r.texto.empty()) {
        r.codigo = smtp ? std::stoi(linea.substr(0, 3)) : 0;
        r.texto = smtp ? linea.substr(0, 3) : recortar(una_linea(linea));
      }
      // "550-No" followed by "550 existe" gives "550 No existe". Past 1000 characters the text
      // stops growing, but the lines are still read, so the next reply starts in the right place.
      if (!resto.empty() && r.texto.size() < 1000) r.texto += " " + resto;
      if (!sigue) return r;
    }
  }

 private:
  void recibir(std::chrono::steady_clock::time_point fin) {
    char b[4096];
    while (true) {
      size_t n = 0;
      const CURLcode r = curl_easy_recv(c_, b, sizeof b, &n);
      if (r == CURLE_OK) {
        // Success with no bytes means that the server closed the connection; the empty detail
        // tells transmitir so.
        if (n == 0) throw Corte{};
        pendiente_.append(b, n);
        return;
      }
      if (r != CURLE_AGAIN) throw Corte{curl_easy_strerror(r)};
      esperar(true, fin);
    }
  }

  // Waits until the socket can be read or written. A return is no promise of data, so callers try
  // again and come back here if needed, with whatever time is left.
  void esperar(bool leer, std::chrono::steady_clock::time_point fin) {
    const auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
    if (queda.count() <= 0) throw SinRespuesta{};
#ifdef _WIN32
    fd_set f;
    FD_ZERO(&f);
    FD_SET(s_, &f);
    // Split into seconds and microseconds: 1500 ms become 1 and 500000.
    timeval t{static_cast<long>(queda.count() / 1000), static_cast<long>(queda.count() % 1000 * 1000)};
    const int r = ::select(0, leer ? &f : nullptr, leer ? nullptr : &f, nullptr, &t);
#else
    pollfd p{s_, static_cast<short>(leer ? POLLIN : POLLOUT), 0};
    // The limit keeps a very long wait within the int that poll takes.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(queda.count(), 1 << 30)));
    // A signal cut the wait short; the caller's loop retries and the deadline still holds.
    if (r < 0 && errno == EINTR) return;
#endif
    if (r < 0) throw Corte{"error del sistema al esperar"};
    if (r == 0) throw SinRespuesta{};
  }

  CURL* c_;
  std::chrono::milliseconds espera_;
  curl_socket_t s_ = CURL_SOCKET_BAD;
  std::string pendiente_;
};

// Lines that begin with a dot get another one, and the end mark follows.
std::string con_puntos(const std::string& mensaje) {
  std::string r;
  r.reserve(mensaje.size() + mensaje.size() / 64 + 8);
  // True at the start of each line, the first included, so "a\n.b" becomes "a\n..b". The server
  // removes the extra dot; without it, a line with a lone dot would end the message early.
  bool inicio = true;
  for (char ch : mensaje) {
    if (inicio && ch == '.') r += '.';
    r += ch;
    inicio = ch == '\n';
  }
  // The end mark must stand on a line of its own, so an unfinished last line is closed first.
  if (!r.empty() && r.back() != '\n') r += "\r\n";
  return r + ".\r\n";
}

// For these codes transmitir advises on port and security; every other failed connection gets the
// text about server and port.
bool es_error_tls(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// Everything transmitir needs for one mail. The addresses and the server go into commands and the
// URL as they are, so enviar validates them beforehand.
struct Envio {
  std::string servidor;
  int puerto = 587;
  Seguridad seguridad = Seguridad::starttls;
  std::string usuario;
  std::string clave;
  std::string de;
  std::vector<std::string> para;
  std::string mensaje;
};

// AUTH by PLAIN or LOGIN, whichever the server offers (PLAIN first).
void iniciar_sesion(Sesion& s, const Capacidades& cap, const Envio& e) {
  const auto ofrecidos = mecanismos(cap);
  // Without AUTH nothing is sent, rather than trying the delivery without the login the user asked
  // for.
  if (!ofrece(cap, "AUTH"))
    throw ErrorCorreo(
        "El servidor de correo no ofrece iniciar sesión (AUTH); no se ha enviado el mensaje. "
        "Revisa la seguridad o deja el usuario vacío.");
  const auto hay = [&](const char* m) { return std::find(ofrecidos.begin(), ofrecidos.end(), m) != ofrecidos.end(); };
  Respuesta r;
  if (hay("PLAIN")) {
    // The login is one Base64 text: a zero byte, the user, another zero byte and the password. The
    // first zero is built as a one-character string because the literal "\0" would be read as
    // empty text.
    s.orden("AUTH PLAIN " + base::codificar_base64(std::string(1, '\0') + e.usuario + '\0' + e.clave));
    r = s.leer();
  } else if (hay("LOGIN")) {
    s.orden("AUTH LOGIN");
    r = s.leer();
    // 334 is the server asking for the next value. Any other code skips the remaining steps and is
    // judged below.
    if (r.codigo == 334) {
      s.orden(base::codificar_base64(e.usuario));
      r = s.leer();
    }
    if (r.codigo == 334) {
      s.orden(base::codificar_base64(e.clave));
      r = s.leer();
    }
  } else {
    throw ErrorCorreo("El servidor de correo no ofrece ningún método de inicio de sesión que Tresol pueda usar.");
  }
  if (r.codigo == 235) return;
  // A 334 at this point means that the server still wants more, which is treated as a refusal.
  // Temporary codes such as 454 go on to the last line, where the server's own words are shown.
  if (r.codigo >= 500 || r.codigo == 334) throw ErrorCorreo(MENSAJE_CREDENCIALES);
  throw ErrorCorreo("No se ha podido iniciar sesión en el servidor de correo: " + r.texto);
}

// SMTP fixes the order: sender, recipients, DATA, message. Each reply is read before the next
// command goes out, and the first refusal ends the delivery.
void entregar(Sesion& s, const Capacidades& cap, const Envio& e) {
  const auto rechazo = [](const Respuesta& r) {
    return ErrorCorreo("El servidor de correo ha rechazado el mensaje: " + r.texto);
  };
  std::string mail = "MAIL FROM:<" + e.de + ">";
  // The size is counted before con_puntos doubles any dots, as the SIZE extension defines it.
  if (ofrece(cap, "SIZE")) mail += " SIZE=" + std::to_string(e.mensaje.size());
  const bool utf8 = !es_ascii(e.de) || std::any_of(e.para.begin(), e.para.end(), [](const auto& d) { return !es_ascii(d); });
  // Asked for when an envelope address has non-ASCII characters and the server supports it.
  if (utf8 && ofrece(cap, "SMTPUTF8")) mail += " SMTPUTF8";
  s.orden(mail);
  Respuesta r = s.leer();
  // Any 2xx code is a yes: both 250 and 251 divide to 2.
  if (r.codigo / 100 != 2) throw rechazo(r);
  for (const auto& d : e.para) {
    s.orden("RCPT TO:<" + d + ">");
    r = s.leer();
    // One refused recipient stops the mail for all of them, as DATA has not been sent yet.
    if (r.codigo / 100 != 2) throw rechazo(r);
  }
  s.orden("DATA");
  r = s.leer();
  if (r.codigo != 354) throw rechazo(r);
  s.enviar(con_puntos(e.mensaje));
  // The server takes charge of the message with this reply, so the send has not succeeded before
  // it arrives.
  r = s.leer();
  if (r.codigo / 100 != 2) throw rechazo(r);
}

void transmitir(const Envio& e) {
  destinos::iniciar_curl();
  // A private copy: a change made by another thread during this send does not affect it.
  const TransporteCorreo t = transporte_correo();
  // Declared before the session, so it is destroyed after it, as Sesion requires.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) throw ErrorCorreo("No se ha podido preparar el envío del correo.");
  CURL* c = h.get();

  // A colon can only mean an IPv6 literal here. It needs brackets in a URL, or its colons would be
  // confused with the one before the port.
  const bool ipv6 = e.servidor.find(':') != std::string::npos;
  const std::string anfitrion = ipv6 ? "[" + e.servidor + "]" : e.servidor;
  // The URL's path is the name sent with EHLO.
  const std::string url = std::string(e.seguridad == Seguridad::ssl ? "smtps://" : "smtp://") +
                          anfitrion + ":" + std::to_string(e.puerto) + "/" + DOMINIO_LOCAL;

  Capacidades cap;
  const long espera_ms = static_cast<long>(t.espera.count());

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps curl from using signals for its timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Kept open for us; a connect-only connection is never reused.
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  // With STARTTLS the connection fails if the server cannot encrypt, instead of going on in the
  // clear. An smtps URL is encrypted from the first byte and needs no upgrade.
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   e.seguridad == Seguridad::starttls ? static_cast<long>(CURLUSESSL_ALL)
                                                      : static_cast<long>(CURLUSESSL_NONE));
  destinos::_ctx_ssl(c);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, espera_ms);
  // This option takes whole seconds, so the wait is rounded up: 1500 ms give (1500 + 999) / 1000 =
  // 2. The minimum of 1 avoids 0, which would not mean a short wait to curl.
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, (espera_ms + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, (espera_ms + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &depurar);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &cap);
  // curl calls the debug function only in verbose mode. Without it cap would stay empty and every
  // login would fail for lack of AUTH.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);

  // Greeting, EHLO and STARTTLS: a failure drops the connection without QUIT.
  const CURLcode r = curl_easy_perform(c);
  // Tested before the general failure, so that encryption problems get their own advice.
  if (es_error_tls(r)) throw ErrorCorreo(mensaje_cifrar(e.servidor, e.puerto));
  if (r != CURLE_OK) throw ErrorCorreo(mensaje_conectar(e.servidor, e.puerto));

  std::unique_ptr<Sesion> s;
  try {
    s = std::make_unique<Sesion>(c, t.espera);
  } catch (const Corte&) {
    throw ErrorCorreo(mensaje_conectar(e.servidor, e.puerto));
  }
  // From the login on, the conversation ends with QUIT whatever happened;
  // its failure hides nothing.
  const auto despedirse = [&](bool esperar_respuesta) {
    try {
      s->orden("QUIT");
      if (esperar_respuesta) s->leer();
    } catch (...) {
    }
  };
  // Tells the handlers below which stage was interrupted. It is cleared once the login has
  // succeeded, and starts false when there is no user.
  bool en_sesion = !e.usuario.empty();
  try {
    if (!e.usuario.empty()) iniciar_sesion(*s, cap, e);
    en_sesion = false;
    entregar(*s, cap, e);
  } catch (const ErrorCorreo&) {
    // After a refusal the server is still talking, so its answer to QUIT is read as well.
    despedirse(true);
    throw;
  } catch (const SinRespuesta&) {
    // The server has already used up one wait; QUIT is sent but its answer is not awaited.
    despedirse(false);
    if (en_sesion) throw ErrorCorreo("El servidor de correo no ha respondido a tiempo al iniciar sesión.");
    throw ErrorCorreo("El servidor de correo no ha respondido a tiempo al enviar el mensaje.");
  } catch (const Corte& k) {
    // Some servers hang up on a wrong password instead of answering, so a break during the login
    // is reported as one. There is no QUIT, as the connection is gone.
    if (en_sesion) throw ErrorCorreo(MENSAJE_CREDENCIALES);
    throw ErrorCorreo(k.detalle.empty() ? std::string("Se ha perdido la conexión con el servidor de correo.")
                                        : "Se ha perdido la conexión con el servidor de correo: " + k.detalle + ".");
  }
  despedirse(true);
}

std::string numero(int64_t v) { return std::to_string(v); }

// to_chars ignores the locale, so the decimal mark is a point everywhere. A number too long for
// the buffer gives empty text.
std::string con_decimales(double v, int decimales) {
  std::array<char, 64> b{};
  const auto [ptr, ec] = std::to_chars(b.data(), b.data() + b.size(), v, std::chars_format::fixed, decimales);
  if (ec != std::errc()) return "";
  return std::string(b.data(), ptr);
}

}  // namespace

const std::map<std::string, std::string>& ESTADOS() {
  static const auto* e = new std::map<std::string, std::string>{
      {"ok", "Correcta"}, {"avisos", "Con avisos"}, {"error", "Con errores"}, {"cancelada", "Cancelada"}};
  return *e;
}

std::string etiqueta_estado(const std::string& estado) {
  // A state that is not in the table is shown as it came.
  const auto it = ESTADOS().find(estado);
  return it == ESTADOS().end() ? estado : it->second;
}

std::string color_estado(const std::string& estado) {
  if (estado == "ok") return "#16A34A";
  if (estado == "avisos") return "#D1942D";
  if (estado == "error") return "#DC2626";
  return "#5F6B7A";
}

std::string escapar_html(const std::string& texto) {
  std::string r;
  r.reserve(texto.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again.
  for (char c : texto) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      case '\'': r += "&#x27;"; break;
      default: r += c;
    }
  }
  return r;
}

// Titles and rows are escaped here. color and pie go in as they are, so pie must be finished HTML
// whose texts the caller has already escaped, as enviar_resumen does.
std::string _plantilla(const std::string& titulo, const std::string& color, const Filas& filas,
                       const std::string& pie) {
  std::string h;
  h += "<!doctype html><html><body style=\"margin:0;background:#F6F8FB;font-family:Segoe UI,Arial,sans-serif\">\n";
  h += "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr><td align=\"center\" style=\"padding:32px 12px\">\n";
  h += "<table width=\"560\" cellpadding=\"0\" cellspacing=\"0\" style=\"background:#fff;border-radius:14px;overflow:hidden;\n"
       "box-shadow:0 14px 34px rgba(22,35,58,.09)\">\n";
  h += std::string("<tr><td height=\"130\" valign=\"middle\" bgcolor=\"#0B1A2E\" background=\"") + CABECERA + "\"\n" +
       "style=\"background:#0B1A2E url('" + CABECERA +
       "') center/cover no-repeat;padding:0 28px;height:130px;color:#fff;font-size:24px;font-weight:600\">\n" +
       "Treso<span style=\"color:#E5A73D\">l</span></td></tr>\n";
  // The pill's background is the same colour with "22" added as its alpha: "#16A34A22" is that
  // green at 34/255, about 13 % opaque.
  h += "<tr><td style=\"padding:26px 28px 8px\"><div style=\"display:inline-block;padding:6px 14px;border-radius:999px;\n"
       "background:" + color + "22;color:" + color + ";font-weight:700;font-size:13px\">" +
       escapar_html(titulo) + "</div></td></tr>\n";
  h += "<tr><td style=\"padding:8px 28px 24px\"><table width=\"100%\" style=\"font-size:15px;border-collapse:collapse\">";
  for (const auto& [etiqueta, valor] : filas)
    h += "<tr><td style='padding:8px 0;color:#5F6B7A'>" + escapar_html(etiqueta) +
         "</td><td style='padding:8px 0;text-align:right;font-weight:600;color:#16233A'>" + escapar_html(valor) +
         "</td></tr>";
  h += "\n</table>" + pie + "</td></tr>\n";
  h += "<tr><td style=\"padding:16px 28px;background:#F6F8FB;color:#5F6B7A;font-size:12px\">\n"
       "Enviado por Tresol desde " + escapar_html(base::nombre_equipo()) + " · Ulmaren</td></tr>\n";
  h += "</table></td></tr></table></body></html>";
  return h;
}

std::string _tam(double b) {
  static constexpr std::array<const char*, 5> unidades = {"B", "KB", "MB", "GB", "TB"};
  for (std::size_t i = 0;; ++i) {
    // 1023 gives "1023 B" and 1536 is divided once to give "1.5 KB". The last unit has no upper
    // limit, so larger amounts just show more TB.
    if (b < 1024 || i + 1 == unidades.size())
      return con_decimales(b, i == 0 ? 0 : 1) + " " + unidades[i];
    b /= 1024;
  }
}

std::string _dur(double s) {
  // Fractions are dropped, so 59.9 gives "59 s". From an hour on the seconds go too: 3725 gives
  // 3725 / 3600 = 1 and 125 / 60 = 2, "1 h 2 min".
  const long long t = static_cast<long long>(std::trunc(s));
  if (t < 60) return std::to_string(t) + " s";
  if (t < 3600) return std::to_string(t / 60) + " min " + std::to_string(t % 60) + " s";
  return std::to_string(t / 3600) + " h " + std::to_string(t % 3600 / 60) + " min";
}

Remitente remitente(const std::string& correo_remitente, const std::string& usuario,
                    const std::string& destinatario) {
  Remitente r{"Tresol", recortar(correo_remitente)};
  // Text without "@" is taken as the name to show, and the address is then looked for as if none
  // had been given.
  if (!r.direccion.empty() && r.direccion.find('@') == std::string::npos) {
    r.nombre = r.direccion;
    r.direccion.clear();
  }
  if (r.direccion.empty()) {
    // The login user comes first, then the first recipient, so that the mail goes from the user's
    // own address to itself.
    if (!usuario.empty()) {
      r.direccion = usuario;
    } else {
      const auto d = direcciones(destinatario);
      r.direccion = d.empty() ? destinatario : d.front();
    }
  }
  return r;
}

std::vector<Remitente> buzones(const std::string& texto) {
  // Split at commas outside quotes and angle brackets; in each mailbox the
  // address is the text in brackets and the name what stands before them,
  // else the whole trimmed text is the address.
  std::vector<Remitente> r;
  std::string actual;
  bool comillas = false;
  int angulos = 0;
  // Turns the text gathered so far into a mailbox and empties it for the next one. Blank pieces,
  // as between two commas, add nothing.
  const auto cerrar = [&] {
    const std::string m = recortar(actual);
    actual.clear();
    if (m.empty()) return;
    // The last brackets count, so a "<" inside a quoted name does not start the address.
    const auto a = m.rfind('<');
    const auto b = m.rfind('>');
    if (a == std::string::npos || b == std::string::npos || b < a) {
      r.push_back({"", m});
      return;
    }
    std::string nombre = recortar(std::string_view(m).substr(0, a));
    // Takes off the outer quotes and the backslash before each escaped character. The check on i +
    // 2 keeps a backslash just before the closing quote from pulling that quote into the name.
    if (nombre.size() >= 2 && nombre.front() == '"' && nombre.back() == '"') {
      std::string sin;
      for (std::size_t i = 1; i + 1 < nombre.size(); ++i) {
        if (nombre[i] == '\\' && i + 2 < nombre.size()) ++i;
        sin += nombre[i];
      }
      nombre = sin;
    }
    r.push_back({nombre, recortar(std::string_view(m).substr(a + 1, b - a - 1))});
  };
  for (std::size_t i = 0; i < texto.size(); ++i) {
    const char c = texto[i];
    // Both characters are kept for cerrar to decode. Passing over the second one here stops an
    // escaped quote from ending the quoted part.
    if (c == '\\' && comillas && i + 1 < texto.size()) {
      actual += c;
      actual += texto[++i];
      continue;
    }
    if (c == '"') comillas = !comillas;
    if (!comillas && c == '<') ++angulos;
    if (!comillas && c == '>' && angulos > 0) --angulos;
    // With "Copias, Taller" in quotes, then <x>, a comma and y, just the second comma separates:
    // the result is that name with address x, and y without a name.
    if (c == ',' && !comillas && angulos == 0) {
      cerrar();
      continue;
    }
    actual += c;
  }
  // The last mailbox has no comma after it.
  cerrar();
  return r;
}

std::vector<std::string> direcciones(const std::string& texto) {
  std::vector<std::string> r;
  // Order and repeated addresses are kept, so an address written twice gets two RCPT TO commands.
  for (const auto& b : buzones(texto)) r.push_back(b.direccion);
  return r;
}

// The port wins over a setting that does not fit it: 465 expects encryption from the first byte,
// while 587 and 25 begin in the clear and upgrade. Any value other than "ssl" or "starttls" means
// no encryption.
Seguridad seguridad_efectiva(int puerto, const std::string& ajuste) {
  if (ajuste == "ssl") return (puerto == 587 || puerto == 25) ? Seguridad::starttls : Seguridad::ssl;
  if (ajuste == "starttls") return puerto == 465 ? Seguridad::ssl : Seguridad::starttls;
  return Seguridad::ninguna;
}

void usar_transporte_correo(const TransporteCorreo& t) {
  std::lock_guard<std::mutex> g(mutex_transporte());
  transporte_actual() = t;
}

// Returns a copy made under the lock, so the caller can use it without holding the mutex.
TransporteCorreo transporte_correo() {
  std::lock_guard<std::mutex> g(mutex_transporte());
  return transporte_actual();
}

void enviar(const std::string& asunto, const std::string& texto_plano, const std::string& html_cuerpo,
            const Json& aj_dado) {
  // Null or empty settings mean the saved ones.
  const Json aj = (aj_dado.is_null() || aj_dado.empty()) ? base::ajustes() : aj_dado;
  Envio e;
  e.servidor = recortar(texto(aj, "smtp_servidor"));
  const std::string destinatario = recortar(texto(aj, "correo_destinatario"));
  if (e.servidor.empty() || destinatario.empty()) throw ErrorCorreo(MENSAJE_FALTA);

  e.usuario = recortar(texto(aj, "smtp_usuario"));
  e.clave = base::descifrar(texto(aj, "smtp_clave"));
  // Receives the decoded user and recipient because either may have to serve as the sender's
  // address.
  const Remitente de = remitente(texto(aj, "correo_remitente"), e.usuario, destinatario);
  e.de = de.direccion;
  e.para = direcciones(destinatario);
  if (!direccion_valida(e.de))
    throw ErrorCorreo("La dirección del remitente no es válida: " + una_linea(e.de) + ".");
  // Text made of commas alone is not empty but holds no mailbox, so it gets past the first check
  // and is caught here.
  if (e.para.empty()) throw ErrorCorreo("Falta el destinatario en Ajustes > Notificaciones.");
  for (const auto& d : e.para)
    if (!direccion_valida(d))
      throw ErrorCorreo("La dirección del destinatario no es válida: " + una_linea(d) + ".");
  // Built after the address checks, because the sender's address goes into the From header
  // unchanged.
  e.mensaje = mensaje_mime(asunto, de, una_linea(destinatario), texto_plano, html_cuerpo);

  e.puerto = puerto_de(aj);
  const auto seg = aj.find("smtp_seguridad");
  // A missing setting means STARTTLS. A value that is not text becomes an empty string, which
  // seguridad_efectiva reads as no encryption, so the password check below then applies.
  const std::string ajuste_seg =
      seg == aj.end() ? "starttls" : (seg->is_string() ? seg->get<std::string>() : "");
  e.seguridad = seguridad_efectiva(e.puerto, ajuste_seg);

  // Has to come before transmitir, which puts the name into the URL as it is.
  if (!servidor_valido(e.servidor)) throw ErrorCorreo(mensaje_conectar(e.servidor, e.puerto));
  // The password would cross the network in the clear.
  if (!e.usuario.empty() && e.seguridad == Seguridad::ninguna && !es_bucle_local(e.servidor))
    throw ErrorCorreo(
        "Sin cifrado, la contraseña del correo viajaría sin proteger. Elige la seguridad "
        "STARTTLS o SSL/TLS.");
  transmitir(e);
}

void enviar_resumen(const std::string& trabajo, const DatosEjecucion& ej) {
  const std::string etiqueta = etiqueta_estado(ej.estado);
  // An end of 0 stands for a run without a recorded end; the duration is then counted up to now.
  const double fin = ej.fin != 0 ? ej.fin : base::ahora();
  Filas filas = {
      {"Copia", trabajo},
      {"Resultado", etiqueta},
      {"Inicio", fecha_corta(ej.inicio)},
      {"Duración", _dur(fin - ej.inicio)},
      {"Ficheros revisados", numero(ej.revisados)},
      {"Copiados", numero(ej.copiados)},
      {"Sin cambios (no se copian)", numero(ej.omitidos)},
      {"En uso (se reintentan)", numero(ej.bloqueados)},
      {"Errores", numero(ej.errores)},
      {"Datos copiados", _tam(static_cast<double>(ej.bytes_origen))},
      {"Ocupan en el destino", _tam(static_cast<double>(ej.bytes_destino))},
  };
  // Guards the division by zero when nothing was copied.
  if (ej.bytes_origen != 0) {
    // 200 bytes stored in 50 give 100 - 25 = 75 %. The figure is negative when the destination
    // takes more than the source.
    const double ahorro = 100.0 - static_cast<double>(ej.bytes_destino) * 100.0 / static_cast<double>(ej.bytes_origen);
    filas.emplace_back("Ahorro por compresión", con_decimales(ahorro, 0) + " %");
  }
  std::string pie;
  if (!ej.mensaje.empty())
    pie = "<p style='margin:18px 0 0;padding:12px 14px;background:#FFF7E8;border-radius:10px;color:#6B4A0E'>" +
          escapar_html(ej.mensaje) + "</p>";
  std::string plano;
  // The plain text is made from the same rows as the HTML, so both alternatives say the same.
  for (const auto& [etiqueta_fila, valor] : filas) {
    if (!plano.empty()) plano += "\n";
    plano += etiqueta_fila + ": " + valor;
  }
  // Goes in unescaped, as this part is plain text; the HTML copy in pie is escaped.
  if (!ej.mensaje.empty()) plano += "\n\n" + ej.mensaje;
  enviar("Tresol · " + trabajo + ": " + etiqueta, plano,
         _plantilla(etiqueta, color_estado(ej.estado), filas, pie));
}

void enviar_prueba(const Json& aj) {
  const Filas filas = {{"Equipo", base::nombre_equipo()}, {"Fecha", fecha_corta(base::ahora())}};
  // Uses the settings it is given, so they can be tried as they stand; enviar turns to the saved
  // ones if aj is null or empty. A failure reaches the caller as ErrorCorreo.
  enviar("Tresol · correo de prueba", "Si lees esto, las notificaciones por correo de Tresol funcionan.",
         _plantilla("Las notificaciones por correo funcionan", "#16A34A", filas), aj);
}

}  // namespace tresol::servicios
