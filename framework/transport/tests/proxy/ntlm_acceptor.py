#!/usr/bin/python3
# NTLM acceptor for the token test: reads a base64 type-1 token, prints the
# base64 challenge; reads the type-3 token, prints "OK <initiator>" or
# "ERR <reason>". Users come from NTLM_USER_FILE.
import base64
import sys

import gssapi

NTLM = gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10")
try:
    creds = gssapi.Credentials(usage="accept", mechs=[NTLM])
    ctx = gssapi.SecurityContext(creds=creds, usage="accept")
    t1 = base64.b64decode(sys.stdin.readline().strip())
    out = ctx.step(t1)
    print(base64.b64encode(out).decode(), flush=True)
    t3 = base64.b64decode(sys.stdin.readline().strip())
    ctx.step(t3)
    print("OK", str(ctx.initiator_name), flush=True)
except Exception as e:  # the test shows the reason
    print("ERR", str(e).replace("\n", " "), flush=True)
