#!/usr/bin/python3
"""The peer of the scene-object grouping: Open3D's connected-triangle clustering over each label's
triangles of the bench's room (one OBJ per label, written by bench_scene_objects). Prints the seconds of
the clustering calls alone (loading excluded) and the cluster count, summed over the labels."""
import sys
import time

import open3d as o3d


def main():
    meshes = [o3d.io.read_triangle_mesh(path) for path in sys.argv[1:]]
    start = time.perf_counter()
    clusters = 0
    for mesh in meshes:
        ids, counts, _ = mesh.cluster_connected_triangles()
        clusters += len(counts)
    print(f"{time.perf_counter() - start:.6f} {clusters}")


if __name__ == "__main__":
    main()
