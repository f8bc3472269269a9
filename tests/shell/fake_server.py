"""A tiny local server for the shell tests: answers the token request and
records every request it receives (one JSON object a line) in --log."""
import argparse
import json
import os
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=8765)
    ap.add_argument("--log", required=True)
    ap.add_argument("--probe-reply", default="{}", help="JSON the probe page's report gets back")
    ap.add_argument("--download-name", default="result.pdf", help="the file name downloads suggest")
    args = ap.parse_args()
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def record(self, body=b""):
            entry = {
                "pid": os.getpid(),
                "method": self.command,
                "path": self.path,
                "origin": self.headers.get("Origin"),
                "token": self.headers.get("X-Pagora-Local-Token"),
                "body": body.decode("utf-8", "replace"),
            }
            with lock, open(args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

        def reply(self, status, payload):
            data = json.dumps(payload).encode()
            self.send_response(status)
            self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
            self.send_header("Access-Control-Allow-Headers", "X-Pagora-Local-Token, Content-Type")
            self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_OPTIONS(self):
            self.record()
            self.reply(204, {})

        def do_GET(self):
            self.record()
            if self.path.startswith("/api/local/token"):
                self.reply(200, {"token": "fake-token"})
            elif self.path.startswith("/api/local/download/"):
                data = b"%PDF-1.4 result\n"
                self.send_response(200)
                self.send_header("Content-Type", "application/pdf")
                self.send_header("Content-Disposition", "attachment; filename*=UTF-8''"
                                 + urllib.parse.quote(args.download_name, safe=""))
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            else:
                self.reply(200, {"success": True})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.record(self.rfile.read(length))
            reply = {"success": True}
            if self.path == "/api/local/probe":
                reply.update(json.loads(args.probe_reply))
            self.reply(200, reply)

    ThreadingHTTPServer(("127.0.0.1", args.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
