#!/usr/bin/python3
"""Generates realistic meter pictures with known readings: make_meters.py OUTDIR [COUNT] [SEED].

Writes OUTDIR/meter-NNN.jpg and OUTDIR/truth.tsv (file name, reading digits, style). Each
picture is a meter face: a housing colour with a few blobs, maker text, a framed counter
window with the reading (5 to 8 digits), and under it a unit label such as "kWh" or "m3" and a
short serial number, then the camera: rotation up to 3 degrees,
slight blur, sensor noise and JPEG compression. Counter styles: dark on light, light on dark
(drum counters) and a seven-segment LCD drawn from segment polygons; fonts from Debian's
fonts-dejavu-core and fonts-liberation.

Needs python3-pil and python3-numpy (run with /usr/bin/python3).
"""

import os
import random
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONTS = [
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationMono-Regular.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSerif-Regular.ttf",
]
LABEL_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
UNITS = ["kWh", "m3", "m³", "MWh", "GJ", "L"]
MAKERS = ["ELECTRICITY METER", "GAS METER", "WATER METER", "Class B", "Made in EU", "HEAT"]

# Seven segments of a digit in a unit cell (0..1 wide, 0..2 high): a b c d e f g.
SEGMENTS = {
    "a": (0.1, 0.0, 0.9, 0.0), "b": (1.0, 0.1, 1.0, 0.9), "c": (1.0, 1.1, 1.0, 1.9),
    "d": (0.1, 2.0, 0.9, 2.0), "e": (0.0, 1.1, 0.0, 1.9), "f": (0.0, 0.1, 0.0, 0.9),
    "g": (0.1, 1.0, 0.9, 1.0),
}
DIGIT_SEGMENTS = {
    "0": "abcdef", "1": "bc", "2": "abdeg", "3": "abcdg", "4": "bcfg",
    "5": "acdfg", "6": "acdefg", "7": "abc", "8": "abcdefg", "9": "abcdfg",
}


def seven_segment(draw, x, y, height, text, colour, slant):
    """Draws digits of `height` px as thick segments, each cell 0.55 * height wide."""
    unit = height / 2.0
    thick = max(2.0, height * 0.11)
    cell = height * 0.55 + thick * 1.6
    for ch in text:
        for seg in DIGIT_SEGMENTS.get(ch, ""):
            x0, y0, x1, y1 = SEGMENTS[seg]
            p0 = (x + x0 * unit * 1.0 + (2.0 - y0) * unit * slant, y + y0 * unit)
            p1 = (x + x1 * unit * 1.0 + (2.0 - y1) * unit * slant, y + y1 * unit)
            draw.line([p0, p1], fill=colour, width=int(round(thick)))
        x += cell
    return x


def text_size(draw, text, font):
    box = draw.textbbox((0, 0), text, font=font)
    return box, box[2] - box[0], box[3] - box[1]


