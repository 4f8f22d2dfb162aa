#!/usr/bin/env python3
"""Writes a profile file of saved accounts with OpenSSL's Blowfish (through ctypes), independently of the
programs' own cipher: write_profile.py FILE CURRENT_INDEX USER PASSWORD [USER PASSWORD]...
Passwords are padded with blanks to whole 8-byte blocks, encrypted in ECB mode under the profile key and
written as upper-case hexadecimal digits."""
import ctypes
import struct
import sys

KEY = b"Kq8]w=Lm2/Tz;Vb5)Hn_Ye4|Rc7.Ux3?Jd6-Gs9^Np1~Fa0[Wo,Mi'!e"
BF_ENCRYPT = 1


def encrypt(password: bytes) -> bytes:
    crypto = ctypes.CDLL("libcrypto.so.3")
    schedule = ctypes.create_string_buffer(8192)  # larger than OpenSSL's BF_KEY
    crypto.BF_set_key(schedule, len(KEY), KEY)
    padded = password + b" " * (-len(password) % 8)
    out = b""
    for i in range(0, len(padded), 8):
        block_in = ctypes.create_string_buffer(padded[i:i + 8], 8)
        block_out = ctypes.create_string_buffer(8)
        crypto.BF_ecb_encrypt(block_in, block_out, schedule, BF_ENCRYPT)
        out += block_out.raw
    return out


def main() -> None:
    path, current, rest = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    data = struct.pack("<i", current)
    for user, password in zip(rest[0::2], rest[1::2]):
        field = encrypt(password.encode()).hex().upper().encode()
        data += user.encode().ljust(128, b"\0")[:128] + field.ljust(132, b"\0")[:132]
    with open(path, "wb") as f:
        f.write(data)


main()
