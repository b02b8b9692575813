"""The manual pages, the bash completion and the README against what the programs say they take.

Every option that `orlenta --help` lists (and `orlenta-feed --help` with each of its commands') must be
documented in its manual page's OPTIONS section, with the default and the environment variable the help
shows, and offered by its bash completion, which must also leave the value of an option that takes one
alone (no option names offered there). Every key of orlenta.example.toml must have an entry in the
manual page's CONFIGURATION section and a row in the README's configuration table. The other way round,
what the manual page documents must exist: an option or key that is gone must leave the page too.

    check_manual_pages.py --orlenta BIN --feed BIN --source DIR
"""

import argparse
import re
import subprocess
import sys
from pathlib import Path

# A value name in CLI11's help: CONFIG, TEXT, UINT, FLOAT:POSITIVE, TEXT:FILE, CONFIG=orlenta.toml.
VALUE_NAME = re.compile(r"^[A-Z][A-Z0-9_]*(:[A-Z0-9_]+)*(=\S*)?$")


class Option:
    def __init__(self, names, takes_value, default, env):
        self.names = names  # e.g. ["-c", "--config"]
        self.takes_value = takes_value
        self.default = default
        self.env = env

    def __repr__(self):
        return ",".join(self.names)


def help_text(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        sys.exit(f"{' '.join(command)} exited with {result.returncode}: {result.stderr}")
    return result.stdout


def parse_help(text):
    """The options of a CLI11 help text, and the names of its subcommands."""
    options, commands = [], []
    section = None
    for line in text.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            section = line[:-1]
            continue
        if section == "Subcommands" and line.startswith("  ") and line.strip():
            commands.append(line.split()[0])
        if section != "Options" or not line.startswith("  -"):
            continue
        tokens = line.split()
        names = tokens[0].split(",")
        # A value name follows the names after one blank; the help text comes after a wider gap.
        follows = re.match(r"^\s+\S+ (\S+)", line)
        value = follows.group(1) if follows and VALUE_NAME.match(follows.group(1)) else None
        takes_value = value is not None and value != "REQUIRED"
        default = value.split("=", 1)[1] if value and "=" in value else None
        env = re.search(r"\(Env:(\w+)\)", line)
        options.append(Option(names, takes_value, default, env.group(1) if env else None))
    if not options:
        sys.exit(f"no options found in the help text:\n{text}")
    return options, commands


def man_sections(path):
    """The page's sections (.SH) as lists of lines, by name."""
    sections, current = {}, None
    for line in path.read_text().splitlines():
        match = re.match(r'^\.SH\s+"?([^"]+)"?\s*$', line)
        if match:
            current = match.group(1)
            sections[current] = []
        elif current:
            sections[current].append(line)
    return sections


def plain(roff):
    """A roff line with its escapes for '-' and its font changes undone."""
    return re.sub(r"\\f[A-Z]", "", roff.replace("\\-", "-"))


def tagged_entries(lines):
    """Each .TP entry: (subsection, tag line, body text), both as plain text."""
    entries, subsection = [], ""
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(".SS"):
            subsection = line[3:].strip().strip('"')
        if line.startswith(".TP") and i + 1 < len(lines):
            tag = plain(lines[i + 1])
            body = []
            i += 2
            while i < len(lines) and not re.match(r"^\.(TP|SS|SH|PP)\b", lines[i]):
                body.append(plain(lines[i]))
                i += 1
            entries.append((subsection, tag, "\n".join(body)))
            continue
        i += 1
    return entries


def tag_word(tag):
    """The first word a tag shows: `.BR id " (text)"` is "id", `.B ws` is "ws"."""
    words = tag.split()
    if words and words[0].startswith("."):
        words = words[1:]
    return words[0].strip('"') if words else ""


def options_in_tag(tag):
    return set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", tag))


def complete(script, words):
    """What the completion function of `script` offers for the last of `words` (the word being typed)."""
    function = re.search(r"complete -F (\w+)", script.read_text()).group(1)
    program = "\n".join([
        f"source {quote(str(script))}",
        "COMP_WORDS=(" + " ".join(quote(w) for w in words) + ")",
        f"COMP_CWORD={len(words) - 1}",
        f"{function}",
        'printf "%s\\n" "${COMPREPLY[@]}"',
    ])
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], capture_output=True, text=True,
                            timeout=30)
    if result.returncode != 0:
        sys.exit(f"the completion {script} failed: {result.stderr}")
    return [w for w in result.stdout.splitlines() if w]


def quote(word):
    return "'" + word.replace("'", "'\\''") + "'"


class Report:
    def __init__(self):
        self.faults = []

    def fault(self, text):
        self.faults.append(text)


