#!/usr/bin/python3
"""Open3D's VoxelBlockGrid on the same frames as bench_tracking: integrate and ray cast per frame.

Run with Debian's /usr/bin/python3 (python3-open3d). The thread count comes from OMP_NUM_THREADS, which
the caller sets. Prints one line: "open3d <threads> integrate_ms <mean> raycast_ms <mean> frames <n>".
Usage: open3d_volume.py <dataset folder> <frames> <voxel size> <truncation>
"""
import os
import sys
import time

import numpy as np
import open3d as o3d
import open3d.core as o3c


def read_poses(path):
    poses = []
    with open(path) as f:
        lines = [l.split() for l in f if l.strip()]
    for i in range(0, len(lines), 5):
        poses.append(np.array([[float(v) for v in lines[i + r]] for r in range(1, 5)]))
    return poses


def main():
    o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Error)
    folder, frames, voxel, trunc = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    poses = read_poses(os.path.join(folder, "reference-trajectory.log"))
    device = o3c.Device("CPU:0")
    intrinsic = o3c.Tensor([[525.0, 0, 319.5], [0, 525.0, 239.5], [0, 0, 1]], o3c.Dtype.Float64)
    depths, colors = [], []
    for i in range(frames):
        depths.append(o3d.t.io.read_image(os.path.join(folder, "depth", "%05d.png" % i)).to(device))
        colors.append(o3d.t.io.read_image(os.path.join(folder, "color", "%05d.jpg" % i)).to(device))
    vbg = o3d.t.geometry.VoxelBlockGrid(
        attr_names=("tsdf", "weight", "color"),
        attr_dtypes=(o3c.float32, o3c.float32, o3c.float32),
        attr_channels=((1), (1), (3)),
        voxel_size=voxel,
        block_resolution=8,
        block_count=100000,
        device=device)
    integrate_ms, raycast_ms = [], []
    for i in range(frames):
        extrinsic = o3c.Tensor(np.linalg.inv(poses[i]), o3c.Dtype.Float64)
        t0 = time.perf_counter()
        coords = vbg.compute_unique_block_coordinates(depths[i], intrinsic, extrinsic, 1000.0, 3.0, trunc_voxel_multiplier=trunc / voxel)
        vbg.integrate(coords, depths[i], colors[i], intrinsic, extrinsic, 1000.0, 3.0, trunc_voxel_multiplier=trunc / voxel)
        t1 = time.perf_counter()
        result = vbg.ray_cast(block_coords=coords, intrinsic=intrinsic, extrinsic=extrinsic, width=640, height=480,
                              render_attributes=["depth", "normal", "color"], depth_scale=1000.0, depth_min=0.4,
                              depth_max=4.0, weight_threshold=1, trunc_voxel_multiplier=trunc / voxel)
        _ = result["depth"].cpu()
        t2 = time.perf_counter()
        integrate_ms.append((t1 - t0) * 1000.0)
        raycast_ms.append((t2 - t1) * 1000.0)
    threads = os.environ.get("OMP_NUM_THREADS", "?")
    print("open3d %s integrate_ms %.3f raycast_ms %.3f frames %d" %
          (threads, float(np.mean(integrate_ms)), float(np.mean(raycast_ms)), frames))


if __name__ == "__main__":
    main()
