"""Checks the BCH library against GNU Octave's communications package, an independent
implementation of the same codes: the generator comes from bchpoly for our primitive
polynomials, parity from bchenco and verdicts from bchdeco.

Mapping: a message's first bit (bit 7 of data byte 0) is its highest power; Octave's vectors
hold ascending powers and its codeword is [parity, message]. The long family complements
message and parity bytes, and its register carries zero bits below the remainder.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

BUILD = os.environ.get("ORVANE_BUILD_DIR", "build/dev")
TOOL = os.path.join(BUILD, "hardware/nand/bch/bch_tool")
PRIM = {13: 8219, 14: 17475}


def octave(script):
    with tempfile.NamedTemporaryFile("w", suffix=".m", delete=False) as f:
        f.write("pkg load communications;\n" + script)
        path = f.name
    try:
        out = subprocess.run(["octave-cli", "--no-gui", "-q", path], capture_output=True,
                             text=True, timeout=300)
    finally:
        os.unlink(path)
    if out.returncode != 0 and "ans" not in out.stdout and not out.stdout.strip():
        raise RuntimeError(out.stderr)
    return [l for l in out.stdout.splitlines() if l.startswith("R ")]


def bits_desc(data):
    return [(b >> (7 - i)) & 1 for b in data for i in range(8)]


def pack_bits(bits):
    out = bytearray()
    for i in range(0, len(bits), 8):
        v = 0
        for b in bits[i:i + 8]:
            v = (v << 1) | b
        out.append(v)
    return bytes(out)


class Tool:
    def __init__(self):
        self.p = subprocess.Popen([TOOL], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line, nlines=1):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return [self.p.stdout.readline().rstrip("\n") for _ in range(nlines)]


def vec(bits):
    return "[" + " ".join(str(b) for b in bits) + "]"


def check_encoder(tool, rng, family, t, m, parity_bytes, complement, rounds=3):
    n, k = (1 << m) - 1, (1 << m) - 1 - m * t
    msgs = []
    script = [f"n={n}; k={k}; g=bchpoly(n, k, {PRIM[m]});"]
    for _ in range(rounds):
        data = bytes(rng.getrandbits(8) for _ in range(512))
        meta = bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 32)))
        msg = data + meta
        fed = bytes(b ^ 0xff for b in msg) if complement else msg
        asc = list(reversed(bits_desc(fed))) + [0] * 0
        script.append(f"m=zeros(1,k); m(1:{len(asc)})={vec(asc)}; c=bchenco(m,n,k,g);"
                      f" printf('R %s\\n', sprintf('%d', c(1:{m * t})));")
        msgs.append((data, meta))
    lines = octave("\n".join(script))
    assert len(lines) == rounds, lines
    for (data, meta), line in zip(msgs, lines):
        r_asc = [int(ch) for ch in line[2:]]
        reg = list(reversed(r_asc)) + [0] * (8 * parity_bytes - m * t)
        want = pack_bits(reg)
        if complement:
            want = bytes(b ^ 0xff for b in want)
        got = tool.ask(f"enc {family} {t} {data.hex()} {meta.hex() or '-'}")[0]
        assert got == "parity " + want.hex(), (family, t, got, want.hex())


def check_decoder(tool, rng, t, seed):
    """Errors up to t must be corrected with their count; more must give FAIL. (Debian's
    bchdeco of octave-communications 1.2.4 reports errors in clean codewords, so its
    verdicts cannot serve here; the codewords themselves come from the encoder that
    matched bchenco above.)"""
    for errors in [0, 1, t // 2, t, t, t + 1, t + 1, t + 2, t + 4, 3 * t]:
        data = bytes(rng.getrandbits(8) for _ in range(512))
        meta = bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 32)))
        par = tool.ask(f"enc 1 {t} {data.hex()} {meta.hex() or '-'}")[0].split()[1]
        word = bytearray(data + meta + bytes.fromhex(par))
        total = len(word)
        for pos in rng.sample(range(8 * total), errors):
            word[total - 1 - pos // 8] ^= 1 << (pos % 8)
        mlen = len(meta)
        d, m, p = word[:512], word[512:512 + mlen], word[512 + mlen:]
        verdict, count, rc = tool.ask(f"dec {t} {d.hex()} {m.hex() or '-'} {p.hex()}", 3)
        if errors <= t:
            want = ("BCH decoding result: PASS", f"Corrected Error Count: {errors}")
        else:
            want = ("BCH decoding result: FAIL", "Corrected Error Count: 0")
        assert (verdict, count) == want, (seed, t, errors, verdict, count)


def main():
    if not shutil.which("octave-cli"):
        print("octave-cli is missing: run tools/deps.sh")
        return 1
    seed = int(os.environ.get("BCH_SEED", random.randrange(1 << 30)))
    print("seed", seed)
    rng = random.Random(seed)
    tool = Tool()
    for t, p in ((8, 13), (16, 26)):
        check_encoder(tool, rng, 1, t, 13, p, False)
    for t, p in ((15, 27), (16, 28), (25, 44), (29, 51), (30, 53)):
        check_encoder(tool, rng, 4, t, 14, p, True, rounds=2)
    for t in (8, 16):
        check_decoder(tool, rng, t, seed)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
