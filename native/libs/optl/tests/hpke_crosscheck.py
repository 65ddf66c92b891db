#!/usr/bin/env python3
"""Seals one message with HPKE base mode, DHKEM(X25519, HKDF-SHA256),
HKDF-SHA384 and ChaCha20-Poly1305, written out step by step on the
primitives of python3-cryptography, as an independent check of the C++ code.

Arguments: recipient public key, ephemeral ikm, plaintext (all hex).
Prints: enc, ciphertext and tag (hex), one per line."""
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

RAW = serialization.Encoding.Raw


def extract(hash_name, salt, ikm):
    size = hashlib.new(hash_name).digest_size
    return hmac.new(salt or b"\0" * size, ikm, hash_name).digest()


def expand(hash_name, prk, info, length):
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hash_name).digest()
        out += block
        counter += 1
    return out[:length]


def labeled_extract(hash_name, suite, salt, label, ikm):
    return extract(hash_name, salt, b"HPKE-v1" + suite + label + ikm)


def labeled_expand(hash_name, suite, prk, label, info, length):
    return expand(hash_name, prk, length.to_bytes(2, "big") + b"HPKE-v1" + suite + label + info, length)


def main():
    pk_r, ikm_e, plaintext = (bytes.fromhex(a) for a in sys.argv[1:4])
    kem = b"KEM" + (0x20).to_bytes(2, "big")
    suite = b"HPKE" + (0x20).to_bytes(2, "big") + (0x02).to_bytes(2, "big") + (0x03).to_bytes(2, "big")
    dkp_prk = labeled_extract("sha256", kem, b"", b"dkp_prk", ikm_e)
    sk_e = X25519PrivateKey.from_private_bytes(labeled_expand("sha256", kem, dkp_prk, b"sk", b"", 32))
    enc = sk_e.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)
    dh = sk_e.exchange(X25519PublicKey.from_public_bytes(pk_r))
    eae_prk = labeled_extract("sha256", kem, b"", b"eae_prk", dh)
    shared = labeled_expand("sha256", kem, eae_prk, b"shared_secret", enc + pk_r, 32)
    context = (b"\0" + labeled_extract("sha384", suite, b"", b"psk_id_hash", b"")
               + labeled_extract("sha384", suite, b"", b"info_hash", b""))
    secret = labeled_extract("sha384", suite, shared, b"secret", b"")
    key = labeled_expand("sha384", suite, secret, b"key", context, 32)
    nonce = labeled_expand("sha384", suite, secret, b"base_nonce", context, 12)
    sealed = ChaCha20Poly1305(key).encrypt(nonce, plaintext, b"")
    print(enc.hex())
    print(sealed[:-16].hex())
    print(sealed[-16:].hex())


if __name__ == "__main__":
    main()
