#!/usr/bin/env python3
"""Makes every picture, sound, the string table and the icon that Harklet embeds.

    python3 resources/make_resources.py              # regenerate everything
    python3 resources/make_resources.py --only 125   # regenerate just image 125
    python3 resources/make_resources.py --only 113 144 159 strings
    python3 resources/make_resources.py --check      # write nothing, only verify

The build embeds whatever lies in resources/images/<id>.gif, so a hand-made
picture replaces a generated one simply by being saved there under the same id
at the same width and height (an opaque GIF: the program copies every picture
as a rectangle, without transparency). After that, regenerate other pictures
with --only so that the hand-made one is not overwritten. Every run ends by
checking all the files, hand-made ones included: each picture must have exactly
its listed size, each sound its format, the icons their sizes.

Output is deterministic: same Pillow, same fonts, same bytes. Needs Pillow
(Debian: python3-pil) and the DejaVu fonts (fonts-dejavu-core).
"""

import argparse
import math
import os
import struct
import sys
import wave

try:
    from PIL import Image, ImageDraw, ImageFont
except ImportError:  # a python3 on PATH (pyenv, venv) without the Debian Pillow
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    sys.exit("make_resources.py: Pillow is missing (apt-get install python3-pil)")

HERE = os.path.dirname(os.path.abspath(__file__))
FONT_DIR = "/usr/share/fonts/truetype/dejavu"
REGULAR = os.path.join(FONT_DIR, "DejaVuSans.ttf")
BOLD = os.path.join(FONT_DIR, "DejaVuSans-Bold.ttf")

# Colours. BLUE is the product's blue, also the soft-key bar's background.
WHITE = (255, 255, 255)
BLACK = (0, 0, 0)
BLUE = (0, 119, 192)
LIGHT_BLUE = (96, 176, 228)
DARK_BLUE = (0, 84, 140)
ORANGE = (255, 128, 0)
GREEN = (0, 158, 64)
GRID_GREEN = (214, 238, 220)
LIGHT_GREY = (216, 216, 216)
CABINET = (52, 56, 62)
CABINET_EDGE = (24, 26, 30)
CONE = (30, 32, 36)
CONE_RING = (104, 110, 118)

SS = 4  # supersampling factor for shapes; text is drawn at full size afterwards

# ---------------------------------------------------------------------------
# Drawing helpers


def font(size, bold=False):
    return ImageFont.truetype(BOLD if bold else REGULAR, size)


def cap_height(f):
    box = f.getbbox("H")
    return box[3] - box[1]


def fit_font(texts, max_width, max_size, bold=False, min_size=8):
    """Largest size up to max_size at which every text fits max_width."""
    for size in range(max_size, min_size - 1, -1):
        f = font(size, bold)
        if all(f.getlength(t) <= max_width for t in texts):
            return f
    return font(min_size, bold)


def text_at(img, xy, text, f, colour, anchor="ls"):
    ImageDraw.Draw(img).text(xy, text, font=f, fill=colour, anchor=anchor)


def text_centred(img, text, f, colour, box, align="centre"):
    """One line, vertically centred on the capitals so that lines with and
    without descenders share a baseline; horizontally centred or left."""
    left, top, right, bottom = box
    baseline = top + ((bottom - top) + cap_height(f) + 1) // 2
    if align == "centre":
        x = left + ((right - left) - f.getlength(text)) / 2
    else:
        x = left
    text_at(img, (round(x), baseline), text, f, colour)


def wrap(text, f, width):
    lines, line = [], ""
    for word in text.split():
        trial = word if not line else line + " " + word
        if f.getlength(trial) <= width or not line:
            line = trial
        else:
            lines.append(line)
            line = word
    if line:
        lines.append(line)
    return lines


def text_block(img, blocks, colour, box, gap=4):
    """Paragraphs of (text, font, line_gap) stacked and centred in box."""
    left, top, right, bottom = box
    laid = []
    for text, f, line_gap in blocks:
        ascent, descent = f.getmetrics()
        step = ascent + descent + line_gap
        lines = wrap(text, f, right - left)
        laid.append((lines, f, step, ascent))
    total = sum(len(lines) * step for lines, _, step, _ in laid) + gap * (len(laid) - 1)
    y = top + ((bottom - top) - total) // 2
    for lines, f, step, ascent in laid:
        for line in lines:
            x = left + ((right - left) - f.getlength(line)) / 2
            text_at(img, (round(x), y + ascent), line, f, colour)
            y += step
        y += gap
    return y


