#!/usr/bin/python3
"""The exported room against the recording's room, surface by surface.

    /usr/bin/python3 room_breakdown.py <recording folder> <mesh (coordinate system 0)> [--system 0|1|2]

For each side of the room (floor, ceiling, the four walls) and each box of scene.json:
  - the mesh's vertices nearest to it: how many, median and 90th percentile of their signed distance in
    cm (positive in the free space: in front of a side, outside a box; negative behind a wall or inside
    a box), the 90th percentile of its size, and the share more than 2 cm behind ("behind");
  - completeness: the share of its surface seen by the path (room.obj sampled, kept where a frame's
    ground-truth depth sees the point within 2 cm) that lies within 2, 5 and 10 cm of the mesh.
Then the share of the seen surface whose nearest view is at most 3 m deep (what the integration distance
keeps) and the completeness there and beyond. Then the whole mesh aligned to the room by Open3D's point-to-plane ICP (start: identity, 10 cm
correspondences): the transform's translation (cm) and rotation (degrees); a rigid fault of the export
shows as a transform of a few cm or a degree, a per-surface or scattered error as nearly none.
The seen surface comes from groundtruth/rect_depth (the depth window's camera) when the recording has
it, else from groundtruth/dataset.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "surface"))
from room_check import box_distance  # noqa: E402


def read_room_obj(path):
    """Vertices, triangles and the group name of each triangle."""
    verts, tris, groups = [], [], []
    group = ""
    for line in open(path):
        if line.startswith("v "):
            verts.append([float(x) for x in line.split()[1:4]])
        elif line.startswith("g "):
            group = line.split()[1]
        elif line.startswith("f "):
            idx = [int(t.split("/")[0]) - 1 for t in line.split()[1:]]
            for k in range(1, len(idx) - 1):
                tris.append([idx[0], idx[k], idx[k + 1]])
                groups.append(group)
    return np.array(verts), np.array(tris), np.array(groups)


def sample(verts, tris, groups, n, rng):
    a, b, c = verts[tris[:, 0]], verts[tris[:, 1]], verts[tris[:, 2]]
    area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1)
    pick = rng.choice(len(tris), size=n, p=area / area.sum())
    r1, r2 = rng.random(n), rng.random(n)
    s = np.sqrt(r1)
    p = (1 - s)[:, None] * a[pick] + (s * (1 - r2))[:, None] * b[pick] + (s * r2)[:, None] * c[pick]
    return p, groups[pick]


def seen_points(rec, points):
    """Points of the standing space that some frame's ground-truth depth sees within 2 cm."""
    gt = os.path.join(rec, "groundtruth")
    seen = np.zeros(points.shape[0], dtype=bool)
    nearest = np.full(points.shape[0], np.inf)  # depth of the nearest view that sees the point
    if os.path.isdir(os.path.join(gt, "rect_depth")):
        scene = json.load(open(os.path.join(gt, "scene.json")))
        rect = scene["rectified"]
        win = scene["depth_window"]
        f, cx, cy = rect["focal"], rect["cx"] - win["x"], rect["cy"] - win["y"]
        W, H = win["width"], win["height"]
        c2h = np.array(scene["camera_to_head"]["rect_left"], dtype=np.float64).reshape(4, 4)
        raw = np.fromfile(os.path.join(rec, "poses.bin"), dtype="<f4").reshape(-1, 3, 4)
        for i in range(raw.shape[0]):
            path = os.path.join(gt, "rect_depth", "%06d.f32" % i)
            if not os.path.exists(path):
                break
            head = np.eye(4)
            head[:3, :] = raw[i]
            pose = head @ c2h  # camera x right, y down, z forward
            depth = np.fromfile(path, dtype="<f4").reshape(H, W)
            w2c = np.linalg.inv(pose)
            q = points @ w2c[:3, :3].T + w2c[:3, 3]
            z = q[:, 2]
            with np.errstate(divide="ignore", invalid="ignore"):
                u = np.round(f * q[:, 0] / z + cx).astype(np.int64)
                v = np.round(f * q[:, 1] / z + cy).astype(np.int64)
            ok = (z > 0.05) & (u >= 0) & (v >= 0) & (u < W) & (v < H)
            d = np.zeros_like(z)
            d[ok] = depth[v[ok], u[ok]]
            s = ok & (d > 0) & (np.abs(d - z) < 0.02)
            seen |= s
            nearest[s] = np.minimum(nearest[s], z[s])
        return seen, nearest, "rect_depth"
    import open3d as o3d
    folder = os.path.join(gt, "dataset")
    i = 0
    flip = points * np.array([1.0, 1.0, -1.0])
    while os.path.exists(os.path.join(folder, "frame-%06d.pose.txt" % i)):
        pose = np.loadtxt(os.path.join(folder, "frame-%06d.pose.txt" % i)).reshape(4, 4)
        depth = np.asarray(o3d.io.read_image(os.path.join(folder, "frame-%06d.depth.png" % i))) / 1000.0
        w2c = np.linalg.inv(pose)
        q = flip @ w2c[:3, :3].T + w2c[:3, 3]
        z = q[:, 2]
        with np.errstate(divide="ignore", invalid="ignore"):
            u = np.round(525.0 * q[:, 0] / z + 320.0).astype(np.int64)
            v = np.round(240.0 - 525.0 * q[:, 1] / z).astype(np.int64)
        ok = (z > 0.05) & (u >= 0) & (v >= 0) & (u < 640) & (v < 480)
        d = np.zeros_like(z)
        d[ok] = depth[v[ok], u[ok]]
        s = ok & (d > 0) & (np.abs(d - z) < 0.02)
        seen |= s
        nearest[s] = np.minimum(nearest[s], z[s])
        i += 1
    return seen, nearest, "dataset"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("recording")
    ap.add_argument("mesh")
    ap.add_argument("--system", type=int, default=0)
    args = ap.parse_args()
    import open3d as o3d
    o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Error)
    rng = np.random.default_rng(1)

    scene = json.load(open(os.path.join(args.recording, "groundtruth", "scene.json")))
    mesh = o3d.io.read_triangle_mesh(args.mesh, enable_post_processing=False)
    flip = {0: [1.0, 1.0, 1.0], 1: [1.0, 1.0, -1.0], 2: [-1.0, 1.0, -1.0]}[args.system]
    V = np.asarray(mesh.vertices) * np.array(flip)
    mesh.vertices = o3d.utility.Vector3dVector(V)
    if V.shape[0] == 0:
        print("no vertices in %s" % args.mesh)
        return 1

    # Signed distance of each vertex to each surface; each vertex goes to its nearest surface.
    room = scene["room"]
    lo, hi = np.array(room["min"]), np.array(room["max"])
    names, signed = [], []
    for axis, side in ((1, "floor"), (1, "ceiling"), (0, "wall_west"), (0, "wall_east"), (2, "wall_north"),
                       (2, "wall_south")):
        low = side in ("floor", "wall_west", "wall_north")
        names.append(side)
        signed.append(V[:, axis] - lo[axis] if low else hi[axis] - V[:, axis])
    for b in room["boxes"]:
        bl, bh = np.array(b["min"]), np.array(b["max"])
        q = np.maximum(bl - V, V - bh)
        outside = np.linalg.norm(np.maximum(q, 0.0), axis=1)
        inside = np.minimum(np.max(q, axis=1), 0.0)
        names.append(b["name"])
        signed.append(outside + inside)
    signed = np.array(signed)
    # A wall's plane runs on beyond the room: the distance to a side counts its extent (the room's box).
    unsigned = np.abs(signed.copy())
    for k in range(6):
        axis = (1, 1, 0, 0, 2, 2)[k]
        others = [a for a in range(3) if a != axis]
        out = np.zeros(V.shape[0])
        for a in others:
            out = np.maximum(out, np.maximum(lo[a] - V[:, a], V[:, a] - hi[a]))
        unsigned[k] = np.sqrt(unsigned[k] ** 2 + np.maximum(out, 0.0) ** 2)
    nearest = np.argmin(unsigned, axis=0)
    sd = signed[nearest, np.arange(V.shape[0])] * 100.0
    inside_room = np.all((V >= lo) & (V <= hi), axis=1)

    verts, tris, groups = read_room_obj(os.path.join(args.recording, "groundtruth", "room.obj"))
    pts, pgroup = sample(verts, tris, groups, 300000, rng)
    seen, nearestView, source = seen_points(args.recording, pts)
    ours = mesh.sample_points_uniformly(max(2000000, 4 * len(mesh.triangles)))
    dist = np.asarray(o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts[seen])).compute_point_cloud_distance(ours))
    sg = pgroup[seen]

    print("mesh %s: %d vertices; %.1f %% outside the room's box; seen surface from %s: %d of %d samples" %
          (args.mesh, V.shape[0], 100.0 * np.mean(~inside_room), source, int(seen.sum()), pts.shape[0]))
    print("%-16s %8s %9s %9s %9s %7s | %8s %6s %6s %6s" % ("surface", "vertices", "median", "p90", "p90|d|",
                                                            "behind", "seen", "2cm", "5cm", "10cm"))
    def row(label, sel_v, sel_s):
        n = int(sel_v.sum())
        s = sd[sel_v]
        m = int(sel_s.sum())
        dd = dist[sel_s]
        print("%-16s %8d %9s %9s %9s %7s | %8d %6s %6s %6s" % (
            label, n, "%.2f" % np.median(s) if n else "-", "%.2f" % np.percentile(s, 90) if n else "-",
            "%.2f" % np.percentile(np.abs(s), 90) if n else "-", "%.1f%%" % (100 * np.mean(s < -2.0)) if n else "-", m,
            "%.1f" % (100 * np.mean(dd < 0.02)) if m else "-", "%.1f" % (100 * np.mean(dd < 0.05)) if m else "-",
            "%.1f" % (100 * np.mean(dd < 0.10)) if m else "-"))
    for k, name in enumerate(names):
        row(name, nearest == k, sg == name)
    row("all", np.ones(V.shape[0], dtype=bool), np.ones(sg.shape[0], dtype=bool))

    # What the integration distance (3 m) leaves out: points whose nearest view is farther.
    near = nearestView[seen] <= 3.0
    print("seen from 3 m or nearer: %.1f %% of the seen points; completeness (2 cm) there %.1f %%, beyond %.1f %%" %
          (100.0 * np.mean(near), 100.0 * np.mean(dist[near] < 0.02) if near.any() else 0.0,
           100.0 * np.mean(dist[~near] < 0.02) if (~near).any() else 0.0))

    # Rigid alignment of the export to the room.
    target = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts[seen]))
    target.estimate_normals(o3d.geometry.KDTreeSearchParamHybrid(radius=0.05, max_nn=30))
    src = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(V))
    reg = o3d.pipelines.registration.registration_icp(
        src, target, 0.10, np.eye(4), o3d.pipelines.registration.TransformationEstimationPointToPlane(),
        o3d.pipelines.registration.ICPConvergenceCriteria(max_iteration=60))
    T = reg.transformation
    angle = np.degrees(np.arccos(np.clip((np.trace(T[:3, :3]) - 1.0) / 2.0, -1.0, 1.0)))
    print("ICP (point to plane, 10 cm): translation (%.2f, %.2f, %.2f) cm, |t| %.2f cm, rotation %.3f deg, "
          "fitness %.3f, inlier rms %.2f cm" % (100 * T[0, 3], 100 * T[1, 3], 100 * T[2, 3],
                                                100 * np.linalg.norm(T[:3, 3]), angle, reg.fitness,
                                                100 * reg.inlier_rmse))
    return 0


if __name__ == "__main__":
    sys.exit(main())
