#!/usr/bin/env python3
"""Checks that the guides say what the tree does.

Reads the README and every guide under docs/guides/ and takes each command
of their shell blocks (and the commands quoted inline that start with one of
the tree's programs). A command that runs one of the tree's programs (a
program of the build, `build/...` or its bare name, or a script of the
source tree) must name one that exists: a target of the build, or a file of
the tree. Every long option it passes must be one that the program's
`--help` lists (stdout and stderr, whatever the exit status). Targets named
to `sh scripts/build.sh` or `cmake --build` must be targets of the build; in a
guide whose first block is its build command (`sh scripts/build.sh release
<targets>`), every file of build/ its commands name must be one that those
targets make.
Then every relative link of README.md and docs/ must reach a file (and, with
a fragment, a heading of it), and every docs/... path named in their text
must exist, and docs/README.md must link every file under docs/.

    guide_check.py --source <tree> --build <build folder> [--guide <file>]...

With --guide only the files given are read for commands (links are checked in
them too, relative to where they lie). Exit status 0 when everything holds, 1
with one line per finding otherwise.
"""

import argparse
import os
import re
import shlex
import signal
import subprocess
import sys
from pathlib import Path

HELP_TIMEOUT_S = 10
# Folders of the source tree whose files a guide may run or name.
TREE_PREFIXES = ("tools/", "tests/", "scripts/", "src/", "platform/", "cefsimple/",
                 "mirrorlink/", "peer/", "telvo-someip/", "src-gen/", "cmake/", "docs/")
SEPARATORS = {"&&", "||", "|", ";", "&", "(", ")"}
ENV_ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")
SUBCOMMAND = re.compile(r"^[a-z][a-z0-9-]*$")
LONG_OPTION = re.compile(r"--[A-Za-z0-9][A-Za-z0-9_.-]*")


def shell_blocks(text):
    """Yields (first line number, [lines]) of the indented and fenced code blocks."""
    lines = text.split("\n")
    i = 0
    previous_blank = True
    while i < len(lines):
        line = lines[i]
        if line.lstrip().startswith("```"):
            start = i + 1
            j = start
            while j < len(lines) and not lines[j].lstrip().startswith("```"):
                j += 1
            yield start + 1, lines[start:j]
            i = j + 1
            previous_blank = False
            continue
        if previous_blank and line.startswith("    ") and line.strip():
            start = i
            block = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                block.append(lines[i][4:])
                i += 1
            yield start + 1, block
            previous_blank = False
            continue
        previous_blank = not line.strip()
        i += 1


def inline_spans(text):
    """Yields (line number, code span) of each inline code span."""
    for number, line in enumerate(text.split("\n"), 1):
        if line.startswith("    "):
            continue
        for match in re.finditer(r"`([^`]+)`", line):
            yield number, match.group(1)


def logical_lines(block):
    """Joins continued lines; leaves out comments and here-document bodies."""
    out = []
    current = None
    heredoc_end = None
    for line_number, raw in block:
        if heredoc_end is not None:
            if raw.strip() == heredoc_end:
                heredoc_end = None
            continue
        stripped = raw.strip()
        if not stripped or stripped.startswith("#"):
            if current is not None and not current[1].endswith("\\"):
                out.append(current)
                current = None
            continue
        heredoc = re.search(r"<<-?\s*'?\"?([A-Za-z_]+)'?\"?", stripped)
        if heredoc:
            heredoc_end = heredoc.group(1)
        # A continuation: after a backslash, or an indented line of options
        # or of an optional part ("[--rate=<r>]").
        if current is not None and (current[1].endswith("\\")
                                    or stripped.startswith("[") or stripped.startswith("--")):
            current = (current[0], current[1].rstrip("\\").rstrip() + " " + stripped)
            continue
        if current is not None:
            out.append(current)
        current = (line_number, stripped)
    if current is not None:
        out.append(current)
    return [(n, l.rstrip("\\").rstrip()) for n, l in out]


def split_words(line):
    try:
        lexer = shlex.shlex(line, posix=True, punctuation_chars=";&|()")
        lexer.whitespace_split = True
        lexer.commenters = ""
        words = list(lexer)
    except ValueError:
        words = line.split()
    # A shell comment ends the command; "#" inside a word does not.
    for index, word in enumerate(words):
        if word.startswith("#"):
            return words[:index]
    return words