class Canvas:
    """A supersampled RGB drawing surface for shapes, reduced to size with a
    box filter so that edges come out anti-aliased."""

    def __init__(self, w, h, background=WHITE):
        self.w, self.h = w, h
        self.img = Image.new("RGB", (w * SS, h * SS), background)
        self.draw = ImageDraw.Draw(self.img)

    @staticmethod
    def s(v):
        return round(v * SS)

    def box(self, x0, y0, x1, y1):
        return [self.s(x0), self.s(y0), self.s(x1) - 1, self.s(y1) - 1]

    def rect(self, x0, y0, x1, y1, fill):
        self.draw.rectangle(self.box(x0, y0, x1, y1), fill=fill)

    def rounded(self, x0, y0, x1, y1, r, fill=None, outline=None, width=1.0):
        self.draw.rounded_rectangle(self.box(x0, y0, x1, y1), radius=self.s(r), fill=fill,
                                    outline=outline, width=max(1, self.s(width)) if outline else 0)

    def circle(self, cx, cy, r, fill=None, outline=None, width=1.0):
        self.draw.ellipse([self.s(cx - r), self.s(cy - r), self.s(cx + r) - 1, self.s(cy + r) - 1],
                          fill=fill, outline=outline, width=max(1, self.s(width)) if outline else 0)

    def arc(self, cx, cy, r, start, end, colour, width):
        self.draw.arc([self.s(cx - r), self.s(cy - r), self.s(cx + r) - 1, self.s(cy + r) - 1],
                      start, end, fill=colour, width=self.s(width))

    def line(self, points, colour, width):
        self.draw.line([(self.s(x), self.s(y)) for x, y in points], fill=colour,
                       width=self.s(width), joint="curve")

    def result(self):
        return self.img.resize((self.w, self.h), Image.BOX)


def loudspeaker(c, x, y, w, h):
    """A speaker cabinet with a tweeter above a woofer, filling (x, y, w, h)."""
    c.rounded(x, y, x + w, y + h, min(w, h) * 0.12, fill=CABINET, outline=CABINET_EDGE, width=1.2)
    c.rounded(x + w * 0.1, y + h * 0.05, x + w * 0.9, y + h * 0.12, h * 0.03, fill=(70, 75, 82))
    tr = w * 0.15
    tx, ty = x + w / 2, y + h * 0.27
    c.circle(tx, ty, tr, fill=CONE_RING)
    c.circle(tx, ty, tr * 0.7, fill=CONE)
    c.circle(tx, ty, tr * 0.3, fill=(150, 156, 164))
    wr = min(w * 0.38, h * 0.25)
    wx, wy = x + w / 2, y + h * 0.68
    c.circle(wx, wy, wr, fill=CONE_RING)
    c.circle(wx, wy, wr * 0.86, fill=CONE)
    c.circle(wx, wy, wr * 0.62, outline=(62, 66, 72), width=max(0.8, wr * 0.06))
    c.circle(wx, wy, wr * 0.3, fill=(84, 90, 98))
    c.circle(wx - wr * 0.08, wy - wr * 0.08, wr * 0.12, fill=(130, 136, 144))


def sound_waves(c, cx, cy, radii, colour, width, facing="right", spread=38):
    centre = 0 if facing == "right" else 180
    for r in radii:
        c.arc(cx, cy, r, centre - spread, centre + spread, colour, width)


def mark(c, x, y, size):
    """The product mark: a blue rounded square holding five white level bars."""
    c.rounded(x, y, x + size, y + size, size * 0.22, fill=BLUE)
    heights = (0.26, 0.5, 0.72, 0.5, 0.26)
    bar = size * 0.1
    pitch = size * 0.16
    x0 = x + size / 2 - pitch * 2 - bar / 2
    for i, hf in enumerate(heights):
        bh = size * hf
        bx = x0 + i * pitch
        c.rounded(bx, y + (size - bh) / 2, bx + bar, y + (size + bh) / 2, bar / 2, fill=WHITE)


# ---------------------------------------------------------------------------
# The pictures. Each maker returns an RGB image of its exact size.


