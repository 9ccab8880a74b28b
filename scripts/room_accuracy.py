#!/usr/bin/python3
"""The exported room against the recording's ground truth (tools/README.md), for scripts/demo.sh.

    /usr/bin/python3 scripts/room_accuracy.py <exported mesh .obj or .ply> <recording folder>

Needs groundtruth/scene.json, groundtruth/room.obj and the depth and poses of groundtruth/dataset/.
Prints, one line each:
  - the mesh read back (vertices, triangles);
  - the distance of the mesh's vertices to the room (its sides and boxes): median and 90th percentile, cm;
  - completeness: the share of the room surface the head path saw (room points that some dataset frame's
    depth sees within 2 cm) that lies within 2 cm of the mesh; then the same over the part of it seen from
    3 m or nearer, the reconstruction's default depth range.
The mesh is an export in coordinate system 0 (reconstruction command 5): the recording's standing space.
Exits 1 with a message when a file is missing or the mesh is empty.
"""
import json
import os
import sys

import numpy as np

# The room's distance field (its sides and axis-aligned boxes), shared with the surface benchmark.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "surface"))
from room_check import room_distance  # noqa: E402

W, H, F, CX, CY = 640, 480, 525.0, 320.0, 240.0


def fail(message):
    print("room_accuracy: " + message, file=sys.stderr)
    sys.exit(1)


def dataset_frames(folder):
    import open3d as o3d
    frames = []
    i = 0
    while True:
        pose_path = os.path.join(folder, "frame-%06d.pose.txt" % i)
        depth_path = os.path.join(folder, "frame-%06d.depth.png" % i)
        if not os.path.exists(pose_path) or not os.path.exists(depth_path):
            break
        pose = np.loadtxt(pose_path).reshape(4, 4)
        depth = np.asarray(o3d.io.read_image(depth_path)).astype(np.float64) / 1000.0
        frames.append((pose, depth))
        i += 1
    return frames


def seen_mask(points_world, frames, tol=0.02):
    """Points of the dataset's world that some frame's depth sees within tol, and the depth of the nearest
    frame that sees each (infinite where none does)."""
    seen = np.zeros(points_world.shape[0], dtype=bool)
    nearest = np.full(points_world.shape[0], np.inf)
    for pose, depth in frames:
        w2c = np.linalg.inv(pose)
        q = points_world @ w2c[:3, :3].T + w2c[:3, 3]
        z = q[:, 2]
        with np.errstate(divide="ignore", invalid="ignore"):
            u = np.round(F * q[:, 0] / z + CX).astype(np.int64)
            v = np.round(CY - F * q[:, 1] / z).astype(np.int64)
        ok = (z > 0.05) & (u >= 0) & (v >= 0) & (u < W) & (v < H)
        d = np.zeros_like(z)
        d[ok] = depth[v[ok], u[ok]]
        hit = ok & (d > 0) & (np.abs(d - z) < tol)
        seen |= hit
        nearest[hit] = np.minimum(nearest[hit], z[hit])
    return seen, nearest


def main():
    if len(sys.argv) != 3:
        fail("usage: room_accuracy.py <mesh .obj|.ply> <recording folder>")
    mesh_path, recording = sys.argv[1], sys.argv[2]
    gt = os.path.join(recording, "groundtruth")
    for need in ("scene.json", "room.obj", "dataset"):
        if not os.path.exists(os.path.join(gt, need)):
            fail("the recording has no groundtruth/%s (make it with the recording maker's ground truth)" % need)
    if not os.path.exists(mesh_path):
        fail("no exported mesh at " + mesh_path)
    try:
        import open3d as o3d
    except ImportError:
        fail("Open3D is missing for /usr/bin/python3 (scripts/install-deps.sh installs python3-open3d)")
    o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Error)
    mesh = o3d.io.read_triangle_mesh(mesh_path, enable_post_processing=False)
    V = np.asarray(mesh.vertices)
    T = np.asarray(mesh.triangles)
    if V.shape[0] == 0 or T.shape[0] == 0:
        fail("the exported mesh %s reads back empty (%d vertices, %d triangles)" % (mesh_path, V.shape[0], T.shape[0]))
    print("mesh read back: %d vertices, %d triangles" % (V.shape[0], T.shape[0]))

    scene = json.load(open(os.path.join(gt, "scene.json")))
    d = room_distance(V, scene) * 100.0
    print("distance to the room: median %.2f cm, 90th percentile %.2f cm" % (np.median(d), np.percentile(d, 90)))

    # Completeness, in the dataset's world (the standing space with z negated).
    room = o3d.io.read_triangle_mesh(os.path.join(gt, "room.obj"))
    samples = np.asarray(room.sample_points_uniformly(200000).points)
    frames = dataset_frames(os.path.join(gt, "dataset"))
    if not frames:
        fail("groundtruth/dataset holds no frames with depth and pose")
    seen_flags, nearest = seen_mask(samples * np.array([1.0, 1.0, -1.0]), frames)
    seen = samples[seen_flags]
    if seen.shape[0] == 0:
        fail("no room point is seen by the dataset's frames")
    ours = mesh.sample_points_uniformly(max(1000000, 4 * T.shape[0]))
    dist = np.asarray(o3d.geometry.PointCloud(o3d.utility.Vector3dVector(seen)).compute_point_cloud_distance(ours))
    print("completeness: %.1f %% of the room surface the path saw lies within 2 cm of the mesh (%d points, %d frames)"
          % (100.0 * np.mean(dist < 0.02), seen.shape[0], len(frames)))
    # The reconstruction's default depth range ends at 3 m: surface seen only from farther is never fused.
    near = nearest[seen_flags] <= 3.0
    if np.any(near):
        print("completeness within 3 m: %.1f %% of the %.1f %% of that surface seen from 3 m or nearer lies within 2 cm"
              % (100.0 * np.mean(dist[near] < 0.02), 100.0 * np.mean(near)))


if __name__ == "__main__":
    main()