def check_program(report, page, completion, program, options, command_words, subsection_for=None):
    """One program's (or one command's) options against its page's OPTIONS section and its completion."""
    sections = man_sections(page)
    entries = tagged_entries(sections.get("OPTIONS", []))
    if subsection_for is not None:
        entries = [e for e in entries if e[0] == "" or subsection_for in re.split(r"\W+", e[0])]
    documented = {}
    for _, tag, body in entries:
        for name in options_in_tag(tag):
            documented.setdefault(name, []).append(tag + "\n" + body)
    environment = set()
    for _, tag, _ in tagged_entries(sections.get("ENVIRONMENT", [])):
        environment |= set(re.findall(r"\b[A-Z][A-Z0-9_]+\b", tag))

    offered = set(complete(completion, command_words + [""]))
    offered |= set(complete(completion, command_words + ["-"]))
    for option in options:
        for name in option.names:
            if name not in documented:
                report.fault(f"{page.name}: {program} option {name} has no entry in OPTIONS")
            elif option.default and not any(option.default in text for text in documented[name]):
                report.fault(f"{page.name}: {program} option {name}: its default {option.default} is not in its entry")
            if name not in offered:
                report.fault(f"{completion.name}: {program} option {name} is not offered")
            after = complete(completion, command_words + [name, ""])
            if option.takes_value and any(w.startswith("-") for w in after):
                report.fault(f"{completion.name}: {program} option {name} takes a value, "
                             f"but option names are offered after it")
            if not option.takes_value and name.startswith("--") and not after:
                report.fault(f"{completion.name}: {program} option {name} takes no value, "
                             f"but nothing is offered after it")
        if option.env and option.env not in environment:
            report.fault(f"{page.name}: {program} option {option.names[-1]}: {option.env} is not in ENVIRONMENT")
    known = {name for option in options for name in option.names}
    for name in documented:
        if name not in known:
            report.fault(f"{page.name}: OPTIONS documents {name}, which {program} does not take")
    for word in offered:
        if word.startswith("-") and word not in known:
            report.fault(f"{completion.name}: offers {word}, which {program} does not take")


def example_keys(path):
    """section.key of every key in the example configuration, set or commented out."""
    keys, section = [], None
    for line in path.read_text().splitlines():
        match = re.match(r"^\[(\w+)\]", line)
        if match:
            section = match.group(1)
            continue
        match = re.match(r"^#?\s*(\w+)\s*=", line)
        if match and section:
            key = f"{section}.{match.group(1)}"
            if key not in keys:
                keys.append(key)
    if not keys:
        sys.exit(f"no keys found in {path}")
    return keys


def check_configuration(report, page, readme, example):
    keys = example_keys(example)
    documented = set()
    for subsection, tag, _ in tagged_entries(man_sections(page).get("CONFIGURATION", [])):
        section = subsection.strip("[]")
        documented.add(f"{section}.{tag_word(tag)}")
    in_readme = set(re.findall(r"`(\w+\.\w+)`", first_column(readme, "### Configuration file")))
    for key in keys:
        if key not in documented:
            report.fault(f"{page.name}: the key {key} of {example.name} has no entry in CONFIGURATION")
        if key not in in_readme:
            report.fault(f"{readme.name}: the key {key} of {example.name} has no row in the configuration table")
    for key in sorted(documented - set(keys)):
        report.fault(f"{page.name}: CONFIGURATION documents {key}, which {example.name} does not have")
    for key in sorted(in_readme - set(keys)):
        report.fault(f"{readme.name}: the configuration table has {key}, which {example.name} does not have")


def first_column(readme, heading):
    """The first column of the first table under a heading of the README."""
    text = readme.read_text()
    start = text.find("\n" + heading + "\n")
    if start < 0:
        sys.exit(f"{readme.name} has no heading {heading!r}")
    start = text.find("\n|", start)
    end = text.find("\n\n", start)
    rows = [line for line in text[start:end].splitlines() if line.startswith("|")][2:]
    return "\n".join(row.split("|")[1] for row in rows)


def check_readme_options(report, readme, options):
    listed = options_in_tag(first_column(readme, "### Command line"))
    for option in options:
        for name in option.names:
            if name not in listed:
                report.fault(f"{readme.name}: option {name} has no row in the command-line table")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--orlenta", required=True)
    parser.add_argument("--feed", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    source = Path(args.source)
    pages = source / "docs" / "man"
    completions = source / "packaging" / "bash-completion"
    report = Report()

    options, _ = parse_help(help_text([args.orlenta, "--help"]))
    check_program(report, pages / "orlenta.1", completions / "orlenta", "orlenta", options, ["orlenta"])
    check_readme_options(report, source / "README.md", options)
    check_configuration(report, pages / "orlenta.1", source / "README.md", source / "orlenta.example.toml")

    feed_options, commands = parse_help(help_text([args.feed, "--help"]))
    if not commands:
        report.fault("orlenta-feed --help lists no commands")
    feed_page = pages / "orlenta-feed.1"
    command_tags = {tag_word(tag) for _, tag, _ in tagged_entries(man_sections(feed_page).get("COMMANDS", []))}
    offered_commands = set(complete(completions / "orlenta-feed", ["orlenta-feed", ""]))
    for command in commands:
        if command not in command_tags:
            report.fault(f"{feed_page.name}: the command {command} has no entry in COMMANDS")
        if command not in offered_commands:
            report.fault(f"orlenta-feed: the command {command} is not offered by the completion")
        command_options, _ = parse_help(help_text([args.feed, command, "--help"]))
        check_program(report, feed_page, completions / "orlenta-feed", f"orlenta-feed {command}",
                      command_options, ["orlenta-feed", command], subsection_for=command)
    for name in ("-h", "--help"):
        if name not in {n for o in feed_options for n in o.names}:
            report.fault(f"orlenta-feed --help does not list {name}")

    for fault in report.faults:
        print(fault, file=sys.stderr)
    if report.faults:
        sys.exit(f"{len(report.faults)} faults")
    print(f"orlenta: {sum(len(o.names) for o in options)} option names, "
          f"{len(example_keys(source / 'orlenta.example.toml'))} configuration keys; "
          f"orlenta-feed: {len(commands)} commands; all documented and completed")


if __name__ == "__main__":
    main()
