#!/usr/bin/env bash
# Fails when a job's state is changed outside app/src/jobs/, the one owner of
# it (app/src/jobs/operations.h offers what the buttons, keys, scripts and the
# close do to a job). Read with comments and string literals blanked, in every
# source of app/src, core/src and bench/ outside app/src/jobs/:
#  - a JobState value assigned (`= JobState::…`, `= tamsel::JobState::…`);
#  - a member `state` assigned through `.` or `->`, whatever the value (an X
#    event's own `state` field, in xbutton, xkey, xmotion or xcrossing, is
#    not a job's);
#  - a JobState taken by a reference or pointer that may change it, or handed
#    to std::exchange or std::swap.
# Usage: scripts/check_job_state.sh [file…], every such source unless given.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# > 0)); then
  files=("$@")
else
  mapfile -t files < <(find app/src core/src bench -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) \
    -not -path 'app/src/jobs/*' | sort)
fi

found=$(perl -w - "${files[@]}" <<'PERL'
use strict;
my @problems;
for my $file (@ARGV) {
    open(my $in, '<', $file) or die "$file: $!";
    local $/;
    my $text = <$in>;
    close($in);
    # Comments and literals blanked, newlines kept, so that line numbers hold.
    $text =~ s{(/\*.*?\*/|//[^\n]*|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')}{my $t = $1; $t =~ tr/\n/ /c; $t}gse;
    my @rules = (
        [qr/(?<![=!<>])=(?!=)\s*(?:::)?(?:tamsel\s*::\s*)?JobState\s*::/, 'a JobState assigned'],
        [qr/(?<!xbutton|xmotion|xcrossing)(?<!xkey)(?:\.|->)\s*state\s*(?:[-+*\/|&^]?=)(?!=)/, 'a state member assigned'],
        [qr/(?<!const\s)(?<!const)\bJobState\s*[&*]/, 'a JobState that may be changed through a reference'],
        [qr/std\s*::\s*(?:exchange|swap)\s*\([^;]*\bstate\b/, 'a state exchanged'],
    );
    for my $rule (@rules) {
        my ($pattern, $what) = @$rule;
        while ($text =~ /$pattern/g) {
            my $line = 1 + (() = substr($text, 0, $-[0]) =~ /\n/g);
            push @problems, "$file:$line: $what outside app/src/jobs/; call app/src/jobs/operations.h";
        }
    }
}
print "$_\n" for @problems;
PERL
)
if [[ -n $found ]]; then
  echo "A job's state is changed outside app/src/jobs/:" >&2
  echo "$found" >&2
  exit 1
fi
