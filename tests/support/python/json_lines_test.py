"""headunit_e2e.json_lines against a writer that appends each record in two
writes, as a log written through a buffer does at the buffer's end (here in
the middle of the record, which is sometimes inside a character): every poll
returns whole records, in order, and never a half of one."""

import json
import os
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headunit_e2e  # noqa: E402

RECORDS = 3000


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "log.jsonl")
        open(path, "w").close()
        done = threading.Event()

        def writer():
            fd = os.open(path, os.O_WRONLY | os.O_APPEND)
            try:
                for n in range(RECORDS):
                    record = {"n": n, "text": "\u00e9" * (n % 100)}
                    line = (json.dumps(record, ensure_ascii=False) + "\n").encode()
                    os.write(fd, line[:len(line) // 2])
                    os.write(fd, line[len(line) // 2:])
            finally:
                os.close(fd)
                done.set()

        thread = threading.Thread(target=writer)
        thread.start()
        polls = 0
        while not done.is_set() or polls == 0:
            numbers = [record["n"] for record in headunit_e2e.json_lines(path)]
            if numbers != list(range(len(numbers))):
                sys.exit("records out of order or lost: %r..." % numbers[:10])
            polls += 1
        thread.join()
        numbers = [record["n"] for record in headunit_e2e.json_lines(path)]
        if numbers != list(range(RECORDS)):
            sys.exit("the finished log reads as %d records, not %d" % (len(numbers), RECORDS))
        print("json_lines: %d polls during the writes, every one whole" % polls)


if __name__ == "__main__":
    main()