def banner(words):
    """640 x 40, white on blue. Only the middle 240 columns show on a small
    phone, so the words stay well inside them."""
    img = Image.new("RGB", (640, 40), BLUE)
    d = ImageDraw.Draw(img)
    d.line([(0, 38), (639, 38)], fill=DARK_BLUE)
    d.line([(0, 39), (639, 39)], fill=DARK_BLUE)
    f = fit_font([words], 200, 24, bold=True)
    text_centred(img, words, f, WHITE, (0, 0, 640, 38))
    return img


MENU_WORDS = {114: "ID song!", 115: "manage IDs", 116: "help me out", 117: "exit"}


def menu_font():
    return fit_font(MENU_WORDS.values(), 150, 20, bold=True)



def menu_item(words, colour):
    img = Image.new("RGB", (165, 35), WHITE)
    text_centred(img, words, menu_font(), colour, (0, 0, 165, 35))
    return img


SOFT_KEYS = {161: ("back", 35), 162: ("new ID!", 57), 163: ("Options", 56),
             164: ("Select", 44), 165: ("ShareID!", 64), 166: ("OK!", 27)}


def soft_key(words, width):
    """White on the soft-key bar's blue, 17 high; one size for every label."""
    f = min((fit_font([w], wd - 2, 12, bold=True) for w, wd in SOFT_KEYS.values()), key=lambda x: x.size)
    img = Image.new("RGB", (width, 17), BLUE)
    text_centred(img, words, f, WHITE, (0, 0, width, 17))
    return img


LINKS = {128: "Full song", 131: "ID Picks", 133: "Ringtone", 135: "Share ID", 137: "Wallpaper"}
LINK_HEIGHTS = {128: 22, 131: 21, 133: 22, 135: 23, 137: 22}


def link_font():
    return fit_font(LINKS.values(), 87 - 10, 13, bold=True)



def link(words, height, highlighted):
    """The result screen's links, 87 wide: blue and underlined, or orange in a
    one-pixel black frame when highlighted."""
    img = Image.new("RGB", (87, height), WHITE)
    f = link_font()
    colour = ORANGE if highlighted else BLUE
    text_centred(img, words, f, colour, (5, 0, 87, height), align="left")
    d = ImageDraw.Draw(img)
    if highlighted:
        d.rectangle([0, 0, 86, height - 1], outline=BLACK)
    else:
        baseline = (height + cap_height(f) + 1) // 2
        d.line([(5, baseline + 2), (5 + round(f.getlength(words)) - 1, baseline + 2)], fill=BLUE)
    return img


def get_caption():
    img = Image.new("RGB", (87, 22), WHITE)
    text_centred(img, "get:", link_font(), (64, 64, 64), (5, 0, 87, 22), align="left")
    return img


def logo_small():
    """103 x 23: the mark beside the product name."""
    c = Canvas(103, 23)
    mark(c, 2, 1, 21)
    img = c.result()
    f = fit_font(["Harklet"], 103 - 29, 17, bold=True)
    text_centred(img, "Harklet", f, BLUE, (28, 0, 103, 23), align="left")
    return img


def start_up():
    """160 x 213: product name, two loudspeakers, slogan, small logo."""
    c = Canvas(160, 213)
    loudspeaker(c, 22, 52, 50, 86)
    loudspeaker(c, 88, 52, 50, 86)
    sound_waves(c, 19, 88, (7, 12), LIGHT_BLUE, 2.2, facing="left")
    sound_waves(c, 141, 88, (7, 12), LIGHT_BLUE, 2.2, facing="right")
    c.rect(20, 148, 140, 149, LIGHT_GREY)
    small = font(17, bold=True)
    left = (160 - (23 + 6 + round(small.getlength("Harklet")))) // 2
    mark(c, left, 182, 23)
    img = c.result()
    name = fit_font(["Harklet"], 150, 34, bold=True)
    text_centred(img, "Harklet", name, BLUE, (0, 6, 160, 44))
    slogan = fit_font(["ID any song in seconds!"], 150, 12)
    text_centred(img, "ID any song in seconds!", slogan, (64, 64, 64), (0, 152, 160, 172))
    text_centred(img, "Harklet", small, BLUE, (left + 29, 182, 160, 205), align="left")
    return img


