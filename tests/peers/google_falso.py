#!/usr/bin/python3
"""A small fake of Google for the tests: the OAuth 2.0 authorization page and
token endpoint, and the Drive v3 calls the program makes, behaving as Google
documents them.

Google's side:
  GET  /o/oauth2/v2/auth              checks the request, 302 to redirect_uri
                                      with code and state
  POST /token                         grant_type refresh_token or
                                      authorization_code (PKCE S256 checked)
  GET  /drive/v3/files?q=..           name search (only the program's two
                                      query forms are understood)
  POST /drive/v3/files?fields=id      folder creation
  GET  /drive/v3/about?fields=user,storageQuota
  POST /upload/drive/v3/files?uploadType=resumable         new file
  PATCH /upload/drive/v3/files/<id>?uploadType=resumable   new content
  PUT  <upload address>               one chunk (Content-Range) or an empty file
  GET  /drive/v3/files/<id>?alt=media
  DELETE /drive/v3/files/<id>

Items are per account and visible only to it and only when the program made
them (drive.file); an item made "ajeno" is invisible. Drive calls need a
bearer token issued by /token.

Control, for the tests (JSON bodies, never logged):
  POST /__falso/reiniciar             forget everything
  POST /__falso/cliente   {client_id, client_secret}
  POST /__falso/permiso   {refresh_token, client_id, email}
  POST /__falso/revocar   {refresh_token}
  POST /__falso/opciones  {respuesta_token, respuesta_canje, about, cuenta,
                          demora: {path: seconds}, a wait after a request
                          of that path is logged and before it is answered}
                          (answers merged into Google's; a null value removes
                          the key)
  POST /__falso/fallo     {metodo, ruta (prefix), saltar, veces, and either
                          estado, razon, cuerpo, cabeceras, or accion:
                          sin_location | location (with "location") |
                          308 (a final chunk not completed) | exito (a
                          middle chunk answered 200) | corte (a download cut
                          short)}
  POST /__falso/fichero   {name, mimeType, parents, trashed, ajeno, cuenta,
                          contenido}  an item made outside the program
  GET  /__falso/ficheros              every item, without its content
  GET  /__falso/contenido?id=ID       an item's bytes
  GET  /__falso/registro[?vaciar=1]   the requests received, in order
"""
import argparse
import base64
import hashlib
import json
import os
import re
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servidor_https import Servidor  # noqa: E402  (TLS at accept, handshake in the thread)

CARPETA = "application/vnd.google-apps.folder"
ALCANCE = "https://www.googleapis.com/auth/drive.file openid email"
CUENTA = "ana@example.com"
MINIMO_TROZO = 262144
FECHA = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$")
CONSULTA = re.compile(
    r"^name='((?:[^'\\]|\\.)*)' and '([^']*)' in parents and trashed=false"
    r" and mimeType(=|!=)'application/vnd\.google-apps\.folder'$")


class Estado:
    def __init__(self):
        self.cerrojo = threading.Lock()
        self.reiniciar()

    def reiniciar(self):
        self.clientes = {}
        self.permisos = {}   # refresh token -> {client_id, email, revocado}
        self.accesos = {}    # access token -> refresh token
        self.codigos = {}
        self.ficheros = {}   # id -> item, in creation order
        self.sesiones = {}
        self.fallos = []
        self.registro = []
        self.opciones = {"respuesta_token": {}, "respuesta_canje": {}, "about": None,
                         "cuenta": CUENTA}
        self.contador = 0

    def nuevo_id(self):
        self.contador += 1
        return "1F%06d%s" % (self.contador, secrets.token_urlsafe(18))


ESTADO = Estado()


def mezclar(base, cambios):
    r = dict(base)
    for k, v in cambios.items():
        if v is None:
            r.pop(k, None)
        else:
            r[k] = v
    return r


def b64url(datos):
    return base64.urlsafe_b64encode(datos).rstrip(b"=").decode()


def error_google(codigo, mensaje, razon="invalid", estado_txt=None):
    return {"error": {"code": codigo, "message": mensaje,
                      "errors": [{"message": mensaje, "domain": "global", "reason": razon}],
                      **({"status": estado_txt} if estado_txt else {})}}


