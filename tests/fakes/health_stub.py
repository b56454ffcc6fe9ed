"""A stand-in task container that only answers GET /health.

It reports on standard error what a managed start must get right (the
VIRTUAL_ENV variable, its working directory, SIGTERM) and can keep running
through SIGTERM or start a grandchild in its own process group.
"""

import argparse
import http.server
import os
import signal
import subprocess
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/health":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = b'{"status":"ok"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--survive-sigterm", action="store_true")
    parser.add_argument("--grandchild-pid-file")
    args = parser.parse_args()

    print(f"virtual_env={os.environ.get('VIRTUAL_ENV', '<unset>')}", file=sys.stderr)
    print(f"cwd={os.getcwd()}", file=sys.stderr, flush=True)

    if args.survive_sigterm:
        def on_term(signum, frame):
            os.write(2, b"sigterm received\n")
        signal.signal(signal.SIGTERM, on_term)

    if args.grandchild_pid_file:
        grandchild = subprocess.Popen(["sleep", "1000"])
        with open(args.grandchild_pid_file + ".tmp", "w") as out:
            out.write(str(grandchild.pid))
        os.rename(args.grandchild_pid_file + ".tmp", args.grandchild_pid_file)

    server = http.server.HTTPServer((args.host, args.port), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
