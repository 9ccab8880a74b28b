#!/usr/bin/python3
"""The depth module's frames fused by Open3D, to set the exported room's accuracy against a peer's fusion
of the very same depth.

    /usr/bin/python3 recon_peer_fusion.py <recording folder> <depth folder> <out .ply>
        [--weight-threshold 10] [--frames 1000]

The depth folder is what `recon_fusion_check --dump-depth 1` writes (<out>/depth/NNNNNN.f32: 640 x 480
floats, centimetres, 0 where none). Each frame is fused at the recording's true pose of the rectified
left camera (groundtruth/scene.json and poses.bin, as recon_room_accuracy.py reads them) into Open3D's
VoxelBlockGrid: 1 cm voxels, a truncation of 6 voxels, depths from 0.2 to 3 m (the headset preset's
range and integration distance). The mesh is extracted from voxels whose weight (one per observation)
reaches --weight-threshold, and written in the recording's standing space (coordinate system 0), for
recon_room_accuracy.py.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recon_room_accuracy import load_frames  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("recording")
    ap.add_argument("depth")
    ap.add_argument("out")
    ap.add_argument("--weight-threshold", type=float, default=10.0)
    ap.add_argument("--frames", type=int, default=1000)
    args = ap.parse_args()
    import open3d as o3d
    o3c = o3d.core

    _, intr, frames = load_frames(args.recording, args.frames)
    f, cx, cy = intr
    K = o3c.Tensor([[f, 0, cx], [0, f, cy], [0, 0, 1]], o3c.Dtype.Float64)
    grid = o3d.t.geometry.VoxelBlockGrid(attr_names=("tsdf", "weight"), attr_dtypes=(o3c.float32, o3c.float32),
                                         attr_channels=((1), (1)), voxel_size=0.01, block_resolution=8,
                                         block_count=100000)
    fused = 0
    for i, (pose, _, _) in enumerate(frames):
        path = os.path.join(args.depth, "%06d.f32" % i)
        if not os.path.exists(path):
            continue
        d = np.fromfile(path, dtype="<f4")
        if d.size != 640 * 480:
            print("recon_peer_fusion: %s is not 640 x 480 floats" % path, file=sys.stderr)
            return 1
        d = d.reshape(480, 640) / 100.0
        d = np.where((d > 0.2) & (d < 3.0), d, 0.0).astype(np.float32)
        depth = o3d.t.geometry.Image(o3c.Tensor(d))
        extrinsic = o3c.Tensor(np.linalg.inv(pose), o3c.Dtype.Float64)
        blocks = grid.compute_unique_block_coordinates(depth, K, extrinsic, 1.0, 3.0, 4.0)
        grid.integrate(blocks, depth, K, extrinsic, 1.0, 3.0, 6.0)
        fused += 1
    if fused == 0:
        print("recon_peer_fusion: no depth frame of the recording in %s" % args.depth, file=sys.stderr)
        return 1
    mesh = grid.extract_triangle_mesh(weight_threshold=args.weight_threshold).to_legacy()
    o3d.io.write_triangle_mesh(args.out, mesh)
    print("Open3D fused %d frames, weight threshold %g: %d vertices, %d triangles -> %s" %
          (fused, args.weight_threshold, len(mesh.vertices), len(mesh.triangles), args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
