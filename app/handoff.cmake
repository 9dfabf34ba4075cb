# The single-instance hand-over (filled in by its developer).
