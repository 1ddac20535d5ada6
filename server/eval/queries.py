# Makes uploads like a phone's from music files: an 11 s excerpt, mono, an
# optional speed change, 8 kHz, the telephone band, noise mixed at an in-band
# signal-to-noise ratio, a GSM 06.10 or AMR-NB round trip, and the client's
# fixed 4096-byte header in front of exactly 176000 sample bytes. sox does the
# signal processing; everything random comes from generators started from the
# run's --draw number, so the same number makes the same uploads.
import array
import math
import os
import random
import subprocess
import sys

import soundfile

SAMPLE_RATE = 8000
EXCERPT_SECONDS = 11.0
EXCERPT_SAMPLES = 88000
SAMPLE_BYTES = 2 * EXCERPT_SAMPLES  # 176000
BAND = "300-3400"
# The loudest sample after mixing, as a phone's automatic gain leaves it.
PEAK_LEVEL = 0.7
# Below this band RMS an excerpt is silence, which nobody can name.
SILENCE_RMS = 10 ** (-60 / 20)
NOISE_TYPES = ("pink", "brown", "babble")
NOISE_BANK_SECONDS = 120

# The client's header, byte for byte as its recorder writes it: the RIFF size
# most significant byte first, bits per sample 1, a 4044-byte "PAD " chunk and
# a data chunk of size 0.
CLIENT_HEADER = (
    b"RIFF\x00\x02\xbf\x78WAVE"
    b"fmt \x10\x00\x00\x00"
    b"\x01\x00\x01\x00\x40\x1f\x00\x00\x80\x3e\x00\x00\x02\x00\x01\x00"
    b"PAD \xcc\x0f\x00\x00"
).ljust(4088, b"\x00") + b"data\x00\x00\x00\x00"
assert len(CLIENT_HEADER) == 4096


class Condition:
    """One recording condition, written as tokens joined by '+':
    clean | gsm | amr | speed | NOISE@SNR, NOISE one of pink, brown, babble or
    noise (one of the three at random per query), SNR in dB, e.g. gsm+noise@3."""

    def __init__(self, text):
        self.name = text
        self.codec = None
        self.noise = None
        self.snr = None
        self.speed = False
        for token in text.split("+"):
            if token == "clean":
                continue
            if token in ("gsm", "amr"):
                if self.codec:
                    raise ValueError(f"condition {text!r}: two codecs")
                self.codec = token
            elif token == "speed":
                self.speed = True
            elif "@" in token:
                kind, _, snr = token.partition("@")
                if kind not in NOISE_TYPES + ("noise",):
                    raise ValueError(f"condition {text!r}: unknown noise {kind!r} (pink, brown, babble, noise)")
                try:
                    self.snr = float(snr)
                except ValueError:
                    raise ValueError(f"condition {text!r}: SNR {snr!r} is not a number of dB") from None
                self.noise = kind
            else:
                raise ValueError(f"condition {text!r}: unknown part {token!r}")

    def __repr__(self):
        return self.name


