// The shared library is the static core linked whole; nothing of its own.
