"""GPU image operations for video frames and still images."""