def prompt_picture():
    """240 x 150: a loudspeaker with its sound, and the words that ask the
    user to hold the phone near the music."""
    c = Canvas(240, 150)
    loudspeaker(c, 14, 24, 58, 102)
    sound_waves(c, 72, 75, (9, 16, 23), LIGHT_BLUE, 2.6, spread=34)
    img = c.result()
    left, right = 104, 236
    head = fit_font(["Listening!"], right - left, 22, bold=True)
    body = font(14)
    text_block(img, [("Listening!", head, 0)], BLUE, (left, 20, right, 56))
    text_block(img, [("Put Phone near music to ID song!", body, 2)], BLACK, (left, 56, right, 130))
    return img


def no_match():
    img = Image.new("RGB", (185, 114), WHITE)
    big = fit_font(["No Match"], 170, 26, bold=True)
    small = fit_font(["Try Again!"], 170, 20, bold=True)
    ab, db = big.getmetrics()
    a_s, ds = small.getmetrics()
    total = 2 * (ab + db) + 6 + a_s + ds
    y = (114 - total) // 2
    for words, f, colour, a, dsc in (("Sorry,", big, BLUE, ab, db), ("No Match", big, BLUE, ab, db),
                                     ("Try Again!", small, ORANGE, a_s, ds)):
        if words == "Try Again!":
            y += 6
        text_at(img, (round((185 - f.getlength(words)) / 2), y + a), words, f, colour)
        y += a + dsc
    return img


def try_again():
    """165 x 100, orange: a large first sentence, then a medium and a small one."""
    img = Image.new("RGB", (165, 100), WHITE)
    text_block(img, [("Please try again.", fit_font(["Please try again."], 161, 17, bold=True), 0),
                     ("Your phone was unable to complete the ID.", font(12, bold=True), 0),
                     ("If you do not have network coverage you will be unable to ID a song.", font(11), 0)],
               ORANGE, (2, 0, 163, 100), gap=4)
    return img


def album_placeholder():
    """88 x 89: a record standing in for missing album art."""
    c = Canvas(88, 89)
    c.rounded(0, 0, 88, 89, 4, fill=(236, 238, 241), outline=(200, 204, 210), width=1)
    cx, cy, r = 44, 44.5, 38
    c.circle(cx, cy, r, fill=(40, 42, 46))
    for k in range(6):
        c.circle(cx, cy, r - 4 - k * 3.6, outline=(62, 65, 70), width=0.7)
    c.arc(cx, cy, r - 6, 200, 250, (120, 124, 132), 1.6)
    c.arc(cx, cy, r - 6, 20, 70, (92, 96, 104), 1.2)
    c.circle(cx, cy, 13, fill=BLUE)
    c.circle(cx, cy, 13, outline=LIGHT_BLUE, width=1)
    c.circle(cx, cy, 2.4, fill=(236, 238, 241))
    return c.result()


def two_speakers():
    """116 x 88. On a narrow screen the soft-key bar covers the bottom 26
    rows; the tweeters and the upper half of the woofers stay above it."""
    c = Canvas(116, 88)
    loudspeaker(c, 8, 2, 46, 84)
    loudspeaker(c, 62, 2, 46, 84)
    return c.result()


def entry_frame():
    """140 x 30, white inside, rounded grey border with a faint inner shade."""
    c = Canvas(140, 30)
    c.rounded(0.5, 0.5, 139.5, 29.5, 8, fill=(120, 124, 130))
    c.rounded(1.7, 1.7, 138.3, 28.3, 7, fill=(232, 234, 238))
    c.rounded(1.7, 2.7, 138.3, 28.3, 7, fill=WHITE)
    return c.result()


def caption(words, width, height):
    img = Image.new("RGB", (width, height), WHITE)
    f = fit_font([words], width - 8, 28, bold=True)
    text_centred(img, words, f, BLUE, (0, 0, width, height))
    return img


def cancel_button():
    """60 x 23: a blue button on the white screen."""
    c = Canvas(60, 23)
    c.rounded(0.5, 0.5, 59.5, 22.5, 6, fill=DARK_BLUE)
    c.rounded(0.5, 0.5, 59.5, 21.5, 6, fill=BLUE)
    img = c.result()
    text_centred(img, "Cancel", font(12, bold=True), WHITE, (0, 0, 60, 22))
    return img


STRIP_WAVE_W, STRIP_METER_W, STRIP_H = 320, 317, 63