def simple_commands(words):
    command = []
    for word in words:
        if word in SEPARATORS:
            if command:
                yield command
            command = []
        else:
            command.append(word)
    if command:
        yield command


class Build:
    """What the build folder makes: its targets and the files they write."""

    def __init__(self, build_dir):
        self.dir = Path(build_dir)
        result = subprocess.run(["ninja", "-C", str(self.dir), "-t", "targets", "all"],
                                capture_output=True, text=True, check=True)
        self.outputs = set()
        self.executables = {}
        for line in result.stdout.splitlines():
            name, _, rule = line.rpartition(": ")
            if not name:
                continue
            self.outputs.add(name)
            if "EXECUTABLE_LINKER" in rule:
                self.executables.setdefault(os.path.basename(name), name)

    def is_target(self, name):
        return name in self.outputs

    def made_by(self, targets):
        """Every file building the targets makes or needs, order-only ones included."""
        known = [t for t in targets if t in self.outputs]
        if not known:
            return set()
        result = subprocess.run(["ninja", "-C", str(self.dir), "-t", "graph"] + known,
                                capture_output=True, text=True, check=True)
        return set(re.findall(r'\[label="([^"]+)"', result.stdout))


class Checker:
    def __init__(self, source, build, usage_pending=(), help_timeout=HELP_TIMEOUT_S):
        self.source = Path(source).resolve()
        self.help_timeout = help_timeout
        self.build = build
        self.usage_pending = set(usage_pending)
        self.notes = []
        self.findings = []
        self.help_texts = {}
        self.checked = {}

    def find(self, where, message):
        self.findings.append(f"{where}: {message}")

    # --- programs and their options --------------------------------------

    def help_text(self, argv):
        key = tuple(argv)
        if key not in self.help_texts:
            self.help_texts[key] = run_help(argv, self.source, self.help_timeout)
        return self.help_texts[key]

    def program_of(self, command, cwd):
        """(display name, argv prefix to run it, its arguments) or None."""
        words = list(command)
        while words and ENV_ASSIGNMENT.match(words[0]):
            words.pop(0)
        if not words:
            return None
        head = words[0]
        if head in ("sh", "bash") and len(words) > 1 and not words[1].startswith("-"):
            return self.tree_script(words[1], cwd, ["sh"], words[2:])
        if head.startswith("python3") or head == "python":
            if len(words) > 1 and not words[1].startswith("-"):
                return self.tree_script(words[1], cwd, [sys.executable], words[2:])
            return None
        if head.startswith("build/"):
            if head.endswith("/"):
                return None
            return ("build", head, words[1:])
        if head.startswith(TREE_PREFIXES) or head.startswith("./"):
            runner = [sys.executable] if head.endswith(".py") else []
            return self.tree_script(head, cwd, runner, words[1:])
        if head in self.build.executables:
            return ("build", "build/" + self.build.executables[head], words[1:])
        return None

    def tree_script(self, path, cwd, runner, args):
        full = (cwd / path).resolve()
        try:
            rel = full.relative_to(self.source)
        except ValueError:
            return None
        if not str(rel).startswith(TREE_PREFIXES):
            return None
        return ("tree", str(rel), args, runner)

    def check_command(self, where, command, cwd):
        if command and command[0] == "cd" and len(command) > 1:
            return cwd / command[1]
        self.check_build_targets(where, command)
        for word in command:
            self.check_named_path(where, word.split("=", 1)[-1], cwd)
        program = self.program_of(command, cwd)
        if program is None:
            return cwd
        if program[0] == "build":
            _, path, args = program
            rel = path[len("build/"):]
            if not self.build.is_target(rel):
                self.find(where, f"{path}: no such program in the build")
                return cwd
            argv = [str(self.build.dir / rel)]
            name = path
        else:
            _, rel, args, runner = program
            if not (self.source / rel).is_file():
                self.find(where, f"{rel}: no such script in the tree")
                return cwd
            argv = runner + [str(self.source / rel)]
            name = rel
        options = long_options(args)
        if not options:
            return cwd
        if not Path(argv[-1]).exists():
            self.find(where, f"{name} is not built: its --help cannot be read")
            return cwd
        if name in self.usage_pending:
            self.check_pending(name, argv)
            return cwd
        listed = set(LONG_OPTION.findall(self.help_text(argv)))
        # A program of subcommands ("ml_phone.py connect --apps 25") lists
        # a subcommand's options under its own --help.
        if not set(options) <= listed and args and SUBCOMMAND.match(args[0]):
            listed |= set(LONG_OPTION.findall(self.help_text(argv + [args[0]])))
        for option in options:
            self.checked.setdefault(name, set()).add(option)
            if option not in listed:
                self.find(where, f"{name}: its --help does not list {option}")
        return cwd

    def check_pending(self, name, argv):
        """A program named to wait for its usage: its options are not checked."""
        note = f"{name}: options not checked, its --help prints no usage yet"
        if LONG_OPTION.findall(self.help_text(argv)):
            note = f"{name} now prints a usage: take it off --usage-pending"
        if note not in self.notes:
            self.notes.append(note)

    def check_build_targets(self, where, command):
        words = [w for w in command if not ENV_ASSIGNMENT.match(w)]
        targets = []
        if len(words) >= 2 and words[0] == "sh" and words[1] == "scripts/build.sh":
            targets = words[3:]
        elif len(words) >= 2 and words[:2] == ["cmake", "--build"] and "--target" in words:
            targets = words[words.index("--target") + 1:]
        for target in targets:
            if target.startswith("<") or target.startswith("-"):
                continue
            if not self.build.is_target(target):
                self.find(where, f"build target {target}: no such target")

    def check_built_by(self, where, words, built):
        command, made = built
        for word in words:
            path = word.split("=", 1)[-1]
            if not path.startswith("build/") or re.search(r"[<>*?$\[\]{}]|\.\.\.", path):
                continue
            rel = path[len("build/"):]
            if self.build.is_target(rel) and rel not in made:
                self.find(where, f"{path}: not made by the guide's build command ({command})")

    def check_named_path(self, where, word, cwd):
        """A path of the source tree or of the build a command names must be there."""
        if re.search(r"[<>*?$\[\]{}]|\.\.\.", word):
            return
        if word.startswith("build/") and len(word) > len("build/"):
            if not self.build.is_target(word[len("build/"):].rstrip("/")) \
                    and not (self.build.dir / word[len("build/"):]).is_dir():
                self.find(where, f"{word}: the build makes no such file")
            return
        if not word.startswith(TREE_PREFIXES):
            return
        if not (cwd / word).exists() and not (self.source / word).exists():
            self.find(where, f"{word}: no such file in the tree")

    def check_guide(self, path):
        text = path.read_text()
        shown = display(path, self.source)
        built = None
        for index, (first, block) in enumerate(shell_blocks(text)):
            numbered = [(first + k, line) for k, line in enumerate(block)]
            for number, line in logical_lines(numbered):
                cwd = self.source
                words = split_words(line)
                if index == 0 and built is None and words[:3] == ["sh", "scripts/build.sh", "release"]:
                    # The guide's own build command, at its top: what it builds
                    # is all the guide's commands may take from build/.
                    built = (" ".join(words), self.build.made_by(words[3:]))
                elif built is not None:
                    self.check_built_by(f"{shown}:{number}", words, built)
                for command in simple_commands(words):
                    cwd = self.check_command(f"{shown}:{number}", command, cwd)
        for number, span in inline_spans(text):
            words = split_words(span)
            if not words:
                continue
            if words[0] == "sh" or words[0].startswith("build/") or words[0] in self.build.executables:
                for command in simple_commands(words):
                    self.check_command(f"{shown}:{number}", command, self.source)

    # --- links -----------------------------------------------------------

    def check_links(self, path):
        text = path.read_text()
        shown = display(path, self.source)
        for number, line in enumerate(text.split("\n"), 1):
            for match in re.finditer(r"\[[^\]]*\]\(([^)\s]+)\)", line):
                target = match.group(1)
                if re.match(r"^[a-z]+:", target):
                    continue
                file_part, _, fragment = target.partition("#")
                resolved = (path.parent / file_part).resolve() if file_part else path
                if not resolved.exists():
                    self.find(f"{shown}:{number}", f"link {target}: no such file")
                    continue
                if fragment and resolved.suffix == ".md" and fragment not in anchors(resolved):
                    self.find(f"{shown}:{number}", f"link {target}: no such heading")
            for match in re.finditer(r"(?<![\w/.-])(docs/[\w./-]*\w\.md)", line):
                if not (self.source / match.group(1)).exists():
                    self.find(f"{shown}:{number}", f"{match.group(1)}: no such file")


    def check_map(self, docs):
        """docs/README.md links every file under docs/."""
        index = docs / "README.md"
        if not index.exists():
            self.find(display(docs, self.source), "no README.md: the map of docs/ is missing")
            return
        mapped = set()
        for match in re.finditer(r"\[[^\]]*\]\(([^)#\s]+)[^)]*\)", index.read_text()):
            mapped.add((index.parent / match.group(1)).resolve())
        for path in sorted(docs.rglob("*")):
            if path.is_file() and path.resolve() not in mapped:
                self.find(display(index, self.source), f"{display(path, self.source)} is not in the map")


