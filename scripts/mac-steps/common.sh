# Sourced by every step script: how a step says why it failed and how it hands
# a value on to the later steps of its job. POSIX sh: a hosted Mac runs these
# scripts with /bin/sh, which is bash 3.2 in its POSIX mode.

# Says what went wrong: an error annotation on GitHub, a plain line by hand.
report() {
  if [ -n "${GITHUB_ACTIONS:-}" ]; then
    printf '::error::%s\n' "$*"
  else
    printf 'error: %s\n' "$*" >&2
  fi
}

# Ends the step with its own message.
fail() {
  report "$*"
  exit 1
}

# The line that exports NAME as value, for a maintainer running steps by hand.
export_line() {
  printf "export %s='%s'\n" "$1" "$(printf '%s' "$2" | sed "s/'/'\\\\''/g")"
}

# hand_on <NAME> <value>: sets NAME for the job's later steps (GITHUB_ENV);
# by hand, prints the line to export instead.
hand_on() {
  if [ -n "${GITHUB_ENV:-}" ]; then
    printf '%s=%s\n' "$1" "$2" >>"$GITHUB_ENV"
  else
    export_line "$1" "$2"
  fi
}

# give_output <name> <value>: this step's output (steps.<id>.outputs.<name>),
# which the workflow hands to later steps as NAME; by hand, prints the line
# that exports NAME.
give_output() {
  if [ -n "${GITHUB_OUTPUT:-}" ]; then
    printf '%s=%s\n' "$1" "$2" >>"$GITHUB_OUTPUT"
  else
    export_line "$(printf '%s' "$1" | tr '[:lower:]' '[:upper:]')" "$2"
  fi
}

# The version that CMakeLists.txt gives the project.
project_version() {
  sed -n 's/^project(Lumivarde VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt
}

# node_lock <key>: the value that cmake/node-release.lock gives <key>.
node_lock() {
  sed -n "s/^$1=//p" cmake/node-release.lock
}
