#!/usr/bin/python3
"""The room a host exported against the recording maker's room.

    /usr/bin/python3 recon_room_accuracy.py <recording folder> <exported mesh (coordinate system 0)>
        [--mirrored <the same room exported in coordinate system 2>]

The mesh is read back by Open3D. Figures: the distance of its vertices to the room (its axis-aligned
boxes, scene.json), median and 90th percentile in cm; completeness: the share of the room surface that
the recording's path saw (room.obj sampled, kept where a frame's ground-truth depth sees the point) that
lies within 2 cm of the mesh. An export in coordinate system 0 lies in the standing space of the
recording; one in system 1 has z negated (--system 1), one in system 2 x and z (--mirrored compares
such an export with the system 0 one).
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "surface"))
from room_check import X0, Y0, H, W, room_distance, seen_in  # noqa: E402


def load_frames(rec, n):
    """The rectified left view's ground-truth depth with its camera pose, per frame (the colour is not
    needed here, and a PNG recording keeps it in another form than a raw one)."""
    scene = json.load(open(os.path.join(rec, "groundtruth", "scene.json")))
    rect = scene["rectified"]
    intr = (rect["focal"], rect["cx"] - X0, rect["cy"] - Y0)
    c2h = np.array(scene["camera_to_head"]["rect_left"], dtype=np.float64).reshape(4, 4)
    raw = np.fromfile(os.path.join(rec, "poses.bin"), dtype="<f4").reshape(-1, 3, 4)
    frames = []
    for i in range(min(n, raw.shape[0])):
        path = os.path.join(rec, "groundtruth", "rect_depth", "%06d.f32" % i)
        if not os.path.exists(path):
            break
        head = np.eye(4)
        head[:3, :] = raw[i]
        depth = np.fromfile(path, dtype="<f4").reshape(H, W)
        frames.append((head @ c2h, depth, None))
    return scene, intr, frames


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("recording")
    ap.add_argument("mesh")
    ap.add_argument("--mirrored")
    ap.add_argument("--frames", type=int, default=1000)
    ap.add_argument("--system", type=int, default=0, help="coordinate system of the mesh: 0, 1 (z negated) or 2")
    args = ap.parse_args()
    import open3d as o3d

    scene = json.load(open(os.path.join(args.recording, "groundtruth", "scene.json")))
    mesh = o3d.io.read_triangle_mesh(args.mesh, enable_post_processing=False)
    V = np.asarray(mesh.vertices)
    T = np.asarray(mesh.triangles)
    flip = {0: [1.0, 1.0, 1.0], 1: [1.0, 1.0, -1.0], 2: [-1.0, 1.0, -1.0]}[args.system]
    V = V * np.array(flip)
    mesh.vertices = o3d.utility.Vector3dVector(V)
    if V.shape[0] == 0 or T.shape[0] == 0:
        print("read back: no vertices or no triangles in %s" % args.mesh)
        return 1
    print("read back by Open3D: %d vertices, %d triangles" % (V.shape[0], T.shape[0]))
    d = room_distance(V, scene) * 100.0
    print("vertices to the room: median %.2f cm, 90th percentile %.2f cm, within 1 cm %.1f %%, within 3 cm %.1f %%" %
          (np.median(d), np.percentile(d, 90), 100.0 * np.mean(d < 1.0), 100.0 * np.mean(d < 3.0)))

    _, intr, frames = load_frames(args.recording, args.frames)
    room = o3d.io.read_triangle_mesh(os.path.join(args.recording, "groundtruth", "room.obj"))
    samples = np.asarray(room.sample_points_uniformly(300000).points)
    seenBy, _ = seen_in(samples, frames, intr)
    seen = samples[seenBy >= 0]
    ours = mesh.sample_points_uniformly(2000000)
    dist = np.asarray(o3d.geometry.PointCloud(o3d.utility.Vector3dVector(seen)).compute_point_cloud_distance(ours))
    print("completeness: %.1f %% of %d room points seen by the path's %d frames lie within 2 cm of the mesh" %
          (100.0 * np.mean(dist < 0.02), seen.shape[0], len(frames)))
    # The same over the points seen from at most 3 m (the reconstruction's integration distance).
    near = np.zeros(seen.shape[0], dtype=bool)
    for i in np.unique(seenBy[seenBy >= 0]):
        pose = frames[i][0]
        sel = seenBy[seenBy >= 0] == i
        q = seen[sel] - pose[:3, 3]
        z = q @ pose[:3, 2]
        near[sel] = z <= 3.0
    if near.any():
        print("completeness within 3 m of the camera that saw them: %.1f %% of %d points" %
              (100.0 * np.mean(dist[near] < 0.02), int(near.sum())))

    if args.mirrored:
        m = o3d.io.read_triangle_mesh(args.mirrored, enable_post_processing=False)
        W = np.asarray(m.vertices) * np.array([-1.0, 1.0, -1.0])
        a = np.array(sorted(map(tuple, np.round(V, 5))))
        b = np.array(sorted(map(tuple, np.round(W, 5))))
        same = a.shape == b.shape and np.allclose(a, b, atol=2e-5)
        print("system 2 export: %d vertices, %s the system 0 export with x and z negated" %
              (W.shape[0], "is" if same else "is NOT"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