def long_options(args):
    options = []
    for word in args:
        if word == "--":
            break
        word = word.strip("[]'\"")
        match = re.match(r"^(--[A-Za-z0-9][A-Za-z0-9_.-]*)", word)
        if match:
            options.append(match.group(1))
    return options


def run_help(argv, cwd, timeout):
    """The usage a program prints for --help, on stdout or stderr.

    Bounded, in a process group of its own that is ended afterwards: a
    program that takes --help for something else and starts its service
    must not outlive the check.
    """
    try:
        process = subprocess.Popen(argv + ["--help"], cwd=cwd, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   start_new_session=True)
    except OSError as error:
        return f"(cannot run: {error})"
    try:
        output, _ = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return output.decode(errors="replace")


def anchors(path):
    """GitHub's anchors of a Markdown file's headings."""
    found = set()
    in_fence = False
    for line in path.read_text().split("\n"):
        if line.lstrip().startswith("```"):
            in_fence = not in_fence
        if in_fence or not re.match(r"^#{1,6} ", line):
            continue
        heading = line.lstrip("#").strip().lower()
        slug = re.sub(r"[^\w\- ]", "", heading).replace(" ", "-")
        base, n = slug, 1
        while slug in found:
            slug = f"{base}-{n}"
            n += 1
        found.add(slug)
    return found


