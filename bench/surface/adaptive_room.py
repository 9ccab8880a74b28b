#!/usr/bin/python3
"""The whole-scene adaptive mesh that bench_dual_marching_cubes --mesh wrote, against the recording's room.

    /usr/bin/python3 adaptive_room.py <mesh .obj (the dataset's world)> <recording folder> [--tol 0.05]
                                      [--before <another mesh of the same walk>]

Figures, one line each:
  - completeness: the share of the room surface the head path saw (room.obj sampled, kept where some
    dataset frame's depth sees the point within 2 cm) that lies within --tol of the mesh (of 2 million points
    spread over its triangles by area); with --before, the share of that surface within --tol of the
    other mesh and not of this one (what this mesh lost), and the reverse;
  - the distance of the mesh's vertices to the room (its sides and boxes): median and 90th percentile;
  - triangles with an edge longer than 0.3 m, the longest edge, and the median distance to the room of
    those triangles' vertices beside that of the other vertices.
"""
import argparse
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
from room_accuracy import dataset_frames, seen_mask  # noqa: E402
from room_check import room_distance  # noqa: E402


def read_obj(path):
    v, f = [], []
    with open(path) as obj:
        for line in obj:
            if line.startswith("v "):
                v.append([float(x) for x in line.split()[1:4]])
            elif line.startswith("f "):
                f.append([int(x.split("/")[0]) - 1 for x in line.split()[1:4]])
    return np.array(v, dtype=np.float64).reshape(-1, 3), np.array(f, dtype=np.int64).reshape(-1, 3)


def sample_surface(v, t, n):
    """n points spread over the triangles by area, the same points on every run."""
    rng = np.random.default_rng(1)
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1)
    pick = rng.choice(t.shape[0], size=n, p=area / area.sum())
    r1, r2 = np.sqrt(rng.random(n))[:, None], rng.random(n)[:, None]
    return (1 - r1) * a[pick] + r1 * (1 - r2) * b[pick] + r1 * r2 * c[pick]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mesh")
    ap.add_argument("recording")
    ap.add_argument("--tol", type=float, default=0.05)
    ap.add_argument("--before")
    a = ap.parse_args()
    import open3d as o3d
    o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Error)
    V, T = read_obj(a.mesh)
    if V.shape[0] == 0 or T.shape[0] == 0:
        sys.exit("adaptive_room: the mesh %s is empty" % a.mesh)
    gt = os.path.join(a.recording, "groundtruth")
    scene = json.load(open(os.path.join(gt, "scene.json")))
    standing = V * np.array([1.0, 1.0, -1.0])  # the dataset's world has z negated

    # Completeness over the seen room surface, with the room sampled in the dataset's world.
    rv, rt = read_obj(os.path.join(gt, "room.obj"))
    samples = sample_surface(rv, rt, 200000) * np.array([1.0, 1.0, -1.0])
    frames = dataset_frames(os.path.join(gt, "dataset"))
    seen_flags, _ = seen_mask(samples, frames)
    seen = samples[seen_flags]
    def distance_to(v, t):
        # The mesh sampled densely (a few millimetres apart) stands for the mesh itself.
        ours = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(sample_surface(v, t, max(2000000, 4 * t.shape[0]))))
        return np.asarray(o3d.geometry.PointCloud(o3d.utility.Vector3dVector(seen)).compute_point_cloud_distance(ours))

    dist = distance_to(V, T)
    print("completeness: %.2f %% of the room surface the path saw lies within %.0f cm of the mesh "
          "(%d of 200000 room points seen, %d frames)"
          % (100.0 * np.mean(dist < a.tol), 100 * a.tol, seen.shape[0], len(frames)))

    if a.before:
        other = distance_to(*read_obj(a.before)) < a.tol
        print("against %s: %.2f %% of the seen surface near it only (lost), %.2f %% near this mesh only (gained)"
              % (a.before, 100.0 * np.mean(other & (dist >= a.tol)), 100.0 * np.mean(~other & (dist < a.tol))))

    d = room_distance(standing, scene)
    print("mesh: %d vertices, %d triangles; vertex distance to the room median %.2f cm, 90th percentile %.2f cm"
          % (V.shape[0], T.shape[0], 100 * np.median(d), 100 * np.percentile(d, 90)))
    e = np.stack([np.linalg.norm(V[T[:, k]] - V[T[:, (k + 1) % 3]], axis=1) for k in range(3)], axis=1)
    longest = e.max(axis=1)
    long_t = longest > 0.3
    on_long = np.zeros(V.shape[0], dtype=bool)
    on_long[T[long_t].reshape(-1)] = True
    print("triangles with an edge over 0.3 m: %d, longest edge %.3f m; their vertices median %s off the room, "
          "the other vertices %.2f cm"
          % (int(long_t.sum()), float(longest.max()),
             ("%.2f cm" % (100 * np.median(d[on_long]))) if on_long.any() else "none",
             100 * np.median(d[~on_long])))


if __name__ == "__main__":
    main()