def render(rng, index):
    width, height = rng.choice([(640, 480), (640, 480), (800, 600), (1024, 768), (720, 540)])
    digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(5, 8)))
    style = rng.choice(["dark-on-light", "light-on-dark", "seven-segment"])
    housing = tuple(rng.randint(150, 235) for _ in range(3))
    image = Image.new("RGB", (width, height), housing)
    draw = ImageDraw.Draw(image)

    # Clutter: a few random light/dark patches (screws, stickers), maker text, serial.
    for _ in range(rng.randint(2, 5)):
        cx, cy, r = rng.randint(0, width), rng.randint(0, height), rng.randint(4, 14)
        shade = tuple(max(0, c - rng.randint(40, 90)) for c in housing)
        draw.ellipse([cx - r, cy - r, cx + r, cy + r], fill=shade)
    label = ImageFont.truetype(LABEL_FONT, rng.randint(14, 22))
    draw.text((rng.randint(10, width // 3), rng.randint(8, height // 8)), rng.choice(MAKERS), font=label, fill=(40, 40, 40))

    digit_h = int(height * rng.uniform(0.09, 0.16))
    if style == "seven-segment":
        thick = max(2.0, digit_h * 0.11)
        text_w = int(len(digits) * (digit_h * 0.55 + thick * 1.6))
    else:
        font = ImageFont.truetype(rng.choice(FONTS), digit_h)
        spacing = int(digit_h * rng.uniform(0.05, 0.25))
        boxes = [text_size(draw, d, font) for d in digits]
        text_w = sum(b[1] for b in boxes) + spacing * (len(digits) - 1)
    pad = int(digit_h * 0.45)
    win_w, win_h = text_w + 2 * pad, int(digit_h * 1.35) + 2 * pad // 2
    left = rng.randint(int(width * 0.08), max(int(width * 0.08) + 1, width - win_w - int(width * 0.15)))
    top = rng.randint(int(height * 0.25), int(height * 0.55))

    if style == "dark-on-light":
        paper, ink = (rng.randint(215, 250),) * 3, (rng.randint(10, 50),) * 3
    elif style == "light-on-dark":
        paper, ink = (rng.randint(10, 45),) * 3, (rng.randint(210, 250),) * 3
    else:
        paper, ink = (rng.randint(150, 175), rng.randint(170, 190), rng.randint(140, 160)), (25, 30, 25)
    frame = rng.randint(3, 8)
    draw.rectangle([left - frame, top - frame, left + win_w + frame, top + win_h + frame], fill=(60, 60, 60))
    draw.rectangle([left, top, left + win_w, top + win_h], fill=paper)
    ty = top + (win_h - digit_h) // 2
    if style == "seven-segment":
        seven_segment(draw, left + pad, ty, digit_h, digits, ink, rng.uniform(0.0, 0.12))
    else:
        x = left + pad
        for d, (box, w, h) in zip(digits, boxes):
            draw.text((x - box[0], ty + (digit_h - (font.getbbox("0")[3] - font.getbbox("0")[1])) // 2 - font.getbbox("0")[1]),
                      d, font=font, fill=ink)
            x += w + spacing
        if style == "light-on-dark" and rng.random() < 0.4:
            # Drum counters often separate digit cells with thin bars.
            x = left + pad - spacing // 2
            for _, w, _ in boxes[:-1]:
                x += w + spacing
                draw.line([(x, top + 2), (x, top + win_h - 2)], fill=(70, 70, 70), width=1)

    # Unit and serial number printed under the window, as on most meter faces.
    unit_font = ImageFont.truetype(LABEL_FONT, max(12, digit_h // 3))
    unit = rng.choice(UNITS)
    _, unit_w, _ = text_size(draw, unit, unit_font)
    draw.text((left + win_w - unit_w, top + win_h + frame + 10), unit, font=unit_font, fill=(30, 30, 30))
    serial_font = ImageFont.truetype(LABEL_FONT, max(11, digit_h // 4))
    draw.text((left, top + win_h + frame + 12), "No " + "".join(rng.choice("0123456789") for _ in range(rng.randint(3, 4))),
              font=serial_font, fill=(50, 50, 50))

    # The camera.
    image = image.rotate(rng.uniform(-3.0, 3.0), resample=Image.BICUBIC, expand=False, fillcolor=housing)
    image = image.filter(ImageFilter.GaussianBlur(rng.uniform(0.0, 1.1)))
    pixels = np.asarray(image).astype(np.float32)
    pixels += np.random.default_rng(index).normal(0.0, rng.uniform(1.0, 6.0), pixels.shape)
    image = Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8))
    return image, digits, style, rng.randint(40, 90)


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 120
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20261216
    os.makedirs(out, exist_ok=True)
    rng = random.Random(seed)
    with open(os.path.join(out, "truth.tsv"), "w") as truth:
        for i in range(count):
            image, digits, style, quality = render(rng, i)
            name = f"meter-{i:03d}.jpg"
            image.save(os.path.join(out, name), quality=quality)
            truth.write(f"{name}\t{digits}\t{style}\n")


if __name__ == "__main__":
    main()
