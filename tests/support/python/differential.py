"""What the differential checks share: a probe program that answers each
line of its standard input with one line, and the closing report."""

import subprocess


def ask_probe(command, lines, env=None):
    """Runs `command` with `lines` on its standard input and returns its
    answer lines, or None, with the reason printed, when it did not answer
    every line."""
    answer = subprocess.run(command, input="\n".join(lines) + "\n", capture_output=True, text=True, check=True,
                            env=env)
    got = answer.stdout.splitlines()
    if len(got) != len(lines):
        print("the probe answered %d of %d lines; stderr:\n%s" % (len(got), len(lines), answer.stderr[-2000:]))
        return None
    return got


def report(summary, differences, shown=20):
    """Prints the summary and the first differences; the exit status."""
    print("%s, %d differences" % (summary, len(differences)))
    for difference in differences[:shown]:
        print(difference)
    return 1 if differences else 0
