#!/usr/bin/python3
"""Writes the small seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Run with Debian's python3 (PIL for the JPEG seeds): /usr/bin/python3 fuzz/make_seeds.py
"""
import io
import json
import os
import struct
import sys

from PIL import Image

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def jpeg(mode, size, **kw):
    img = Image.new(mode, size)
    for x in range(size[0]):
        for y in range(size[1]):
            img.putpixel((x, y), (x * 7 % 256) if mode == "L" else (x * 7 % 256, y * 5 % 256, 90))
    out = io.BytesIO()
    img.save(out, "JPEG", **kw)
    return out.getvalue()


def with_size(data, width, height):
    """The same JPEG with its frame header declaring another size (a decompression bomb)."""
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            return data[:i + 5] + struct.pack(">HH", height, width) + data[i + 9:]
        i += 2 + length
    raise ValueError("no frame header")


def hpack_literal(name, value):
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = frame(4, 0, 0)


def h2_request(stream, method, path, headers=(), body=None, end=True):
    block = (hpack_literal(":method", method) + hpack_literal(":scheme", "http")
             + hpack_literal(":authority", "localhost") + hpack_literal(":path", path))
    for n, v in headers:
        block += hpack_literal(n, v)
    out = frame(1, 0x4 | (0x1 if body is None and end else 0), stream, block)
    if body is not None:
        out += frame(0, 0x1 if end else 0, stream, body)
    return out


def main():
    jpeg_rgb = jpeg("RGB", (16, 12))
    jpeg_grey = jpeg("L", (9, 7))
    jpeg_progressive = jpeg("RGB", (20, 20), progressive=True)
    write("jpeg_fuzz", "rgb.jpg", jpeg_rgb)
    write("jpeg_fuzz", "grey.jpg", jpeg_grey)
    write("jpeg_fuzz", "progressive.jpg", jpeg_progressive)
    write("jpeg_fuzz", "bomb.jpg", with_size(jpeg_rgb, 65000, 65000))
    write("jpeg_fuzz", "truncated.jpg", jpeg_rgb[: len(jpeg_rgb) // 2])

    image = __import__("base64").b64encode(jpeg_grey).decode()
    request = {"title": "t", "image": image, "timestamp": 7, "device_code": None, "license_key": "k"}
    write("api_args_fuzz", "object.json", json.dumps(request))
    write("api_args_fuzz", "array.json", json.dumps(["t", "QQ==", -2147483648, None, None]))
    write("api_args_fuzz", "duplicate.json", '{"title":"a","title":"b","image":"","timestamp":1}')
    write("api_args_fuzz", "escapes.json", '{"image":"\\u00e9\\ud83d\\ude00\\n","timestamp":1e3,"x":[{}]}')
    write("api_args_fuzz", "short.json", '["a","b"]')

    for name, text in [("padded", "QUJD"), ("one", "QQ=="), ("two", "QUI="), ("bad", "QU J"), ("bits", "QR==")]:
        write("base64_fuzz", name, text)

    def multipart(boundary, pattern, body):
        return bytes([len(boundary) - 1]) + boundary + bytes([len(pattern)]) + pattern + body

    b = b"XyZ"
    form = (b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n"
            b"Content-Type: image/jpeg\r\n\r\n\xff\xd8data\r\n--XyZ\r\n"
            b"Content-Disposition: form-data; name=\"f\"\r\n\r\nvalue\r\n--XyZ--\r\n")
    write("multipart_fuzz", "form", multipart(b, b"\x03\x07\x01", form))
    write("multipart_fuzz", "preamble", multipart(b, b"\x00", b"junk\r\n" + form))
    write("multipart_fuzz", "unterminated", multipart(b, b"\x10", form[:60]))

    for name, method, target in [("root", 0, "/"), ("file", 1, "/file/a%20b.jpg"), ("bad_utf8", 1, "/file/%ff"),
                                 ("api", 1, "/api/recognition/meter?x=1"), ("deep", 2, "/api/recognition/x/y")]:
        write("path_segment_fuzz", name, bytes([method]) + target.encode())

    write("model_metadata_fuzz", "names",
          bytes([0, 2, 1, 2, 10, 0, 0, 0, 0, 0, 0, 0]) + b"{0: 'person', 1: 'sports ball', 2: 'a, b'}")
    write("model_metadata_fuzz", "kpt", bytes([2, 1, 1, 3, 1, 0, 0, 0, 56, 0, 0, 0, 255, 255, 255, 255, 17, 0, 0, 0])
          + b"[17, 3]")

    words = b""
    for row in range(4):
        for col in range(5):
            words += struct.pack("<HBHBBB", 40 + col * 90, 0, 30 + row * 40, 80, 20, 128)[:8]
    write("layout_fuzz", "grid", b"\x00" + words)
    write("layout_fuzz", "rotated", b"\x01" + words)

    json_body = json.dumps(request).encode()
    write("http_session_fuzz", "get", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    write("http_session_fuzz", "pipelined", b"GET / HTTP/1.1\r\n\r\nHEAD / HTTP/1.1\r\n\r\nPUT / HTTP/1.1\r\n\r\n")
    write("http_session_fuzz", "json", b"POST /api/recognition/agricultural HTTP/1.1\r\nContent-Type: application/json\r\n"
          b"Content-Length: %d\r\n\r\n" % len(json_body) + json_body)
    write("http_session_fuzz", "chunked", b"POST /file/a.jpg HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
          b"4\r\nabcd\r\n0\r\n\r\nGET / HTTP/1.0\r\n\r\n")
    write("http_session_fuzz", "continue", b"POST /api/recognition/meter HTTP/1.1\r\nExpect: 100-continue\r\n"
          b"Content-Length: 10\r\n\r\n0123456789")
    write("http_session_fuzz", "form", b"POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
          b"Content-Length: %d\r\n\r\n" % len(form) + form)
    write("http_session_fuzz", "h2_get", PREFACE + SETTINGS + h2_request(1, "GET", "/"))
    write("http_session_fuzz", "h2_json", PREFACE + SETTINGS + h2_request(
        1, "POST", "/api/recognition/agricultural", [("content-type", "application/json")], json_body))
    write("http_session_fuzz", "h2_streams", PREFACE + SETTINGS + h2_request(1, "POST", "/file/x", body=b"abc")
          + h2_request(3, "POST", "/", [("content-type", "multipart/form-data; boundary=XyZ")], form)
          + h2_request(5, "GET", "/missing"))
    write("http_session_fuzz", "h2_reset", PREFACE + SETTINGS
          + h2_request(1, "POST", "/file/x", body=b"part", end=False) + frame(3, 0, 1, struct.pack(">I", 8))
          + h2_request(3, "POST", "/api/recognition/meter", body=b"x" * 100, end=False)
          + frame(8, 0, 0, struct.pack(">I", 1000)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
