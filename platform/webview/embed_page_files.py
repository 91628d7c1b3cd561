#!/usr/bin/env python3
"""Builds the table of embedded page files: each file compressed with the
brotli tool, beside the SHA-256 of its bytes and the script hash of the page's
script. With --check it compares a generated table against the files as they
are now and fails when any hash is stale."""
import base64
import hashlib
import os
import re
import subprocess
import sys

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
}


def page_files(ui_dir):
    names = sorted(n for n in os.listdir(ui_dir)
                   if os.path.splitext(n)[1] in CONTENT_TYPES)
    return [(n, open(os.path.join(ui_dir, n), "rb").read()) for n in names]


def script_hash(data):
    digest = hashlib.sha256(data.replace(b"\r\n", b"\n")).digest()
    return "'sha256-" + base64.b64encode(digest).decode() + "'"


def generate(ui_dir, out, brotli):
    files = page_files(ui_dir)
    lines = ["// Generated at build time from the page folder; do not edit.",
             "#include \"platform/webview/page_files.hpp\"",
             "namespace velmora::platform::webview {", "namespace {"]
    for i, (name, data) in enumerate(files):
        packed = subprocess.run([brotli, "-c", "-q", "11", "-"], input=data,
                                stdout=subprocess.PIPE, check=True).stdout
        body = ",".join(str(b) for b in packed)
        lines.append(f"const unsigned char file{i}[] = {{{body}}};")
    lines.append("const PageFile table[] = {")
    for i, (name, data) in enumerate(files):
        ctype = CONTENT_TYPES[os.path.splitext(name)[1]]
        lines.append(f'  {{"/{name}", "{ctype}", {{file{i}, sizeof file{i}}}, {len(data)}, '
                     f'"{hashlib.sha256(data).hexdigest()}"}},  // hash:/{name}:{hashlib.sha256(data).hexdigest()}')
    lines.append("};")
    lines.append("}  // namespace")
    app = dict(files).get("app.js", b"")
    lines.append("std::span<const PageFile> embedded_page_files() { return table; }")
    lines.append(f'std::string_view embedded_script_hash() {{ return "{script_hash(app)}"; }}')
    lines.append("}  // namespace velmora::platform::webview")
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out)


def check(ui_dir, out):
    recorded = dict(re.findall(r"// hash:(\S+):([0-9a-f]{64})", open(out).read()))
    current = {"/" + n: hashlib.sha256(d).hexdigest() for n, d in page_files(ui_dir)}
    if recorded != current:
        stale = sorted(k for k in set(recorded) | set(current) if recorded.get(k) != current.get(k))
        sys.stderr.write("embedded page files are stale: " + ", ".join(stale) + "\n")
        return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2], sys.argv[3]))
    generate(sys.argv[1], sys.argv[2], sys.argv[3])
