"""The table of results: rows grouped in sections, each a figure with its unit, the floor it
is held against and the goal it must meet; written as CSV, Markdown and plain text."""

import csv


class Table:
    FIELDS = ["section", "case", "metric", "value", "unit", "floor", "floor_value", "ratio",
              "goal", "status"]
    HEAD = ["what", "measure", "value", "floor", "floor value", "ratio", "goal", "status"]

    def __init__(self, rows=None):
        self.rows = rows or []

    def add(self, section, case, metric, value, unit, floor=None, floor_value=None, goal=None,
            met=None, ratio=None):
        if ratio is None and floor_value:
            ratio = value / floor_value
        self.rows.append({"section": section, "case": case, "metric": metric, "value": value,
                          "unit": unit, "floor": floor or "", "floor_value": floor_value,
                          "ratio": ratio, "goal": goal or "",
                          "status": "" if met is None else ("met" if met else "NOT MET")})

    def write_csv(self, path):
        with open(path, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=self.FIELDS)
            w.writeheader()
            for r in self.rows:
                w.writerow({k: ("" if r[k] is None else r[k]) for k in self.FIELDS})

    @classmethod
    def read_csv(cls, path):
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f))
        for r in rows:
            for k in ("value", "floor_value", "ratio"):
                r[k] = number(r[k])
        return cls(rows)

    def sections(self):
        """The section titles in the order of the rows."""
        return list(dict.fromkeys(r["section"] for r in self.rows))

    def cells(self, rows):
        return [[r["case"], r["metric"], show(r["value"], r["unit"]), r["floor"],
                 show(r["floor_value"], r["unit"]),
                 "" if r["ratio"] in (None, "") else f"{r['ratio']:.2f}×", r["goal"],
                 r["status"]] for r in rows]

    def markdown(self, rows=None):
        """The rows (all of them unless given) as a Markdown table, a bold row opening each
        section when there is more than one."""
        rows = self.rows if rows is None else rows
        titled = len({r["section"] for r in rows}) > 1
        lines = ["| " + " | ".join(self.HEAD) + " |", "|" + "---|" * len(self.HEAD)]
        current = None
        for r, cells in zip(rows, self.cells(rows)):
            if titled and r["section"] != current:
                current = r["section"]
                lines.append(f"| **{current}** |" + " |" * (len(self.HEAD) - 1))
            lines.append("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")
        return "\n".join(lines) + "\n"

    def text(self):
        body = self.cells(self.rows)
        widths = [max(len(c) for c in col) for col in zip(self.HEAD, *body)]
        out, section = [], None

        def line(cells):
            return "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip()

        out.append(line(self.HEAD))
        for r, cells in zip(self.rows, body):
            if r["section"] != section:
                section = r["section"]
                out.append(f"-- {section}")
            out.append(line(cells))
        return "\n".join(out) + "\n"

    def find(self, section, case, metric):
        """The one row of section with this case and metric, or None."""
        for r in self.rows:
            if (r["section"], r["case"], r["metric"]) == (section, case, metric):
                return r
        return None


def number(text):
    if text == "":
        return None
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def group(n):
    return f"{n:,}".replace(",", " ")


def show(value, unit):
    if value is None or value == "":
        return ""
    if isinstance(value, str):
        return value
    if unit == "instructions":
        return group(int(value))
    if unit == "s":
        return f"{value:.2f} s" if value >= 1 else f"{value * 1e3:.3f} ms"
    if unit == "kB":
        return f"{group(int(value))} kB"
    if unit == "bytes":
        return f"{group(int(value))} B"
    if unit == "requests/s":
        return f"{value:.0f}/s"
    if unit == "us":
        return f"{value / 1e3:.2f} ms" if value >= 1000 else f"{value:.1f} µs"
    if unit == "instructions/API":
        return f"{group(round(value))}/API"
    return f"{value}"
