"""A web server on 127.0.0.1 that serves the files of a folder by byte range, for tests.

Built on Python's http.server (HTTP/1.1, connections kept open). Paths:

  /files/NAME        the file, whole (GET, HEAD) or by one range "bytes=A-B" (206 with
                     Content-Range), 416 for a range outside it
  /drop/N/NAME       as /files, but an answer that would send byte N sends its headers and
                     the bytes before N, then closes the connection
  /short/N/NAME      as /files, but a range that holds byte N is answered with the part
                     before N only (a shorter range, its headers consistent)
  /norange/NAME      Range is ignored: always 200 and the whole file
  anything else      404

With `certfile` and `keyfile` it speaks TLS. Every request is logged as (method, path,
range header) in `requests`. Use it in a with block (a thread serves), or run it as a
program: `webserve.py FOLDER [CERT KEY]` prints the port on its first line and serves until
its standard input closes.
"""
import http.server
import os
import re
import ssl
import sys
import threading

RANGE = re.compile(r"^bytes=(\d+)-(\d+)$")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _resolve(self):
        parts = self.path.split("/")
        # ["", mode, ...]
        if len(parts) < 3:
            return None, None, None
        mode = parts[1]
        limit = None
        if mode in ("drop", "short"):
            if len(parts) < 4 or not parts[2].isdigit():
                return None, None, None
            limit = int(parts[2])
            name = "/".join(parts[3:])
        elif mode in ("files", "norange"):
            name = "/".join(parts[2:])
        else:
            return None, None, None
        path = os.path.join(self.server.root, name)
        if ".." in name.split("/") or not os.path.isfile(path):
            return None, None, None
        return mode, limit, path

    def _not_found(self):
        body = b"not here\n"
        self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _serve(self):
        self.server.log(self.command, self.path, self.headers.get("Range"))
        mode, limit, path = self._resolve()
        if mode is None:
            return self._not_found()
        size = os.path.getsize(path)
        start, end, status = 0, size - 1, 200
        rng = self.headers.get("Range")
        if rng is not None and mode != "norange":
            m = RANGE.match(rng)
            if not m or int(m.group(1)) > int(m.group(2)) or int(m.group(2)) >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            start, end, status = int(m.group(1)), int(m.group(2)), 206
            if mode == "short" and start <= limit <= end:
                end = max(start, limit - 1)
        self.send_response(status)
        self.send_header("Content-Length", str(end - start + 1))
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        if self.command == "HEAD":
            return
        with open(path, "rb") as f:
            if not (mode == "drop" and start <= limit <= end):
                # The bytes go from the file to the socket (sendfile where the socket is a
                # plain one).
                self.wfile.flush()
                self.connection.sendfile(f, start, end - start + 1)
                return
            f.seek(start)
            data = f.read(end - start + 1)
        if mode == "drop" and start <= limit <= end:
            self.wfile.write(data[:max(0, limit - start)])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        self.wfile.write(data)

    do_GET = _serve
    do_HEAD = _serve


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that goes away (or refuses the certificate) is no error of the server's.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)


class WebServer:
    def __init__(self, root, certfile=None, keyfile=None):
        self.httpd = _Server(("127.0.0.1", 0), _Handler)
        self.httpd.root = root
        self.requests = []
        lock = threading.Lock()

        def log(method, path, rng):
            with lock:
                self.requests.append((method, path, rng))

        self.httpd.log = log
        self.scheme = "http"
        if certfile:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(certfile, keyfile)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.port = self.httpd.server_address[1]
        self.thread = None

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def start(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        if self.thread:
            self.thread.join(60)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    root = sys.argv[1]
    cert = sys.argv[2] if len(sys.argv) > 3 else None
    key = sys.argv[3] if len(sys.argv) > 3 else None
    srv = WebServer(root, cert, key).start()
    print(srv.port, flush=True)
    sys.stdin.read()
    srv.stop()


if __name__ == "__main__":
    main()
