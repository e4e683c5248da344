"""velmora-smi-exporter: a Prometheus exporter for the Velmora NPU cards of this host.

    velmora-smi-exporter [--web.listen-address [HOST]:PORT] [--web.telemetry-path PATH]
                         [--collect.timeout SECONDS] [--web.tls-cert-file FILE --web.tls-key-file FILE
                         [--web.tls-client-ca-file FILE]]

Serves the metrics at the telemetry path (default /metrics), the state of the reading worker at
/healthz, and a short page at /. The cards are read for every scrape by a worker process of its
own, under the collection deadline; the serving process never loads the module or the native
library. SIGTERM or Ctrl-C stop it cleanly.

Exit codes: 0 stopped by SIGTERM or Ctrl-C; 1 could not serve (address in use, unreadable TLS
files); 2 usage error.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading
from collections.abc import Callable, Iterable
from pathlib import Path
from types import FrameType
from typing import Any
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer

from prometheus_client import (
    GC_COLLECTOR,
    PLATFORM_COLLECTOR,
    PROCESS_COLLECTOR,
    CollectorRegistry,
    ProcessCollector,
    generate_latest,
)
from prometheus_client.exposition import ThreadingWSGIServer

from velmora_smi_tools.exporter_metrics import CONTENT_TYPE, Exposition
from velmora_smi_tools.exporter_worker import Supervisor

PROG = "velmora-smi-exporter"
DEFAULT_ADDRESS = ":9780"
DEFAULT_PATH = "/metrics"
DEFAULT_TIMEOUT = 5.0
# How long one request may keep its connection silent; bounds the threads a stalled client holds.
REQUEST_TIMEOUT = 30.0


def health(supervisor: Supervisor) -> tuple[bool, dict[str, Any]]:
    """Whether the exporter can report the cards, and why: the worker is running and its last
    collection finished in time with the cards listed. Failed reads of single cards leave it
    healthy (the metrics report them) but make it "degraded"."""
    worker = supervisor.health()
    last = supervisor.last
    report: dict[str, Any] = {"worker": worker, "last_collection": None}
    healthy = worker["state"] != "dead"
    degraded = False
    if last is not None:
        up = sum(card.up for card in last.cards)
        report["last_collection"] = {
            "outcome": last.outcome, "listed": last.listed, "duration_seconds": round(last.duration_s, 6),
            "cards": len(last.cards), "cards_up": up,
            "errors": {read: {"kind": kind, "message": message} for read, (kind, message) in last.errors.items()},
        }  # fmt: skip
        healthy = healthy and last.complete and last.listed
        degraded = up < len(last.cards) or bool(last.errors)
    report["status"] = "failing" if not healthy else "degraded" if degraded else "ok"
    return healthy, report


App = Callable[[dict[str, Any], Callable[..., Any]], Iterable[bytes]]


def make_app(registry: CollectorRegistry, supervisor: Supervisor, telemetry_path: str) -> App:
    """The exporter's pages: the metrics, /healthz and a landing page."""
    exposition = Exposition()
    landing = (f"<html><head><title>Velmora NPU exporter</title></head><body><h1>Velmora NPU exporter</h1>"
               f'<p><a href="{telemetry_path}">Metrics</a></p><p><a href="/healthz">Health</a></p></body></html>'
               ).encode()  # fmt: skip

    def app(environ: dict[str, Any], start_response: Callable[..., Any]) -> Iterable[bytes]:
        path, method = environ.get("PATH_INFO", ""), environ["REQUEST_METHOD"]
        if method not in ("GET", "HEAD"):
            start_response("405 Method Not Allowed", [("Allow", "GET, HEAD")])
            return [b""]
        if path == telemetry_path:
            collection = supervisor.collect()
            cards = exposition.render(collection, supervisor.replaced, supervisor.timeout)
            # The processes after the collection: a worker replaced during it is reported as the new one.
            body = generate_latest(registry) + cards.encode()
            start_response("200 OK", [("Content-Type", CONTENT_TYPE), ("Content-Length", str(len(body)))])
            return [body if method == "GET" else b""]
        if path == "/healthz":
            healthy, report = health(supervisor)
            start_response("200 OK" if healthy else "503 Service Unavailable",
                           [("Content-Type", "application/json"), ("Cache-Control", "no-store")])
            return [json.dumps(report, sort_keys=True).encode() + b"\n"]
        if path == "/":
            start_response("200 OK", [("Content-Type", "text/html; charset=utf-8")])
            return [landing]
        start_response("404 Not Found", [("Content-Type", "text/plain; charset=utf-8")])
        return [b"Not found\n"]

    return app


