#!/usr/bin/env python3
"""HTTP test peer for the client tests: a raw threaded TCP server on a
loopback port (TLS when given a certificate and key file). Prints the port,
then serves by path until killed."""
import socket
import ssl
import socketserver
import sys
import threading
import time

connections = 0
lock = threading.Lock()


class Handler(socketserver.BaseRequestHandler):
    def read_head(self, f):
        lines = []
        while True:
            line = f.readline()
            if not line:
                return None
            if line in (b"\r\n", b"\n"):
                return lines
            lines.append(line.decode("latin-1").rstrip("\r\n"))

    def handle(self):
        global connections
        with lock:
            connections += 1
        f = self.request.makefile("rb")
        while True:
            head = self.read_head(f)
            if not head:
                return
            path = head[0].split(" ")[1] if " " in head[0] else "/"
            path = path.split("?")[0]
            keep = self.respond(path, head)
            if not keep:
                return

    def send(self, data):
        self.request.sendall(data)

    def respond(self, path, head):
        if path == "/doc":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello world")
            return True
        if path == "/nolength":
            self.send(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end")
            return False
        if path == "/missing":
            self.send(b"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnop")
            return True
        if path == "/chunked":
            self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n")
            return True
        if path == "/http09":
            self.send(b"<html>no status line</html>")
            return False
        if path == "/stall":
            time.sleep(5)
            return False
        if path == "/once":
            # Answers as if it would keep the connection, then drops it.
            self.send(b"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok")
            self.request.shutdown(socket.SHUT_RDWR)
            return False
        if path == "/drop":
            self.request.shutdown(socket.SHUT_RDWR)
            return False
        if path == "/echo":
            body = ("\r\n".join(head) + "\r\n").encode("latin-1")
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            return True
        if path == "/count":
            with lock:
                body = str(connections).encode()
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            return False
        self.send(b"HTTP/1.1 500 Unknown path\r\nContent-Length: 0\r\n\r\n")
        return False


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) == 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
