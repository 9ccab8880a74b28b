#!/usr/bin/python3
"""Depth at the jumps of the true depth, and the sloped surfaces ("ramps") it leaves in a room mesh.

    /usr/bin/python3 depth_edges.py between <recording folder> <depth folder> [--first 10] [--last 29]
    /usr/bin/python3 depth_edges.py filter <depth folder> <out folder> [--radius 3] [--relative 0.1]
    /usr/bin/python3 depth_edges.py ramps <recording folder> <mesh (coordinate system 0)>...
    /usr/bin/python3 depth_edges.py selftest

A depth folder holds NNNNNN.f32 frames of 640 x 480 floats in centimetres, 0 or less where none: what
`recon_fusion_check --dump-depth 1` writes of the depth module's frames, or what `depth_stages --dump`
writes of each stage of the depth engine.

between: the frames against groundtruth/rect_depth. A true jump is a pair of neighbouring pixels whose
true depths differ by more than 15 cm; its near side and far side at a pixel are the least and the
greatest true depth of the 11 x 11 window around it. By the pixel's distance to the nearest jump (0-2,
3-5, 6-10 and more than 10 pixels): the share of the true pixels that have a depth, the share of those
whose depth lies between the two sides, more than 5 cm from both (a depth of neither surface: the stuff
ramps are made of), and the share more than 5 cm off the truth.

filter: a depth is dropped where the depths of the (2 radius + 1)^2 window around it span more than
`relative` times it (the pixels on both sides of a jump and those between them); the rest is copied.
For `recon_fusion_check --variants given --depth-dir`: what dropping the depth at jumps does to the room.

ramps: per mesh, its vertices' distance to the room (scene.json's boxes and sides) and the area of the
triangles whose three vertices lie more than 5 cm off every true surface, in all and where their normal
is more than 70 degrees from the rays of the path's cameras (the median over the frames of the angle):
surfaces along the lines of sight. The same in the furniture zone (x -1.2 to 0.8, y 0.03 to 0.7, z -2.4
to -1.0: around the table and the bed's side toward it), where the ramps of the synthetic room lie.

selftest: `between` and `filter` on a made-up step.
"""
import argparse
import json
import os
import sys

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "surface"))
from room_check import room_distance  # noqa: E402

W, H = 640, 480
BANDS = (("0-2 px", 0, 2), ("3-5 px", 3, 5), ("6-10 px", 6, 10), ("more than 10 px", 11, 10**9))


def window(a, r, reduce, pad):
    return reduce(sliding_window_view(np.pad(a, r, constant_values=pad), (2 * r + 1, 2 * r + 1)), axis=(2, 3))


def jump_distance(truth, rmax=12):
    """Per pixel: the distance (in the maximum norm, up to rmax; rmax + 1 beyond) to the nearest pixel of a
    true jump."""
    gx = np.abs(np.diff(truth, axis=1)) > 0.15
    gy = np.abs(np.diff(truth, axis=0)) > 0.15
    edge = np.zeros(truth.shape, bool)
    edge[:, 1:] |= gx
    edge[:, :-1] |= gx
    edge[1:, :] |= gy
    edge[:-1, :] |= gy
    dist = np.full(truth.shape, rmax + 1)
    for r in range(rmax, -1, -1):
        dist[window(edge.astype(np.uint8), r, np.max, 0) > 0] = r
    return dist


def between_counts(truth, depth):
    """Per band: true pixels, with a depth, between the two sides, more than 5 cm off (metres in)."""
    valid = truth > 0
    near = window(np.where(valid, truth, 1e9), 5, np.min, 1e9)
    far = window(np.where(valid, truth, 0.0), 5, np.max, 0.0)
    jump = valid & (far - near > 0.3)
    dist = jump_distance(truth)
    has = depth > 0
    off = np.abs(depth - truth) > 0.05
    between = has & jump & off & (depth > near + 0.05) & (depth < far - 0.05)
    out = []
    for _, lo, hi in BANDS:
        s = valid & (dist >= lo) & (dist <= hi)
        out.append(np.array([s.sum(), (s & has).sum(), (s & between).sum(), (s & has & off).sum()]))
    return out


def read(path, scale):
    return np.fromfile(path, dtype="<f4").reshape(H, W).astype(np.float64) * scale


def between(rec, folder, first, last):
    total = [np.zeros(4) for _ in BANDS]
    frames = 0
    for i in range(first, last + 1):
        name = "%06d.f32" % i
        if not os.path.exists(os.path.join(folder, name)):
            continue
        truth = read(os.path.join(rec, "groundtruth", "rect_depth", name), 1.0)
        depth = read(os.path.join(folder, name), 0.01)
        for t, c in zip(total, between_counts(truth, depth)):
            t += c
        frames += 1
    print("%s: %d frames" % (folder, frames))
    for (band, _, _), (n, has, mid, off) in zip(BANDS, total):
        print("  %-16s true pixels %8d  with depth %5.1f %%  between the two sides %5.2f %%  more than 5 cm off "
              "%5.2f %%" % (band, n, 100 * has / max(n, 1), 100 * mid / max(has, 1), 100 * off / max(has, 1)))


def filter_jumps(depth, radius, relative):
    valid = depth > 0
    hi = window(np.where(valid, depth, 0.0), radius, np.max, 0.0)
    lo = window(np.where(valid, depth, np.inf), radius, np.min, np.inf)
    drop = valid & (hi - lo > relative * depth)
    out = depth.copy()
    out[drop] = 0.0
    return out, int(drop.sum()), int(valid.sum())