class _QuietHandler(WSGIRequestHandler):
    timeout = REQUEST_TIMEOUT

    def log_message(self, format: str, *args: Any) -> None:
        """Requests are not logged."""


def parse_address(text: str) -> tuple[str, int]:
    """(host, port) of "[HOST]:PORT", "[IPV6]:PORT" included; an empty host means every interface."""
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or int(port) > 65535:
        raise ValueError(f"invalid listen address {text!r}: expected [HOST]:PORT")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


def tls_context(cert_file: str, key_file: str, client_ca_file: str | None) -> ssl.SSLContext:
    """The server's TLS context: TLS 1.2 or later; with a client CA, clients must present a
    certificate it signed."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(certfile=cert_file, keyfile=key_file)
    if client_ca_file:
        context.load_verify_locations(cafile=client_ca_file)
        context.verify_mode = ssl.CERT_REQUIRED
    return context


class _Server(ThreadingWSGIServer):
    """The threading server of prometheus_client, on one address family, optionally with TLS."""

    def __init__(self, address: tuple[str, int], handler: Any, family: socket.AddressFamily, every_interface: bool,
                 context: ssl.SSLContext | None) -> None:  # fmt: skip
        self.address_family = family
        self.every_interface = every_interface
        self.context = context
        super().__init__(address, handler)

    def server_bind(self) -> None:
        if self.address_family == socket.AF_INET6 and self.every_interface:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)  # IPv4 too
        super().server_bind()

    def get_request(self) -> tuple[socket.socket, Any]:
        conn, client = self.socket.accept()
        if self.context is not None:
            # The handshake happens on the request's own thread, at its first read: a client
            # that stalls it holds up no other client.
            conn = self.context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        return conn, client


def make_http_server(host: str, port: int, app: App, context: ssl.SSLContext | None) -> WSGIServer:
    """A threading server on (host, port); every interface, IPv4 and IPv6, for an empty host."""
    candidates = [(socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")] if not host else [
        (info[0], str(info[4][0])) for info in socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                                                  flags=socket.AI_PASSIVE)]  # fmt: skip
    error: OSError | None = None
    for family, address in candidates:
        try:
            server = _Server((address, port), _QuietHandler, family, not host, context)
            server.set_app(app)
            return server
        except OSError as e:
            error = e
            if family != socket.AF_INET6 or host:
                break
    assert error is not None
    raise error


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, formatter_class=argparse.ArgumentDefaultsHelpFormatter,
        description="Prometheus exporter for the Velmora NPU cards of this host.",
        epilog="Exit codes: 0 stopped by SIGTERM or Ctrl-C; 1 could not serve; 2 usage error.")  # fmt: skip
    parser.add_argument("--web.listen-address", dest="address", default=DEFAULT_ADDRESS, metavar="[HOST]:PORT",
                        help="address to serve on; an empty host means every interface, port 0 any free port")
    parser.add_argument("--web.telemetry-path", dest="path", default=DEFAULT_PATH, metavar="PATH",
                        help="path of the metrics")
    parser.add_argument("--collect.timeout", dest="timeout", type=float, default=DEFAULT_TIMEOUT, metavar="SECONDS",
                        help="deadline of reading the cards for one scrape; cards not read by then are reported "
                             "as failed, and the reading worker is replaced")  # fmt: skip
    parser.add_argument("--web.tls-cert-file", dest="cert", metavar="FILE", help="serve HTTPS with this certificate")
    parser.add_argument("--web.tls-key-file", dest="key", metavar="FILE", help="private key of the certificate")
    parser.add_argument("--web.tls-client-ca-file", dest="client_ca", metavar="FILE",
                        help="require client certificates signed by these CAs")
    return parser


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        args.host, args.port = parse_address(args.address)
    except ValueError as error:
        parser.error(str(error))
    if not args.path.startswith("/") or args.path in ("/", "/healthz"):
        parser.error(f"invalid telemetry path {args.path!r}: must start with '/' and not be '/' or '/healthz'")
    if not args.timeout > 0:
        parser.error(f"invalid collection timeout {args.timeout!r}: must be above 0")
    if bool(args.cert) != bool(args.key):
        parser.error("--web.tls-cert-file and --web.tls-key-file go together")
    if args.client_ca and not args.cert:
        parser.error("--web.tls-client-ca-file needs --web.tls-cert-file and --web.tls-key-file")
    return args


def build_registry(supervisor: Supervisor) -> CollectorRegistry:
    """The exporter's own process (as the default registry has it) and its reading worker."""
    registry = CollectorRegistry(auto_describe=False)
    for collector in (PROCESS_COLLECTOR, PLATFORM_COLLECTOR, GC_COLLECTOR):
        registry.register(collector)
    registry.register(ProcessCollector(namespace="velmora_exporter_worker", pid=supervisor.worker_proc_name,
                                       registry=None))  # fmt: skip
    return registry


