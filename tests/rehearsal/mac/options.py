"""BSD getopt, as Apple's tools parse their options: options first, the first
operand ends them, "--" ends them too."""


class UsageError(Exception):
    pass


def getopt(args, optstring):
    """(options as [(letter, value)], operands). optstring: "d:hs", as getopt(3) takes it."""
    found = []
    index = 0
    while index < len(args):
        arg = args[index]
        if arg == "--":
            index += 1
            break
        if not arg.startswith("-") or arg == "-":
            break
        letters = arg[1:]
        position = 0
        while position < len(letters):
            letter = letters[position]
            at = optstring.find(letter)
            if at < 0 or letter == ":":
                raise UsageError("illegal option -- %s" % letter)
            if at + 1 < len(optstring) and optstring[at + 1] == ":":
                value = letters[position + 1:]
                if not value:
                    index += 1
                    if index >= len(args):
                        raise UsageError("option requires an argument -- %s" % letter)
                    value = args[index]
                found.append((letter, value))
                break
            found.append((letter, None))
            position += 1
        index += 1
    return found, args[index:]
