#!/usr/bin/python3
"""Textured export of the recording maker's room, fused from its ground truth, checked with Open3D.

    /usr/bin/python3 room_check.py <bench_surface> <recording folder> [--threads T] [--ours-fusion]
                                   [--texturing device|host]

The rectified left view's ground-truth depth and colour (groundtruth/rect_depth, rect_left) with the
headset poses are fused by Open3D's voxel block grid at 1 cm; bench_surface runs our marching cubes and
textured export on those blocks. Figures: the files read back by Open3D; the atlas colour at each
vertex's UV against the room's true colour there (grey levels); our vertices against the room (its
axis-aligned boxes, distance in cm); completeness: the share of the seen room surface within 2 cm.
With --ours-fusion the frames go to bench_surface as a folder (millimetre depth PNG, colour PNG, the
trajectory) and our own volume fuses them instead of Open3D's.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from fuse_and_compare import dump  # noqa: E402

W, H, X0, Y0 = 640, 480, 254, 134


def load_frames(rec, n):
    scene = json.load(open(os.path.join(rec, "groundtruth", "scene.json")))
    rect = scene["rectified"]
    f, cx, cy = rect["focal"], rect["cx"] - X0, rect["cy"] - Y0
    c2h = np.array(scene["camera_to_head"]["rect_left"], dtype=np.float64).reshape(4, 4)
    raw = np.fromfile(os.path.join(rec, "poses.bin"), dtype="<f4").reshape(-1, 3, 4)
    frames = []
    for i in range(min(n, raw.shape[0])):
        head = np.eye(4)
        head[:3, :] = raw[i]
        depth = np.fromfile(os.path.join(rec, "groundtruth", "rect_depth", "%06d.f32" % i), dtype="<f4").reshape(H, W)
        rgba = np.fromfile(os.path.join(rec, "groundtruth", "rect_left", "%06d.rgba" % i), dtype=np.uint8)
        rgba = rgba.reshape(rect["height"], rect["width"], 4)[Y0:Y0 + H, X0:X0 + W, :3]
        frames.append((head @ c2h, depth, np.ascontiguousarray(rgba)))
    return scene, (f, cx, cy), frames


def box_distance(p, lo, hi):
    q = np.maximum(lo - p, p - hi)
    outside = np.linalg.norm(np.maximum(q, 0.0), axis=1)
    inside = np.minimum(np.max(q, axis=1), 0.0)
    return np.abs(outside + inside)


def room_distance(p, scene):
    room = scene["room"]
    lo, hi = np.array(room["min"]), np.array(room["max"])
    d = np.min(np.concatenate([p - lo, hi - p], axis=1), axis=1)
    d = np.abs(d)
    for b in room["boxes"]:
        d = np.minimum(d, box_distance(p, np.array(b["min"]), np.array(b["max"])))
    return d


def project(p, pose, intr):
    f, cx, cy = intr
    w2c = np.linalg.inv(pose)
    q = p @ w2c[:3, :3].T + w2c[:3, 3]
    z = q[:, 2]
    with np.errstate(divide="ignore", invalid="ignore"):
        u = f * q[:, 0] / z + cx
        v = f * q[:, 1] / z + cy
    return u, v, z


def seen_in(p, frames, intr, tol=0.02):
    """Per point: the frame that sees it nearest (or -1) and the pixel there."""
    best = np.full(p.shape[0], np.inf)
    frame = np.full(p.shape[0], -1)
    px = np.zeros((p.shape[0], 2), dtype=np.int64)
    for i, (pose, depth, _) in enumerate(frames):
        u, v, z = project(p, pose, intr)
        ui, vi = np.round(u).astype(np.int64), np.round(v).astype(np.int64)
        ok = (z > 0.05) & (ui >= 0) & (vi >= 0) & (ui < W) & (vi < H)
        d = np.zeros_like(z)
        d[ok] = depth[vi[ok], ui[ok]]
        ok &= (d > 0) & (np.abs(d - z) < tol) & (z < best)
        best[ok] = z[ok]
        frame[ok] = i
        px[ok, 0], px[ok, 1] = ui[ok], vi[ok]
    return frame, px


def grey(rgb):
    rgb = np.asarray(rgb, dtype=np.float64)
    return 0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench")
    ap.add_argument("recording")
    ap.add_argument("--frames", type=int, default=120)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--ours-fusion", action="store_true")
    ap.add_argument("--texturing", default="device", choices=("device", "host"))
    args = ap.parse_args()
    os.environ["OMP_NUM_THREADS"] = str(args.threads)
    import open3d as o3d
    o3c = o3d.core
    scene, intr, frames = load_frames(args.recording, args.frames)
    f, cx, cy = intr
    K = o3c.Tensor([[f, 0, cx], [0, f, cy], [0, 0, 1]], o3c.Dtype.Float64)
    tmp = tempfile.mkdtemp(prefix="quor_room_")
    out = os.path.join(tmp, "out", "room")
    if args.ours_fusion:
        folder = os.path.join(tmp, "frames")
        os.makedirs(os.path.join(folder, "depth"))
        os.makedirs(os.path.join(folder, "color"))
        with open(os.path.join(folder, "reference-trajectory.log"), "w") as log:
            for i, (pose, depth, rgb) in enumerate(frames):
                mm = np.where(np.isfinite(depth) & (depth > 0), np.round(depth * 1000.0), 0).astype(np.uint16)
                o3d.io.write_image(os.path.join(folder, "depth", "%05d.png" % i), o3d.geometry.Image(mm))
                o3d.io.write_image(os.path.join(folder, "color", "%05d.png" % i), o3d.geometry.Image(rgb))
                log.write("%d %d %d\n" % (i, i, i + 1))
                for r in range(4):
                    log.write(" ".join("%.9f" % x for x in pose[r]) + "\n")
        t0 = time.time()
        run = subprocess.run([args.bench, "--fuse", folder, "--frames", str(len(frames)), "--intrinsics",
                              "%.6f %.6f %.6f" % (f, cx, cy), "--repeat", "1", "--textured", out,
                              "--texturing", args.texturing],
                             capture_output=True, text=True, check=True, env=dict(os.environ))
        print("our fusion and export in %.1f s" % (time.time() - t0))
    else:
        vbg = o3d.t.geometry.VoxelBlockGrid(attr_names=("tsdf", "weight", "color"),
                                            attr_dtypes=(o3c.float32, o3c.float32, o3c.float32),
                                            attr_channels=((1), (1), (3)), voxel_size=0.01, block_resolution=8,
                                            block_count=300000, device=o3c.Device("CPU:0"))
        t0 = time.time()
        for pose, depth, rgb in frames:
            d = o3d.t.geometry.Image(o3c.Tensor(depth))
            c = o3d.t.geometry.Image(o3c.Tensor(rgb.astype(np.float32) / 255.0))
            extr = o3c.Tensor(np.linalg.inv(pose), o3c.Dtype.Float64)
            blocks = vbg.compute_unique_block_coordinates(d, K, extr, 1.0, 6.0, 6.0)
            vbg.integrate(blocks, d, c, K, extr, 1.0, 6.0, 6.0)
        print("fused %d frames in %.1f s" % (len(frames), time.time() - t0))
        blocks_path = os.path.join(tmp, "blocks.bin")
        print("blocks", dump(vbg, blocks_path, 0.01, 0.06))
        run = subprocess.run([args.bench, blocks_path, "--repeat", "1", "--weight", "1", "--textured", out],
                             capture_output=True, text=True, check=True, env=dict(os.environ))
    print(run.stdout.strip())

    mesh = o3d.io.read_triangle_mesh(out + ".obj", enable_post_processing=False)
    V = np.asarray(mesh.vertices)
    T = np.asarray(mesh.triangles)
    uvs = np.asarray(mesh.triangle_uvs)
    mats = np.asarray(mesh.triangle_material_ids)
    print("read back: %d vertices, %d triangles, %d uvs, %d textures, files %s" %
          (V.shape[0], T.shape[0], uvs.shape[0], len(mesh.textures), sorted(os.listdir(os.path.dirname(out)))))

    d = room_distance(V, scene) * 100.0
    print("vertices to the room: median %.3f cm, 90th %.3f cm" % (np.median(d), np.percentile(d, 90)))

    # Completeness: room surface points seen by a frame, within 2 cm of our mesh.
    room = o3d.io.read_triangle_mesh(os.path.join(args.recording, "groundtruth", "room.obj"))
    samples = np.asarray(room.sample_points_uniformly(400000).points)
    fr, _ = seen_in(samples, frames, intr)
    seen = samples[fr >= 0]
    ours = mesh.sample_points_uniformly(3000000)
    dist = np.asarray(o3d.geometry.PointCloud(o3d.utility.Vector3dVector(seen)).compute_point_cloud_distance(ours))
    print("completeness: %.1f %% of %d seen room points within 2 cm" % (100.0 * np.mean(dist < 0.02), seen.shape[0]))

    # Colour: the atlas at each vertex's UV against what the ground-truth view shows there. The OBJ is
    # parsed here (each face corner names a position and the texture coordinate of the same number).
    vt, face_mat, faces, mat_names, pos = [], [], [], [], []
    current = -1
    with open(out + ".obj") as fobj:
        for line in fobj:
            if line.startswith("v "):
                pos.append([float(x) for x in line.split()[1:4]])
            elif line.startswith("vt "):
                vt.append([float(x) for x in line.split()[1:3]])
            elif line.startswith("usemtl "):
                name = line.split()[1]
                if name not in mat_names:
                    mat_names.append(name)
                current = mat_names.index(name)
            elif line.startswith("f "):
                faces.append([int(c.split("/")[0]) - 1 for c in line.split()[1:4]])
                face_mat.append(current)
    vt = np.array(vt)
    V = np.array(pos)
    faces = np.array(faces)
    face_mat = np.array(face_mat)
    vmat = np.full(V.shape[0], -1)
    vmat[faces.reshape(-1)] = np.repeat(face_mat, 3)
    images = [np.asarray(o3d.io.read_image(os.path.join(os.path.dirname(out), n + ".png"))) for n in mat_names]
    used = np.nonzero(vmat >= 0)[0]
    vi = used[np.linspace(0, used.size - 1, min(60000, used.size)).astype(np.int64)]
    fr, px = seen_in(V[vi], frames, intr, tol=0.03)
    atlas, truth = [], []
    for k in np.nonzero(fr >= 0)[0]:
        img = images[vmat[vi[k]]]
        h, w = img.shape[:2]
        u, v = vt[vi[k]]
        x = min(max(int(u * w), 0), w - 1)
        y = min(max(int((1.0 - v) * h), 0), h - 1)
        atlas.append(img[y, x, :3])
        truth.append(frames[fr[k]][2][px[k, 1], px[k, 0]])
    diff = np.abs(grey(np.array(atlas)) - grey(np.array(truth)))
    print("colour at %d vertices: median grey difference %.1f, 90th %.1f" % (len(atlas), np.median(diff),
                                                                              np.percentile(diff, 90)))


if __name__ == "__main__":
    sys.exit(main())
