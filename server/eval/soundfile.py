# Reads stretches of sound files through libsndfile (ctypes), the library the
# server decodes with, so that every format the server indexes (Opus and MP3
# included, which sox cannot read here) can be cut into queries.
import ctypes
import ctypes.util

SFM_READ = 0x10
SEEK_SET = 0


class SfInfo(ctypes.Structure):
    _fields_ = [
        ("frames", ctypes.c_int64),
        ("samplerate", ctypes.c_int),
        ("channels", ctypes.c_int),
        ("format", ctypes.c_int),
        ("sections", ctypes.c_int),
        ("seekable", ctypes.c_int),
    ]


def _load():
    name = ctypes.util.find_library("sndfile") or "libsndfile.so.1"
    lib = ctypes.CDLL(name)
    lib.sf_open.restype = ctypes.c_void_p
    lib.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(SfInfo)]
    lib.sf_close.argtypes = [ctypes.c_void_p]
    lib.sf_strerror.restype = ctypes.c_char_p
    lib.sf_strerror.argtypes = [ctypes.c_void_p]
    lib.sf_seek.restype = ctypes.c_int64
    lib.sf_seek.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int]
    lib.sf_readf_float.restype = ctypes.c_int64
    lib.sf_readf_float.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_int64]
    return lib


_lib = None


def _library():
    global _lib
    if _lib is None:
        _lib = _load()
    return _lib


class SoundFileError(Exception):
    pass


class SoundFile:
    """One open sound file; read() gives interleaved float32 bytes."""

    def __init__(self, path):
        lib = _library()
        self.info = SfInfo()
        self._handle = lib.sf_open(path.encode(), SFM_READ, ctypes.byref(self.info))
        if not self._handle:
            raise SoundFileError(f"{path}: {lib.sf_strerror(None).decode(errors='replace')}")
        self.path = path

    @property
    def rate(self):
        return self.info.samplerate

    @property
    def channels(self):
        return self.info.channels

    @property
    def seconds(self):
        return self.info.frames / self.info.samplerate if self.info.samplerate else 0.0

    def read(self, start_seconds, length_seconds):
        """Interleaved float32 samples (native byte order) from start_seconds on."""
        lib = _library()
        start = int(start_seconds * self.rate)
        if start > 0 and lib.sf_seek(self._handle, start, SEEK_SET) < 0:
            raise SoundFileError(f"{self.path}: cannot seek to {start_seconds:.2f} s")
        frames = int(length_seconds * self.rate)
        buffer = (ctypes.c_float * (frames * self.channels))()
        got = lib.sf_readf_float(self._handle, buffer, frames)
        return bytes(buffer)[: max(got, 0) * self.channels * 4]

    def close(self):
        if self._handle:
            _library().sf_close(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def duration(path):
    with SoundFile(path) as f:
        return f.seconds
