"""Generate a manual page with help2man from a program's --help and
--version and a hand-written include file, then give it the usual layout.

help2man files the option list under the last heading --help printed before
it (tar's "Examples:"); here the options get a section of their own, and the
sections follow the customary order, so the examples come near the end.

usage: man_page.py HELP2MAN PROGRAM SECTION INCLUDE OUTPUT
"""
import os
import re
import subprocess
import sys

ORDER = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
         "EXAMPLES", "AUTHOR", "REPORTING BUGS", "COPYRIGHT", "SEE ALSO"]


def split_sections(lines):
    head, sections = [], []
    for line in lines:
        if line.startswith(".SH "):
            sections.append([line[4:].strip().strip('"'), []])
        elif sections:
            sections[-1][1].append(line)
        else:
            head.append(line)
    return head, sections


def options_start(body):
    """Index of the first option entry (with the group heading before it)."""
    for i in range(len(body) - 1):
        if body[i] == ".TP" and re.match(r"(\\fB)?\\-", body[i + 1]):
            if i >= 2 and body[i - 2] == ".IP" and body[i - 1].endswith(":"):
                return i - 2
            return i
    return None


def relayout(text):
    head, sections = split_sections(text.split("\n"))
    if not any(title == "OPTIONS" for title, _ in sections):
        for k, (title, body) in enumerate(sections):
            start = options_start(body)
            if start is not None:
                sections[k][1] = body[:start]
                sections.insert(k + 1, ["OPTIONS", body[start:]])
                break
    # Sections are moved whole; those not in the list keep their place
    # after OPTIONS.
    rank = {t: i for i, t in enumerate(ORDER)}
    other = rank["OPTIONS"] + 0.5
    sections.sort(key=lambda s: rank.get(s[0], other))
    out = head[:]
    for title, body in sections:
        if body and body[0] in (".IP", ".PP") and title != "DESCRIPTION":
            body = body[1:]
        out.append(f".SH {title}" if " " not in title else f'.SH "{title}"')
        out.extend(body)
    return "\n".join(out)


def main():
    help2man, program, section, include, output = sys.argv[1:]
    proc = subprocess.run([help2man, "--no-info", f"--section={section}",
                           f"--include={include}", program],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    if proc.returncode != 0 or not proc.stdout:
        sys.stderr.write(proc.stderr)
        sys.exit(f"help2man failed for {program}")
    tmp = output + ".tmp"
    with open(tmp, "w") as f:
        f.write(relayout(proc.stdout))
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