def filter_folder(src, dst, radius, relative):
    os.makedirs(dst, exist_ok=True)
    dropped = kept = 0
    for name in sorted(os.listdir(src)):
        if not name.endswith(".f32"):
            continue
        out, d, n = filter_jumps(read(os.path.join(src, name), 1.0), radius, relative)
        out.astype("<f4").tofile(os.path.join(dst, name))
        dropped, kept = dropped + d, kept + n
    print("%s -> %s: radius %d, relative %.3f: %.2f %% of the depths dropped" % (
        src, dst, radius, relative, 100.0 * dropped / max(kept, 1)))


def ramps(rec, meshes):
    import open3d as o3d

    scene = json.load(open(os.path.join(rec, "groundtruth", "scene.json")))
    c2h = np.array(scene["camera_to_head"]["rect_left"], dtype=np.float64).reshape(4, 4)
    raw = np.fromfile(os.path.join(rec, "poses.bin"), dtype="<f4").reshape(-1, 3, 4)
    cams = []
    for r in raw:
        head = np.eye(4)
        head[:3, :] = r
        cams.append((head @ c2h)[:3, 3])
    cams = np.array(cams)
    for path in meshes:
        mesh = o3d.io.read_triangle_mesh(path)
        mesh.remove_duplicated_vertices()
        mesh.compute_vertex_normals()
        v, n, t = np.asarray(mesh.vertices), np.asarray(mesh.vertex_normals), np.asarray(mesh.triangles)
        d = room_distance(v, scene)
        angle = np.zeros(len(v))
        for s in range(0, len(v), 20000):
            ray = v[None, s:s + 20000, :] - cams[:, None, :]
            ray /= np.linalg.norm(ray, axis=2, keepdims=True)
            c = np.abs(np.einsum("fvk,vk->fv", ray, n[s:s + 20000]))
            angle[s:s + 20000] = np.degrees(np.arccos(np.clip(np.median(c, axis=0), 0.0, 1.0)))
        corners = v[t]
        area = 0.5 * np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]), axis=1)
        off = (d[t] > 0.05).all(axis=1)
        along = off & (angle[t] > 70.0).all(axis=1)
        zone = ((v[:, 0] > -1.2) & (v[:, 0] < 0.8) & (v[:, 1] > 0.03) & (v[:, 1] < 0.7) & (v[:, 2] > -2.4) &
                (v[:, 2] < -1.0))[t].all(axis=1)
        print("%s: %d vertices, %.2f m^2; to the room median %.2f cm, p90 %.2f cm, more than 5 cm off %.2f %%" % (
            path, len(v), area.sum(), 100 * np.median(d), 100 * np.percentile(d, 90), 100 * np.mean(d > 0.05)))
        print("  more than 5 cm off: %.3f m^2, of it more than 70 degrees from the rays %.3f m^2; furniture zone "
              "%.3f m^2, of it more than 70 degrees %.3f m^2" % (
                  area[off].sum(), area[along].sum(), area[off & zone].sum(), area[along & zone].sum()))


def selftest():
    # A near plane (1 m) on the left half, a far one (2 m) on the right, the jump between columns 319 and
    # 320; the depth under test slopes from near to far over columns 318 to 322 (a ramp of five pixels).
    truth = np.full((H, W), 2.0)
    truth[:, :320] = 1.0
    depth = truth.copy()
    for k, x in enumerate(range(318, 323)):
        depth[:, x] = 1.0 + (k + 1) / 6.0
    counts = between_counts(truth, depth)
    # Columns 319 and 320 are the jump's pixels: 317 to 322 lie within 2 pixels of it, the whole ramp among
    # them; 314 to 316 and 323 to 325 within 3 to 5.
    assert counts[0][0] == 6 * H and counts[0][2] == 5 * H, counts[0]
    assert counts[1][0] == 6 * H and counts[1][2] == 0, counts[1]
    assert counts[2][2] == 0 and counts[3][2] == 0
    # The true depth itself has no depth between the sides.
    assert all(c[2] == 0 for c in between_counts(truth, truth))
    # The filter drops the ramp and the pixels whose window reaches a depth more than 10 % away: 315 to 317
    # (the ramp's 116.7 cm against their 100) and 323 to 324 (its 166.7 cm against their 200), nothing else.
    out, dropped, _ = filter_jumps(depth * 100.0, 3, 0.1)
    assert (out[:, 315:325] == 0).all()
    assert (out[:, :315] > 0).all() and (out[:, 325:] > 0).all()
    assert dropped == 10 * H, dropped
    print("depth_edges selftest: ok")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["between", "filter", "ramps", "selftest"])
    ap.add_argument("paths", nargs="*")
    ap.add_argument("--first", type=int, default=10)
    ap.add_argument("--last", type=int, default=29)
    ap.add_argument("--radius", type=int, default=3)
    ap.add_argument("--relative", type=float, default=0.1)
    a = ap.parse_args()
    if a.command == "between" and len(a.paths) == 2:
        between(a.paths[0], a.paths[1], a.first, a.last)
    elif a.command == "filter" and len(a.paths) == 2:
        filter_folder(a.paths[0], a.paths[1], a.radius, a.relative)
    elif a.command == "ramps" and len(a.paths) >= 2:
        ramps(a.paths[0], a.paths[1:])
    elif a.command == "selftest":
        selftest()
    else:
        ap.error("wrong arguments for %s" % a.command)


if __name__ == "__main__":
    main()
