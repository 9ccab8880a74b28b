#!/usr/bin/python3
"""Marching cubes of livingroom1 fused at 1 cm: Open3D's VoxelBlockGrid extract_triangle_mesh against
bench_surface on the same fused blocks, interleaved and repeated in one run.

    /usr/bin/python3 fuse_and_compare.py <bench_surface> [--frames N] [--repeat R] [--threads T] [--ours-fusion]

Fusion is Open3D's (block resolution 8, truncation 6 voxels), so both extractions read the same volume.
With --ours-fusion bench_surface fuses the same frames in our own volume and meshes its hash; the
extraction times then compare the two systems end to end, and the vertex distances the two fusions.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np


def read_log(path):
    poses = []
    with open(path) as f:
        lines = [l for l in f.read().split("\n") if l.strip()]
    for i in range(0, len(lines), 5):
        poses.append(np.array([[float(x) for x in lines[i + r].split()] for r in range(1, 5)]))
    return poses


def fuse(o3d, data, frames, voxel, trunc_voxels, device):
    o3c = o3d.core
    poses = read_log(os.path.join(data, "reference-trajectory.log"))
    intr = o3c.Tensor([[525.0, 0, 319.5], [0, 525.0, 239.5], [0, 0, 1]], o3c.Dtype.Float64)
    vbg = o3d.t.geometry.VoxelBlockGrid(attr_names=("tsdf", "weight", "color"),
                                        attr_dtypes=(o3c.float32, o3c.float32, o3c.float32),
                                        attr_channels=((1), (1), (3)), voxel_size=voxel,
                                        block_resolution=8, block_count=200000, device=device)
    for i in range(min(frames, len(poses))):
        depth = o3d.t.io.read_image(os.path.join(data, "depth", "%05d.png" % i)).to(device)
        color = o3d.t.io.read_image(os.path.join(data, "color", "%05d.jpg" % i)).to(device)
        extr = o3c.Tensor(np.linalg.inv(poses[i]), o3c.Dtype.Float64)
        blocks = vbg.compute_unique_block_coordinates(depth, intr, extr, 1000.0, 4.0, trunc_voxels)
        vbg.integrate(blocks, depth, color, intr, extr, 1000.0, 4.0, trunc_voxels)
    return vbg


def dump(vbg, path, voxel, trunc):
    hm = vbg.hashmap()
    idx = hm.active_buf_indices().to(hm.key_tensor().device)
    keys = hm.key_tensor()[idx].numpy().astype(np.int32)
    tsdf = vbg.attribute("tsdf")[idx].numpy().reshape(-1).astype(np.float32)
    weight = vbg.attribute("weight")[idx].numpy().reshape(-1).astype(np.float32)
    color = vbg.attribute("color")[idx].numpy().reshape(-1, 3)
    if color.max() <= 1.0:
        color = color * 255.0
    color = np.clip(color + 0.5, 0, 255).astype(np.uint8)
    with open(path, "wb") as f:
        f.write(b"QMCB")
        f.write(struct.pack("<Iff", keys.shape[0], voxel, trunc))
        f.write(keys.tobytes())
        f.write(tsdf.tobytes())
        f.write(weight.tobytes())
        f.write(color.tobytes())
    return keys.shape[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench")
    ap.add_argument("--data", default=os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "testdata",
                                                    "rgbd", "livingroom1"))
    ap.add_argument("--frames", type=int, default=211)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--weight", type=float, default=3.0)
    ap.add_argument("--ours-fusion", action="store_true")
    args = ap.parse_args()
    os.environ["OMP_NUM_THREADS"] = str(args.threads)
    import open3d as o3d
    device = o3d.core.Device("CPU:0")
    voxel, trunc_voxels = 0.01, 6.0
    t0 = time.time()
    vbg = fuse(o3d, args.data, args.frames, voxel, trunc_voxels, device)
    print("fused %d frames in %.1f s" % (args.frames, time.time() - t0))
    tmp = tempfile.mkdtemp(prefix="quor_mc_bench_")
    blocks_path = os.path.join(tmp, "blocks.bin")
    n = dump(vbg, blocks_path, voxel, trunc_voxels * voxel)
    print("blocks", n)
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    theirs, ours = [], []
    if args.ours_fusion:
        ply = os.path.join(tmp, "ours")
        out = subprocess.run([args.bench, "--fuse", args.data, "--frames", str(args.frames), "--repeat",
                              str(args.repeat), "--ply", ply], env=env, capture_output=True, text=True,
                             check=True).stdout
        print(out.strip())
        for line in out.split("\n"):
            if line.startswith("ours_ms"):
                ours.append(float(line.split()[1]))
        for r in range(args.repeat):
            t = time.perf_counter()
            mesh = vbg.extract_triangle_mesh(weight_threshold=args.weight)
            theirs.append((time.perf_counter() - t) * 1000.0)
        print("open3d extraction ms:", " ".join("%.1f" % x for x in theirs), "(%d vertices, %d triangles)" %
              (mesh.vertex.positions.shape[0], mesh.triangle.indices.shape[0]))
    for r in range(0 if args.ours_fusion else args.repeat):
        t = time.perf_counter()
        mesh = vbg.extract_triangle_mesh(weight_threshold=args.weight)
        theirs.append((time.perf_counter() - t) * 1000.0)
        out = subprocess.run([args.bench, blocks_path, "--repeat", "1", "--weight", str(args.weight)], env=env,
                             capture_output=True, text=True, check=True).stdout
        fields = out.split()
        ours.append(float(fields[fields.index("ours_ms") + 1]))
        print("round %d: open3d %.1f ms (%d vertices, %d triangles), ours %s" %
              (r, theirs[-1], mesh.vertex.positions.shape[0], mesh.triangle.indices.shape[0], out.strip()))
    med_t, med_o = float(np.median(theirs)), float(np.median(ours))
    print("median open3d %.1f ms, ours %.1f ms, speed-up %.2fx" % (med_t, med_o, med_t / med_o))
    # The two meshes of one volume should coincide: distances from our vertices to Open3D's mesh.
    ply = os.path.join(tmp, "ours")
    if not args.ours_fusion:
        subprocess.run([args.bench, blocks_path, "--repeat", "1", "--weight", str(args.weight), "--ply", ply],
                       env=env, capture_output=True, check=True)
    ours_mesh = o3d.io.read_triangle_mesh(ply + ".ply")
    theirs_pts = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(mesh.vertex.positions.numpy().astype(np.float64)))
    ours_pts = o3d.geometry.PointCloud(ours_mesh.vertices)
    d = np.asarray(ours_pts.compute_point_cloud_distance(theirs_pts))
    print("our vertices to open3d's nearest vertex: median %.3f mm, 90th %.3f mm, 99th %.3f mm" %
          (np.median(d) * 1000, np.percentile(d, 90) * 1000, np.percentile(d, 99) * 1000))


if __name__ == "__main__":
    sys.exit(main())
