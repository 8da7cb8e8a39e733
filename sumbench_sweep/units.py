"""Sizes as a reader reads them."""


def matrix_bytes(n):
    return 4 * n * n


def human(size):
    for unit, scale in [("GiB", 1024 ** 3), ("MiB", 1024 ** 2), ("KiB", 1024)]:
        if size >= scale:
            return f"{size / scale:.4g} {unit}"
    return f"{size} B"


def level(n, caches):
    """The smallest cache that holds the n x n matrix, as the caches are
    reported, or RAM."""
    return next((name for name, capacity in caches if matrix_bytes(n) <= capacity), "RAM")


def far_beyond(caches):
    """The bytes beyond which a matrix is on the memory side: L2's, or 0
    where the caches do not say."""
    return next((size for name, size in caches if name == "L2"), 0)


def on_memory_side(n, beyond):
    """Whether a matrix at n lies beyond far_beyond's bytes: where the probe
    of the memory side judges its runs, and lines can come late."""
    return matrix_bytes(n) > beyond
