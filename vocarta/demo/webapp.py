#!/usr/bin/env python3
"""The demo's web application: what the demo's documents submit to.

    python3 vocarta/demo/webapp.py [--port 42480] [--messages DIR] [--log FILE]

It listens on 127.0.0.1 and answers each submission with a VoiceXML
document generated for it, as the web servers behind IVRs do:

    POST /account   account=NNNNNN (urlencoded): the account's balance
    POST /message   message=<WAV> (multipart/form-data): keeps the recording
                    in DIR (default: the current directory), says its length

With --log, every request is written to FILE as one line of JSON: its
method, path, and the names and values posted (a file as its name, type
and size), for tests to check.
"""

import argparse
import email.parser
import email.policy
import json
import os
import sys
import threading
import urllib.parse
import wave
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

# A caller's recording of a few minutes at most; nothing bigger is read.
MAX_BODY = 16 * 1024 * 1024

ACCOUNTS = {
    "123456": "USD1234.56",
    "111111": "EUR0.99",
    "424242": "GBP42",
}

DOCUMENT = """<?xml version="1.0" encoding="UTF-8"?>
<vxml version="2.1" xmlns="http://www.w3.org/2001/vxml">
  <form>
    <block>
      <prompt>{said}</prompt>
      <prompt>Thank you for calling. Goodbye.</prompt>
      <disconnect/>
    </block>
  </form>
</vxml>
"""


def say_as(kind, value):
    return '<say-as interpret-as="{}">{}</say-as>'.format(kind, escape(value))


class Demo(BaseHTTPRequestHandler):
    server_version = "VocartaDemo/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("webapp: " + (fmt % args) + "\n")

    def answer(self, code, body, content_type="application/voicexml+xml"):
        data = body.encode("utf-8")
        self.send_response(code)
        self.send_header("Content-Type", content_type + "; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def record(self, fields):
        log = self.server.request_log
        if log is None:
            return
        line = json.dumps({"method": self.command, "path": self.path, "fields": fields})
        with self.server.log_lock, open(log, "a", encoding="utf-8") as out:
            out.write(line + "\n")

    def read_fields(self):
        """The posted fields: names to text, or to (filename, type, bytes)."""
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            return None
        body = self.rfile.read(length)
        content_type = self.headers.get("Content-Type", "")
        if content_type.startswith("application/x-www-form-urlencoded"):
            pairs = urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True)
            return {name: value for name, value in pairs}
        if content_type.startswith("multipart/form-data"):
            head = "Content-Type: " + content_type + "\r\nMIME-Version: 1.0\r\n\r\n"
            message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head.encode() + body)
            fields = {}
            for part in message.iter_parts():
                name = part.get_param("name", header="content-disposition")
                if not name:
                    continue
                data = part.get_payload(decode=True) or b""
                filename = part.get_filename()
                if filename is None:
                    fields[name] = data.decode("utf-8", "replace")
                else:
                    fields[name] = (filename, part.get_content_type(), data)
            return fields
        return {}

    def do_GET(self):
        self.record({})
        self.answer(404, "not here\n", "text/plain")

    def do_POST(self):
        fields = self.read_fields()
        if fields is None:
            self.record({})
            self.answer(413, "too large\n", "text/plain")
            return
        logged = {name: (value if isinstance(value, str)
                         else {"filename": value[0], "type": value[1], "bytes": len(value[2])})
                  for name, value in fields.items()}
        self.record(logged)
        path = urllib.parse.urlsplit(self.path).path
        if path == "/account":
            self.account(fields)
        elif path == "/message":
            self.message(fields)
        else:
            self.answer(404, "not here\n", "text/plain")

    def account(self, fields):
        number = fields.get("account", "")
        if not isinstance(number, str) or not number.isdigit():
            said = "That is not an account number."
        elif number in ACCOUNTS:
            said = "The balance of account {} is {}.".format(say_as("digits", number),
                                                             say_as("currency", ACCOUNTS[number]))
        else:
            said = "There is no account {}.".format(say_as("digits", number))
        self.answer(200, DOCUMENT.format(said=said))

    def message(self, fields):
        recording = fields.get("message")
        if not isinstance(recording, tuple) or not recording[2]:
            self.answer(200, DOCUMENT.format(said="No message came with the call."))
            return
        with self.server.log_lock:
            self.server.messages += 1
            name = "message-{}.wav".format(self.server.messages)
        path = os.path.join(self.server.message_dir, name)
        with open(path, "wb") as out:
            out.write(recording[2])
        try:
            with wave.open(path, "rb") as wav:
                seconds = wav.getnframes() / float(wav.getframerate())
        except (wave.Error, EOFError, ZeroDivisionError):
            seconds = 0
        said = "Your message of {} has been received.".format(say_as("duration", "{}s".format(round(seconds))))
        self.answer(200, DOCUMENT.format(said=said))


def main():
    parser = argparse.ArgumentParser(description="The Vocarta demo's web application.")
    parser.add_argument("--port", type=int, default=42480)
    parser.add_argument("--messages", default=".", help="where recorded messages are kept")
    parser.add_argument("--log", default=None, help="a JSON line per request, for tests")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Demo)
    server.daemon_threads = True
    server.request_log = args.log
    server.log_lock = threading.Lock()
    server.message_dir = args.messages
    server.messages = 0
    print("webapp: listening on http://127.0.0.1:{}/".format(server.server_address[1]), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
