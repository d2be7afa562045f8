#!/usr/bin/env python3
"""Writes the seed corpus of zul_webauthn_request_fuzzer: the message type
as the first byte (0 browser, 1 native, 2 refused), then the request text."""
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "webauthn_request")

RP = {"id": "example.test", "name": "Example"}
USER = {"displayName": "Ann", "id": "dXNlcg", "name": "ann"}
PARAMS = [{"alg": -7, "type": "public-key"}, {"alg": -257, "type": "public-key"}]
EXT = {"remoteDesktopClientOverride": {"origin": "https://example.test", "sameOriginWithAncestors": True}}
CRED = {"id": "Y3JlZA", "transports": ["usb"], "type": "public-key"}
CLIENT = {"clientDataJson": "{\"type\":\"webauthn.get\"}", "hashAlgorithm": "SHA-256"}

SEEDS = {
    "browser_create": (0, {"operation": "create", "requestId": 1, "request": {
        "rp": RP, "user": USER, "challenge": "Y2hhbA", "pubKeyCredParams": PARAMS, "timeout": 60000,
        "excludeCredentials": [CRED], "authenticatorSelection": {"residentKey": "preferred"},
        "attestation": "direct", "extensions": EXT}}),
    "native_create": (1, {"operation": "create", "requestId": 2, "request": {
        "rp": RP, "user": USER, "pubKeyCredParams": PARAMS, "excludeCredentials": [], "clientData": CLIENT}}),
    "browser_get": (0, {"operation": "get", "requestId": 3, "request": {
        "challenge": "Y2hhbA", "rpId": "example.test", "allowCredentials": [CRED], "extensions": EXT}}),
    "native_get": (1, {"operation": "get", "requestId": 4, "request": {
        "rpId": "example.test", "clientData": CLIENT, "u2fAppid": "https://example.test/app"}}),
    "is_uvpaa": (0, {"operation": "is-uvpaa", "requestId": 5, "request": None}),
    "cancel": (1, {"operation": "cancel", "requestId": 6, "request": None}),
    "array_envelope": (0, ["is-uvpaa", 7, None]),
    "bad_type": (2, {"operation": "is-uvpaa", "requestId": 8, "request": None}),
    "kind_mismatch": (1, {"operation": "get", "requestId": 9, "request": {
        "challenge": "Y2hhbA", "rpId": "example.test", "extensions": EXT}}),
}

os.makedirs(OUT, exist_ok=True)
for name, (kind, value) in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([kind]) + json.dumps(value).encode())
with open(os.path.join(OUT, "duplicate_key"), "wb") as f:
    f.write(b"\x00" + b'{"operation":"get","operation":"get","requestId":1,"request":null}')
with open(os.path.join(OUT, "deep"), "wb") as f:
    f.write(b"\x00" + b"[" * 129 + b"]" * 129)
with open(os.path.join(OUT, "not_json"), "wb") as f:
    f.write(b"\x00{\"operation\":")
# Texts for the request text's own reader: escapes, raw UTF-8, unsorted and
# repeated keys, and what it leaves to nlohmann's parser (floats, integers
# beyond 64 bits, a byte-order mark, a NUL after the value).
RAW = {
    "escapes_utf8": b'\x00{"operation":"get","requestId":3,"request":{"challenge":"Y2h\\u0061bA","rpId":"ex\\u00e9\\/'
                    b'\xc3\xa9\xf0\x9f\x98\x80","allowCredentials":[{"id":"Y3\\"JlZA","transports":["usb","\\ud83d\\ude00"],'
                    b'"type":"public-key"}],"extensions":{"remoteDesktopClientOverride":{"origin":"https://\\u0065x.test"}}}}',
    "unsorted_keys": b'\x00{"request":{"rpId":"r","challenge":"c","rpId":"s","extensions":{"z":1,"remoteDesktopClientOverride"'
                     b':{}}},"requestId":4,"operation":"get"}',
    "numbers": b'\x01{"operation":"get","requestId":5,"request":{"rpId":"r","timeout":6e4,"clientData":{"clientDataJson":"{}",'
               b'"hashAlgorithm":"SHA-256"},"x":[-0,18446744073709551616,-9223372036854775809,1.5E-3]}}',
    "byte_order_mark": b'\x00\xef\xbb\xbf{"operation":"is-uvpaa","requestId":6,"request":null}',
    "nul_after_value": b'\x00{"operation":"is-uvpaa","requestId":7,"request":null}\x00trailing',
}
for name, data in RAW.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
