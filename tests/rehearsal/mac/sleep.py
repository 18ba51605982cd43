"""sleep(1) on the rehearsal's clock: the pause is recorded, and no time
passes, so that retries with pauses are rehearsed at once."""

import sys


def main(args):
    if len(args) != 1:
        print("usage: sleep number[unit]", file=sys.stderr)
        return 1
    try:
        float(args[0].rstrip("smhd"))
    except ValueError:
        print("sleep: invalid time interval: %s" % args[0], file=sys.stderr)
        return 1
    return 0
