#!/usr/bin/python3
# Prints the request signatures that Debian's python3-botocore computes for fixed inputs;
# the S3 store's signing test keeps them as its table of golden values.
# Run: /usr/bin/python3 backends/s3/testdata/sigv4_golden.py
import datetime
import types
from unittest import mock

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

CREDS = Credentials("AKIDVELMORATEST00001", "s3cr3t/K3y+with=chars")
FIXED = datetime.datetime(2025, 3, 1, 10, 20, 30)


class FakeDatetime(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return FIXED


CASES = [
    ("put key with slash", "PUT", "http://127.0.0.1:4569/bucket/disks/ab/obj/0011ff",
     {"Content-Type": "application/octet-stream"}, b"fragment bytes"),
    ("get key with blank and utf-8", "GET",
     "http://127.0.0.1:4569/bucket/disks/a%20b/obj/%C3%A8", {}, b""),
    ("list with continuation token", "GET",
     "http://127.0.0.1:4569/bucket?continuation-token=1%2Babc%2Fdef%3D%3D&list-type=2&prefix=disks%2Fab%2F",
     {}, b""),
    ("locked put", "PUT", "https://s3.eu-central-1.example.com/locked/disks/x/obj/1",
     {"Content-Type": "application/octet-stream", "Content-MD5": "XrY7u+Ae7tCTyyK7j1rNww==",
      "x-amz-object-lock-mode": "COMPLIANCE",
      "x-amz-object-lock-retain-until-date": "2025-03-31T10:20:30.5Z"}, b"hello world"),
    ("delete", "DELETE", "http://localhost:9000/b/top", {}, b""),
]

with mock.patch("botocore.auth.datetime.datetime", FakeDatetime):
    for label, method, url, headers, body in CASES:
        region = "eu-central-1" if "eu-central-1" in url else "us-east-1"
        auth = S3SigV4Auth(CREDS, "s3", region)
        req = AWSRequest(method=method, url=url, headers=dict(headers), data=body)
        auth.add_auth(req)
        print(label)
        print("  ", req.headers["X-Amz-Content-SHA256"])
        print("  ", req.headers["Authorization"])