# The serving process: a fresh interpreter in which this package is a bare namespace of files, so
# that importing the exporter's modules never runs the package's __init__, which loads the
# extension and with it the native library. Only the reading worker loads them.
_SERVE = """
import sys, types
package = types.ModuleType("velmora_smi_py")
package.__path__ = [sys.argv[1]]
sys.modules["velmora_smi_py"] = package
from velmora_smi_tools.exporter import serve
sys.exit(serve(sys.argv[2:]))
"""


def main(argv: list[str] | None = None) -> int:
    """Entry point of the command: replaces this process, which has loaded the module in order to
    get here, by the serving process (same process id)."""
    args = sys.argv[1:] if argv is None else argv
    package = str(Path(__file__).resolve().parents[1])
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(sys.executable, [sys.executable, "-P", "-c", _SERVE, package, *args])


def serve(argv: list[str]) -> int:
    """Runs the exporter in this process until SIGTERM or Ctrl-C; the exit code."""
    args = parse_args(argv)
    stop = threading.Event()

    def request_stop(signum: int, frame: FrameType | None) -> None:
        stop.set()

    signal.signal(signal.SIGINT, request_stop)
    signal.signal(signal.SIGTERM, request_stop)

    supervisor = Supervisor(args.timeout)
    try:
        context = tls_context(args.cert, args.key, args.client_ca) if args.cert else None
        server = make_http_server(args.host, args.port, make_app(build_registry(supervisor), supervisor, args.path),
                                  context)  # fmt: skip
    except (OSError, ssl.SSLError) as error:
        print(f"{PROG}: cannot serve on {args.address}: {error}", file=sys.stderr)
        return 1
    supervisor.start()
    thread = threading.Thread(target=server.serve_forever, name="velmora-smi-exporter-http", daemon=True)
    thread.start()
    host, port = str(server.server_address[0]), server.server_address[1]
    scheme = "https" if context else "http"
    shown = f"[{host}]" if ":" in host else host
    print(f"{PROG}: serving {scheme}://{shown}:{port}{args.path} (worker pid {supervisor.worker_pid()})",
          file=sys.stderr, flush=True)  # fmt: skip
    try:
        while not stop.wait(1.0):
            pass
    finally:
        server.shutdown()
        server.server_close()
        supervisor.close()
        thread.join(timeout=5)
    print(f"{PROG}: stopped", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