def waveform_strip():
    """320 x 63, a green trace that repeats exactly every 320 columns. It is
    drawn over three periods and the middle one is kept, so the anti-aliased
    edges match where copies meet."""
    w, h = STRIP_WAVE_W, STRIP_H
    c = Canvas(3 * w, h)
    for gx in range(0, 3 * w, 20):
        c.rect(gx, 0, gx + 0.5, h, GRID_GREEN)
    c.rect(0, 31, 3 * w, 31.5, GRID_GREEN)

    def v(x):
        t = 2 * math.pi * x / w
        envelope = 0.35 + 0.65 * (0.5 + 0.5 * math.sin(3 * t + 0.4)) * (0.6 + 0.4 * math.sin(5 * t + 1.3))
        return envelope * (0.55 * math.sin(29 * t) + 0.3 * math.sin(47 * t + 1.1) + 0.15 * math.sin(83 * t + 2.3))

    xs = [i / 2 for i in range(0, 6 * w + 1)]
    scale = 27 / max(abs(v(x)) for x in xs)
    points = [(x, 31.5 - scale * v(x)) for x in xs]
    c.line(points, GREEN, 1.4)
    return c.result().crop((w, 0, 2 * w, h))


def meter_strip():
    """317 x 63, blue level bars that repeat exactly every 317 columns: 53
    bars spread evenly (gaps of 2 pixels, one of 1), built of segments that
    lighten towards the top."""
    w, h = STRIP_METER_W, STRIP_H
    img = Image.new("RGB", (w, h), WHITE)
    d = ImageDraw.Draw(img)
    bars, seg, gap, bottom, most = 53, 3, 1, 59, 14
    d.line([(0, bottom + 2), (w - 1, bottom + 2)], fill=LIGHT_GREY)
    for i in range(bars):
        x0 = (i * w) // bars
        t = 2 * math.pi * i / bars
        level = 0.58 + 0.3 * math.sin(3 * t) + 0.16 * math.sin(7 * t + 1.0) + 0.1 * math.sin(17 * t + 2.0)
        n = max(1, min(most, round(level * most)))
        for k in range(n):
            f = k / (most - 1)
            colour = tuple(round(BLUE[j] + (LIGHT_BLUE[j] - BLUE[j]) * f) for j in range(3))
            top = bottom - (k + 1) * (seg + gap) + gap
            d.rectangle([x0, top, x0 + 3, top + seg - 1], fill=colour)
    return img


def images():
    """id -> (width, height, maker, background at the corners or None)."""
    table = {
        110: (160, 213, start_up, WHITE),
        113: (640, 40, lambda: banner("Harklet"), BLUE),
        118: (240, 150, prompt_picture, WHITE),
        120: (320, 63, waveform_strip, None),
        122: (317, 63, meter_strip, WHITE),
        124: (185, 114, no_match, WHITE),
        125: (165, 100, try_again, WHITE),
        127: (88, 89, album_placeholder, WHITE),
        130: (87, 22, get_caption, WHITE),
        139: (640, 40, lambda: banner("Manage ID's"), BLUE),
        142: (116, 88, two_speakers, WHITE),
        143: (140, 30, entry_frame, WHITE),
        144: (640, 40, lambda: banner("Harklet"), BLUE),
        145: (640, 40, lambda: banner("Help Me Out"), BLUE),
        175: (103, 23, logo_small, WHITE),
        176: (145, 38, lambda: caption("Listening!", 145, 38), WHITE),
        177: (60, 23, cancel_button, WHITE),
        178: (187, 38, lambda: caption("Analyzing...", 187, 38), WHITE),
    }
    for i, words in MENU_WORDS.items():
        table[i] = (165, 35, lambda words=words: menu_item(words, BLACK), WHITE)
        table[i + 57] = (165, 35, lambda words=words: menu_item(words, ORANGE), WHITE)
    for i, (words, width) in SOFT_KEYS.items():
        table[i] = (width, 17, lambda words=words, width=width: soft_key(words, width), BLUE)
    for i, words in LINKS.items():
        h = LINK_HEIGHTS[i]
        table[i] = (87, h, lambda words=words, h=h: link(words, h, False), WHITE)
        table[i + 1] = (87, h, lambda words=words, h=h: link(words, h, True), None)
    return dict(sorted(table.items()))


