# Counting and printing for the evaluation: rates with Wilson 95% intervals,
# latency percentiles, and the one table the tool prints.
import math

Z95 = 1.959964


def wilson(hits, total):
    """The Wilson score 95% interval of hits/total, as fractions."""
    if total == 0:
        return (0.0, 1.0)
    p = hits / total
    centre = p + Z95 * Z95 / (2 * total)
    spread = Z95 * math.sqrt(p * (1 - p) / total + Z95 * Z95 / (4 * total * total))
    scale = 1 + Z95 * Z95 / total
    return (max(0.0, (centre - spread) / scale), min(1.0, (centre + spread) / scale))


def percentile(values, q):
    """Nearest-rank percentile (q in 0..100) of a list of numbers."""
    if not values:
        return float("nan")
    ordered = sorted(values)
    rank = max(1, math.ceil(q / 100 * len(ordered)))
    return ordered[rank - 1]


def pct(fraction):
    return f"{100 * fraction:.1f}%"


def interval(hits, total):
    low, high = wilson(hits, total)
    return f"{100 * low:.1f} to {100 * high:.1f}%"


class Tally:
    def __init__(self):
        self.correct = 0
        self.wrong = 0
        self.none = 0

    @property
    def total(self):
        return self.correct + self.wrong + self.none

    def add(self, outcome):
        setattr(self, outcome, getattr(self, outcome) + 1)


def crossing(points, level=0.5):
    """The SNR at which top-1 falls to `level`, interpolated linearly between
    the measured SNRs ((snr, fraction) pairs); None when it never does, or
    the lowest SNR prefixed by '<' when every point stays above the level."""
    ordered = sorted(points, reverse=True)
    for (snr_a, a), (snr_b, b) in zip(ordered, ordered[1:]):
        if a >= level > b:
            return f"{snr_a + (a - level) / (a - b) * (snr_b - snr_a):+.1f} dB"
    if ordered and all(f >= level for _, f in ordered):
        return f"below {ordered[-1][0]:+g} dB"
    if ordered and ordered[0][1] < level:
        return f"above {ordered[0][0]:+g} dB"
    return None


def table(conditions, tallies, negatives, latencies, index, notes):
    """The report as Markdown lines; the last is 'top1 A% fp B% p99 C ms'."""
    lines = ["| condition | queries | top-1 | 95% interval | wrong | no match |", "| --- | --- | --- | --- | --- | --- |"]
    for name in conditions:
        t = tallies[name]
        lines.append(f"| {name} | {t.total} | {pct(t.correct / t.total if t.total else 0)} | "
                     f"{interval(t.correct, t.total)} | {t.wrong} | {t.none} |")
    lines += ["", "| negatives | queries | false positives | rate | 95% interval |", "| --- | --- | --- | --- | --- |"]
    fp_hits = fp_total = 0
    for name, (hits, total) in negatives.items():
        fp_hits += hits
        fp_total += total
        lines.append(f"| {name} | {total} | {hits} | {pct(hits / total if total else 0)} | {interval(hits, total)} |")
    lines.append(f"| all negatives | {fp_total} | {fp_hits} | {pct(fp_hits / fp_total if fp_total else 0)} | "
                 f"{interval(fp_hits, fp_total)} |")
    p50, p95, p99 = (percentile(latencies, q) for q in (50, 95, 99))
    lines += ["", "| measure | value |", "| --- | --- |",
              f"| latency p50 / p95 / p99 (upload to reply, one client, loopback) | {p50:.1f} / {p95:.1f} / {p99:.1f} ms |"]
    lines += [f"| {k} | {v} |" for k, v in index]
    lines += [f"| {k} | {v} |" for k, v in notes]
    first = tallies[conditions[0]] if conditions else Tally()
    top1 = 100 * first.correct / first.total if first.total else 0.0
    fp = 100 * fp_hits / fp_total if fp_total else 0.0
    lines += ["", f"top1 {top1:.1f}% fp {fp:.2f}% p99 {p99:.1f} ms"]
    return lines
