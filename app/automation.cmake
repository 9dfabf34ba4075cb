# Sources of the program (relative to app/) and their tests.
set(TAMSEL_AUTOMATION_SOURCES)