def to_palette(img):
    """Exact palette when the picture has 256 colours or fewer (text on a flat
    background nearly always has), else a median-cut palette."""
    colours = img.getcolors(256)
    if colours is not None:
        colours.sort(key=lambda c: (-c[0], c[1]))
        index = {rgb: i for i, (_, rgb) in enumerate(colours)}
        p = Image.new("P", img.size)
        p.putpalette([v for _, rgb in colours for v in rgb])
        p.putdata([index[px] for px in img.getdata()])
        return p
    return img.quantize(256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)


def save_gif(img, path):
    to_palette(img).save(path, format="GIF", interlace=False, optimize=False)


# ---------------------------------------------------------------------------
# Sounds: 8000 samples per second, 16-bit mono PCM.

RATE = 8000


def chime(notes, seconds, peak=0.45):
    """notes: (start seconds, frequency, decay seconds). Each note is a sine
    with a soft second and third partial, a 6 ms attack and an exponential
    decay; the last 40 ms fade to silence so the sound ends without a click."""
    n = round(seconds * RATE)
    out = [0.0] * n
    for start, freq, decay in notes:
        first = round(start * RATE)
        for i in range(first, n):
            t = (i - first) / RATE
            attack = min(1.0, t / 0.006)
            env = attack * math.exp(-t / decay)
            w = 2 * math.pi * freq * t
            out[i] += env * (math.sin(w) + 0.18 * math.sin(2 * w) + 0.05 * math.sin(3 * w))
    top = max(abs(v) for v in out)
    fade = round(0.04 * RATE)
    samples = []
    for i, v in enumerate(out):
        g = min(1.0, (n - 1 - i) / fade)
        samples.append(round(v / top * peak * 32767 * g))
    return samples


def sounds():
    return {
        159: lambda: chime([(0.0, 784.0, 0.22), (0.16, 1046.5, 0.32)], 1.0),   # G5 then C6: listening starts
        160: lambda: chime([(0.0, 1046.5, 0.10), (0.09, 1318.5, 0.14)], 0.5),  # C6 then E6: sending starts
    }


def save_wav(samples, path):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


# ---------------------------------------------------------------------------
# Icon and strings