def _sox(args, data):
    run = subprocess.run(["sox", *args], input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode != 0:
        raise RuntimeError("sox " + " ".join(args) + ": " + run.stderr.decode(errors="replace").strip())
    return run.stdout


RAW_FLOAT = ["-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "-r", str(SAMPLE_RATE)]
RAW_S16 = ["-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1", "-r", str(SAMPLE_RATE)]


def _floats(data):
    values = array.array("f")
    values.frombytes(data)
    return values


def _fit(values):
    """Exactly EXCERPT_SAMPLES values: cut, or padded with silence."""
    if len(values) >= EXCERPT_SAMPLES:
        return values[:EXCERPT_SAMPLES]
    values.extend([0.0] * (EXCERPT_SAMPLES - len(values)))
    return values


def rms(values):
    return math.sqrt(math.fsum(v * v for v in values) / len(values)) if values else 0.0


def excerpt(path, offset, speed):
    """EXCERPT_SAMPLES float samples at 8 kHz in the telephone band, from
    offset seconds into the file, played at the given speed."""
    with soundfile.SoundFile(path) as f:
        raw = f.read(offset, EXCERPT_SECONDS * speed + 0.5)
        rate, channels = f.rate, f.channels
    source = ["-t", "raw", "-e", "floating-point", "-b", "32", "-c", str(channels), "-r", str(rate), "-"]
    effects = ["remix", "-"] if channels > 1 else []
    if abs(speed - 1.0) > 1e-6:
        effects += ["speed", f"{speed:.4f}"]
    effects += ["rate", "-v", str(SAMPLE_RATE), "sinc", BAND]
    return _fit(_floats(_sox([*source, *RAW_FLOAT, "-", *effects], raw)))


class NoiseBank:
    """Some minutes of each noise type in the telephone band, made once into
    files in a folder; a query takes a stretch at a random place. Babble is speech-shaped:
    six talkers of noise in formant-like bands with syllable-rate envelopes."""

    TALKERS = [(500, 300, 3.7), (700, 400, 4.3), (1100, 500, 5.1), (1500, 600, 3.3), (2300, 700, 4.7), (2900, 600, 5.6)]

    def __init__(self, folder):
        self.folder = folder
        self.banks = {}

    def _make(self, kind):
        seconds = str(NOISE_BANK_SECONDS)
        if kind == "babble":
            # Each talker starts from its own stretch of one pink noise, so the
            # six are independent although sox's repeatable noise is used.
            pink = _sox(["-R", "-n", *RAW_FLOAT, "-", "synth", str(NOISE_BANK_SECONDS + 60), "pinknoise"], b"")
            mixed = None
            for i, (centre, width, syllables) in enumerate(self.TALKERS):
                start = i * 10 * SAMPLE_RATE * 4
                voice = pink[start:start + NOISE_BANK_SECONDS * SAMPLE_RATE * 4]
                voice = _floats(_sox([*RAW_FLOAT, "-", *RAW_FLOAT, "-", "sinc", f"{centre - width // 2}-{centre + width // 2}",
                                      "tremolo", str(syllables), "90"], voice))
                mixed = voice if mixed is None else array.array("f", (a + b for a, b in zip(mixed, voice)))
            data = mixed.tobytes()
        else:
            data = _sox(["-R", "-n", *RAW_FLOAT, "-", "synth", seconds, f"{kind}noise"], b"")
        return _floats(_sox([*RAW_FLOAT, "-", *RAW_FLOAT, "-", "sinc", BAND], data))

    def _bank(self, kind):
        if kind not in self.banks:
            path = os.path.join(self.folder, f"{kind}.f32")
            if not os.path.exists(path):
                with open(path + ".part", "wb") as f:
                    f.write(self._make(kind).tobytes())
                os.replace(path + ".part", path)
            with open(path, "rb") as f:
                self.banks[kind] = _floats(f.read())
        return self.banks[kind]

    def stretch(self, kind, rng):
        bank = self._bank(kind)
        start = rng.randrange(0, len(bank) - EXCERPT_SAMPLES)
        return bank[start:start + EXCERPT_SAMPLES]

    def prepare(self, kinds):
        """Makes the banks' files, once, before workers read them."""
        for kind in kinds:
            self._bank(kind)


def _to_s16(values):
    peak = max((abs(v) for v in values), default=0.0)
    gain = PEAK_LEVEL / peak if peak > 0 else 0.0
    out = array.array("h", (max(-32768, min(32767, int(round(v * gain * 32767)))) for v in values))
    if sys.byteorder != "little":
        out.byteswap()
    return out.tobytes()


def _codec(samples, codec):
    if codec is None:
        return samples
    kind = ["-t", "gsm"] if codec == "gsm" else ["-t", "amr-nb", "-C", "7"]
    coded = _sox([*RAW_S16, "-", *kind, "-"], samples)
    decoded = _sox([*kind[:2], "-", *RAW_S16, "-"], coded)
    return decoded[:SAMPLE_BYTES].ljust(SAMPLE_BYTES, b"\x00")


def upload(samples):
    """The client's upload body for 176000 bytes of samples."""
    assert len(samples) == SAMPLE_BYTES
    return CLIENT_HEADER + samples


def mix(signal, noise, snr_db):
    """signal + noise with the noise scaled to the SNR, both measured in band."""
    signal_rms, noise_rms = rms(signal), rms(noise)
    if noise_rms == 0:
        return signal
    gain = signal_rms / (noise_rms * 10 ** (snr_db / 20))
    return array.array("f", (s + gain * n for s, n in zip(signal, noise)))


def music_query(signal, condition, rng, noise_bank):
    """The upload body of one excerpt (already at the condition's speed)."""
    if condition.noise:
        kind = rng.choice(NOISE_TYPES) if condition.noise == "noise" else condition.noise
        signal = mix(signal, noise_bank.stretch(kind, rng), condition.snr)
    return upload(_codec(_to_s16(signal), condition.codec))


def noise_query(kind, rng, noise_bank, codec="gsm"):
    return upload(_codec(_to_s16(noise_bank.stretch(kind, rng)), codec))


def excerpt_plan(path, seconds, count, rng):
    """count (offset, speed) pairs: offsets at random over the track, speeds
    in 0.98 to 1.02 (used only by conditions with 'speed')."""
    plan = []
    for _ in range(count):
        speed = rng.uniform(0.98, 1.02)
        room = seconds - EXCERPT_SECONDS * speed
        plan.append((rng.uniform(0, room) if room > 0 else 0.0, speed))
    return plan


def generator(*parts):
    return random.Random(":".join(str(p) for p in parts))


def file_key(path):
    stat = os.stat(path)
    return f"{os.path.realpath(path)}:{stat.st_size}:{int(stat.st_mtime)}"
