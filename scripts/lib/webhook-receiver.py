#!/usr/bin/python3
"""A webhook receiver for Alertmanager in scripts/check-fleet: records every
notification it is sent, one JSON line each (the time it arrived, the path,
which names the receiver, and the body as Alertmanager sent it), and
answers 200.

Usage: webhook-receiver.py ADDRESS PORT FILE"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, HTTPServer


class Recorder(BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
        try:
            with open(sys.argv[3], "a", encoding="utf-8") as out:
                out.write(json.dumps({"t": time.time(), "path": self.path, "body": body}) + "\n")
        except OSError:
            pass  # the check is over and its directory gone: nothing left to record
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


HTTPServer((sys.argv[1], int(sys.argv[2])), Recorder).serve_forever()
