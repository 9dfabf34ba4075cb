#!/usr/bin/env bash
# Fails on a straight apostrophe in a user sentence: the program's texts
# write the typographic one (’), as in "couldn’t", one way everywhere.
#
# A user sentence is any string literal of app/src or core/src (comments
# left out) that holds a letter, an apostrophe and a letter ("can't", "the
# server's"): the window's texts, and the failures and reasons that lower
# layers hand up into a sentence the user reads. Allowed to keep the straight
# apostrophe, as they must be, are only the literals that never reach the
# window:
#  - a line of a log: the arguments of update_log and automation_log, at any
#    depth (a fmt::format inside them too);
#  - anything in app/src/automation/: the automation's words go to its log
#    and to the scripts that drive the window, never into the window;
#  - a line for a terminal: the arguments of fprintf or fputs to stderr,
#    which are read in a terminal of any locale.
# Usage: scripts/check_texts.sh [file …], every source of app/src and
# core/src unless given.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# > 0)); then
  files=("$@")
else
  mapfile -t files < <(find app/src core/src -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
fi

found=$(perl -0777 -ne '
  next if $ARGV =~ m{^(?:\./)?app/src/automation/};
  our $text = $_;
  sub line_of { 1 + (substr($text, 0, $_[0]) =~ tr/\n//) }
  # The enclosing calls, as a stack of [name, position of "("].
  our @calls = ();
  our $log = qr/^(?:update_log|automation_log)$/;
  pos($text) = 0;
  while (pos($text) < length $text) {
    if ($text =~ /\G(?:\/\/[^\n]*|\/\*.*?\*\/)/gcs) { next }
    if ($text =~ /\G(?:u8|u|U|L)?R"([^(\s"]*)\((.*?)\)\1"/gcs) { check($2, pos($text)); next }
    if ($text =~ /\G(?:u8|u|U|L)?"((?:[^"\\\n]|\\.)*)"/gc) { check($1, pos($text)); next }
    if ($text =~ /\G\x27(?:\\[^\x27]{1,8}|[^\x27\\\n]{1,4})\x27/gc) { next }
    if ($text =~ /\G([A-Za-z_]\w*(?:::\w+)*)\s*\(/gc) { push @calls, [$1, pos($text)]; next }
    if ($text =~ /\G\(/gc) { push @calls, ["", pos($text)]; next }
    if ($text =~ /\G\)/gc) { pop @calls; next }
    if ($text =~ /\G;/gc) { @calls = (); next }
    $text =~ /\G(?:[A-Za-z_0-9]+|[^A-Za-z_0-9\/"\x27();]+|.)/gcs;
  }
  sub check {
    my ($literal, $end) = @_;
    return unless $literal =~ /[A-Za-z]\x27[A-Za-z]/;
    for my $call (@calls) {
      return if $call->[0] =~ $log;
      if ($call->[0] =~ /(?:^|::)(?:fprintf|fputs)$/) {
        # The call runs from its "(" to the ")" that closes it.
        my ($depth, $i) = (1, $call->[1]);
        while ($depth > 0 && $i < length $text) { my $c = substr($text, $i++, 1); $depth++ if $c eq "("; $depth-- if $c eq ")" }
        return if substr($text, $call->[1], $i - $call->[1]) =~ /\bstderr\b/;
      }
    }
    print "$ARGV:", line_of($end), ": \"$literal\"\n";
  }
' "${files[@]}")

if [[ -n $found ]]; then
  echo "User sentences with a straight apostrophe (write ’; the allowed places are listed in scripts/check_texts.sh):"
  printf '%s\n' "$found"
  exit 1
fi
echo "Texts: every user sentence in app/src and core/src writes the typographic apostrophe."