class Respuesta(Exception):
    """Ends a request with this answer."""

    def __init__(self, codigo, cuerpo=b"", cabeceras=(), razon=None):
        super().__init__(codigo)
        self.codigo, self.cabeceras, self.razon = codigo, list(cabeceras), razon
        if isinstance(cuerpo, (dict, list)):
            self.cuerpo = json.dumps(cuerpo).encode()
            self.cabeceras.append(("Content-Type", "application/json; charset=UTF-8"))
        elif isinstance(cuerpo, str):
            self.cuerpo = cuerpo.encode()
        else:
            self.cuerpo = cuerpo


class Cortada(Exception):
    """A download already answered and cut short: nothing more is sent."""


RAZONES = {200: "OK", 204: "No Content", 302: "Found", 308: "Resume Incomplete",
           400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           500: "Internal Server Error", 503: "Service Unavailable"}


class Manejador(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out as separate writes
    esquema = "http"
    puerto = 0

    def log_message(self, *args):
        pass

    # --- plumbing ------------------------------------------------------------

    def _atender(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.cuerpo = self.rfile.read(n) if n else b""
        url = urllib.parse.urlsplit(self.path)
        self.ruta, self.consulta = url.path, url.query
        self.pares = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        self.accion = None
        try:
            if self.ruta.startswith("/__falso/"):
                with ESTADO.cerrojo:
                    self._control()
            else:
                with ESTADO.cerrojo:
                    self._anotar()
                    demora = (ESTADO.opciones.get("demora") or {}).get(self.ruta, 0)
                if demora:
                    time.sleep(demora)  # outside the lock: the control orders still answer
                with ESTADO.cerrojo:
                    self._fallo()
                    self._google()
            raise Respuesta(404, error_google(404, "Not Found", "notFound"))
        except Respuesta as r:
            self._enviar(r)
        except Cortada:
            pass

    def _enviar(self, r):
        self.send_response_only(r.codigo, r.razon if r.razon is not None else RAZONES.get(r.codigo, ""))
        for k, v in r.cabeceras:
            self.send_header(k, v)
        if r.codigo != 204:
            self.send_header("Content-Length", str(len(r.cuerpo)))
        self.end_headers()
        if r.codigo != 204:
            self.wfile.write(r.cuerpo)

    def _anotar(self):
        ESTADO.registro.append({
            "metodo": self.command, "ruta": self.ruta, "consulta": self.consulta,
            "cabeceras": [[k, v] for k, v in self.headers.items()],
            "cuerpo": self.cuerpo.decode("utf-8", "replace") if len(self.cuerpo) <= 65536 else "",
            "largo": len(self.cuerpo)})

    def _fallo(self):
        for f in ESTADO.fallos:
            if f.get("metodo", self.command) != self.command:
                continue
            if not self.ruta.startswith(f.get("ruta", "")):
                continue
            if f.get("saltar", 0) > 0:
                f["saltar"] -= 1
                continue
            if f.get("veces", 1) <= 0:
                continue
            f["veces"] = f.get("veces", 1) - 1
            if "accion" in f:
                self.accion = f
                return
            cuerpo = f.get("cuerpo", "")
            raise Respuesta(f["estado"], cuerpo, list(f.get("cabeceras", {}).items()), f.get("razon"))

    def _json(self):
        try:
            return json.loads(self.cuerpo.decode("utf-8"))
        except ValueError:
            raise Respuesta(400, error_google(400, "Invalid JSON payload received.", "parseError"))

    def _cabecera(self, nombre):
        return self.headers.get(nombre)

    # --- control -------------------------------------------------------------

    def _control(self):
        orden = self.ruta[len("/__falso/"):]
        datos = self._json() if self.command == "POST" and self.cuerpo else {}
        if orden == "reiniciar":
            ESTADO.reiniciar()
        elif orden == "cliente":
            ESTADO.clientes[datos["client_id"]] = datos.get("client_secret", "")
        elif orden == "permiso":
            ESTADO.permisos[datos["refresh_token"]] = {
                "client_id": datos["client_id"], "email": datos.get("email", CUENTA),
                "revocado": False}
        elif orden == "revocar":
            ESTADO.permisos[datos["refresh_token"]]["revocado"] = True
        elif orden == "opciones":
            ESTADO.opciones.update(datos)
        elif orden == "fallo":
            ESTADO.fallos.append(datos)
        elif orden == "fichero":
            fid = ESTADO.nuevo_id()
            ESTADO.ficheros[fid] = {
                "id": fid, "name": datos["name"], "mimeType": datos.get("mimeType", "text/plain"),
                "parents": datos.get("parents", ["root"]), "trashed": datos.get("trashed", False),
                "ajeno": datos.get("ajeno", False), "cuenta": datos.get("cuenta", CUENTA),
                "contenido": datos.get("contenido", "").encode(), "modifiedTime": None}
            raise Respuesta(200, {"id": fid})
        elif orden == "ficheros":
            raise Respuesta(200, [{k: v for k, v in f.items() if k != "contenido"}
                                  | {"tam": len(f["contenido"])} for f in ESTADO.ficheros.values()])
        elif orden == "contenido":
            raise Respuesta(200, ESTADO.ficheros[dict(self.pares)["id"]]["contenido"])
        elif orden == "registro":
            r = list(ESTADO.registro)
            if dict(self.pares).get("vaciar"):
                ESTADO.registro.clear()
            raise Respuesta(200, r)
        else:
            raise Respuesta(404, "orden desconocida")
        raise Respuesta(200, {})

    # --- Google --------------------------------------------------------------

    def _google(self):
        m, r = self.command, self.ruta
        if m == "GET" and r == "/o/oauth2/v2/auth":
            self._autorizar()
        if m == "POST" and r == "/token":
            self._token()
        cuenta = self._portador()
        if r == "/drive/v3/files" and m == "GET":
            self._buscar(cuenta)
        if r == "/drive/v3/files" and m == "POST":
            self._crear_carpeta(cuenta)
        if r == "/drive/v3/about" and m == "GET":
            self._about(cuenta)
        if r.startswith("/upload/drive/v3/files"):
            if "upload_id" in dict(self.pares):
                self._trozo(m)
            self._abrir_subida(m, r, cuenta)
        if r.startswith("/drive/v3/files/"):
            self._fichero(m, r[len("/drive/v3/files/"):], cuenta)

    def _autorizar(self):
        p = dict(self.pares)
        fallos = []
        if p.get("client_id") not in ESTADO.clientes:
            fallos.append("client_id")
        for k, v in (("response_type", "code"), ("scope", ALCANCE), ("access_type", "offline"),
                     ("prompt", "consent"), ("code_challenge_method", "S256")):
            if p.get(k) != v:
                fallos.append(k)
        if not p.get("redirect_uri") or not p.get("state"):
            fallos.append("redirect_uri/state")
        if not re.fullmatch(r"[A-Za-z0-9_-]{43}", p.get("code_challenge", "")):
            fallos.append("code_challenge")
        if fallos:
            raise Respuesta(400, "Error 400: invalid_request " + ", ".join(fallos))
        codigo = "4/" + secrets.token_urlsafe(24)
        ESTADO.codigos[codigo] = {"client_id": p["client_id"], "redirect_uri": p["redirect_uri"],
                                  "desafio": p["code_challenge"],
                                  "email": ESTADO.opciones["cuenta"]}
        destino = p["redirect_uri"] + "?" + urllib.parse.urlencode(
            {"state": p["state"], "code": codigo, "scope": ALCANCE})
        raise Respuesta(302, b"", [("Location", destino)])

    def _token(self):
        if self._cabecera("Content-Type") != "application/x-www-form-urlencoded" or \
                self._cabecera("Authorization") is not None:
            raise Respuesta(400, {"error": "invalid_request",
                                  "error_description": "Bad request content type or header"})
        try:
            pares = urllib.parse.parse_qsl(self.cuerpo.decode("ascii"), keep_blank_values=True,
                                           strict_parsing=True)
        except (ValueError, UnicodeDecodeError):
            raise Respuesta(400, {"error": "invalid_request"})
        p = dict(pares)
        if ESTADO.clientes.get(p.get("client_id"), object()) != p.get("client_secret"):
            raise Respuesta(401, {"error": "invalid_client", "error_description": "Unauthorized"})
        acceso = "ya29." + secrets.token_urlsafe(24)
        if p.get("grant_type") == "refresh_token":
            if [k for k, _ in pares] != ["client_id", "client_secret", "refresh_token", "grant_type"]:
                raise Respuesta(400, {"error": "invalid_request"})
            permiso = ESTADO.permisos.get(p["refresh_token"])
            if not permiso or permiso["revocado"] or permiso["client_id"] != p["client_id"]:
                raise Respuesta(400, {"error": "invalid_grant",
                                      "error_description": "Token has been expired or revoked."})
            ESTADO.accesos[acceso] = p["refresh_token"]
            base = {"access_token": acceso, "expires_in": 3599, "scope": ALCANCE,
                    "token_type": "Bearer"}
            raise Respuesta(200, mezclar(base, ESTADO.opciones["respuesta_token"]))
        if p.get("grant_type") == "authorization_code":
            codigo = ESTADO.codigos.pop(p.get("code", ""), None)  # each code serves once
            verificador = p.get("code_verifier", "")
            if not codigo or codigo["client_id"] != p["client_id"] or \
                    codigo["redirect_uri"] != p.get("redirect_uri") or \
                    not re.fullmatch(r"[A-Za-z0-9._~-]{43,128}", verificador) or \
                    b64url(hashlib.sha256(verificador.encode()).digest()) != codigo["desafio"]:
                raise Respuesta(400, {"error": "invalid_grant", "error_description": "Bad Request"})
            permanente = "1//" + secrets.token_urlsafe(32)
            ESTADO.permisos[permanente] = {"client_id": p["client_id"], "email": codigo["email"],
                                           "revocado": False}
            ESTADO.accesos[acceso] = permanente
            carga = {"iss": "https://accounts.google.com", "aud": p["client_id"], "sub": "1093",
                     "email": codigo["email"], "email_verified": True}
            id_token = ".".join([b64url(b'{"alg":"RS256","typ":"JWT"}'),
                                 b64url(json.dumps(carga).encode()), b64url(b"firma")])
            base = {"access_token": acceso, "expires_in": 3599, "refresh_token": permanente,
                    "scope": ALCANCE, "token_type": "Bearer", "id_token": id_token}
            raise Respuesta(200, mezclar(base, ESTADO.opciones["respuesta_canje"]))
        raise Respuesta(400, {"error": "unsupported_grant_type"})

    def _portador(self):
        a = self._cabecera("Authorization") or ""
        permiso = ESTADO.permisos.get(ESTADO.accesos.get(a[len("Bearer "):])) \
            if a.startswith("Bearer ") else None
        if not permiso or permiso["revocado"]:
            raise Respuesta(401, error_google(
                401, "Request had invalid authentication credentials.", "authError",
                "UNAUTHENTICATED"), [("WWW-Authenticate", 'Bearer realm="https://accounts.google.com/"')])
        return permiso["email"]

    def _visible(self, fid, cuenta):
        f = ESTADO.ficheros.get(fid)
        return f if f and f["cuenta"] == cuenta and not f["ajeno"] else None

    def _consulta_exacta(self, esperada):
        if self.pares != esperada:
            raise Respuesta(400, error_google(400, "Invalid query: " + self.consulta,
                                              "invalidParameter"))

    def _buscar(self, cuenta):
        claves = [k for k, _ in self.pares]
        p = dict(self.pares)
        if claves != ["q", "fields", "pageSize", "spaces"] or p["fields"] != "files(id,name)" or \
                p["pageSize"] != "10" or p["spaces"] != "drive":
            raise Respuesta(400, error_google(400, "Invalid query parameters", "invalidParameter"))
        m = CONSULTA.match(p["q"])
        if not m:
            raise Respuesta(400, error_google(400, "Invalid Value", "invalid"))
        nombre = re.sub(r"\\(.)", r"\1", m.group(1))
        padre, carpeta = m.group(2), m.group(3) == "="
        hallados = [{"id": f["id"], "name": f["name"]} for f in ESTADO.ficheros.values()
                    if self._visible(f["id"], cuenta) and not f["trashed"]
                    and f["name"] == nombre and padre in f["parents"]
                    and (f["mimeType"] == CARPETA) == carpeta]
        raise Respuesta(200, {"files": hallados[:10]})

    def _padre_valido(self, padres, cuenta):
        if not isinstance(padres, list) or len(padres) != 1:
            raise Respuesta(400, error_google(400, "Invalid parents", "invalid"))
        padre = padres[0]
        f = self._visible(padre, cuenta)
        if padre != "root" and (not f or f["mimeType"] != CARPETA):
            raise Respuesta(404, error_google(404, "File not found: %s." % padre, "notFound"))

    def _crear_carpeta(self, cuenta):
        self._consulta_exacta([("fields", "id")])
        if self._cabecera("Content-Type") != "application/json; charset=UTF-8":
            raise Respuesta(400, error_google(400, "Bad content type", "badContent"))
        meta = self._json()
        if list(meta) != ["name", "mimeType", "parents"] or meta["mimeType"] != CARPETA:
            raise Respuesta(400, error_google(400, "Unexpected metadata", "invalid"))
        self._padre_valido(meta["parents"], cuenta)
        fid = ESTADO.nuevo_id()
        ESTADO.ficheros[fid] = {"id": fid, "name": meta["name"], "mimeType": CARPETA,
                                "parents": meta["parents"], "trashed": False, "ajeno": False,
                                "cuenta": cuenta, "contenido": b"", "modifiedTime": None}
        raise Respuesta(200, {"id": fid})

    def _about(self, cuenta):
        self._consulta_exacta([("fields", "user,storageQuota")])
        about = ESTADO.opciones["about"]
        if about is None:
            about = {"user": {"kind": "drive#user", "displayName": "Ana", "me": True,
                              "emailAddress": cuenta},
                     "storageQuota": {"limit": "16106127360", "usage": "5368709120",
                                      "usageInDrive": "1073741824"}}
        raise Respuesta(200, about)

    def _abrir_subida(self, m, r, cuenta):
        self._consulta_exacta([("uploadType", "resumable")])
        if self._cabecera("Content-Type") != "application/json; charset=UTF-8" or \
                self._cabecera("X-Upload-Content-Type") != "application/octet-stream" or \
                not re.fullmatch(r"\d+", self._cabecera("X-Upload-Content-Length") or ""):
            raise Respuesta(400, error_google(400, "Bad upload headers", "badContent"))
        meta = self._json()
        if not isinstance(meta, dict) or "name" not in meta or \
                set(meta) - {"name", "modifiedTime", "parents"} or \
                ("modifiedTime" in meta and not FECHA.match(meta["modifiedTime"])):
            raise Respuesta(400, error_google(400, "Invalid metadata", "invalid"))
        fid = None
        if m == "POST" and r == "/upload/drive/v3/files":
            self._padre_valido(meta.get("parents"), cuenta)
        elif m == "PATCH" and r.startswith("/upload/drive/v3/files/"):
            fid = r[len("/upload/drive/v3/files/"):]
            if "parents" in meta:
                raise Respuesta(403, error_google(
                    403, "The parents field is not directly writable in update requests. "
                    "Use the addParents and removeParents parameters instead.", "fieldNotWritable"))
            f = self._visible(fid, cuenta)
            if not f or f["mimeType"] == CARPETA:
                raise Respuesta(404, error_google(404, "File not found: %s." % fid, "notFound"))
        else:
            raise Respuesta(404, error_google(404, "Not Found", "notFound"))
        sid = secrets.token_urlsafe(16)
        ESTADO.sesiones[sid] = {"fid": fid, "meta": meta, "cuenta": cuenta, "recibido": bytearray(),
                                "total": int(self._cabecera("X-Upload-Content-Length"))}
        lugar = "%s://127.0.0.1:%d%s?uploadType=resumable&upload_id=%s" % (
            self.esquema, self.puerto, r, sid)
        accion = (self.accion or {}).get("accion")
        if accion == "sin_location":
            raise Respuesta(200, b"")
        if accion == "location":
            lugar = self.accion["location"]
        raise Respuesta(200, b"", [("Location", lugar)])

    def _trozo(self, m):
        s = ESTADO.sesiones.get(dict(self.pares)["upload_id"])
        if m != "PUT" or not s:
            raise Respuesta(404, error_google(404, "Upload session not found", "notFound"))
        rango = self._cabecera("Content-Range")
        accion = (self.accion or {}).get("accion")
        if s["total"] == 0:
            if rango is not None or self.cuerpo or self._cabecera("Content-Length") != "0":
                raise Respuesta(400, "Failed to parse Content-Range header.")
        else:
            ok = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)", rango or "")
            if not ok or int(ok.group(1)) != len(s["recibido"]) or \
                    int(ok.group(2)) != int(ok.group(1)) + len(self.cuerpo) - 1 or \
                    int(ok.group(3)) != s["total"] or \
                    len(s["recibido"]) + len(self.cuerpo) > s["total"]:
                raise Respuesta(400, "Invalid request.  Content-Range does not match.")
            final = len(s["recibido"]) + len(self.cuerpo) == s["total"]
            if not final and len(self.cuerpo) % MINIMO_TROZO:
                raise Respuesta(400, "Invalid request.  Chunk size must be a multiple of 262144.")
            if final and accion == "308":
                raise Respuesta(308, b"", self._rango(s))
            s["recibido"] += self.cuerpo
            if not final:
                if accion == "exito":
                    raise Respuesta(200, {})
                raise Respuesta(308, b"", self._rango(s))
        del ESTADO.sesiones[dict(self.pares)["upload_id"]]
        meta = s["meta"]
        if s["fid"]:
            f = ESTADO.ficheros[s["fid"]]
        else:
            fid = ESTADO.nuevo_id()
            f = ESTADO.ficheros[fid] = {"id": fid, "mimeType": "application/octet-stream",
                                        "parents": meta["parents"], "trashed": False,
                                        "ajeno": False, "cuenta": s["cuenta"]}
        f.update({"name": meta["name"], "modifiedTime": meta.get("modifiedTime"),
                  "contenido": bytes(s["recibido"])})
        raise Respuesta(200, {"kind": "drive#file", "id": f["id"], "name": f["name"],
                              "mimeType": f["mimeType"]})

    @staticmethod
    def _rango(s):
        return [("Range", "bytes=0-%d" % (len(s["recibido"]) - 1))] if s["recibido"] else []

    def _fichero(self, m, fid, cuenta):
        f = self._visible(fid, cuenta)
        if not f:
            raise Respuesta(404, error_google(404, "File not found: %s." % fid, "notFound"))
        if m == "GET":
            self._consulta_exacta([("alt", "media")])
            if f["mimeType"] == CARPETA:
                raise Respuesta(403, error_google(
                    403, "Only files with binary content can be downloaded.", "fileNotDownloadable"))
            datos = f["contenido"]
            if (self.accion or {}).get("accion") == "corte":
                self.send_response_only(200, "OK")
                self.send_header("Content-Length", str(len(datos)))
                self.end_headers()
                self.wfile.write(datos[:len(datos) // 2])
                self.wfile.flush()
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                raise Cortada()
            raise Respuesta(200, datos, [("Content-Type", "application/octet-stream")])
        if m == "DELETE":
            self._consulta_exacta([])
            del ESTADO.ficheros[fid]
            raise Respuesta(204)
        raise Respuesta(404, error_google(404, "Not Found", "notFound"))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _atender


def vigilar_padre():
    """Ends this server when the test program that started it is gone."""
    padre = os.getppid()
    while True:
        time.sleep(1)
        if os.getppid() != padre:
            os._exit(0)


def main():
    threading.Thread(target=vigilar_padre, daemon=True).start()
    p = argparse.ArgumentParser()
    p.add_argument("--puerto", type=int, required=True)
    p.add_argument("--cert")
    p.add_argument("--clave")
    a = p.parse_args()
    Manejador.puerto = a.puerto
    servidor = Servidor(("127.0.0.1", a.puerto), Manejador)
    if a.cert:
        contexto = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        contexto.load_cert_chain(a.cert, a.clave)
        servidor.contexto = contexto
        Manejador.esquema = "https"
    print("escuchando en", a.puerto, flush=True)
    servidor.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
