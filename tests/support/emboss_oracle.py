"""The emboss filter computed with numpy, apart from the library: the oracle
that the Python checks hold its outputs to."""
import numpy as np

KERNEL = np.array([[-2, -1, 0], [-1, 1, 1], [0, 1, 2]], dtype=np.int32)


def emboss(rgb):
    """3x3 emboss of an H x W x 3 array, edges repeated, plus 128, clamped."""
    padded = np.pad(rgb.astype(np.int32), ((1, 1), (1, 1), (0, 0)), mode="edge")
    height, width = rgb.shape[:2]
    total = np.full(rgb.shape, 128, dtype=np.int32)
    for r in range(3):
        for c in range(3):
            total += KERNEL[r, c] * padded[r:r + height, c:c + width]
    return np.clip(total, 0, 255).astype(np.uint8)
