#!/usr/bin/env python3
"""Independent checks of what the server sends to a push service, on Python's `cryptography`.

  webpush_check.py decrypt BROWSER_PRIVATE AUTH < BODY
      Opens an aes128gcm Web Push body (RFC 8291, RFC 8188) with the browser's private key and
      auth secret (both base64url) and writes the plaintext to standard output.
  webpush_check.py verify-vapid AUTHORIZATION
      Checks a "vapid t=..., k=..." header value: the ES256 signature of the token against the
      key k. Writes the token's claims to standard output.
  webpush_check.py browser-keys
      Makes a browser's key pair and auth secret: three base64url lines, the private key, the
      public key (uncompressed point) and the auth secret.

Exit status 0 on success, 1 when the check fails (with the reason on standard error).
"""
import base64
import hashlib
import hmac
import os
import sys

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def b64decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def hkdf(salt, ikm, info, length):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()[:length]


def decrypt(browser_private, auth, body):
    salt, record_size, id_length = body[:16], int.from_bytes(body[16:20], "big"), body[20]
    sender_public = body[21:21 + id_length]
    sealed = body[21 + id_length:]
    if len(sealed) > record_size:
        raise ValueError("record larger than the record size")
    key = ec.derive_private_key(int.from_bytes(browser_private, "big"), ec.SECP256R1())
    browser_public = key.public_key().public_bytes(serialization.Encoding.X962,
                                                   serialization.PublicFormat.UncompressedPoint)
    shared = key.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), sender_public))
    ikm = hkdf(auth, shared, b"WebPush: info\x00" + browser_public + sender_public, 32)
    cek = hkdf(salt, ikm, b"Content-Encoding: aes128gcm\x00", 16)
    nonce = hkdf(salt, ikm, b"Content-Encoding: nonce\x00", 12)
    plain = AESGCM(cek).decrypt(nonce, sealed, None).rstrip(b"\x00")
    if not plain.endswith(b"\x02"):
        raise ValueError("no last-record delimiter")
    return plain[:-1]


def verify_vapid(header):
    if not header.startswith("vapid t=") or ", k=" not in header:
        raise ValueError("not a vapid header")
    token, key_text = header[len("vapid t="):].split(", k=", 1)
    head, claims, signature = token.split(".")
    raw = b64decode(signature)
    if len(raw) != 64:
        raise ValueError("signature is not 64 bytes")
    public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b64decode(key_text))
    der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    public.verify(der, (head + "." + claims).encode(), ec.ECDSA(hashes.SHA256()))
    if b64decode(head) != b'{"typ":"JWT","alg":"ES256"}':
        raise ValueError("unexpected token header")
    return b64decode(claims)


def browser_keys():
    key = ec.generate_private_key(ec.SECP256R1())
    private = key.private_numbers().private_value.to_bytes(32, "big")
    public = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    return [b64encode(private), b64encode(public), b64encode(os.urandom(16))]


def main(args):
    try:
        if len(args) == 3 and args[0] == "decrypt":
            sys.stdout.buffer.write(decrypt(b64decode(args[1]), b64decode(args[2]), sys.stdin.buffer.read()))
        elif len(args) == 2 and args[0] == "verify-vapid":
            sys.stdout.buffer.write(verify_vapid(args[1]))
        elif len(args) == 1 and args[0] == "browser-keys":
            print("\n".join(browser_keys()))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except (ValueError, InvalidSignature, InvalidTag) as error:
        print(f"check failed: {error!r}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
