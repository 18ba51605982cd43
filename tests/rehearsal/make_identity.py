#!/usr/bin/env python3
"""Makes a PKCS#12 file for the rehearsal with openssl: a certificate with
its key, issued by an intermediate that is issued by a root, as Apple's are.

    make_identity.py OUT.p12 PASSWORD "LEAF CN" "LEAF OU" "ISSUER CN"
"""

import os
import subprocess
import sys
import tempfile


def run(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True)


def main(out, password, leaf, team, issuer):
    with tempfile.TemporaryDirectory() as d:
        def p(name):
            return os.path.join(d, name)
        curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run("req", "-x509", *curve, "-keyout", p("root.key"), "-out", p("root.pem"), "-days", "3650",
            "-subj", "/CN=Apple Root CA/OU=Apple Certification Authority/O=Apple Inc./C=US")
        run("req", "-new", *curve, "-keyout", p("ca.key"), "-out", p("ca.csr"),
            "-subj", "/CN=%s/OU=Apple Certification Authority/O=Apple Inc./C=US" % issuer)
        with open(p("ca.ext"), "w") as f:
            f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
        run("x509", "-req", "-in", p("ca.csr"), "-CA", p("root.pem"), "-CAkey", p("root.key"),
            "-CAcreateserial", "-out", p("ca.pem"), "-days", "3650", "-extfile", p("ca.ext"))
        run("req", "-new", *curve, "-keyout", p("leaf.key"), "-out", p("leaf.csr"),
            "-subj", "/UID=%s/CN=%s/OU=%s/O=Lumivarde Test/C=US" % (team, leaf, team))
        with open(p("leaf.ext"), "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=critical,codeSigning\n")
        run("x509", "-req", "-in", p("leaf.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-out", p("leaf.pem"), "-days", "365", "-extfile", p("leaf.ext"))
        run("pkcs12", "-export", "-inkey", p("leaf.key"), "-in", p("leaf.pem"), "-certfile", p("ca.pem"),
            "-passout", "pass:" + password, "-out", out)


if __name__ == "__main__":
    main(*sys.argv[1:])
