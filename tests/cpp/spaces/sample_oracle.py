#!/usr/bin/env python3
"""Independent reference of the sampler's generator: ChaCha12 (64-bit counter, stream 0)
keyed by PCG32 expansion of a 64-bit seed, and the derived draws. Written from the
algorithm description, block by block (no four-block batching), for the C++ tests.

Reads lines "seed <n>" and operations ("u32", "u64", "unit53", "unit52", "below64 <r>",
"below32 <r>", "inclusive64 <lo> <hi>", "fair_bit", and "box_element <dtype> <low> <high>"
with the bounds as the hex of their binary64 bits), prints one result per operation:
integers in decimal, doubles as the hex of their bits. A Box element is the drawn integer of
an integer dtype, 0 or 1 under bool, else the hex of the binary64 draw before rounding to the
dtype; "error" where the bounds admit no draw."""
import math
import struct
import sys

M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF


def rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & M32


def pcg32_key(seed):
    s = seed & M64
    key = []
    for _ in range(8):
        s = (s * 6364136223846793005 + 11634580027462260723) & M64
        xorshifted = ((s >> 45) ^ (s >> 27)) & M32
        rot = s >> 59
        key.append(((xorshifted >> rot) | (xorshifted << ((32 - rot) % 32))) & M32)
    return key


def chacha12_block(key, counter):
    const = list(struct.unpack("<4I", b"expand 32-byte k"))
    state = const + key + [counter & M32, counter >> 32, 0, 0]
    x = list(state)

    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & M32; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & M32; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & M32; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & M32; x[b] = rotl(x[b] ^ x[c], 7)

    for _ in range(6):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return [(x[i] + state[i]) & M32 for i in range(16)]


class Rng:
    def __init__(self, seed):
        self.key = pcg32_key(seed)
        self.counter = 0
        self.words = []

    def u32(self):
        if not self.words:
            self.words = chacha12_block(self.key, self.counter)
            self.counter += 1
        return self.words.pop(0)

    def u64(self):
        lo = self.u32()
        return (self.u32() << 32) | lo

    def below(self, r, bits, draw):
        mask = (1 << bits) - 1
        prod = draw() * r
        hi, lo = prod >> bits, prod & mask
        if lo > ((1 << bits) - r):
            extra_hi = (draw() * r) >> bits
            if lo + extra_hi > mask:
                hi += 1
        return hi


INTEGER_DEFAULTS = {
    "uint8": (0, 255), "uint16": (0, 65535), "uint32": (0, 4294967295), "uint64": (0, 2 ** 53),
    "int8": (-128, 127), "int16": (-32768, 32767), "int32": (-2 ** 31, 2 ** 31 - 1),
    "int64": (-2 ** 53, 2 ** 53),
}


def inclusive64(rng, lo, hi):
    r = (hi - lo + 1) & M64
    if r == 0:
        v = rng.u64()
    else:
        v = (lo + rng.below(r, 64, rng.u64)) & M64
    return v - (1 << 64) if v >= 1 << 63 else v


def unit53(rng):
    return (rng.u64() >> 11) * 2.0 ** -53


def unit52(rng):
    bits = (rng.u64() >> 12) | 0x3FF0000000000000
    return struct.unpack("<d", struct.pack("<Q", bits))[0] - 1.0


def box_element(rng, dtype, low, high):
    if dtype in INTEGER_DEFAULTS:
        lo = math.ceil(low) if math.isfinite(low) else INTEGER_DEFAULTS[dtype][0]
        hi = math.floor(high) if math.isfinite(high) else INTEGER_DEFAULTS[dtype][1]
        if lo > hi:
            return "error"
        lo, hi = (min(max(v, -2 ** 63), 2 ** 63 - 1) for v in (lo, hi))
        return inclusive64(rng, lo, hi)
    if math.isfinite(low) and math.isfinite(high):
        if low > high:
            return "error"
        x = low + unit52(rng) * (high - low)
    elif math.isfinite(low):
        x = low - math.log(max(1.0 - unit53(rng), 2.0 ** -1022))
    elif math.isfinite(high):
        x = high + math.log(max(1.0 - unit53(rng), 2.0 ** -1022))
    else:
        u1 = max(unit53(rng), 2.0 ** -1022)
        u2 = unit53(rng)
        x = math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)
    if dtype == "bool":
        return 1 if math.isnan(x) or abs(x) >= 0.5 else 0  # rounded half away from zero, not 0
    return dbits(x)


def from_bits(text):
    return struct.unpack("<d", struct.pack("<Q", int(text, 16)))[0]


def dbits(x):
    return format(struct.unpack("<Q", struct.pack("<d", x))[0], "016x")


def main():
    rng = None
    for line in sys.stdin:
        op = line.split()
        if not op:
            continue
        if op[0] == "seed":
            rng = Rng(int(op[1]))
            continue
        if op[0] == "u32":
            out = rng.u32()
        elif op[0] == "u64":
            out = rng.u64()
        elif op[0] == "unit53":
            out = dbits((rng.u64() >> 11) * 2.0 ** -53)
        elif op[0] == "unit52":
            bits = (rng.u64() >> 12) | 0x3FF0000000000000
            out = dbits(struct.unpack("<d", struct.pack("<Q", bits))[0] - 1.0)
        elif op[0] == "below64":
            out = rng.below(int(op[1]), 64, rng.u64)
        elif op[0] == "below32":
            out = rng.below(int(op[1]), 32, rng.u32)
        elif op[0] == "inclusive64":
            lo, hi = int(op[1]), int(op[2])
            r = (hi - lo + 1) & M64
            if r == 0:
                v = rng.u64()
            else:
                v = (lo + rng.below(r, 64, rng.u64)) & M64
            out = v - (1 << 64) if v >= 1 << 63 else v
        elif op[0] == "box_element":
            out = box_element(rng, op[1], from_bits(op[2]), from_bits(op[3]))
        elif op[0] == "fair_bit":
            out = rng.u32() >> 31
        else:
            raise SystemExit("unknown operation " + op[0])
        print(out)


if __name__ == "__main__":
    main()
