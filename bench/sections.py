"""The titles of the table's sections."""

INSTRUCTIONS = "instructions per request (callgrind)"
WALL_TIME = "wall time per request (hyperfine, median, less the stdin wrapper)"
PEAK_RSS = "peak resident memory per request (/usr/bin/time)"
THROUGHPUT = "through lighttpd on one core (wrk, 16 connections)"
SIZES = "stripped size"
GROWTH = "registry: GetApiList as it grows"
PATTERNS = "registry: GetApiList by id pattern, 1 000 APIs with 255-byte ids"
LAZY_BINDING = "cost of -z now (release) against lazy binding"

