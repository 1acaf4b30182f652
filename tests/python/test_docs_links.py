"""Every relative link of the project's markdown pages leads to a file that exists,
and every #anchor to a heading of that page, as GitHub renders them."""
import re
from pathlib import Path

import pytest

# Checks of files against the module: the plain pass runs them, once.
pytestmark = pytest.mark.static

ROOT = Path(__file__).resolve().parents[2]
PAGES = sorted([ROOT / "README.md", *ROOT.glob("bench/**/*.md"), *ROOT.glob("docs/*.md"),
                *ROOT.glob("fuzz/*.md")])

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^\s*```")


def prose_lines(text):
    """The lines outside fenced code blocks."""
    inside = False
    for line in text.splitlines():
        if FENCE.match(line):
            inside = not inside
        elif not inside:
            yield line


def anchors(page):
    """The anchors GitHub gives the headings of a page: lower case, punctuation
    dropped, spaces as hyphens, a repeated one numbered."""
    seen = {}
    for line in prose_lines(page.read_text()):
        heading = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not heading:
            continue
        slug = re.sub(r"[^\w\- ]", "", heading.group(1).lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        yield slug if count == 0 else "%s-%d" % (slug, count)


def broken_links(page):
    """(target, why) for each relative link of a page that leads nowhere."""
    broken = []
    for line in prose_lines(page.read_text()):
        line = re.sub(r"`[^`]*`", "", line)  # inline code holds no links
        for target in LINK.findall(line):
            if re.match(r"[a-z]+:", target):
                continue  # http:, https:, mailto: are not checked here
            path, _, anchor = target.partition("#")
            destination = (page.parent / path).resolve() if path else page
            if not destination.exists():
                broken.append((target, "no such file"))
            elif anchor and (destination.suffix != ".md" or anchor not in set(anchors(destination))):
                broken.append((target, "no such heading"))
    return broken


@pytest.mark.parametrize("page", PAGES, ids=lambda page: str(page.relative_to(ROOT)))
def test_relative_links_resolve(page):
    assert broken_links(page) == []


def test_a_missing_file_or_heading_is_reported(tmp_path):
    (tmp_path / "other.md").write_text("# Other page\n\n## A `code` heading, with punctuation\n")
    page = tmp_path / "page.md"
    page.write_text("# Page\n\n[ok](other.md#a-code-heading-with-punctuation) [self](#page)\n"
                    "[gone](missing.md) [no heading](other.md#nowhere) `[in code](missing.md)`\n"
                    "```\n[in a block](missing.md)\n```\n")
    assert broken_links(page) == [("missing.md", "no such file"),
                                  ("other.md#nowhere", "no such heading")]
