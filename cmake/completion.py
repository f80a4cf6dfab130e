"""Generate the bash completion of tar from the built program itself: its
options from --usage and --help (the option table as rendered), the
keywords of each option from what the program answers to OPTION=help or to
a word it does not know ("Valid arguments are: ..."), and the formats from
the --help section that lists them. Nothing is written down twice, so the
completion cannot fall behind the program.

usage: completion.py PROGRAM INSTALLED-NAME OUTPUT
"""
import os
import re
import subprocess
import sys
import tempfile

UNKNOWN = "\x7fno-such-keyword"


def run(program, args, cwd):
    env = {"LC_ALL": "C", "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    proc = subprocess.run([program, *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def options(program, cwd):
    """{long name: (argument name or None, optional)} and {short: long}."""
    usage = run(program, ["--usage"], cwd)[1]
    longs = {}
    for m in re.finditer(r"\[--([A-Za-z0-9][\w-]*)(\[?=([^\]\s]+)\]?)?\]", usage):
        name, arg = m.group(1), m.group(3)
        longs[name] = (arg, bool(m.group(2) and m.group(2).startswith("[")))
    help_text = run(program, ["--help"], cwd)[1]
    shorts = {}
    for m in re.finditer(r"^\s+-(\w), --([\w-]+)", help_text, re.M):
        shorts[m.group(1)] = m.group(2)
    formats = []
    if "FORMAT is one of the following:" in help_text:
        section = help_text.split("FORMAT is one of the following:", 1)[1]
        for line in section.splitlines()[1:]:
            m = re.match(r"^ {4}(\S+) ", line)
            if m:
                formats.append(m.group(1))
            elif line.strip() and not line.startswith(" " * 5):
                break
    return longs, shorts, formats


def keywords(program, option, cwd, defaults):
    """The words the option takes, as the program lists them, or []."""
    status, out, err = run(program, [f"--{option}=help", "--show-defaults"], cwd)
    if status == 0 and out != defaults:
        words = []
        for line in out.splitlines():
            if line.strip() and not line.startswith(("Valid", "(")):
                # "sleep=SECONDS": the keyword is offered up to its "=".
                words.append(re.sub(r"=[A-Z]+$", "=", line.split()[0]))
        return words
    # A word it does not know: decoded at once (the defaults are never
    # shown), or after all options, then with an empty listing to do.
    for rest in (["--show-defaults"], ["-tf", os.devnull]):
        status, out, err = run(program, [f"--{option}={UNKNOWN}", *rest], cwd)
        if "Valid arguments are:" in err:
            listed = err.split("Valid arguments are:", 1)[1]
            return re.findall(r"`([^']*)'", listed.split("Try ", 1)[0])
        if status != 0:
            break
    return []


def shell_words(words):
    for w in words:
        if not re.fullmatch(r"[\w.=+-]+", w):
            raise SystemExit(f"completion.py: unexpected keyword {w!r}")
    return " ".join(words)


def case_function(function, what, rows, more=()):
    """A shell function that echoes the text of the row its argument names."""
    body = [f"    {key}) echo \"{text}\" ;;" for key, text in sorted(rows.items())]
    return [f"{function}() {{  # {what}", "  case $1 in", *body, *more, "  esac", "}", ""]


def main():
    program, name, output = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    with tempfile.TemporaryDirectory() as cwd:
        defaults = run(program, ["--show-defaults"], cwd)[1]
        longs, shorts, formats = options(program, cwd)
        lists = {}
        for option, (arg, _) in sorted(longs.items()):
            if not arg:
                continue
            words = formats if arg == "FORMAT" and formats else keywords(program, option, cwd,
                                                                         defaults)
            if words:
                lists[option] = words
    function = "_" + re.sub(r"\W", "_", name) + "_complete"
    offered = []
    for option, (arg, optional) in sorted(longs.items()):
        offered.append(f"--{option}=" if arg and not optional else f"--{option}")
    takes_word = sorted(o for o, (arg, optional) in longs.items() if arg and not optional)
    short_args = sorted(s for s, o in shorts.items() if o in takes_word)
    lines = [
        f"# bash completion for {name}: options and their keywords. Generated from",
        "# the program's own option table when it was built; do not edit.",
        *case_function(f"{function}_keywords", "the keywords of a long option",
                       {option: shell_words(words) for option, words in lists.items()}),
        *case_function(f"{function}_long", "the long option a short one stands for",
                       {f"-{short}": long for short, long in shorts.items()},
                       ['    --*) echo "${1#--}" ;;']),
        f"{function}() {{",
        "  local cur=${COMP_WORDS[COMP_CWORD]} prev='' before='' opt='' val='' prefix=''",
        "  (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}",
        "  (( COMP_CWORD > 1 )) && before=${COMP_WORDS[COMP_CWORD-2]}",
        "  COMPREPLY=()",
        "  # OPTION=VALUE comes as one word, or as three where = breaks words.",
        "  if [[ $cur == --*=* ]]; then",
        "    opt=${cur%%=*}; val=${cur#*=}; prefix=\"$opt=\"",
        "  elif [[ $cur == = && $prev == --* ]]; then",
        "    opt=$prev",
        "  elif [[ $prev == = && $before == --* ]]; then",
        "    opt=$before; val=$cur",
        "  elif [[ $prev == -* && $prev != *=* ]]; then",
        "    # An option whose argument is the next word.",
        f"    case \" {' '.join('--' + o for o in takes_word)} {' '.join('-' + s for s in short_args)} \" in",
        "      *\" $prev \"*) opt=--$(" + function + "_long \"$prev\"); val=$cur ;;",
        "    esac",
        "  fi",
        "  if [[ -n $opt ]]; then",
        "    local words",
        f"    words=$({function}_keywords \"$({function}_long \"$opt\")\")",
        "    if [[ -n $words ]]; then",
        "      local w",
        "      for w in $(compgen -W \"$words\" -- \"$val\"); do COMPREPLY+=(\"$prefix$w\"); done",
        "    fi",
        "    return 0  # no keywords: file names (-o default)",
        "  fi",
        "  if [[ $cur == -* ]]; then",
        f"    COMPREPLY=($(compgen -W \"{' '.join(offered)}\" -- \"$cur\"))",
        "    if (( ${#COMPREPLY[@]} == 1 )) && [[ ${COMPREPLY[0]} == *= ]]; then",
        "      compopt -o nospace 2>/dev/null",
        "    fi",
        "  fi",
        "  return 0",
        "}",
        f"complete -o default -F {function} {name}",
        "",
    ]
    with open(output, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
