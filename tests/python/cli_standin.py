"""A loopback stand-in for the evaluation platform and its identity provider.

The real platform and identity provider are outside services that cannot run here; this
server answers the paths the command-line tool calls, rotates tokens on the refresh grant,
and records every request (method, path, query, headers, form) for the tests to inspect.

Used in-process by pytest (`StandIn`) and as a child process by the C++ tests:
`python3 cli_standin.py [CERT KEY]` prints the port, then serves until stdin closes.
Replies can be scripted per (method, path) through `script()` or POST /_script, and the
recorded requests read (and cleared) through GET /_requests."""

import json
import ssl
import time
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class StandIn:
    def __init__(self, certfile=None, keyfile=None, host="127.0.0.1"):
        self.lock = threading.Lock()
        self.requests = []
        self.scripted = {}
        self.access = set()
        self.refresh = set()
        self.counter = 0
        self.user = None  # reported by the token endpoint when set: (user dict, organization id)
        self.me = {"subject": {"id": "user_1"}, "organization": {"id": "org_1", "name": "Org One"}}
        self.info_overrides = {}  # merged into /v1/info's "auth"
        self.info_extra = {}  # merged into /v1/info itself
        self.info_delay = 0.0  # seconds before /v1/info answers, to widen race windows
        self.issue = []  # (access, refresh) pairs handed out by the next refreshes, then numbered ones
        # Device flow: the device authorization reply (fields may be overridden), and the
        # refusals the token endpoint gives to the next device-code polls before approving.
        self.device = {}
        self.device_denials = []
        # Organisations: the memberships listed, and those a scoped refresh may switch to.
        self.organizations = []
        self.switchable = {}  # organization id -> name
        self.registry = {"host": "127.0.0.1:5000", "namespaces": []}
        # Evaluations: id -> documents returned by successive GETs (the last one repeats).
        self.evaluations = {}
        self.listing = {"items": [], "nextCursor": None}
        standin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _reply(self, status, body, content_type="application/json"):
                data = body.encode() if isinstance(body, str) else body
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _handle(self, method):
                parsed = urllib.parse.urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
                if parsed.path == "/_requests":
                    with standin.lock:
                        recorded, standin.requests = standin.requests, []
                    return self._reply(200, json.dumps(recorded))
                if parsed.path == "/_script":
                    item = json.loads(body)
                    standin.script(item["method"], item["path"], item["status"], item["body"])
                    return self._reply(200, "{}")
                if parsed.path == "/_state":
                    state = json.loads(body)
                    with standin.lock:
                        standin.access.update(state.get("access", []))
                        standin.refresh.update(state.get("refresh", []))
                    return self._reply(200, "{}")
                if parsed.path == "/v1/info" and standin.info_delay:
                    time.sleep(standin.info_delay)
                record = {
                    "method": method,
                    "path": parsed.path,
                    "query": parsed.query,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": body,
                    "at": time.monotonic(),
                }
                if self.headers.get("Content-Type", "").startswith("application/x-www-form-urlencoded"):
                    record["form"] = urllib.parse.parse_qsl(body, keep_blank_values=True)
                with standin.lock:
                    standin.requests.append(record)
                    queue = standin.scripted.get((method, parsed.path))
                    if queue:
                        status, reply = queue.pop(0)
                        return self._reply(status, reply)
                status, reply = standin.route(method, parsed.path, record)
                self._reply(status, reply)

            def do_GET(self):
                self._handle("GET")

            def do_POST(self):
                self._handle("POST")

        self.server = ThreadingHTTPServer((host, 0), Handler)
        self.scheme = "http"
        if certfile:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certfile, keyfile)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            self.scheme = "https"
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def script(self, method, path, status, body):
        with self.lock:
            self.scripted.setdefault((method, path), []).append((status, body))

    def taken(self, method=None, path=None):
        with self.lock:
            return [r for r in self.requests if (method is None or r["method"] == method) and (path is None or r["path"] == path)]

    # Called with the lock held: a new token pair, with the user when one is set.
    def _issue_tokens(self):
        self.counter += 1
        access, refresh = self.issue.pop(0) if self.issue else (f"access-{self.counter}", f"refresh-{self.counter}")
        self.access.add(access)
        self.refresh.add(refresh)
        reply = {"access_token": access, "refresh_token": refresh}
        if self.user is not None:
            reply["user"], reply["organization_id"] = self.user
        return reply

    # Called with the lock held.
    def route(self, method, path, record):
        if method == "GET" and path == "/v1/info":
            auth = {"cli": {"clientId": "cli-id"},
                    "deviceAuthorizationEndpoint": self.url + "/idp/device",
                    "tokenEndpoint": self.url + "/idp/token"}
            auth.update(self.info_overrides)
            return 200, json.dumps({"auth": auth, **self.info_extra})
        if method == "POST" and path == "/idp/device":
            device = {"device_code": "D", "user_code": "WDJB-MJHT", "verification_uri": self.url + "/activate",
                      "expires_in": 61, "interval": 0}
            device.update(self.device)
            return 200, json.dumps(device)
        if method == "POST" and path == "/idp/token":
            form = dict(record.get("form", []))
            if form.get("grant_type") == "urn:ietf:params:oauth:grant-type:device_code":
                if self.device_denials:
                    return 400, json.dumps({"error": self.device_denials.pop(0)})
                return 200, json.dumps(self._issue_tokens())
            if form.get("grant_type") == "refresh_token" and form.get("refresh_token") in self.refresh:
                self.refresh.discard(form["refresh_token"])
                wanted = form.get("organization_id")
                if wanted in self.switchable:
                    self.me = dict(self.me, organization={"id": wanted, "name": self.switchable[wanted]})
                return 200, json.dumps(self._issue_tokens())
            return 400, json.dumps({"error": "invalid_grant", "error_description": ""})
        bearer = record["headers"].get("authorization", "")
        token = bearer[len("Bearer "):] if bearer.startswith("Bearer ") else None
        if token not in self.access:
            return 401, json.dumps({"error": {"message": "invalid access token"}})
        if method == "GET" and path == "/v1/me":
            return 200, json.dumps(self.me)
        if method == "GET" and path == "/v1/me/organizations":
            return 200, json.dumps({"organizations": self.organizations})
        if method == "GET" and path == "/v1/registry/info":
            return 200, json.dumps(self.registry)
        if method == "GET" and path == "/v1/evaluations":
            return 200, json.dumps(self.listing)
        if method == "POST" and path == "/v1/evaluations":
            return 200, json.dumps({"id": "eval_1", "status": "queued", "warnings": ["quota low", 7]})
        if method == "POST" and path == "/v1/evaluation-previews":
            return 200, json.dumps({"workloads": [{}, {}], "estimates": {"gpuHours": 1.5}})
        prefix = "/v1/evaluations/"
        if path.startswith(prefix):
            rest = path[len(prefix):]
            if method == "POST" and rest.endswith("/cancellations"):
                return 200, json.dumps({"id": rest[:-len("/cancellations")]})
            documents = self.evaluations.get(rest)
            if method == "GET" and documents:
                return 200, json.dumps(documents.pop(0) if len(documents) > 1 else documents[0])
        return 404, json.dumps({"error": {"message": "no such route"}})


def main():
    certfile, keyfile = (sys.argv[1], sys.argv[2]) if len(sys.argv) > 2 else (None, None)
    standin = StandIn(certfile, keyfile).start()
    print(standin.port, flush=True)
    sys.stdin.read()
    standin.stop()


if __name__ == "__main__":
    main()