def icon(size):
    """The mark on its own, with its bars on whole pixels so that they stay
    crisp at 32 and 16 pixels; only the rounded ends are anti-aliased."""
    k = 8
    bars = {32: (5, 3, 5, (8, 14, 20, 14, 8)), 16: (3, 2, 4, (6, 10, 6))}
    first, width, pitch, heights = bars[size]
    img = Image.new("RGBA", (size * k, size * k), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle([0, 0, size * k - 1, size * k - 1], radius=round(size * k * 0.22), fill=BLUE + (255,))
    for i, h in enumerate(heights):
        x = first + i * pitch
        y = (size - h) // 2
        d.rounded_rectangle([x * k, y * k, (x + width) * k - 1, (y + h) * k - 1], radius=width * k // 2,
                            fill=WHITE + (255,))
    return img.convert("RGBa").resize((size, size), Image.BOX).convert("RGBA")


CANCEL_URL = "@HARKLET_CANCEL_URL@"  # the build puts the cancellation address here

STRINGS = [
    (1, "Harklet"),
    (2, "HARKLET"),
    (3, "Select ID Song! in the main menu to get started.  You will have a second or two before the phone is "
        "listening to the music.  Always try to get the phone as close to the music as possible.  The cleaner "
        "the sound source, the better the chance of finding your song!"),
    (4, "Once a song is found, if a ringtone, wallpaper, or full-song download is available you'll see a link "
        "for purchasing the content.  You will also see the ID Picks option if we can come up with something "
        "else you might like.  Click on the links to go to the store where you'll get pricing info for your "
        "selection."),
    (5, "  If you would like to cancel your subscription please visit the following website:  " + CANCEL_URL
        + ".  Enter the appropriate information and you should be unsubscribed from the service."),
]


def save_strings(path):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        for i, text in STRINGS:
            assert "\t" not in text and "\n" not in text
            f.write("%d\t%s\n" % (i, text))


# ---------------------------------------------------------------------------
# Checking


def check(table):
    """Verifies every file on disk; returns a list of problems."""
    problems = []
    for i, (w, h, _, _) in table.items():
        path = os.path.join(HERE, "images", "%d.gif" % i)
        if not os.path.exists(path):
            problems.append("images/%d.gif is missing" % i)
            continue
        with Image.open(path) as im:
            if im.format != "GIF":
                problems.append("images/%d.gif is not a GIF" % i)
            if im.size != (w, h):
                problems.append("images/%d.gif is %dx%d, must be %dx%d" % (i, im.size[0], im.size[1], w, h))
            if "transparency" in im.info:
                problems.append("images/%d.gif has a transparent colour; the program draws it opaque" % i)
            if getattr(im, "n_frames", 1) != 1:
                problems.append("images/%d.gif has %d frames, only the first is shown" % (i, im.n_frames))
    for i, seconds in ((159, 1.0), (160, 0.5)):
        path = os.path.join(HERE, "sounds", "%d.wav" % i)
        if not os.path.exists(path):
            problems.append("sounds/%d.wav is missing" % i)
            continue
        with wave.open(path, "rb") as w:
            fmt = (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getcomptype())
            if fmt != (1, 2, RATE, "NONE"):
                problems.append("sounds/%d.wav is %r, must be mono 16-bit %d Hz PCM" % (i, fmt, RATE))
            if abs(w.getnframes() / RATE - seconds) > 0.15:
                problems.append("sounds/%d.wav lasts %.2f s, about %.1f s wanted" % (i, w.getnframes() / RATE, seconds))
    for name, size in (("101.png", 32), ("101-16.png", 16)):
        path = os.path.join(HERE, "icons", name)
        if not os.path.exists(path):
            problems.append("icons/%s is missing" % name)
            continue
        with Image.open(path) as im:
            if im.size != (size, size):
                problems.append("icons/%s is %dx%d, must be %dx%d" % (name, im.size[0], im.size[1], size, size))
    path = os.path.join(HERE, "strings.txt")
    if not os.path.exists(path):
        problems.append("strings.txt is missing")
    else:
        with open(path, encoding="utf-8") as f:
            ids = [int(line.split("\t", 1)[0]) for line in f.read().split("\n") if line]
        if ids != [i for i, _ in STRINGS]:
            problems.append("strings.txt holds ids %r, must hold %r" % (ids, [i for i, _ in STRINGS]))
    return problems


def main():
    table = images()
    sound_table = sounds()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", nargs="+", metavar="ID",
                        help="regenerate only these: image ids, 159/160 (sounds), 101 (icon), 'strings'")
    parser.add_argument("--check", action="store_true", help="write nothing, only verify the files")
    args = parser.parse_args()

    known = set(map(str, table)) | set(map(str, sound_table)) | {"101", "strings"}
    wanted = known if args.only is None else set(args.only)
    unknown = sorted(wanted - known)
    if unknown:
        parser.error("unknown id(s): %s" % ", ".join(unknown))
    if args.check:
        wanted = set()

    for d in ("images", "sounds", "icons"):
        os.makedirs(os.path.join(HERE, d), exist_ok=True)
    written = 0
    for i, (w, h, make, corner) in table.items():
        if str(i) not in wanted:
            continue
        img = make()
        if img.size != (w, h):
            sys.exit("make_resources.py: image %d came out %dx%d, must be %dx%d" % (i, img.size[0], img.size[1], w, h))
        if corner is not None:
            for xy in ((0, 0), (w - 1, 0)):
                if img.getpixel(xy) != corner:
                    sys.exit("make_resources.py: image %d corner %r is %r, must be %r" % (i, xy, img.getpixel(xy), corner))
        save_gif(img, os.path.join(HERE, "images", "%d.gif" % i))
        written += 1
    for i, make in sound_table.items():
        if str(i) in wanted:
            save_wav(make(), os.path.join(HERE, "sounds", "%d.wav" % i))
            written += 1
    if "101" in wanted:
        icon(32).save(os.path.join(HERE, "icons", "101.png"), optimize=False)
        icon(16).save(os.path.join(HERE, "icons", "101-16.png"), optimize=False)
        written += 2
    if "strings" in wanted:
        save_strings(os.path.join(HERE, "strings.txt"))
        written += 1

    problems = check(table)
    for p in problems:
        print("make_resources.py: " + p, file=sys.stderr)
    if problems:
        sys.exit(1)
    print("make_resources.py: wrote %d file(s); checked %d images at their exact sizes, 2 sounds, 2 icons, "
          "%d strings: all good" % (written, len(table), len(STRINGS)))


if __name__ == "__main__":
    main()
