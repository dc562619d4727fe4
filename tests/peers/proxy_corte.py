#!/usr/bin/python3
"""A TCP relay on 127.0.0.1 that breaks off a connection part-way, like a
network that goes away during an upload.

  proxy_corte.py --puerto N --destino M --corte BYTES

Every connection to port N is relayed to 127.0.0.1:M. Once the connections
together have carried more than BYTES from clients, the one that crossed the
mark is reset on both sides, and so is every later one.
"""
import argparse
import socket
import struct
import threading


def reiniciar(s):
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    except OSError:
        pass


cuenta = [0]
cuenta_lock = threading.Lock()


def bombear(de, a, limite, cortar):
    try:
        while True:
            datos = de.recv(65536)
            if not datos:
                break
            if limite is not None:
                with cuenta_lock:
                    cuenta[0] += len(datos)
                    pasado = cuenta[0] > limite
                if pasado:
                    cortar()
                    return
            a.sendall(datos)
    except OSError:
        pass
    finally:
        cortar()


def atender(cliente, destino, limite):
    try:
        servidor = socket.create_connection(("127.0.0.1", destino))
    except OSError:
        reiniciar(cliente)
        return
    una_vez = threading.Lock()

    def cortar():
        if una_vez.acquire(blocking=False):
            reiniciar(cliente)
            reiniciar(servidor)

    threading.Thread(target=bombear, args=(servidor, cliente, None, cortar), daemon=True).start()
    bombear(cliente, servidor, limite, cortar)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--puerto", type=int, required=True)
    p.add_argument("--destino", type=int, required=True)
    p.add_argument("--corte", type=int, required=True)
    a = p.parse_args()
    escucha = socket.socket()
    escucha.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    escucha.bind(("127.0.0.1", a.puerto))
    escucha.listen(16)
    print("escuchando en 127.0.0.1:%d" % a.puerto, flush=True)
    while True:
        cliente, _ = escucha.accept()
        threading.Thread(target=atender, args=(cliente, a.destino, a.corte), daemon=True).start()


if __name__ == "__main__":
    main()