def display(path, source):
    try:
        return str(path.resolve().relative_to(source))
    except ValueError:
        return str(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--guide", action="append", default=[],
                        help="a file to read instead of the README and docs/guides/ (repeatable)")
    parser.add_argument("--usage-pending", action="append", default=[], metavar="PROGRAM",
                        help="a program (as the guides name it) whose --help prints no usage yet:"
                             " its options are not checked (repeatable)")
    parser.add_argument("--help-timeout", type=float, default=HELP_TIMEOUT_S, metavar="SECONDS",
                        help=f"how long a program's --help may run (default {HELP_TIMEOUT_S})")
    parser.add_argument("--verbose", action="store_true", help="list each program's options checked")
    args = parser.parse_args()

    checker = Checker(args.source, Build(args.build), args.usage_pending, args.help_timeout)
    source = checker.source
    if args.guide:
        guides = [Path(g) for g in args.guide]
        linked = guides
    else:
        guides = [source / "README.md"] + sorted((source / "docs" / "guides").glob("*.md"))
        linked = [source / "README.md"] + sorted((source / "docs").rglob("*.md"))
    for guide in guides:
        checker.check_guide(guide)
    for doc in linked:
        checker.check_links(doc)
    if not args.guide:
        checker.check_map(source / "docs")

    if args.verbose:
        for name in sorted(checker.checked):
            print(f"{name}: {' '.join(sorted(checker.checked[name]))}")
    for note in checker.notes:
        print(f"note: {note}")
    for finding in checker.findings:
        print(finding)
    print(f"guide_check: {len(guides)} guides, {len(linked)} files' links, "
          f"{len(checker.findings)} findings")
    return 1 if checker.findings else 0


if __name__ == "__main__":
    sys.exit(main())
