"""The model-file format against an independent implementation (Python's
cryptography package): files it makes open in the engine's reader, and
files the packer makes open here.

usage: cipher_peer_test.py BIN_DIR
"""
import os
import struct
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

TAG = b"QV_V5.0"


def aes_key(key_text, salt):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=10000).derive(key_text)


def xor_of(data):
    x = 0
    for b in data:
        x ^= b
    return x


def seal(blocks, key_text):
    plain = b"".join(struct.pack("<I", len(b)) + b for b in blocks)
    salt, nonce = os.urandom(16), os.urandom(12)
    cipher = salt + nonce + AESGCM(aes_key(key_text, salt)).encrypt(nonce, plain, None)
    return TAG + bytes([xor_of(TAG + cipher)]) + cipher


def unseal(data, key_text):
    assert data[:7] == TAG and data[7] == xor_of(data[:7] + data[8:]), "tag or check byte"
    cipher = data[8:]
    plain = AESGCM(aes_key(key_text, cipher[:16])).decrypt(cipher[16:28], cipher[28:], None)
    blocks, at = [], 0
    while at < len(plain):
        (n,) = struct.unpack_from("<I", plain, at)
        blocks.append(plain[at + 4:at + 4 + n])
        at += 4 + n
    return blocks


def main():
    qvmodel = os.path.join(os.path.abspath(sys.argv[1]), "qvmodel")
    passed = 0
    with tempfile.TemporaryDirectory(prefix="qvmodel-peer-") as folder:
        subprocess.run([qvmodel, "key", folder], check=True)
        with open(os.path.join(folder, "model.key"), "rb") as f:
            key_text = f.read().rstrip(b"\r\n")
        assert len(key_text) == 17, key_text

        # Made here, read by the engine's reader.
        with open(os.path.join(folder, "QARVEN_V5.0.0_FaceRecog.model"), "wb") as f:
            f.write(seal([b"description text", bytes(range(256)) * 40], key_text))
        out = subprocess.run([qvmodel, "inspect", folder, "FaceRecog"], capture_output=True, text=True)
        assert out.returncode == 0 and out.stdout.strip() == "FaceRecog: 16 10240 bytes", out
        passed += 1

        # Made by the packer, read here.
        graphs = [os.urandom(n) for n in (100, 1, 5000)]
        for i, g in enumerate(graphs):
            with open(os.path.join(folder, f"stage{i}.pb"), "wb") as f:
                f.write(g)
        subprocess.run([qvmodel, "pack", folder, "FaceDetect"] +
                       [os.path.join(folder, f"stage{i}.pb") for i in range(3)], check=True, capture_output=True)
        with open(os.path.join(folder, "QARVEN_V5.0.0_FaceDetect.model"), "rb") as f:
            assert unseal(f.read(), key_text) == graphs
        passed += 1

        # The packer refuses a wrong number of networks for the model.
        out = subprocess.run([qvmodel, "pack", folder, "FaceQuality", os.path.join(folder, "stage0.pb"),
                              os.path.join(folder, "stage1.pb")], capture_output=True)
        assert out.returncode != 0
        passed += 1
    print(f"{passed} passed, 0 failed")


if __name__ == "__main__":
    main()
