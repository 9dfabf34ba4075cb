# The desktop services (filled in by their developer).
