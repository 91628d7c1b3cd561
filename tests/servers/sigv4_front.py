#!/usr/bin/python3
"""A front for s3rver that checks every request's AWS Signature Version 4 on its own.

The signature is computed again with botocore's S3SigV4Auth (Debian's python3-botocore),
from the request as it arrived: path and query decoded and encoded once more by botocore's
rules, the headers the request names as signed, and the hash of the body it carries. A
request that differs, that leaves an x-amz-* header unsigned, whose body does not match its
hash, or whose date lies outside the time window is answered 403 as S3 would; the rest goes
to s3rver unchanged and its answer comes back unchanged.

Control requests under /__front/ (loopback tests only): POST /__front/advance?seconds=N
moves this front's clock on; GET /__front/last?method=M gives the last request of that
method that passed (method, target, headers) as JSON.
"""

import argparse
import datetime
import hashlib
import http.client
import http.server
import json
import sys
import threading
import urllib.parse

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade",
              "proxy-authorization", "proxy-authenticate"}


def error_xml(code, message):
    return ('<?xml version="1.0" encoding="UTF-8"?><Error><Code>%s</Code><Message>%s</Message>'
            '</Error>' % (code, message)).encode()


def split_query(query):
    pairs = []
    if not query:
        return pairs
    for piece in query.split("&"):
        key, _, value = piece.partition("=")
        pairs.append((urllib.parse.unquote(key), urllib.parse.unquote(value)))
    return pairs


class Front:
    def __init__(self, args):
        self.args = args
        self.offset = datetime.timedelta()
        self.lock = threading.Lock()
        self.last = {}

    def now(self):
        with self.lock:
            return datetime.datetime.utcnow() + self.offset

    def check(self, method, target, headers, body):
        """None when the request is signed as it should be, else (code, message)."""
        auth = headers.get("authorization", "")
        prefix = "AWS4-HMAC-SHA256 "
        if not auth.startswith(prefix):
            return ("AccessDenied", "no SigV4 authorization")
        fields = {}
        for part in auth[len(prefix):].split(","):
            name, _, value = part.strip().partition("=")
            fields[name] = value
        try:
            access_key, date, region, service, terminal = fields["Credential"].split("/")
            signed = fields["SignedHeaders"].split(";")
            signature = fields["Signature"]
        except (KeyError, ValueError):
            return ("AuthorizationHeaderMalformed", "malformed authorization")
        if access_key != self.args.access_key:
            return ("InvalidAccessKeyId", "unknown access key")
        if region != self.args.region or service != "s3" or terminal != "aws4_request":
            return ("AuthorizationHeaderMalformed", "wrong scope")
        amz_date = headers.get("x-amz-date", "")
        try:
            when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
        except ValueError:
            return ("AccessDenied", "no x-amz-date")
        if not amz_date.startswith(date):
            return ("SignatureDoesNotMatch", "scope date differs from x-amz-date")
        if abs((self.now() - when).total_seconds()) > self.args.window:
            return ("RequestTimeTooSkewed", "the request's time is outside the window")
        for name in headers:
            if name.startswith("x-amz-") and name not in signed:
                return ("AccessDenied", "unsigned header " + name)
        for required in ("host", "x-amz-date", "x-amz-content-sha256"):
            if required not in signed:
                return ("AccessDenied", "unsigned header " + required)
        payload = headers.get("x-amz-content-sha256", "")
        if payload != "UNSIGNED-PAYLOAD" and payload != hashlib.sha256(body).hexdigest():
            return ("XAmzContentSHA256Mismatch", "the body does not match its hash")

        split = urllib.parse.urlsplit(target)
        path = urllib.parse.quote(urllib.parse.unquote(split.path), safe="/~")
        request = AWSRequest(method=method, url="http://" + headers.get("host", "") + path,
                             data=body, params=split_query(split.query))
        for name in signed:
            if name not in headers:
                return ("AccessDenied", "signed header missing: " + name)
            request.headers[name] = headers[name]
        signer = S3SigV4Auth(Credentials(self.args.access_key, self.args.secret_key), "s3",
                             region)
        request.context["timestamp"] = amz_date
        canonical = signer.canonical_request(request)
        expected = signer.signature(signer.string_to_sign(request, canonical), request)
        if expected != signature:
            return ("SignatureDoesNotMatch",
                    "The request signature we calculated does not match the signature you "
                    "provided")
        return None


def make_handler(front):
    local = threading.local()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body, content_type="application/xml"):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def upstream(self):
            conn = getattr(local, "conn", None)
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", front.args.upstream_port,
                                                  timeout=120)
                local.conn = conn
            return conn

        def handle_any(self):
            length = int(self.headers.get("Content-Length", "0") or "0")
            body = self.rfile.read(length) if length else b""
            headers = {k.lower(): v for k, v in self.headers.items()}
            if self.path.startswith("/__front/"):
                return self.control(body)
            problem = front.check(self.command, self.path, headers, body)
            if problem is not None:
                return self.answer(403, error_xml(*problem))
            with front.lock:
                front.last[self.command] = {"method": self.command, "target": self.path,
                                            "headers": list(self.headers.items())}
            for attempt in range(2):
                conn = self.upstream()
                try:
                    conn.putrequest(self.command, self.path, skip_host=True,
                                    skip_accept_encoding=True)
                    for name, value in self.headers.items():
                        if name.lower() not in HOP_BY_HOP and name.lower() != "content-length":
                            conn.putheader(name, value)
                    conn.putheader("Content-Length", str(len(body)))
                    conn.endheaders(body)
                    res = conn.getresponse()
                    data = res.read()
                    break
                except (http.client.HTTPException, OSError):
                    conn.close()
                    local.conn = None
                    if attempt == 1:
                        return self.answer(502, error_xml("BadGateway", "s3rver"))
            self.send_response(res.status)
            for name, value in res.getheaders():
                if name.lower() not in HOP_BY_HOP and name.lower() != "content-length":
                    self.send_header(name, value)
            length = res.getheader("Content-Length") if self.command == "HEAD" else None
            self.send_header("Content-Length", length or str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)

        def control(self, body):
            split = urllib.parse.urlsplit(self.path)
            query = dict(split_query(split.query))
            if split.path == "/__front/advance":
                with front.lock:
                    front.offset += datetime.timedelta(seconds=float(query.get("seconds", "0")))
                return self.answer(204, b"", "text/plain")
            if split.path == "/__front/last":
                with front.lock:
                    last = front.last.get(query.get("method", "GET"))
                if last is None:
                    return self.answer(404, b"{}", "application/json")
                return self.answer(200, json.dumps(last).encode(), "application/json")
            return self.answer(404, b"", "text/plain")

        do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--upstream-port", type=int, required=True)
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--region", default="us-east-1")
    parser.add_argument("--window", type=float, default=900.0)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(Front(args)))
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
