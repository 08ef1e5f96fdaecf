"""--html FILE: one self-contained page (inline SVG and CSS, no script, nothing fetched) with the
tokens per week, the agent's lines against the other lines per week, and the sessions table."""

from __future__ import annotations

import datetime
import html
from pathlib import Path
from typing import TYPE_CHECKING

from tarnel_entire_report import tables

if TYPE_CHECKING:
    from tarnel_entire_report.report import CommitReport

# The colours of the series; the bars are drawn without anti-aliasing, in exactly these.
COLOURS = {
    "input": "#1f77b4",
    "output": "#ff7f0e",
    "cache_read": "#2ca02c",
    "agent": "#d62728",
    "other": "#8c8c8c",
}
LABELS = {
    "input": "input",
    "output": "output",
    "cache_read": "cache reads",
    "agent": "agent",
    "other": "other",
}
WIDTH = 960
LEFT = 90  # room for the value labels of the y axis
WEEK = datetime.timedelta(days=7)


def week_of(time: int) -> datetime.date:
    """The Monday (UTC) of the week that holds `time`."""
    date = datetime.datetime.fromtimestamp(time, datetime.UTC).date()
    return date - datetime.timedelta(days=date.weekday())


def weekly(
    reports: list[CommitReport], facts: dict[str, tables.CommitFacts]
) -> tuple[list[datetime.date], dict[str, list[int]]]:
    """Every week from the first commit's to the last's, and per series one value per week.
    Tokens and agent lines count each checkpoint once, in the week of its oldest commit; the
    other lines are the lines the week's commits added less the agent's."""
    dated = [r for r in reports if r.commit in facts]
    if not dated:
        return [], {}
    first = min(week_of(facts[r.commit].time) for r in dated)
    last = max(week_of(facts[r.commit].time) for r in dated)
    weeks = [first + WEEK * n for n in range((last - first) // WEEK + 1)]
    index = {week: n for n, week in enumerate(weeks)}
    series = {name: [0] * len(weeks) for name in COLOURS}
    added = [0] * len(weeks)
    for report in dated:
        added[index[week_of(facts[report.commit].time)]] += facts[report.commit].added
    oldest_first = sorted(dated, key=lambda r: facts[r.commit].time)
    for report in tables.each_checkpoint_once(oldest_first):
        t = report.telemetry
        if t is None:
            continue
        n = index[week_of(facts[report.commit].time)]
        for key in tables.SHOWN_TOKENS:
            series[key][n] += t.tokens.get(key) or 0
        agent = (t.agent_attribution or {}).get("agent_lines")
        series["agent"][n] += agent if isinstance(agent, int) and agent > 0 else 0
    series["other"] = [max(0, total - agent) for total, agent in zip(added, series["agent"], strict=True)]
    return weeks, series


def bars(chart_id: str, weeks: list[datetime.date], stack: list[tuple[str, list[int]]], height: int) -> str:
    """An SVG bar chart, one bar per week, the series of `stack` stacked from the bottom."""
    top, bottom = 10, 24
    plot_w, plot_h = WIDTH - LEFT - 10, height - top - bottom
    totals = [sum(values[n] for _, values in stack) for n in range(len(weeks))]
    peak = max(totals, default=0) or 1
    step = plot_w / max(1, len(weeks))
    bar_w = min(40.0, max(1.0, step * 0.8))
    parts = [
        f'<svg id="{chart_id}" xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
        f'viewBox="0 0 {WIDTH} {height}" shape-rendering="crispEdges">',
        f'<line x1="{LEFT}" y1="{top + plot_h}" x2="{LEFT + plot_w}" y2="{top + plot_h}" stroke="#444"/>',
        f'<text x="{LEFT - 6}" y="{top + 10}" text-anchor="end">{peak:,}</text>',
        f'<text x="{LEFT - 6}" y="{top + plot_h}" text-anchor="end">0</text>',
    ]
    for n, week in enumerate(weeks):
        x = LEFT + n * step + (step - bar_w) / 2
        base = top + plot_h
        for name, values in stack:
            h = values[n] / peak * plot_h
            if h <= 0:
                continue
            base -= h
            parts.append(
                f'<rect x="{x:.1f}" y="{base:.1f}" width="{bar_w:.1f}" height="{h:.1f}" fill="{COLOURS[name]}">'
                f"<title>week of {week}: {LABELS[name]} {values[n]:,}</title></rect>"
            )
    if weeks:
        parts.append(f'<text x="{LEFT}" y="{height - 6}">{weeks[0]}</text>')
        parts.append(f'<text x="{LEFT + plot_w}" y="{height - 6}" text-anchor="end">{weeks[-1]}</text>')
    parts.append("</svg>")
    return "".join(parts)


def legend(names: list[str]) -> str:
    return "".join(
        f'<span class="key"><span class="swatch" style="background:{COLOURS[n]}"></span>{LABELS[n]}</span>'
        for n in names
    )


STYLE = """
body { margin: 0; padding: 16px 20px; font: 14px/1.4 sans-serif; color: #222; background: #fff; }
h1 { font-size: 20px; margin: 0 0 4px; } h2 { font-size: 16px; margin: 18px 0 4px; }
svg text { font: 12px sans-serif; fill: #444; }
.key { margin-right: 16px; } .swatch { display: inline-block; width: 10px; height: 10px; margin-right: 4px; }
table { border-collapse: collapse; font-size: 13px; } td, th { padding: 2px 8px; text-align: left; }
td.n { text-align: right; } tr:nth-child(even) td { background: #f3f3f3; }
"""


def sessions_table(rows: list[tables.Session]) -> str:
    head = "".join(f"<th>{html.escape(c)}</th>" for c in tables.SESSION_TEXT_COLUMNS)
    body = []
    for session in rows:
        cells = tables.session_text_row(session)
        body.append(
            "<tr>"
            + "".join(
                f"<td{' class=n' if 1 <= i <= 4 else ''}>{html.escape(value)}</td>"
                for i, value in enumerate(cells)
            )
            + "</tr>"
        )
    if not body:
        return "<p>No commit names an agent session.</p>"
    return f'<table id="sessions"><tr>{head}</tr>{"".join(body)}</table>'


def render(repo: Path, reports: list[CommitReport], facts: dict[str, tables.CommitFacts]) -> str:
    weeks, series = weekly(reports, facts)
    with_telemetry = sum(1 for r in reports if r.telemetry is not None)
    token_charts = "".join(
        f"<div>{legend([key])}</div>" + bars(f"tokens-{key}", weeks, [(key, series.get(key, []))], 120)
        for key in tables.SHOWN_TOKENS
    )
    lines_chart = bars(
        "lines", weeks, [("agent", series.get("agent", [])), ("other", series.get("other", []))], 200
    )
    title = f"Agent telemetry of {repo.name}"
    return (
        '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">'
        f"<title>{html.escape(title)}</title><style>{STYLE}</style></head><body>"
        f"<h1>{html.escape(title)}</h1>"
        f"<p>{len(reports):,} commits, {with_telemetry:,} with telemetry, "
        f"{len(weeks)} week(s) from {weeks[0] if weeks else '-'} to {weeks[-1] if weeks else '-'}. "
        "Each checkpoint counts once, in the week of its oldest commit.</p>"
        f"<h2>Tokens per week (main agent)</h2>{token_charts}"
        f"<h2>Lines added per week</h2><div>{legend(['agent', 'other'])}</div>{lines_chart}"
        f"<h2>Sessions</h2>{sessions_table(tables.sessions(reports, facts))}"
        "</body></html>\n"
    )


def write(path: Path, repo: Path, reports: list[CommitReport], facts: dict[str, tables.CommitFacts]) -> None:
    path.write_text(render(repo, reports, facts), encoding="utf-8")
